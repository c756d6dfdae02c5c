/*
 * Implements the Registry interface over the Win32 registry: each call maps the hive to a root key
 * and the view to a WOW64 flag, tidies the key path, opens the key into a Key that closes it at
 * scope exit, and returns the Win32 status code, or k_reg_ok once a read is complete. Values cross
 * as UTF-8: string types are converted from UTF-16 on read and back, with terminators, on write,
 * while other types pass as raw bytes. Reads open keys only to query or enumerate, while set_value
 * creates the key if it does not exist.
 */
#include "platform/windows/registry_windows.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/wide.h"

namespace tolvane::platform {

namespace {

// A value outside the three cases falls back to HKEY_CURRENT_USER.
HKEY root_of(Hive hive) {
    switch (hive) {
        case Hive::current_user: return HKEY_CURRENT_USER;
        case Hive::local_machine: return HKEY_LOCAL_MACHINE;
        case Hive::classes_root: return HKEY_CLASSES_ROOT;
    }
    return HKEY_CURRENT_USER;
}

// 0 leaves the process's own view; the other two force the 32-bit or 64-bit view.
REGSAM view_flag(RegView view) {
    switch (view) {
        case RegView::native: return 0;
        case RegView::view32: return KEY_WOW64_32KEY;
        case RegView::view64: return KEY_WOW64_64KEY;
    }
    return 0;
}

// "Software\\Foo\\" and "Software\Foo" name the same key; Windows refuses empty components.
std::optional<std::wstring> key_path(std::string_view key) {
    // Leading and repeated separators are skipped as they come and trailing ones stripped after:
    // "\\Software\\\\Foo\\" becomes "Software\\Foo".
    std::string out;
    for (char c : key) {
        if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    // nullopt for malformed UTF-8; callers turn that into not found on reads and
    // ERROR_INVALID_PARAMETER on writes.
    return windows::utf8_to_wide(out);
}

// Owns one open HKEY and closes it on destruction; copying is deleted so a handle is never closed
// twice.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (m_key) ::RegCloseKey(m_key);
    }
    // Hands the slot to a Reg*Ex call to fill; a null key means nothing is closed.
    HKEY* out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

bool is_string_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// UTF-16 registry string data as UTF-8 bytes: single strings lose their terminators, a
// multi-string keeps one NUL between its items and none at the end.
std::vector<std::uint8_t> string_data_to_utf8(const std::vector<BYTE>& raw) {
    // Integer division drops a stray odd byte: 11 bytes of data give 5 wide characters.
    std::wstring w(raw.size() / sizeof(wchar_t), L'\0');
    if (!w.empty()) std::memcpy(w.data(), raw.data(), w.size() * sizeof(wchar_t));
    while (!w.empty() && w.back() == L'\0') w.pop_back();
    // Every trailing NUL is stripped first, so the multi-string "a\0b\0\0" converts to "a\0b" with
    // its inner separator kept.
    const std::string s = windows::wide_to_utf8(w);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

class WindowsRegistry final : public Registry {
public:
    long get_value(Hive hive, std::string_view key, std::string_view name, RegValue& out,
                   RegView view) const override {
        const auto wkey = key_path(key);
        const auto wname = windows::utf8_to_wide(name);
        if (!wkey || !wname) return k_reg_not_found;  // no key can hold such a name
        Key k;
        if (LSTATUS s = ::RegOpenKeyExW(root_of(hive), wkey->c_str(), 0, KEY_QUERY_VALUE | view_flag(view), k.out());
            s != ERROR_SUCCESS)
            return s;
        // 256 bytes first; on ERROR_MORE_DATA size holds the length needed and the loop retries
        // with that much room.
        std::vector<BYTE> data(256);
        DWORD type = 0;
        for (;;) {
            DWORD size = DWORD(data.size());
            const LSTATUS s = ::RegQueryValueExW(k.get(), wname->c_str(), nullptr, &type, data.data(), &size);
            if (s == ERROR_MORE_DATA) {
                data.resize(size);
                continue;  // the value may grow again between the calls
            }
            if (s != ERROR_SUCCESS) return s;
            data.resize(size);
            break;
        }
        RegValue v;
        // The Win32 type number is cast straight into RegType.
        v.type = RegType(type);
        // Non-string types stay raw, so a REG_DWORD comes back as its 4 bytes in little-endian
        // order.
        v.data = is_string_type(type) ? string_data_to_utf8(data) : std::vector<std::uint8_t>(data.begin(), data.end());
        out = std::move(v);
        return k_reg_ok;
    }

    long subkeys(Hive hive, std::string_view key, std::vector<std::string>& out, RegView view) const override {
        const auto wkey = key_path(key);
        if (!wkey) return k_reg_not_found;
        Key k;
        if (LSTATUS s = ::RegOpenKeyExW(root_of(hive), wkey->c_str(), 0,
                                        KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | view_flag(view), k.out());
            s != ERROR_SUCCESS)
            return s;
        std::vector<std::string> names;
        // Indices run from 0 until ERROR_NO_MORE_ITEMS; any other error returns at once and leaves
        // out unchanged.
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];  // key names are at most 255 characters
            // length goes in as the buffer size in characters and comes back as the name's length
            // without its terminator.
            DWORD length = 256;
            const LSTATUS s = ::RegEnumKeyExW(k.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (s == ERROR_NO_MORE_ITEMS) break;
            if (s != ERROR_SUCCESS) return s;
            names.push_back(windows::wide_to_utf8(std::wstring_view(name, length)));
        }
        out = std::move(names);
        return k_reg_ok;
    }

    long key_exists(Hive hive, std::string_view key, RegView view) const override {
        const auto wkey = key_path(key);
        if (!wkey) return k_reg_not_found;
        Key k;
        // The RegOpenKeyExW status is returned as it is, so a missing key yields the Win32
        // not-found code.
        return ::RegOpenKeyExW(root_of(hive), wkey->c_str(), 0, KEY_QUERY_VALUE | view_flag(view), k.out());
    }

    long set_value(Hive hive, std::string_view key, std::string_view name, const RegValue& value) override {
        const auto wkey = key_path(key);
        const auto wname = windows::utf8_to_wide(name);
        // Unlike the reads, a name that cannot be converted is reported as
        // ERROR_INVALID_PARAMETER.
        if (!wkey || !wname) return ERROR_INVALID_PARAMETER;
        // Non-string types are written with their bytes exactly as given.
        std::vector<BYTE> data(value.data.begin(), value.data.end());
        const DWORD type = static_cast<DWORD>(value.type);
        if (is_string_type(type)) {
            auto text = windows::utf8_to_wide(
                std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size()));
            if (!text) return ERROR_INVALID_PARAMETER;
            // Stored with its terminator (two for a multi-string), as Windows readers expect.
            text->push_back(L'\0');
            if (type == REG_MULTI_SZ) text->push_back(L'\0');
            // "ab" as REG_MULTI_SZ becomes a, b, NUL, NUL: 4 wide characters, 8 bytes.
            data.resize(text->size() * sizeof(wchar_t));
            std::memcpy(data.data(), text->data(), data.size());
        }
        Key k;
        // Creates any missing keys along the path; no view flag is passed, so writes go to the
        // process's own view.
        if (LSTATUS s = ::RegCreateKeyExW(root_of(hive), wkey->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          KEY_SET_VALUE, nullptr, k.out(), nullptr);
            s != ERROR_SUCCESS)
            return s;
        return ::RegSetValueExW(k.get(), wname->c_str(), 0, type, data.data(), DWORD(data.size()));
    }
};

}  // namespace

std::shared_ptr<Registry> make_windows_registry() { return std::make_shared<WindowsRegistry>(); }

}  // namespace tolvane::platform
