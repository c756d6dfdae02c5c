#pragma once
// What the core asks of the program hosting it (the window shell or the headless shell).
// Every member may be called from any thread; the shell hops to its UI thread itself.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace tolvane {

class ShellPort {
public:
    virtual ~ShellPort() = default;
    // Hides the window labelled "main". Fails with "ไม่พบหน้าต่าง Launcher" when there is
    // no such window, "ซ่อน Launcher ไม่สำเร็จ" when it refused to hide.
    virtual Status hide_main_window() = 0;
    // Hides the main window because the player is now in the game; failures are ignored.
    // A window shell may let go of the page until the window shows again.
    virtual void hide_while_playing() { (void)hide_main_window(); }
    // Un-minimises, shows and focuses the main window; failures are ignored.
    virtual void show_main_window() = 0;
    // Ends the application with `code` after the shell's own clean-up. Does not return.
    [[noreturn]] virtual void exit_application(int code) = 0;
    // Runs the folder picker on the UI thread and waits for it. nullopt: cancelled.
    // Fails with "ไม่พบหน้าต่าง Launcher" or "เปิดหน้าต่างเลือกโฟลเดอร์ไม่ได้".
    virtual Result<std::optional<std::filesystem::path>> pick_folder(const std::string& title) = 0;
    // Sends an event to the page.
    virtual void emit(const std::string& event, const Json& payload) = 0;
};

}  // namespace tolvane
