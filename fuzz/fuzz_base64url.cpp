// base64url from the server (nonces, keys): decoding is strict, so every accepted text is
// the one encoding of what it decodes to, and every byte string survives the round trip.
#include "base/base64url.h"
#include "fuzz_support.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzzing::as_text(data, size);
    if (auto decoded = base64url_decode(input)) TOLVANE_FUZZ_CHECK(base64url_encode(*decoded) == input);

    const std::string encoded = base64url_encode(std::span<const std::uint8_t>(data, size));
    auto back = base64url_decode(encoded);
    TOLVANE_FUZZ_CHECK(back && back->size() == size && std::equal(back->begin(), back->end(), data));
    return 0;
}
