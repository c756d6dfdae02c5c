/*
 * Gives each test a fresh, randomly named folder under the system temp folder. The constructor
 * creates the folder, and the destructor removes it with all its contents, ignoring errors.
 * Relative paths are given as UTF-8 and converted through utf8_path, so Thai names reach the file
 * system as wide paths. write creates missing parent folders, and read returns a whole file as raw
 * bytes.
 */
#pragma once
// A fresh temporary folder per test on Windows, removed afterwards. Paths are built from
// wide strings or through the UTF-8 helpers only.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "platform/windows/wide.h"

namespace tolvane::test {

// A path below `base` from UTF-8 text (Thai names included).
inline std::filesystem::path utf8_path(std::string_view text) {
    auto p = platform::windows::path_from_utf8(text);
    // Malformed UTF-8 throws instead of producing a wrong path, so the test that asked for it
    // fails.
    if (!p) throw std::runtime_error("malformed UTF-8 in a test path");
    return *p;
}

class WinSandbox {
public:
    WinSandbox() {
        std::random_device rd;
        m_root = std::filesystem::temp_directory_path() / (L"tolvane-test-" + std::to_wstring(rd()));
        std::filesystem::create_directories(m_root);
    }
    ~WinSandbox() {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    // Copying is disabled so that two objects never remove the same folder.
    WinSandbox(const WinSandbox&) = delete;
    WinSandbox& operator=(const WinSandbox&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path operator/(std::string_view rel) const { return m_root / utf8_path(rel); }

    std::filesystem::path write(std::string_view rel, std::string_view content) const {
        auto p = *this / rel;
        write_file(p, content);
        return p;
    }
    static void write_file(const std::filesystem::path& p, std::string_view content) {
        std::filesystem::create_directories(p.parent_path());
        // Binary mode keeps the bytes exactly as given, with no newline translation, and an
        // existing file is truncated.
        std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream f(p, std::ios::binary);
        // Returns an empty string when the file cannot be opened.
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

private:
    std::filesystem::path m_root;
};

}  // namespace tolvane::test
