#pragma once
// The page side of both desktop shells: the script object the page talks through and the
// messages that cross between the page and the dispatcher.
//   page → shell  {"id":…,"cmd":"…","args":{…}}     a command (id: the page's own number)
//                 {"window":"drag"}                  the title strip was pressed
//   shell → page  {"id":…,"ok":…} | {"id":…,"error":"…"} | {"event":"…","payload":…}
// The message texts are those of the headless shell, so one driver speaks to any of them.
#include <functional>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "base/json.h"

namespace tolvane::shell {

inline constexpr const char* k_bad_page_request = "คำขอจากหน้า Launcher ไม่ถูกต้อง";

// How the injected script reaches its shell.
enum class BridgeTransport {
    webkit,   // WebKit script message handlers "tolvaneInvoke" (with reply) and "tolvaneWindow"
    webview,  // window.chrome.webview messages as above
};

// The script injected before any page script runs: defines window.tolvaneShell
// ({invoke, listen}); the WebKit variant also window.__tolvaneDeliver(event, payloadText).
std::string bridge_script(BridgeTransport transport);

// One message from the page, answered through `answer` (any thread, exactly once) unless it
// is not a command: a drag calls `drag`. A message that is not one JSON object with a text
// "cmd", or one that arrives with no dispatcher, is refused with k_bad_page_request and runs
// nothing.
void serve_page_message(std::string_view text, Dispatcher* dispatcher,
                        const std::function<void(std::string)>& answer, const std::function<void()>& drag);

std::string answer_message(const Json& id, const CommandResult& result);
std::string event_message(const std::string& event, const Json& payload);

}  // namespace tolvane::shell
