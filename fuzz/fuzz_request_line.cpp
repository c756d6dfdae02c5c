// One request line from the page or the headless shell's input: decoded, then checked
// against the command table as the dispatcher does before running anything.
#include "app/dispatcher.h"
#include "fuzz_support.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json id;
    auto request = parse_request(fuzzing::as_text(data, size), &id);
    (void)dump_json(id);
    if (!request) {
        TOLVANE_FUZZ_CHECK(!request.error().empty());
        return 0;
    }
    TOLVANE_FUZZ_CHECK(dump_json(request->id) == dump_json(id));
    auto checked = Dispatcher::check_arguments(request->cmd, request->args);
    if (!checked) TOLVANE_FUZZ_CHECK(!checked.error().empty());
    if (checked) TOLVANE_FUZZ_CHECK(Dispatcher::is_command(request->cmd));
    return 0;
}
