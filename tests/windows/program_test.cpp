// The program's own surroundings on Windows: its folders, vendor libraries loaded by
// absolute path only, and the detached passive installer (from inside jobs too).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/installer_start.h"
#include "platform/platform.h"
#include "platform/program_library.h"
#include "platform/windows/wide.h"
#include "sandbox_windows.h"

using namespace tolvane;
using namespace tolvane::test;
namespace fs = std::filesystem;
namespace win = tolvane::platform::windows;

namespace {

// A non-ASCII UTF-8 folder name, so paths, command lines and error texts are tested beyond ASCII.
const std::string k_thai_folder = "\xE0\xB8\x95\xE0\xB8\xB1\xE0\xB8\xA7\xE0\xB8\x95\xE0\xB8\xB1\xE0\xB9\x89\xE0\xB8\x87";  // "ตัวตั้ง"

// Folder of the running test executable (a null module means this program). The helper programs
// are expected beside it. The length n returned by the call trims the buffer.
fs::path own_folder() {
    wchar_t self[32768];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
    return fs::path(std::wstring(self, n)).parent_path();
}

// Returns an empty path when the variable is missing (n == 0) or too long for the buffer. In that
// case n is the size needed, which is not below 32768.
fs::path environment_folder(const wchar_t* name) {
    wchar_t value[32768];
    const DWORD n = ::GetEnvironmentVariableW(name, value, 32768);
    return n > 0 && n < 32768 ? fs::path(std::wstring(value, n)) : fs::path();
}

}  // namespace

// host_platform must put config and local data under APPDATA and LOCALAPPDATA, in a folder named
// after the app identifier. It must use the executable's own folder as program_dir and provide
// registry, keys and clock.
TEST(WindowsHostPlatform, UserFoldersCarryTheAppIdentifierAndProgramDirIsOurs) {
    const platform::Platform p = platform::host_platform();
    ASSERT_TRUE(p.config_dir);
    ASSERT_TRUE(p.local_data_dir);
    EXPECT_EQ(*p.config_dir, environment_folder(L"APPDATA") / L"com.tavomirkelrp.launcher");
    EXPECT_EQ(*p.local_data_dir, environment_folder(L"LOCALAPPDATA") / L"com.tavomirkelrp.launcher");
    EXPECT_EQ(p.program_dir, own_folder());
    EXPECT_TRUE(p.registry);
    EXPECT_TRUE(p.keys);
    EXPECT_TRUE(p.clock);
}

TEST(WindowsProgramLibrary, LoadsOnlyABareNameFromAnAbsoluteFolder) {
    WinSandbox sb;
    const fs::path dir = sb / k_thai_folder;
    fs::create_directories(dir);
    wchar_t system[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    // version.dll is copied under a different name, so a successful load can only come from this
    // folder and not from a system search. TRUE makes the copy fail if the target already exists.
    ASSERT_TRUE(::CopyFileW((std::wstring(system, n) + L"\\version.dll").c_str(), (dir / L"vendor.dll").c_str(), TRUE));
    // A text file with a .dll name, used below to get an error from the OS loader.
    sb.write(k_thai_folder + "/not_a_library.dll", "plain text");

    auto lib = platform::load_program_library(dir, "vendor.dll");
    ASSERT_TRUE(lib) << lib.error();
    // GetFileVersionInfoSizeW is exported by version.dll, so finding it shows the right file was
    // loaded; an unknown export must give nullptr.
    EXPECT_NE((*lib)->symbol("GetFileVersionInfoSizeW"), nullptr);
    EXPECT_EQ((*lib)->symbol("NoSuchExport"), nullptr);

    struct Case {
        const char* what;
        fs::path dir;
        std::string name;
        std::string error_start;
    };
    // Each refusal is identified by the start of its message. The folder must be absolute, and the
    // name must be bare: no separator, drive, parent reference or invalid UTF-8. A file that does
    // not exist reports not found.
    const Case refused[] = {
        {"relative folder", fs::path(L"relative"), "vendor.dll", "program folder is not an absolute path"},
        {"empty folder", fs::path(), "vendor.dll", "program folder is not an absolute path"},
        {"path in the name", dir, "sub\\vendor.dll", "library name is not a bare file name"},
        {"slash in the name", dir, "sub/vendor.dll", "library name is not a bare file name"},
        {"drive in the name", dir, "C:vendor.dll", "library name is not a bare file name"},
        {"parent", dir, "..", "library name is not a bare file name"},
        {"malformed UTF-8", dir, "\xFF.dll", "library name is not a bare file name"},
        {"missing", dir, "absent.dll", "library not found: "},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto r = platform::load_program_library(c.dir, c.name);
        ASSERT_FALSE(r);
        // rfind(prefix, 0) == 0 holds only when the error text begins with the prefix.
        EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    }
    auto missing = platform::load_program_library(dir, "absent.dll");
    // The not-found message must carry the folder as UTF-8, so the Thai name appears in it as
    // text.
    EXPECT_NE(missing.error().find(k_thai_folder), std::string::npos) << "the folder is shown as UTF-8";
    auto junk = platform::load_program_library(dir, "not_a_library.dll");
    ASSERT_FALSE(junk);
    // A file that exists but is not a library fails inside the OS loader, and the message must
    // include the OS error code.
    EXPECT_NE(junk.error().find("(os error "), std::string::npos) << junk.error();
}

namespace {

using Handle = std::unique_ptr<void, decltype(&::CloseHandle)>;

// Result of one run: the exit code, or -1 when the program could not be started or waited for,
// plus the job if one was made.
struct JobRun {
    int code = -1;
    // Closing the job ends what still runs inside it: the caller keeps it until the
    // installer has reported.
    Handle job{nullptr, &::CloseHandle};
};

// Runs `program installer` to its end, placed in a fresh job first when `job_limits` is
// given (kill-on-close plus those limits); its exit code (or -1) and the job.
JobRun run_in_job(const fs::path& program, const fs::path& installer, std::optional<DWORD> job_limits) {
    // Both paths are quoted so spaces and Thai names survive. CreateProcessW may write into the
    // command-line buffer, which is why a mutable wstring is passed through data().
    std::wstring line = L"\"" + program.native() + L"\" \"" + installer.native() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    JobRun run;
    // Started suspended so it can be placed in the job before it runs any code; otherwise it could
    // start the installer before the job's limits apply.
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                          &si, &pi))
        return run;
    if (job_limits) {
        run.job.reset(::CreateJobObjectW(nullptr, nullptr));
        HANDLE job = run.job.get();
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        // Kill-on-close is always set. job_limits adds JOB_OBJECT_LIMIT_BREAKAWAY_OK in one case
        // and nothing (0) in the other.
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | *job_limits;
        // If the job cannot be created, configured or assigned, the process is terminated with
        // code 99, so the run reports 99 instead of running outside a job.
        if (!job || !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) ||
            !::AssignProcessToJobObject(job, pi.hProcess))
            ::TerminateProcess(pi.hProcess, 99);
    }
    ::ResumeThread(pi.hThread);
    DWORD code = DWORD(-1);
    // Waits up to 60 s. On a timeout the code stays DWORD(-1), which the int conversion below
    // turns into -1.
    if (::WaitForSingleObject(pi.hProcess, 60'000) == WAIT_OBJECT_0) ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    run.code = int(code);
    return run;
}

}  // namespace

TEST(WindowsInstallerStart, StartsPassiveOutsideAnyJobOrInsideOneThatForbidsLeaving) {
    const fs::path probe = own_folder() / L"installer_probe.exe";
    const fs::path starter = own_folder() / L"installer_starter.exe";
    ASSERT_TRUE(fs::exists(probe) && fs::exists(starter)) << "helper programs missing beside the test program";
    WinSandbox sb;
    const fs::path dir = sb / k_thai_folder;
    fs::create_directories(dir);

    struct Case {
        const char* what;
        std::optional<DWORD> job_limits;  // nullopt: started by this test, in no job
        bool ends_in_job;
    };
    // Three ways to start the installer: directly through start_installer_detached, through the
    // starter in a job that allows breakaway, and through the starter in a job that forbids it.
    // Only the last leaves the installer inside a job.
    const Case cases[] = {
        {"launcher in no job", std::nullopt, false},
        {"launcher in a job that allows breakaway", DWORD(JOB_OBJECT_LIMIT_BREAKAWAY_OK), false},
        {"launcher in a job that forbids breakaway", DWORD(0), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own name ("setup 1 ...", "setup 2 ...") so the reports cannot mix,
        // and the spaces in the name test the quoting.
        const fs::path installer = dir / utf8_path("setup " + std::to_string(++n) + " " + k_thai_folder + ".exe");
        // The probe is copied under the installer's name; the test expects it to write
        // <installer>.txt describing how it was started.
        ASSERT_TRUE(::CopyFileW(probe.c_str(), installer.c_str(), TRUE));
        JobRun started;
        if (c.job_limits) {
            started = run_in_job(starter, installer, c.job_limits);
            // The starter's exit code 0 means it started the installer.
            ASSERT_EQ(started.code, 0);
        } else {
            ASSERT_TRUE(platform::start_installer_detached(installer));
        }
        const fs::path report = fs::path(installer.native() + L".txt");
        // Polls every 20 ms for up to 30 s, because the installer runs detached and nothing here
        // waits for it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(report)) << "the installer never ran";
        // Expected report: the quoted installer path followed by --passive, the installer's folder
        // as the working directory, and in_job=1 only in the case where breakaway is forbidden.
        EXPECT_EQ(WinSandbox::read(report), "command_line=\"" + win::path_to_utf8(installer) + "\" --passive\ncwd=" +
                                                win::path_to_utf8(dir) + "\nin_job=" + (c.ends_in_job ? "1" : "0") +
                                                "\n");
    }

    auto refused = platform::start_installer_detached(dir / L"absent.exe");
    ASSERT_FALSE(refused);
    // A missing installer gives ERROR_FILE_NOT_FOUND, which is 2, and the message must end with
    // that number.
    EXPECT_EQ(refused.os_code(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(refused.error().ends_with("(os error 2)")) << refused.error();
    // A relative installer path is refused as well.
    EXPECT_FALSE(platform::start_installer_detached(fs::path(L"relative.exe")));
    // Inside a job the retry does not hide a start that fails for another reason.
    EXPECT_EQ(run_in_job(starter, dir / L"absent.exe", DWORD(0)).code, ERROR_FILE_NOT_FOUND);
}

// A checked installer is held until it has been started: it starts, and meanwhile nothing
// can write over it, rename it or delete it.
TEST(WindowsInstallerStart, AHeldInstallerStartsAndCannotBeChangedMeanwhile) {
    const fs::path probe = own_folder() / L"installer_probe.exe";
    ASSERT_TRUE(fs::exists(probe)) << "helper programs missing beside the test program";
    WinSandbox sb;
    const fs::path installer = sb / ("held " + k_thai_folder + ".exe");
    ASSERT_TRUE(::CopyFileW(probe.c_str(), installer.c_str(), TRUE));
    {
        // While the installer is held, writing, renaming and deleting it must all fail, yet
        // starting it must still succeed.
        auto held = platform::files::ReadFile::open_held(installer);
        ASSERT_TRUE(held) << held.error();
        // This request shares read, write and delete, yet the test expects it to fail while the
        // file is held.
        HANDLE writer = ::CreateFileW(installer.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        // Closes the handle if the open succeeded after all, so the file is not left open.
        if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
        EXPECT_FALSE(::MoveFileExW(installer.c_str(), (sb / "moved.exe").c_str(), 0));
        EXPECT_FALSE(::DeleteFileW(installer.c_str()));
        ASSERT_TRUE(platform::start_installer_detached(installer));
        const fs::path report = fs::path(installer.native() + L".txt");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(fs::exists(report)) << "the held installer never ran";
        // The held installer must still be in place after it has been started.
        EXPECT_TRUE(fs::exists(installer));
    }
}
