// The registry value helpers, shared by every registry implementation.
#include "platform/registry.h"

namespace tolvane::platform {

RegValue RegValue::string(std::string_view s, RegType t) {
    return RegValue{t, std::vector<std::uint8_t>(s.begin(), s.end())};
}
RegValue RegValue::dword(std::uint32_t v) {
    return RegValue{RegType::dword, {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}};
}
RegValue RegValue::dword_big_endian(std::uint32_t v) {
    return RegValue{RegType::dword_big_endian,
                    {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}};
}
RegValue RegValue::binary(std::vector<std::uint8_t> bytes) { return RegValue{RegType::binary, std::move(bytes)}; }
std::string RegValue::text() const {
    std::string s(data.begin(), data.end());
    // Stored strings may carry their terminator, as REG_SZ data often does.
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

}  // namespace tolvane::platform
