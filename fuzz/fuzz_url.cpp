// URLs from outside: join links, the server origin setting, addresses in answers. The
// serialised form must parse back to itself, alone and against a base; form bodies must
// survive a round trip.
#include "fuzz_support.h"
#include "server/url.h"

using namespace tolvane;

namespace {

void check_reparses(const Url& u) {
    const std::string href = u.href();
    auto again = parse_url(href);
    TOLVANE_FUZZ_CHECK(bool(again));
    TOLVANE_FUZZ_CHECK(again->href() == href);
    TOLVANE_FUZZ_CHECK(again->origin() == u.origin());
    (void)u.host();
    (void)u.port();
    (void)u.pathname();
    (void)u.search();
    (void)u.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzzing::as_text(data, size);
    if (auto u = parse_url(input)) check_reparses(*u);

    static const Url base = *parse_url("https://play.example.test:8443/api/launcher/join?x=1#top");
    if (auto u = parse_url(input, &base)) check_reparses(*u);

    const FormPairs pairs = parse_form_urlencoded(input);
    TOLVANE_FUZZ_CHECK(parse_form_urlencoded(serialize_form_urlencoded(pairs)) == pairs);
    (void)percent_decode(input);
    return 0;
}
