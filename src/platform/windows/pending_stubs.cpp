// TEMPORARY: placeholders so the Windows build links before the Win32 platform layer is in.
// Every entry fails (or finds nothing); none of it is real behaviour. Delete each part as
// its real implementation lands in src/platform/windows/, and this file with the last one.
//   os_error, files, fs, registry, key storage, program library, installer, host_platform,
//   SHA-256 (BCrypt)                                                  -> platform A
//   jobs, process table, local pipe                                   -> platform B
#include <cstdio>
#include <cstdlib>

#include "base/sha256.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/installer_start.h"
#include "platform/job.h"
#include "platform/key_storage.h"
#include "platform/local_pipe.h"
#include "platform/os_error.h"
#include "platform/platform.h"
#include "platform/processes.h"
#include "platform/program_library.h"
#include "platform/registry.h"

namespace tolvane {

// --- SHA-256 (platform A: sha256_bcrypt.cpp) ---
#if !defined(TOLVANE_HAVE_SHA256_BCRYPT)
namespace {
// Writes to standard error and aborts, so any hashing call ends the process; being [[noreturn]]
// lets the functions below that return Sha256Digest end with this call and no return statement.
[[noreturn]] void sha256_pending() {
    std::fputs("SHA-256: not yet available in the Windows build\n", stderr);
    std::abort();
}
}  // namespace
// m_ctx stays null and the destructor is defaulted, so construction and destruction work, while
// both update overloads, finish and sha256 abort.
Sha256::Sha256() : m_ctx(nullptr) {}
Sha256::~Sha256() = default;
void Sha256::update(std::span<const std::uint8_t>) { sha256_pending(); }
void Sha256::update(std::string_view) { sha256_pending(); }
Sha256Digest Sha256::finish() { sha256_pending(); }
Sha256Digest sha256(std::string_view) { sha256_pending(); }
// Each byte becomes two lowercase hex characters, high nibble first, so the output is twice as
// long as the input: byte 0xA7 (167) gives digits[10] 'a' then digits[7] '7', "a7". Empty input
// gives an empty string.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}
// sha256 runs first and aborts, so to_hex is never reached from here.
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }
#endif

}  // namespace tolvane

namespace tolvane::platform {

namespace {
// Returned by the int-returning fs functions and through open_process's out-parameter, and passed
// to fail_os; k_pending's text repeats the same number.
constexpr int k_not_supported = 50;  // ERROR_NOT_SUPPORTED
const char* const k_pending = "not yet available in the Windows build (os error 50)";
}  // namespace

// --- os_error (platform A) ---
std::string system_error_text(int code) {
    // No system message is looked up; the code is printed twice, so 5 gives "Win32 error 5 (os
    // error 5)".
    return "Win32 error " + std::to_string(code) + " (os error " + std::to_string(code) + ")";
}
// The leading ": " lets it be appended to a message, e.g. "cannot open: Win32 error 5 (os error
// 5)".
std::string os_error_suffix(int code) { return ": " + system_error_text(code); }

// --- registry (platform A) ---
RegValue RegValue::string(std::string_view s, RegType t) { return RegValue{t, {s.begin(), s.end()}}; }
// Least significant byte first: 0x12345678 is stored as 78 56 34 12.
RegValue RegValue::dword(std::uint32_t v) {
    return RegValue{RegType::dword, {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}};
}
// Most significant byte first: 0x12345678 is stored as 12 34 56 78.
RegValue RegValue::dword_big_endian(std::uint32_t v) {
    return RegValue{RegType::dword_big_endian,
                    {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}};
}
RegValue RegValue::binary(std::vector<std::uint8_t> bytes) { return RegValue{RegType::binary, std::move(bytes)}; }
// The data bytes are returned unchanged, so text() gives back exactly what string() stored.
std::string RegValue::text() const { return std::string(data.begin(), data.end()); }

namespace {
// Every read answers k_reg_not_found and every write k_reg_access_denied, so callers see a
// registry with no keys that refuses changes; the out parameters are never touched.
class PendingRegistry final : public Registry {
public:
    long get_value(Hive, std::string_view, std::string_view, RegValue&, RegView) const override { return k_reg_not_found; }
    long subkeys(Hive, std::string_view, std::vector<std::string>&, RegView) const override { return k_reg_not_found; }
    long key_exists(Hive, std::string_view, RegView) const override { return k_reg_not_found; }
    long set_value(Hive, std::string_view, std::string_view, const RegValue&) override { return k_reg_access_denied; }
};

// Every provider open fails with k_nte_prov_dll_not_found and leaves the out pointer as it was.
class PendingKeyStorage final : public KeyStorage {
public:
    SecurityStatus open_storage_provider(std::string_view, std::uint32_t, std::unique_ptr<StorageProvider>&) override {
        return k_nte_prov_dll_not_found;
    }
};

// Lists no processes, finds no id, and self() returns a default-constructed ProcessInfo.
class PendingProcessTable final : public ProcessTable {
public:
    std::vector<ProcessInfo> list() const override { return {}; }
    std::optional<ProcessInfo> find(std::uint32_t) const override { return std::nullopt; }
    ProcessInfo self() const override { return {}; }
};

// Every start reports failure at the create_job step with code 50.
class PendingJobFactory final : public JobFactory {
public:
    JobStart start(const std::filesystem::path&, const std::string&, const std::filesystem::path&) override {
        return JobStart(JobStartStep::create_job, k_not_supported);
    }
};
}  // namespace

// The path is ignored; each call makes a fresh PendingRegistry.
std::shared_ptr<Registry> make_file_registry(std::filesystem::path) { return std::make_shared<PendingRegistry>(); }

// --- key storage (platform A) ---
std::shared_ptr<KeyStorage> make_host_key_storage(std::optional<std::filesystem::path>) {
    return std::make_shared<PendingKeyStorage>();
}
// Returns null, so a caller must check before use.
std::unique_ptr<StorageProvider> make_file_key_provider(std::filesystem::path) { return nullptr; }

// --- program library, installer (platform A) ---
Result<std::unique_ptr<ProgramLibrary>> load_program_library(const std::filesystem::path&, std::string_view) {
    // fail carries only the message, whereas start_installer_detached below also attaches code 50
    // through fail_os.
    return fail(k_pending);
}
Status start_installer_detached(const std::filesystem::path&) { return fail_os(k_pending, k_not_supported); }

// --- fs (platform A) ---
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path&) { return std::nullopt; }
// A purely lexical comparison with no canonicalisation: "a/b" and "a/./b" compare unequal.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }
// The file queries answer false or nullopt for every path, as if nothing existed.
bool is_directory(const std::filesystem::path&) { return false; }
bool is_regular_file(const std::filesystem::path&) { return false; }
bool exists_not_directory(const std::filesystem::path&) { return false; }
std::optional<std::string> read_file_capped(const std::filesystem::path&, std::size_t) { return std::nullopt; }
// These return 50 for every call instead of 0.
int save_file_atomically(const std::filesystem::path&, std::string_view, Access, Existing) { return k_not_supported; }
int rename_no_replace(const std::filesystem::path&, const std::filesystem::path&) { return k_not_supported; }
int flush_path(const std::filesystem::path&) { return k_not_supported; }

// --- jobs, process table, local pipe (platform B) ---
std::shared_ptr<JobFactory> make_job_factory() { return std::make_shared<PendingJobFactory>(); }
// os_error is set before null is returned, so a caller can report why no handle came back.
std::unique_ptr<ProcessHandle> open_process(std::uint32_t, int& os_error) {
    os_error = k_not_supported;
    return nullptr;
}
std::shared_ptr<ProcessTable> make_proc_process_table(std::filesystem::path) {
    return std::make_shared<PendingProcessTable>();
}
// No folders are offered, and open_discord_pipe returns null whatever list it gets.
std::vector<std::filesystem::path> discord_ipc_dirs() { return {}; }
std::unique_ptr<LocalPipe> open_discord_pipe(unsigned, const std::vector<std::filesystem::path>&) { return nullptr; }

// --- host_platform (platform A) ---
Platform host_platform() {
    // Only clock is a working implementation; config_dir, local_data_dir and program_dir keep
    // their defaults.
    Platform p;
    p.clock = std::make_shared<SteadyClock>();
    p.registry = std::make_shared<PendingRegistry>();
    p.processes = std::make_shared<PendingProcessTable>();
    p.jobs = std::make_shared<PendingJobFactory>();
    p.keys = std::make_shared<PendingKeyStorage>();
    return p;
}

}  // namespace tolvane::platform

// --- files (platform A) ---
namespace tolvane::platform::files {

// Same text as system_error_text, e.g. "Win32 error 50 (os error 50)".
std::string os_error_text(int error_number) { return system_error_text(error_number); }
// Results are aggregate-initialised in member order with k_pending as the last member; Listing,
// CreateDirResult and ReadResult below follow the same pattern.
MetadataResult metadata_nofollow(const stdfs::path&) { return MetadataResult{std::nullopt, false, k_pending}; }
bool is_directory_following(const stdfs::path&) { return false; }
Result<stdfs::path> canonical(const stdfs::path&) { return fail_os(k_pending, k_not_supported); }
Listing list_directory(const stdfs::path&) { return Listing{{}, true, false, k_pending}; }
const char* op_name(Op) { return "pending"; }
// The hook is dropped, so it is never called.
void set_after_operation_hook(AfterOperationHook) {}
Status rename_no_replace(const stdfs::path&, const stdfs::path&) { return fail_os(k_pending, k_not_supported); }
CreateDirResult create_directory(const stdfs::path&) { return CreateDirResult{false, false, k_pending}; }
Status create_directories(const stdfs::path&) { return fail_os(k_pending, k_not_supported); }
Status remove_file(const stdfs::path&) { return fail_os(k_pending, k_not_supported); }
Status remove_empty_directory(const stdfs::path&) { return fail_os(k_pending, k_not_supported); }
Status remove_tree(const stdfs::path&) { return fail_os(k_pending, k_not_supported); }

// create always fails, so no NewFile comes from this file; the move members below still hand over
// m_fd and path.
Result<NewFile> NewFile::create(const stdfs::path&, bool) { return fail_os(k_pending, k_not_supported); }
// The source is left with m_fd -1, so only one object holds the descriptor.
NewFile::NewFile(NewFile&& o) noexcept : m_fd(o.m_fd), m_path(std::move(o.m_path)) { o.m_fd = -1; }
// Takes o's descriptor and path, then marks o with -1.
NewFile& NewFile::operator=(NewFile&& o) noexcept {
    m_fd = o.m_fd;
    m_path = std::move(o.m_path);
    o.m_fd = -1;
    return *this;
}
// Defaulted: nothing is closed when a NewFile is destroyed.
NewFile::~NewFile() = default;
Status NewFile::write(std::string_view) { return fail_os(k_pending, k_not_supported); }
Status NewFile::flush() { return fail_os(k_pending, k_not_supported); }
// Does nothing; write and flush above fail with code 50.
void NewFile::close() {}

Result<ReadFile> ReadFile::open(const stdfs::path&) { return fail_os(k_pending, k_not_supported); }
// Same hand-over as NewFile, without a path.
ReadFile::ReadFile(ReadFile&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
ReadFile& ReadFile::operator=(ReadFile&& o) noexcept {
    m_fd = o.m_fd;
    o.m_fd = -1;
    return *this;
}
ReadFile::~ReadFile() = default;
Result<std::size_t> ReadFile::read(char*, std::size_t) { return fail_os(k_pending, k_not_supported); }
// Every read fails with k_pending as its message.
ReadResult read_file(const stdfs::path&) { return ReadResult{std::nullopt, false, k_pending}; }
// Answers false for every pair of paths.
bool is_inside(const stdfs::path&, const stdfs::path&) { return false; }

}  // namespace tolvane::platform::files
