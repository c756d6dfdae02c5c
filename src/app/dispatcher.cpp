/*
 * Maps command names to a fixed table giving, for each one, the thread it runs on, whether it
 * takes the mod-operation lock, its failure text, its handler and an optional argument check.
 * invoke checks the arguments before anything else. It then either runs the handler on the calling
 * thread or starts a detached thread per command. Worker threads are counted in `m_running` under
 * `m_mutex`, and wait_idle and the destructor block until the count is zero, because the workers
 * use `this`. run_guarded turns any exception from a handler into the entry's failure text.
 */
#include "app/dispatcher.h"

#include "game/game_commands.h"
#include "mods/mod_commands.h"
#include "session/session_commands.h"
#include "update/update_command.h"

#include <array>
#include <exception>
#include <future>
#include <thread>

namespace tolvane {

namespace {

enum class Runs {
    ui_thread,
    worker,
    ui_thread_exits,  // ends the process; never answers
};
enum class Lock {
    none,
    mod_operation,  // held for the whole run, taken before the handler
};

struct CommandEntry {
    std::string_view name;
    Runs runs;
    Lock lock;
    const char* abnormal_end;  // text when the handler ends by an exception
    CommandHandler handler;
    // Refuses bad arguments before any lock is taken; null when the command has none.
    ArgumentCheck check_args = nullptr;
};

// The shared failure text for commands that have no text of their own.
constexpr const char* k_abnormal = "คำสั่งทำงานผิดพลาดโดยไม่คาดคิด กรุณาลองใหม่";

CommandResult cmd_snapshot(Core& core, const Json&) {
    LauncherSnapshot copy;
    {
        // A held lock gives "busy" at once instead of blocking the UI thread; only the copy is
        // taken under the lock, and the JSON is built after it is released.
        auto guard = core.state.try_lock();
        if (!guard) return fail("busy");
        copy = take_snapshot(**guard);
    }
    return to_json(copy);
}

CommandResult cmd_hide_window(Core& core, const Json&) {
    auto r = core.shell.hide_main_window();
    if (!r) return r.failure();
    return Json(nullptr);
}

CommandResult cmd_quit_launcher(Core& core, const Json&) {
    core.shell.exit_application(0);
    return Json(nullptr);  // not reached: the shell ends the process
}

// The 14 must equal the number of entries. An extra entry fails to compile, and a missing one
// leaves a default entry with an empty name and a null handler.
constexpr std::array<CommandEntry, 14> k_commands{{
    {"snapshot", Runs::ui_thread, Lock::none, k_abnormal, cmd_snapshot},
    {"server_population", Runs::worker, Lock::none, k_abnormal, cmd_server_population},
    {"find_game_folder", Runs::worker, Lock::mod_operation, "ค้นหาโฟลเดอร์เกมไม่สำเร็จ", cmd_find_game_folder},
    {"browse_game_folder", Runs::worker, Lock::mod_operation, "เปิดหน้าต่างเลือกโฟลเดอร์ไม่ได้", cmd_browse_game_folder},
    {"sign_in", Runs::worker, Lock::none, k_abnormal, cmd_sign_in},
    {"reload_accounts", Runs::worker, Lock::none, k_abnormal, cmd_reload_accounts},
    {"queue", Runs::worker, Lock::mod_operation, k_abnormal, cmd_queue, check_queue_args},
    {"sign_out", Runs::worker, Lock::none, k_abnormal, cmd_sign_out},
    {"kill_game", Runs::worker, Lock::none, k_abnormal, cmd_kill_game},
    {"hide_window", Runs::ui_thread, Lock::none, k_abnormal, cmd_hide_window},
    {"quit_launcher", Runs::ui_thread_exits, Lock::none, k_abnormal, cmd_quit_launcher},
    {"check_update", Runs::worker, Lock::mod_operation, k_abnormal, cmd_check_update, check_update_args},
    {"mod_choices", Runs::worker, Lock::none, k_abnormal, cmd_mod_choices},
    {"save_mod_choices", Runs::worker, Lock::mod_operation, k_abnormal, cmd_save_mod_choices,
     check_save_mod_choices_args},
}};

// A linear search where the first match wins, so a repeated name would hide the later entry.
const CommandEntry* find_command(std::string_view name) {
    for (const auto& c : k_commands)
        if (c.name == name) return &c;
    return nullptr;
}

CommandResult run_guarded(Core& core, const CommandEntry& entry, const Json& args) {
    try {
        // The lock starts empty and blocks only for mod_operation commands. It lives inside `try`,
        // so it is released before the catch builds the failure.
        std::unique_lock<std::mutex> mod_lock;
        if (entry.lock == Lock::mod_operation) mod_lock = std::unique_lock(core.mod_operation);
        return entry.handler(core, args);
    } catch (...) {
        return fail(entry.abnormal_end);
    }
}

}  // namespace

Result<Request> parse_request(std::string_view text, Json* id) {
    auto doc = parse_json(text);
    // The id is copied out even when the rest of the request is invalid, so the shell can still
    // echo it in the error reply.
    if (doc && doc->is_object() && doc->contains("id") && id) *id = (*doc)["id"];
    if (!doc || !doc->is_object() || !doc->contains("cmd") || !(*doc)["cmd"].is_string())
        return fail("คำขอไม่ถูกต้อง: ต้องเป็นออบเจ็กต์ JSON หนึ่งบรรทัดที่มี \"cmd\" เป็นข้อความ");
    Request r;
    if (doc->contains("id")) r.id = (*doc)["id"];
    r.cmd = (*doc)["cmd"].get<std::string>();
    // Present args are taken as they are, of any JSON type; check_arguments later refuses any that
    // are neither null nor an object.
    r.args = doc->contains("args") ? (*doc)["args"] : Json::object();
    return r;
}

bool Dispatcher::is_command(std::string_view name) { return find_command(name) != nullptr; }

Status Dispatcher::check_arguments(std::string_view name, const Json& args) {
    const CommandEntry* entry = find_command(name);
    if (!entry) return fail("ไม่รู้จักคำสั่ง \"" + std::string(name) + "\"");
    // Null args pass here and go on to the command's own check.
    if (!args.is_null() && !args.is_object()) return fail("ข้อมูลของคำสั่ง " + std::string(name) + " ต้องเป็นออบเจ็กต์ JSON");
    if (entry->check_args) return entry->check_args(args);
    return {};
}

void Dispatcher::invoke(std::string_view name, const Json& args, Reply reply) {
    if (auto checked = check_arguments(name, args); !checked) {
        reply(checked.failure());
        return;
    }
    const CommandEntry* entry = find_command(name);
    if (entry->runs == Runs::ui_thread_exits) {
        (void)entry->handler(m_core, args);
        return;
    }
    if (entry->runs == Runs::ui_thread) {
        reply(run_guarded(m_core, *entry, args));
        return;
    }
    {
        std::lock_guard l(m_mutex);
        // The count goes up before the thread exists, so wait_idle cannot see zero while a worker
        // is being started.
        ++m_running;
    }
    try {
        // `args` is captured by copy, so the worker keeps its own Json after the caller's argument
        // is gone; `reply` is moved in.
        std::thread([this, entry, args, reply = std::move(reply)]() mutable {
            CommandResult r = run_guarded(m_core, *entry, args);
            // An exception from `reply` is swallowed so that the count is always decremented
            // afterwards.
            try {
                reply(std::move(r));
            } catch (...) {
            }
            std::lock_guard l(m_mutex);
            if (--m_running == 0) m_idle.notify_all();
        }).detach();
    } catch (...) {
        {
            // When the thread cannot be started, the count is put back before the failure text is
            // sent.
            std::lock_guard l(m_mutex);
            if (--m_running == 0) m_idle.notify_all();
        }
        reply(fail(entry->abnormal_end));
    }
}

CommandResult Dispatcher::invoke_sync(std::string_view name, const Json& args) {
    std::promise<CommandResult> p;
    auto f = p.get_future();
    // The promise is captured by reference, which holds because `f.get()` blocks until `reply` has
    // run.
    invoke(name, args, [&p](CommandResult r) { p.set_value(std::move(r)); });
    return f.get();
}

void Dispatcher::wait_idle() {
    std::unique_lock l(m_mutex);
    // The predicate protects against spurious wakeups and returns at once when nothing is running.
    m_idle.wait(l, [&] { return m_running == 0; });
}

Dispatcher::~Dispatcher() { wait_idle(); }

}  // namespace tolvane
