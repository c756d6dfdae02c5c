/*
 * Routes each command by name through one table. The table says which thread a command runs on,
 * whether it holds the mod-operation lock, and what text replaces an exception. invoke looks a
 * command up, decodes and checks its arguments, then runs it: inline for UI-thread commands,
 * otherwise on a detached thread per call. The running count, kept under m_mutex, lets wait_idle
 * and the destructor wait for those threads. invoke_sync turns the reply callback into a blocking
 * call.
 */
#include "core/dispatcher.h"

#include <array>
#include <exception>
#include <future>
#include <thread>

namespace tolvane {

namespace {

enum class Runs { ui_thread, worker };

struct CommandEntry {
    std::string_view name;
    Runs runs;
    bool mod_operation_lock;  // held for the whole run, taken before the body
    const char* abnormal_end;  // text when the body ends by an exception
};

constexpr const char* k_abnormal = "คำสั่งทำงานผิดพลาดโดยไม่คาดคิด กรุณาลองใหม่";

// A name missing from this table is refused by invoke before its arguments are read. The lookup is
// a linear search by name.
constexpr std::array<CommandEntry, 14> k_commands{{
    {"snapshot", Runs::ui_thread, false, k_abnormal},
    {"server_population", Runs::worker, false, k_abnormal},
    {"find_game_folder", Runs::worker, true, "ค้นหาโฟลเดอร์เกมไม่สำเร็จ"},
    {"browse_game_folder", Runs::worker, true, "เปิดหน้าต่างเลือกโฟลเดอร์ไม่ได้"},
    {"sign_in", Runs::worker, false, k_abnormal},
    {"reload_accounts", Runs::worker, false, k_abnormal},
    {"queue", Runs::worker, true, k_abnormal},
    {"sign_out", Runs::worker, false, k_abnormal},
    {"kill_game", Runs::worker, false, k_abnormal},
    {"hide_window", Runs::ui_thread, false, k_abnormal},
    {"quit_launcher", Runs::ui_thread, false, k_abnormal},
    {"check_update", Runs::worker, true, k_abnormal},
    {"mod_choices", Runs::worker, false, k_abnormal},
    {"save_mod_choices", Runs::worker, true, k_abnormal},
}};

const CommandEntry* find_command(std::string_view name) {
    for (const auto& c : k_commands)
        if (c.name == name) return &c;
    return nullptr;
}

// Arguments decoded by the shell layer before a body runs.
struct Decoded {
    std::string action;
    std::vector<std::string> excluded;
};

// Null arguments count as none, and any other non-object is refused. Only queue and
// save_mod_choices read members. For example, {"excluded":["a",1]} fails at the 1 and refuses the
// whole command.
Result<Decoded> decode_args(std::string_view name, const Json& args) {
    Decoded d;
    if (!args.is_null() && !args.is_object())
        return fail("ข้อมูลของคำสั่ง " + std::string(name) + " ต้องเป็นออบเจ็กต์ JSON");
    if (name == "queue") {
        if (!args.is_object() || !args.contains("action") || !args["action"].is_string())
            return fail("คำสั่ง queue ต้องมีค่า \"action\" เป็นข้อความ");
        d.action = args["action"].get<std::string>();
    } else if (name == "save_mod_choices") {
        const char* text = "คำสั่ง save_mod_choices ต้องมีค่า \"excluded\" เป็นรายการข้อความ";
        if (!args.is_object() || !args.contains("excluded") || !args["excluded"].is_array()) return fail(text);
        for (const auto& e : args["excluded"]) {
            if (!e.is_string()) return fail(text);
            d.excluded.push_back(e.get<std::string>());
        }
    }
    return d;
}

// Picks the body by comparing name strings. A name with no branch here gets the generic
// unknown-command text.
CommandResult run_body(Core& core, std::string_view name, const Decoded& a) {
    if (name == "snapshot") return cmd_snapshot(core);
    if (name == "server_population") return cmd_server_population(core);
    if (name == "find_game_folder") return cmd_find_game_folder(core);
    if (name == "browse_game_folder") return cmd_browse_game_folder(core);
    if (name == "sign_in") return cmd_sign_in(core);
    if (name == "reload_accounts") return cmd_reload_accounts(core);
    if (name == "queue") return cmd_queue(core, a.action);
    if (name == "sign_out") return cmd_sign_out(core);
    if (name == "kill_game") return cmd_kill_game(core);
    if (name == "hide_window") return cmd_hide_window(core);
    if (name == "check_update") return cmd_check_update(core);
    if (name == "mod_choices") return cmd_mod_choices(core);
    if (name == "save_mod_choices") return cmd_save_mod_choices(core, a.excluded);
    return fail("ไม่รู้จักคำสั่ง");
}

// The lock is taken inside the try. So an exception from the body, or from taking the mutex,
// becomes the entry's abnormal_end text. The lock is released when the function returns.
CommandResult run_guarded(Core& core, const CommandEntry& entry, const Decoded& a) {
    try {
        std::unique_lock<std::mutex> mod_lock;
        if (entry.mod_operation_lock) mod_lock = std::unique_lock(core.mod_operation);
        return run_body(core, entry.name, a);
    } catch (...) {
        return fail(entry.abnormal_end);
    }
}

}  // namespace

bool Dispatcher::is_command(std::string_view name) { return find_command(name) != nullptr; }

void Dispatcher::invoke(std::string_view name, const Json& args, Reply reply) {
    const CommandEntry* entry = find_command(name);
    if (!entry) {
        reply(fail("ไม่รู้จักคำสั่ง \"" + std::string(name) + "\""));
        return;
    }
    auto decoded = decode_args(name, args);
    if (!decoded) {
        reply(decoded.failure());
        return;
    }
    // The queue action is checked on the caller's thread, so a bad action never starts a worker.
    if (entry->name == "queue" && decoded->action != "enroll" && decoded->action != "leave") {
        reply(fail("คำสั่งคิวไม่ถูกต้อง"));
        return;
    }
    if (entry->name == "quit_launcher") {
        m_core.shell.exit_application(0);
    }
    // UI-thread commands run and reply before invoke returns.
    if (entry->runs == Runs::ui_thread) {
        reply(run_guarded(m_core, *entry, *decoded));
        return;
    }
    {
        // The count goes up before the thread exists, so wait_idle cannot return while a worker is
        // being started.
        std::lock_guard l(m_mutex);
        ++m_running;
    }
    try {
        // The decoded arguments and reply are moved into the thread, so nothing of the caller's
        // must outlive invoke. An exception from reply is swallowed, so the count still goes down.
        std::thread([this, entry, a = std::move(decoded.value()), reply = std::move(reply)]() mutable {
            CommandResult r = run_guarded(m_core, *entry, a);
            try {
                reply(std::move(r));
            } catch (...) {
            }
            std::lock_guard l(m_mutex);
            if (--m_running == 0) m_idle.notify_all();
        }).detach();
    } catch (...) {
        {
            std::lock_guard l(m_mutex);
            if (--m_running == 0) m_idle.notify_all();
        }
        reply(fail(entry->abnormal_end));
    }
}

CommandResult Dispatcher::invoke_sync(std::string_view name, const Json& args) {
    std::promise<CommandResult> p;
    auto f = p.get_future();
    // Capturing p by reference works because f.get blocks until reply has set it, on whichever
    // thread reply runs.
    invoke(name, args, [&p](CommandResult r) { p.set_value(std::move(r)); });
    return f.get();
}

void Dispatcher::wait_idle() {
    std::unique_lock l(m_mutex);
    m_idle.wait(l, [&] { return m_running == 0; });
}

// Waiting here keeps detached workers from touching m_core or m_mutex after the Dispatcher is
// gone.
Dispatcher::~Dispatcher() { wait_idle(); }

CommandResult not_available_yet() { return fail("ฟังก์ชันนี้ยังไม่พร้อมใช้งานใน Launcher รุ่นนี้"); }

CommandResult cmd_snapshot(Core& core) {
    LauncherSnapshot copy;
    {
        // try_lock means a snapshot never waits for the Launcher lock; it answers "busy" while the
        // lock is held. The copy is made under the lock and turned into JSON after release.
        auto guard = core.state.try_lock();
        if (!guard) return fail("busy");
        copy = take_snapshot(**guard);
    }
    return to_json(copy);
}

CommandResult cmd_hide_window(Core& core) {
    auto r = core.shell.hide_main_window();
    if (!r) return r.failure();
    return Json(nullptr);
}

}  // namespace tolvane
