#pragma once
// The one transport-neutral entry point of the command surface, used by every shell.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/commands.h"

namespace tolvane {

// One request as both shells receive it: {"id": any, "cmd": text, "args": object}.
struct Request {
    Json id;  // null when absent
    std::string cmd;
    Json args;  // an empty object when absent
};

// Reads one request. Fails (with a text the shell may replace by its own) when it is not
// a JSON object with a text "cmd"; `id` is filled whenever the object carries one.
Result<Request> parse_request(std::string_view text, Json* id = nullptr);

class Dispatcher {
public:
    using Reply = std::function<void(CommandResult)>;

    explicit Dispatcher(Core& core) : m_core(core) {}
    ~Dispatcher();  // waits for running commands
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Exact, case-sensitive names. "snapshot", "hide_window" and "quit_launcher" run on the
    // calling (UI) thread and reply before returning; every other command runs on a worker
    // thread of its own and replies from there. `reply` is called exactly once (never for
    // "quit_launcher", which ends the process).
    void invoke(std::string_view name, const Json& args, Reply reply);
    void invoke_request(const Request& request, Reply reply) { invoke(request.cmd, request.args, std::move(reply)); }

    // Convenience for tests and tools: invoke and wait for the answer.
    CommandResult invoke_sync(std::string_view name, const Json& args = Json::object());

    static bool is_command(std::string_view name);
    // What invoke answers before running anything: an unknown name, arguments that are not
    // an object, or the command's own argument check.
    static Status check_arguments(std::string_view name, const Json& args);
    void wait_idle();

private:
    Core& m_core;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_running = 0;
};

}  // namespace tolvane
