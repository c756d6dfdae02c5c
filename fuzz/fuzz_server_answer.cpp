// The community server's answers: the launcher API's JSON bodies with their status, mapped
// to a value or to one of the player-facing texts, and the population status body. The
// first two input bytes pick the status, the rest is the body.
#include "fuzz_support.h"
#include "server/api_client.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int status = 100 + (int(data[0]) << 8 | data[1]) % 500;
    const std::string body(fuzzing::as_text(data + 2, size - 2));
    fuzzing::CannedHttp http(status, body);

    static const Url origin = *parse_api_origin("https://127.0.0.1:8443");
    ApiResult answer = call_launcher_api(http, origin, "challenge", Json{{"session", "s"}});
    if (answer) {
        TOLVANE_FUZZ_CHECK(status >= 200 && status <= 299);
        (void)dump_json(answer.value());
    } else {
        TOLVANE_FUZZ_CHECK(!answer.error().message.empty());
    }

    auto population = fetch_population(http, "https://127.0.0.1:8443");
    if (population) TOLVANE_FUZZ_CHECK(status >= 200 && status <= 299);
    return 0;
}
