// The registry seam against the real registry: values written here through RegSetValueExW
// in each WOW64 view are read back through the seam in the view they belong to.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/windows/registry_windows.h"
#include "platform/windows/wide.h"
#include "under_wine.h"

using namespace tolvane::platform;

namespace {

// A short non-ASCII UTF-8 text, used in key names and values.
const std::string k_thai = "\xE0\xB9\x80\xE0\xB8\x81\xE0\xB8\xA1";  // "เกม"

// A test key under Software in one hive, deleted in both views afterwards.
class TestKey {
public:
    // A random number in the name keeps repeated or parallel runs from colliding under Software.
    explicit TestKey(HKEY root) : m_root(root) {
        std::random_device rd;
        m_name = "Software\\TolvaneTest" + std::to_string(rd());
    }
    // Cleans up in both the 32-bit and the 64-bit view, because tests write into either one. The
    // tree is emptied first, and then the key itself is deleted in that view.
    ~TestKey() {
        const std::wstring w = wide(m_name);
        for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
            HKEY k = nullptr;
            if (::RegOpenKeyExW(m_root, w.c_str(), 0, KEY_ALL_ACCESS | view, &k) == ERROR_SUCCESS) {
                ::RegDeleteTreeW(k, nullptr);
                ::RegCloseKey(k);
            }
            ::RegDeleteKeyExW(m_root, w.c_str(), view, 0);
        }
    }
    const std::string& name() const { return m_name; }
    // The conversion result is dereferenced without a check, so callers must pass valid UTF-8.
    static std::wstring wide(const std::string& s) { return *tolvane::platform::windows::utf8_to_wide(s); }

    // Writes through the Win32 call itself, in the given view.
    void set(const std::string& sub, REGSAM view, const std::string& value_name, DWORD type,
             const std::vector<BYTE>& data) const {
        // Creates the key (name plus sub) if needed, in the given view, where 0 means the default
        // view, and stores the raw bytes with the given type. A failing ASSERT returns only from
        // this helper; gtest still marks the test as failed.
        HKEY k = nullptr;
        const std::wstring path = wide(m_name + sub);
        ASSERT_EQ(::RegCreateKeyExW(m_root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(::RegSetValueExW(k, wide(value_name).c_str(), 0, type, data.data(), DWORD(data.size())),
                  ERROR_SUCCESS);
        ::RegCloseKey(k);
    }
    // Adds an explicit UTF-16 terminator the way Win32 stores REG_SZ; for example, "ab" becomes 3
    // wide characters, which is 6 bytes.
    void set_string(const std::string& sub, REGSAM view, const std::string& value_name, const std::string& text) const {
        std::wstring w = wide(text);
        w.push_back(L'\0');
        const auto* bytes = reinterpret_cast<const BYTE*>(w.data());
        set(sub, view, value_name, REG_SZ, std::vector<BYTE>(bytes, bytes + w.size() * sizeof(wchar_t)));
    }

private:
    HKEY m_root;
    std::string m_name;
};

}  // namespace

TEST(WindowsRegistry, TypedValuesReadBackAsWritten) {
    TestKey key(HKEY_CURRENT_USER);
    // The value is written as "SteamPath" and read below as "steampath", which tests
    // case-insensitive lookup.
    key.set_string("", 0, "SteamPath", "C:\\" + k_thai + "\\Steam");
    // The DWORD bytes must come back in the same byte order they were written, not reinterpreted
    // as a number.
    key.set("", 0, "ActiveUser", REG_DWORD, {4, 3, 2, 1});
    key.set("", 0, "Big", REG_DWORD_BIG_ENDIAN, {1, 2, 3, 4});
    key.set("", 0, "Blob", REG_BINARY, {0, 255, 7});
    // The bytes 'x',0 then 0,0 are the UTF-16 letter x followed by its terminator.
    key.set("", 0, "", REG_SZ, {'x', 0, 0, 0});  // the key's default value, terminator included
    key.set("\\Child" + k_thai, 0, "v", REG_DWORD, {1, 0, 0, 0});
    key.set("\\Other", 0, "v", REG_DWORD, {1, 0, 0, 0});

    auto reg = make_windows_registry();
    RegValue v;
    ASSERT_EQ(reg->get_value(Hive::current_user, key.name(), "steampath", v), k_reg_ok);
    EXPECT_EQ(v.type, RegType::sz);
    EXPECT_EQ(v.text(), "C:\\" + k_thai + "\\Steam");
    // Data and text have the same size, so the seam removed the terminator and returned UTF-8
    // bytes.
    EXPECT_EQ(v.data.size(), v.text().size()) << "strings come back as UTF-8 without a terminator";
    // A trailing backslash on the key path is still accepted.
    ASSERT_EQ(reg->get_value(Hive::current_user, key.name() + "\\", "ActiveUser", v), k_reg_ok);
    EXPECT_EQ(v.type, RegType::dword);
    EXPECT_EQ(v.data, (std::vector<std::uint8_t>{4, 3, 2, 1}));
    ASSERT_EQ(reg->get_value(Hive::current_user, key.name(), "Big", v), k_reg_ok);
    EXPECT_EQ(v.type, RegType::dword_big_endian);
    EXPECT_EQ(v.data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    ASSERT_EQ(reg->get_value(Hive::current_user, key.name(), "Blob", v), k_reg_ok);
    EXPECT_EQ(v.data, (std::vector<std::uint8_t>{0, 255, 7}));
    ASSERT_EQ(reg->get_value(Hive::current_user, key.name(), "", v), k_reg_ok);
    EXPECT_EQ(v.text(), "x");

    EXPECT_EQ(reg->get_value(Hive::current_user, key.name(), "Missing", v), k_reg_not_found);
    EXPECT_EQ(reg->get_value(Hive::current_user, key.name() + "\\Absent", "v", v), k_reg_not_found);
    // A value name that is not valid UTF-8 reports not found, not a separate error.
    EXPECT_EQ(reg->get_value(Hive::current_user, key.name(), "bad\xFF", v), k_reg_not_found);

    std::vector<std::string> kids;
    // Lists only direct children, in no fixed order, so the list is sorted before it is compared.
    ASSERT_EQ(reg->subkeys(Hive::current_user, key.name(), kids), k_reg_ok);
    std::sort(kids.begin(), kids.end());
    EXPECT_EQ(kids, (std::vector<std::string>{"Child" + k_thai, "Other"}));
    EXPECT_EQ(reg->subkeys(Hive::current_user, key.name() + "\\Absent", kids), k_reg_not_found);
    // Key names are matched case-insensitively: "other" finds "Other".
    EXPECT_EQ(reg->key_exists(Hive::current_user, key.name() + "\\other"), k_reg_ok);
    EXPECT_EQ(reg->key_exists(Hive::current_user, key.name() + "\\Absent"), k_reg_not_found);
}

TEST(WindowsRegistry, SetValueCreatesTheKeyAndStoresWindowsStrings) {
    TestKey key(HKEY_CURRENT_USER);
    auto reg = make_windows_registry();
    // set_value must create the Launcher subkey, which does not exist yet.
    ASSERT_EQ(reg->set_value(Hive::current_user, key.name() + "\\Launcher", "SoftwareDeviceKeyEnrolled",
                             RegValue::dword(1)),
              k_reg_ok);
    ASSERT_EQ(reg->set_value(Hive::current_user, key.name() + "\\Launcher", "Folder", RegValue::string(k_thai)),
              k_reg_ok);
    // Text that is not valid UTF-8 is refused with ERROR_INVALID_PARAMETER instead of being
    // stored.
    EXPECT_EQ(reg->set_value(Hive::current_user, key.name(), "bad", RegValue::string("\xC0\xAF")),
              ERROR_INVALID_PARAMETER);

    // Read back through Win32: UTF-16 with its terminator.
    wchar_t text[16] = {};
    // size goes in as the buffer's size in bytes and comes back as the number of bytes stored.
    DWORD size = sizeof text, type = 0;
    ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, TestKey::wide(key.name() + "\\Launcher").c_str(), L"Folder",
                             RRF_RT_REG_SZ, &type, text, &size),
              ERROR_SUCCESS);
    // Must equal k_thai converted to UTF-16.
    EXPECT_EQ(std::wstring(text), std::wstring(L"\u0E40\u0E01\u0E21"));
    // Four wide characters, meaning the three letters plus a terminator, so set_value stored the
    // terminator.
    EXPECT_EQ(size, 4 * sizeof(wchar_t));
    RegValue v;
    // The key path and value name are given in a different case and must still match.
    ASSERT_EQ(reg->get_value(Hive::current_user, key.name() + "\\LAUNCHER", "softwaredevicekeyenrolled", v), k_reg_ok);
    EXPECT_EQ(v.data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

TEST(WindowsRegistry, EachWow64ViewSeesItsOwnUninstallEntries) {
    TestKey key(HKEY_LOCAL_MACHINE);
    HKEY probe = nullptr;
    // Checks for write access to the local-machine hive first; without it the test is skipped, not
    // failed.
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, TestKey::wide(key.name()).c_str(), 0, nullptr, 0,
                          KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &probe, nullptr) != ERROR_SUCCESS)
        GTEST_SKIP() << "HKEY_LOCAL_MACHINE is not writable here; run elevated on Windows";
    ::RegCloseKey(probe);
    // The same key holds a different value in each view, and Only32 exists only in the 32-bit
    // view.
    key.set_string("\\Game", KEY_WOW64_64KEY, "DisplayName", "Game 64");
    key.set_string("\\Game", KEY_WOW64_32KEY, "DisplayName", "Game 32");
    key.set_string("\\Only32", KEY_WOW64_32KEY, "DisplayName", "x");

    auto reg = make_windows_registry();
    RegValue v;
    ASSERT_EQ(reg->get_value(Hive::local_machine, key.name() + "\\Game", "DisplayName", v, RegView::view64), k_reg_ok);
    EXPECT_EQ(v.text(), "Game 64");
    ASSERT_EQ(reg->get_value(Hive::local_machine, key.name() + "\\Game", "DisplayName", v, RegView::view32), k_reg_ok);
    EXPECT_EQ(v.text(), "Game 32");
    // This is a 64-bit program: its native view is the 64-bit one.
    ASSERT_EQ(reg->get_value(Hive::local_machine, key.name() + "\\Game", "DisplayName", v), k_reg_ok);
    EXPECT_EQ(v.text(), "Game 64");
    // The view argument decides which copy of the key is seen.
    EXPECT_EQ(reg->key_exists(Hive::local_machine, key.name() + "\\Only32", RegView::view32), k_reg_ok);
    EXPECT_EQ(reg->key_exists(Hive::local_machine, key.name() + "\\Only32", RegView::view64), k_reg_not_found);
    std::vector<std::string> kids;
    ASSERT_EQ(reg->subkeys(Hive::local_machine, key.name(), kids, RegView::view32), k_reg_ok);
    std::sort(kids.begin(), kids.end());
    EXPECT_EQ(kids, (std::vector<std::string>{"Game", "Only32"}));
}

TEST(WindowsRegistry, ClassesRootSeesTheUsersOwnClasses) {
    // A per-user URL scheme registration lives in HKCU\Software\Classes and shows in HKCR.
    std::random_device rd;
    // A random scheme name avoids clashing with any real registration.
    const std::string scheme = "tolvanetest" + std::to_string(rd());
    const std::wstring user_key = L"Software\\Classes\\" + TestKey::wide(scheme) + L"\\shell\\open\\command";
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, user_key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // sizeof command includes the terminating null, so the stored REG_SZ ends with it.
    const wchar_t command[] = L"\"C:\\Games\\Launcher.exe\" \"%1\"";
    ::RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command), sizeof command);
    ::RegCloseKey(k);
    // Removes the scheme's whole tree when the test ends, including when a later assertion returns
    // early.
    struct Cleanup {
        std::wstring key;
        ~Cleanup() { ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
    } cleanup{L"Software\\Classes\\" + TestKey::wide(scheme)};

    auto reg = make_windows_registry();
    RegValue v;
    // An empty value name reads the key's default value, through the classes-root hive.
    const long s = reg->get_value(Hive::classes_root, scheme + "\\shell\\open\\command", "", v);
    if (s == k_reg_not_found && tolvane::test::under_wine())
        GTEST_SKIP() << "HKEY_CLASSES_ROOT does not merge the user's classes here (Wine); real Windows must run this";
    ASSERT_EQ(s, k_reg_ok);
    EXPECT_EQ(v.text(), "\"C:\\Games\\Launcher.exe\" \"%1\"");
}
