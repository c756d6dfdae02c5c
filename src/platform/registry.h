#pragma once
// A typed key/value registry shaped after the Windows registry: hives, case-insensitive
// key paths separated by '\', typed raw values, Win32 status codes. On Linux a stand-in
// keeps each hive in a file under a root folder that tests can redirect.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

enum class Hive { current_user, local_machine, classes_root };
// WOW64 views: the uninstall list is read in the native, 32-bit and 64-bit views.
enum class RegView { native, view32, view64 };

enum class RegType : std::uint32_t {
    sz = 1,
    expand_sz = 2,
    binary = 3,
    dword = 4,             // little-endian 32-bit number
    dword_big_endian = 5,  // big-endian 32-bit number
    multi_sz = 7,
    qword = 11,
};

// Win32 status codes the callers tell apart.
inline constexpr long k_reg_ok = 0;
inline constexpr long k_reg_not_found = 2;       // ERROR_FILE_NOT_FOUND: key or value missing
inline constexpr long k_reg_access_denied = 5;   // ERROR_ACCESS_DENIED
inline constexpr long k_reg_invalid_data = 13;   // ERROR_INVALID_DATA: unreadable hive file
inline constexpr long k_reg_write_fault = 29;    // ERROR_WRITE_FAULT

struct RegValue {
    RegType type = RegType::sz;
    std::vector<std::uint8_t> data;  // raw bytes; strings are UTF-8 without a terminator

    static RegValue string(std::string_view s, RegType t = RegType::sz);
    static RegValue dword(std::uint32_t v);
    static RegValue dword_big_endian(std::uint32_t v);
    static RegValue binary(std::vector<std::uint8_t> bytes);
    std::string text() const;  // the data as a string (sz / expand_sz)
};

class Registry {
public:
    virtual ~Registry() = default;
    virtual long get_value(Hive hive, std::string_view key, std::string_view name, RegValue& out,
                           RegView view = RegView::native) const = 0;
    // Names of the direct subkeys, in stored order.
    virtual long subkeys(Hive hive, std::string_view key, std::vector<std::string>& out,
                         RegView view = RegView::native) const = 0;
    virtual long key_exists(Hive hive, std::string_view key, RegView view = RegView::native) const = 0;
    // Creates the key (and its parents) when missing, then sets the value.
    virtual long set_value(Hive hive, std::string_view key, std::string_view name, const RegValue& value) = 0;
};

// The file-backed stand-in: one JSON file per hive under `root` ("HKCU.json", "HKLM.json",
// "HKCR.json"). The 32-bit view of HKEY_LOCAL_MACHINE\Software lives under
// "Software\WOW6432Node", as on 64-bit Windows.
std::shared_ptr<Registry> make_file_registry(std::filesystem::path root);

}  // namespace tolvane::platform
