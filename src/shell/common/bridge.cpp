/*
 * Builds the JSON texts the shell sends to the page and routes one page message. A command goes to
 * the dispatcher, and its answer comes back tagged with the page's id. A bare drag message calls
 * the drag callback, and anything else gets an error answer.
 */
#include "shell/common/bridge.h"

namespace tolvane::shell {

std::string answer_message(const Json& id, const CommandResult& result) {
    Json j = Json::object();
    j["id"] = id;
    if (result) j["ok"] = result.value();
    else j["error"] = result.error();
    return dump_json(j);
}

std::string event_message(const std::string& event, const Json& payload) {
    Json j = Json::object();
    j["event"] = event;
    j["payload"] = payload;
    return dump_json(j);
}

void serve_page_message(std::string_view text, Dispatcher* dispatcher,
                        const std::function<void(std::string)>& answer, const std::function<void()>& drag) {
    Json id;
    Result<Request> request = parse_request(text, &id);
    if (!request) {
        auto j = parse_json(text);
        // Only an object whose single member is window equal to "drag" counts as a drag, so
        // {"window":"drag","x":1} is refused.
        if (j && j->is_object() && j->size() == 1 && j->contains("window") && (*j)["window"] == "drag") {
            drag();
            return;
        }
    }
    if (!request || !dispatcher) {
        answer(answer_message(id, CommandResult(fail(k_bad_page_request))));
        return;
    }
    // The id is moved into the callback because the answer may arrive after this function has
    // returned.
    dispatcher->invoke_request(*request, [answer, id = std::move(id)](CommandResult r) { answer(answer_message(id, r)); });
}

}  // namespace tolvane::shell
