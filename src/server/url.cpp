// The state machine below follows the WHATWG URL Standard's basic URL parser step for
// step (without state overrides: this program never uses URL setters), so that a URL
// means here what it means to the browsers and servers the launcher talks to.
#include "server/url.h"

#include <algorithm>

namespace tolvane {

namespace {

using Cp = char32_t;
// One past the largest code point, so it marks the end of input without matching any decoded
// character.
constexpr Cp k_eof = 0x110000;

// ---- code points ---------------------------------------------------------------

std::u32string decode_utf8(std::string_view s) {
    // Decodes UTF-8 into code points and writes U+FFFD for each invalid lead byte, truncated
    // sequence, overlong form, surrogate, or value above U+10FFFF. Lead bytes C0, C1 and F5 to FF
    // are never valid. For example, E2 82 AC gives U+20AC, while E2 82 41 gives one U+FFFD for the
    // first two bytes and then 'A'.
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int len = 0;
        Cp cp = 0;
        Cp min = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; min = 0x80; }
        else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; min = 0x800; }
        else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; min = 0x10000; }
        if (len == 0) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        int got = 1;
        for (; got < len && i + got < s.size(); ++got) {
            const auto b = static_cast<unsigned char>(s[i + got]);
            if ((b & 0xC0) != 0x80) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        // A rejected sequence skips the lead byte and the continuation bytes already read, so
        // decoding resumes at the byte that broke it.
        if (got < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            i += std::max(1, got);
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Standard UTF-8 layout: one byte below 0x80, two below 0x800, three below 0x10000, otherwise
// four.
void append_utf8(std::string& out, Cp c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    for (Cp c : s) append_utf8(out, c);
    return out;
}

bool is_alpha(Cp c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(Cp c) { return c >= '0' && c <= '9'; }
bool is_hex(Cp c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(Cp c) {
    if (is_digit(c)) return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    return int(c - 'A' + 10);
}
// Lowers ASCII only; every other code point passes through unchanged.
Cp lower(Cp c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// ---- percent-encode sets -----------------------------------------------------------

bool c0_control_set(Cp c) { return c < 0x20 || c > 0x7E; }
// The fragment and query sets each extend the C0 control set, which already covers DEL and
// everything above it. Special-query and path extend query, userinfo extends path, component
// extends userinfo, and form extends component.
bool fragment_set(Cp c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(Cp c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(Cp c) { return query_set(c) || c == '\''; }
bool path_set(Cp c) { return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(Cp c) {
    // The range '[' to '^' adds '[', '\\', ']' and '^'.
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}
// The range '$' to '&' adds '$', '%' and '&'.
bool component_set(Cp c) { return userinfo_set(c) || (c >= '$' && c <= '&') || c == '+' || c == ','; }
// The range '\'' to ')' adds the apostrophe and both parentheses.
bool form_set(Cp c) { return component_set(c) || c == '!' || (c >= '\'' && c <= ')') || c == '~'; }

using EncodeSet = bool (*)(Cp);

// Upper-case hex: byte 0xE2 becomes "%E2".
void percent_encode_byte(std::string& out, unsigned char b) {
    static const char* digits = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
}

// A code point outside the set is ASCII and goes out as one byte. One inside the set is escaped
// byte by byte as UTF-8, so U+00E9 gives "%C3%A9" and a space in the path set gives "%20".
void percent_encode(std::string& out, Cp c, EncodeSet in_set) {
    if (!in_set(c)) {
        out.push_back(char(c));  // every set contains all non-ASCII code points
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) percent_encode_byte(out, b);
}

// The same, but writing into the parser's code-point buffer: each escaped ASCII byte becomes one
// code point.
void percent_encode(std::u32string& out, Cp c, EncodeSet in_set) {
    std::string s;
    percent_encode(s, c, in_set);
    out.append(s.begin(), s.end());
}

// ---- hosts -------------------------------------------------------------------------

bool forbidden_host_cp(Cp c) {
    // Code points no host may contain, opaque hosts included; domains also forbid C0 controls, '%'
    // and DEL.
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
bool forbidden_domain_cp(Cp c) { return forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Always returns at least one part: "a..b." gives "a", "", "b", "", and an empty input gives one
// empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Values saturate well above 2^32 so that overlong inputs cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // Reads one IPv4 part: "0x" or "0X" starts hex, any other leading 0 starts octal, and the rest
    // is decimal. "0x" alone is 0 because the digits after the prefix may be empty, and "0" alone
    // is decimal zero. For example, "0x7f" is 127 and "010" is 8.
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char ch : s) {
        const Cp c = static_cast<unsigned char>(ch);
        unsigned d;
        if (radix == 16 && is_hex(c)) d = unsigned(hex_value(c));
        else if (radix == 10 && is_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        // Once clamped, every later digit keeps the value at 2^40, and parse_ipv4 then rejects it
        // because it is at least 2^32.
        v = std::min<std::uint64_t>(v * radix + d, std::uint64_t(1) << 40);
    }
    return v;
}

// Decides whether a host must be read as IPv4. A trailing empty label from a final dot is dropped,
// then the last label counts if it is all decimal digits or parses as a number in any radix.
// "example.com" does not count; "1.2.3.4." and "foo.0x10" do, and the latter then fails in
// parse_ipv4. A last label "09" counts too, even though octal rejects it, so such a host is
// invalid rather than a domain.
bool ends_in_a_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = parse_ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t v = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return std::uint32_t(v);
}

// Parses the text between the brackets into eight 16-bit pieces. A "::" records in compress the
// piece index where the zeros go; the pieces parsed after it are moved to the end afterwards. A
// dotted IPv4 tail fills two pieces and must start by piece 6. For example, in "::1" the leading
// "::" sets compress to 1, "1" lands at index 1, and the final swap moves it to index 7.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    size_t p = 0;
    auto c = [&](size_t at) -> Cp { return at < in.size() ? in[at] : k_eof; };
    if (c(p) == ':') {
        if (c(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (c(p) != k_eof) {
        if (piece == 8) return std::nullopt;
        if (c(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && is_hex(c(p))) {
            value = value * 16 + unsigned(hex_value(c(p)));
            ++p;
            ++length;
        }
        if (c(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (c(p) != k_eof) {
                int v4 = -1;
                if (numbers_seen > 0) {
                    if (c(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(c(p))) return std::nullopt;
                while (is_digit(c(p))) {
                    const int n = int(c(p) - '0');
                    if (v4 == -1) v4 = n;
                    else if (v4 == 0) return std::nullopt;
                    else v4 = v4 * 10 + n;
                    if (v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = std::uint16_t(address[piece] * 0x100 + v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (c(p) == ':') {
            ++p;
            if (c(p) == k_eof) return std::nullopt;
        } else if (c(p) != k_eof) {
            return std::nullopt;
        }
        address[piece] = std::uint16_t(value);
        ++piece;
    }
    // Moves the pieces parsed after "::" to the end of the array, last piece first, leaving zeros
    // where they were. Without a "::", all eight pieces must have been given.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// needs_idna keeps a non-ASCII domain, which has its own message, apart from hosts that are
// plainly invalid.
enum class HostFault { none, invalid, needs_idna };

struct HostOutcome {
    std::optional<UrlHost> host;
    HostFault fault = HostFault::none;
};

HostOutcome host_failure(HostFault f) { return HostOutcome{std::nullopt, f}; }

HostOutcome parse_host(std::u32string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return host_failure(HostFault::invalid);
        auto a = parse_ipv6(input.substr(1, input.size() - 2));
        if (!a) return host_failure(HostFault::invalid);
        UrlHost h;
        h.kind = UrlHost::Kind::ipv6;
        h.ipv6 = *a;
        return HostOutcome{h};
    }
    if (is_opaque) {
        if (std::any_of(input.begin(), input.end(), forbidden_host_cp)) return host_failure(HostFault::invalid);
        UrlHost h;
        h.kind = UrlHost::Kind::opaque;
        for (Cp c : input) percent_encode(h.name, c, c0_control_set);
        return HostOutcome{h};
    }
    std::string domain = percent_decode(to_utf8(input));
    // Anything beyond ASCII needs the Unicode IDNA tables, which this parser does not carry.
    if (std::any_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return host_failure(HostFault::needs_idna);
    for (auto& ch : domain)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
    if (domain.empty()) return host_failure(HostFault::invalid);
    // The check runs on the decoded text, so an escaped "%2F" or "%20" is refused just like a raw
    // '/' or space.
    if (std::any_of(domain.begin(), domain.end(), [](char c) { return forbidden_domain_cp(Cp(c)); }))
        return host_failure(HostFault::invalid);
    if (ends_in_a_number(domain)) {
        auto v4 = parse_ipv4(domain);
        if (!v4) return host_failure(HostFault::invalid);
        UrlHost h;
        h.kind = UrlHost::Kind::ipv4;
        h.ipv4 = *v4;
        return HostOutcome{h};
    }
    UrlHost h;
    h.kind = UrlHost::Kind::domain;
    h.name = std::move(domain);
    return HostOutcome{h};
}

// ---- small predicates --------------------------------------------------------------

bool special_scheme(std::string_view s) {
    // Only these schemes treat '\\' like '/' and get parsed hosts instead of opaque ones.
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// A letter followed by ':' or '|', as in "C:" or "c|"; the normalized form accepts only ':'.
bool is_windows_drive_letter(std::u32string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(Cp(s[0])) && s[1] == ':';
}
// After the drive letter must come the end, '/', '\\', '?' or '#', so "C:/x" qualifies and "C:x"
// does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const Cp c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

std::string ascii_lower(std::u32string_view s) {
    std::string out;
    for (Cp c : s) out.push_back(char(lower(c)));
    return out;
}
// The path buffer tested here holds only ASCII, because the path state percent-encodes everything
// else. Dot segments may use "%2e" in either case: "." and "%2E" are single; "..", ".%2e", "%2E."
// and "%2e%2e" are double.
bool is_single_dot(std::u32string_view s) {
    const std::string l = ascii_lower(s);
    return l == "." || l == "%2e";
}
bool is_double_dot(std::u32string_view s) {
    const std::string l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// ---- parser ------------------------------------------------------------------------

class UrlParser {
public:
    // The base is only read, and only during run().
    UrlParser(std::u32string input, const Url* base) : m_in(std::move(input)), m_base(base) {}

    // Walks the states one code point at a time, with m_p as the pointer. A state that must reread
    // the current character steps m_p back by one before the loop increments it, and m_p = -1
    // restarts from the first character. The loop runs one extra step with c set to k_eof, which
    // is where most states flush their buffer.
    Result<Url> run() {
        enum class S {
            scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
            relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
            file, file_slash, file_host, path_start, path, opaque_path, query, fragment
        };
        S state = S::scheme_start;
        Url& url = m_url;
        const Url* base = m_base;
        std::u32string buffer;
        // at_sign_seen means an '@' already split off userinfo. inside_brackets keeps a ':' inside
        // an IPv6 literal from ending the host. password_token_seen means the first userinfo ':'
        // has been consumed.
        bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
        const auto size = static_cast<std::ptrdiff_t>(m_in.size());

        for (m_p = 0; m_p <= size; ++m_p) {
            const Cp c = m_p < size ? m_in[size_t(m_p)] : k_eof;
            switch (state) {
                case S::scheme_start:
                    if (is_alpha(c)) {
                        buffer.push_back(lower(c));
                        state = S::scheme;
                    } else {
                        state = S::no_scheme;
                        // The first character is not a letter, so it is reprocessed as a
                        // scheme-less reference.
                        --m_p;
                    }
                    break;

                case S::scheme:
                    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                        buffer.push_back(lower(c));
                    } else if (c == ':') {
                        // The scheme is stored lower-cased, without its ':'.
                        url.m_scheme = to_utf8(buffer);
                        buffer.clear();
                        if (url.m_scheme == "file") {
                            state = S::file;
                        } else if (url.is_special() && base && base->m_scheme == url.m_scheme) {
                            state = S::special_relative_or_authority;
                        } else if (url.is_special()) {
                            state = S::special_authority_slashes;
                        } else if (remaining_starts_with('/')) {
                            state = S::path_or_authority;
                            ++m_p;
                        } else {
                            url.m_opaque_path = true;
                            url.m_opaque.clear();
                            state = S::opaque_path;
                        }
                    } else {
                        buffer.clear();
                        state = S::no_scheme;
                        // Not a scheme after all, as in "a_b:c": the buffer is dropped and the
                        // whole input is parsed again from position 0 as a scheme-less reference.
                        m_p = -1;
                    }
                    break;

                case S::no_scheme:
                    // Without a base a scheme-less input cannot be resolved, and neither can one
                    // against an opaque-path base unless it is only a fragment.
                    if (!base || (base->m_opaque_path && c != '#')) return fail(k_url_invalid);
                    // "#x" against an opaque base keeps the base's scheme, path and query and
                    // replaces only the fragment.
                    if (base->m_opaque_path && c == '#') {
                        url.m_scheme = base->m_scheme;
                        url.m_opaque_path = true;
                        url.m_opaque = base->m_opaque;
                        url.m_query = base->m_query;
                        url.m_fragment = "";
                        state = S::fragment;
                    } else if (base->m_scheme != "file") {
                        state = S::relative;
                        --m_p;
                    } else {
                        state = S::file;
                        --m_p;
                    }
                    break;

                case S::special_relative_or_authority:
                    if (c == '/' && remaining_starts_with('/')) {
                        state = S::special_authority_ignore_slashes;
                        ++m_p;
                    } else {
                        state = S::relative;
                        --m_p;
                    }
                    break;

                case S::path_or_authority:
                    if (c == '/') {
                        state = S::authority;
                    } else {
                        state = S::path;
                        --m_p;
                    }
                    break;

                case S::relative:
                    // Copies the base's scheme. A leading slash goes to relative_slash; otherwise
                    // the base's authority, path and query are copied and then overridden by what
                    // the input supplies. "?x" keeps the path and replaces the query. "x" drops
                    // the query and the last segment, so a base path /a/b plus "c" gives /a/c.
                    url.m_scheme = base->m_scheme;
                    if (c == '/' || (url.is_special() && c == '\\')) {
                        state = S::relative_slash;
                    } else {
                        copy_authority(*base);
                        url.m_path = base->m_path;
                        url.m_query = base->m_query;
                        if (c == '?') {
                            url.m_query = "";
                            state = S::query;
                        } else if (c == '#') {
                            url.m_fragment = "";
                            state = S::fragment;
                        } else if (c != k_eof) {
                            url.m_query.reset();
                            shorten_path();
                            state = S::path;
                            --m_p;
                        }
                    }
                    break;

                case S::relative_slash:
                    if (url.is_special() && (c == '/' || c == '\\')) {
                        state = S::special_authority_ignore_slashes;
                    } else if (c == '/') {
                        state = S::authority;
                    } else {
                        // A single slash keeps the base's authority but not its path, so "/p" is
                        // absolute on the same host.
                        copy_authority(*base);
                        state = S::path;
                        --m_p;
                    }
                    break;

                case S::special_authority_slashes:
                    state = S::special_authority_ignore_slashes;
                    if (c == '/' && remaining_starts_with('/')) ++m_p;
                    else --m_p;
                    break;

                case S::special_authority_ignore_slashes:
                    if (c != '/' && c != '\\') {
                        state = S::authority;
                        --m_p;
                    }
                    break;

                case S::authority:
                    // Each '@' flushes the buffer into the userinfo. A second '@' means the
                    // earlier one belonged to the userinfo, so "%40" is put in front of the
                    // buffer, and the first ':' splits the username from the password.
                    // "a:b@c@host" gives the username "a" and the password "b%40c".
                    if (c == '@') {
                        if (at_sign_seen) buffer.insert(0, U"%40");
                        at_sign_seen = true;
                        for (Cp bc : buffer) {
                            if (bc == ':' && !password_token_seen) {
                                password_token_seen = true;
                                continue;
                            }
                            percent_encode(password_token_seen ? url.m_password : url.m_username, bc, userinfo_set);
                        }
                        buffer.clear();
                    } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                        if (at_sign_seen && buffer.empty()) return fail(k_url_invalid);
                        m_p -= std::ptrdiff_t(buffer.size()) + 1;
                        buffer.clear();
                        state = S::host;
                    } else {
                        buffer.push_back(c);
                    }
                    break;

                case S::host:
                    // Only a ':' outside the brackets starts the port, so "[::1]:8080" splits at
                    // the colon after ']'.
                    if (c == ':' && !inside_brackets) {
                        if (buffer.empty()) return fail(k_url_invalid);
                        if (auto f = set_host(buffer); !f.empty()) return fail(f);
                        buffer.clear();
                        state = S::port;
                    } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                        --m_p;
                        if (url.is_special() && buffer.empty()) return fail(k_url_invalid);
                        if (auto f = set_host(buffer); !f.empty()) return fail(f);
                        buffer.clear();
                        state = S::path_start;
                    } else {
                        if (c == '[') inside_brackets = true;
                        if (c == ']') inside_brackets = false;
                        buffer.push_back(c);
                    }
                    break;

                case S::port:
                    if (is_digit(c)) {
                        buffer.push_back(c);
                    } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                        if (!buffer.empty()) {
                            std::uint32_t port = 0;
                            for (Cp d : buffer) {
                                port = port * 10 + (d - '0');
                                if (port > 65535) return fail(k_url_invalid);
                            }
                            auto def = default_port(url.m_scheme);
                            if (def && *def == port) url.m_port.reset();
                            else url.m_port = std::uint16_t(port);
                            buffer.clear();
                        }
                        state = S::path_start;
                        --m_p;
                    } else {
                        // Any other character, a letter included, makes the port invalid.
                        return fail(k_url_invalid);
                    }
                    break;

                case S::file:
                    url.m_scheme = "file";
                    url.m_host = UrlHost{};
                    if (c == '/' || c == '\\') {
                        state = S::file_slash;
                    } else if (base && base->m_scheme == "file") {
                        url.m_host = base->m_host;
                        url.m_path = base->m_path;
                        url.m_query = base->m_query;
                        if (c == '?') {
                            url.m_query = "";
                            state = S::query;
                        } else if (c == '#') {
                            url.m_fragment = "";
                            state = S::fragment;
                        } else if (c != k_eof) {
                            url.m_query.reset();
                            // In a relative file reference, a drive letter at the start of the
                            // rest ("C:/x") discards the base path entirely; otherwise the last
                            // base segment is dropped, as for other schemes.
                            if (!starts_with_windows_drive_letter(rest_from_pointer())) shorten_path();
                            else url.m_path.clear();
                            state = S::path;
                            --m_p;
                        }
                    } else {
                        state = S::path;
                        --m_p;
                    }
                    break;

                case S::file_slash:
                    if (c == '/' || c == '\\') {
                        state = S::file_host;
                    } else {
                        if (base && base->m_scheme == "file") {
                            url.m_host = base->m_host;
                            if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base->m_path.empty() &&
                                is_normalized_windows_drive_letter(base->m_path[0]))
                                url.m_path.push_back(base->m_path[0]);
                        }
                        state = S::path;
                        --m_p;
                    }
                    break;

                case S::file_host:
                    if (c == k_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                        --m_p;
                        if (is_windows_drive_letter(buffer)) {
                            // The buffer is kept: it becomes the first path segment.
                            state = S::path;
                        } else if (buffer.empty()) {
                            url.m_host = UrlHost{};
                            state = S::path_start;
                        } else {
                            if (auto f = set_host(buffer); !f.empty()) return fail(f);
                            if (url.m_host->kind == UrlHost::Kind::domain && url.m_host->name == "localhost")
                                url.m_host = UrlHost{};
                            buffer.clear();
                            state = S::path_start;
                        }
                    } else {
                        buffer.push_back(c);
                    }
                    break;

                case S::path_start:
                    if (url.is_special()) {
                        state = S::path;
                        // The slash is consumed here, so it does not create an empty first
                        // segment.
                        if (c != '/' && c != '\\') --m_p;
                    } else if (c == '?') {
                        url.m_query = "";
                        state = S::query;
                    } else if (c == '#') {
                        url.m_fragment = "";
                        state = S::fragment;
                    } else if (c != k_eof) {
                        state = S::path;
                        if (c != '/') --m_p;
                    }
                    break;

                case S::path:
                    if (c == k_eof || c == '/' || (url.is_special() && c == '\\') || c == '?' || c == '#') {
                        const bool slash = c == '/' || (url.is_special() && c == '\\');
                        // At the end of a segment, ".." removes the last segment and "." adds
                        // nothing. Either one at the very end leaves a trailing empty segment, so
                        // "/a/b/.." gives "/a/", not "/a".
                        if (is_double_dot(buffer)) {
                            shorten_path();
                            if (!slash) url.m_path.emplace_back();
                        } else if (is_single_dot(buffer) && !slash) {
                            url.m_path.emplace_back();
                        } else if (!is_single_dot(buffer)) {
                            if (url.m_scheme == "file" && url.m_path.empty() && is_windows_drive_letter(buffer))
                                buffer[1] = ':';
                            url.m_path.push_back(to_utf8(buffer));
                        }
                        buffer.clear();
                        if (c == '?') {
                            url.m_query = "";
                            state = S::query;
                        }
                        if (c == '#') {
                            url.m_fragment = "";
                            state = S::fragment;
                        }
                    } else {
                        // Escapes as it reads, which is why the segment buffer holds only ASCII.
                        percent_encode(buffer, c, path_set);
                    }
                    break;

                case S::opaque_path:
                    if (c == '?') {
                        url.m_query = "";
                        state = S::query;
                    } else if (c == '#') {
                        url.m_fragment = "";
                        state = S::fragment;
                    } else if (c == ' ') {
                        // A space right before the query or fragment would be lost if either
                        // were removed later, so that one is escaped.
                        if (remaining_starts_with('?') || remaining_starts_with('#')) url.m_opaque += "%20";
                        else url.m_opaque += ' ';
                    } else if (c != k_eof) {
                        // Opaque paths escape only C0 controls, DEL and non-ASCII.
                        percent_encode(url.m_opaque, c, c0_control_set);
                    }
                    break;

                case S::query:
                    if (c == '#' || c == k_eof) {
                        // The query is escaped only when it ends; special schemes also escape the
                        // apostrophe.
                        const EncodeSet set = url.is_special() ? special_query_set : query_set;
                        for (Cp bc : buffer) percent_encode(*url.m_query, bc, set);
                        buffer.clear();
                        if (c == '#') {
                            url.m_fragment = "";
                            state = S::fragment;
                        }
                    } else {
                        buffer.push_back(c);
                    }
                    break;

                case S::fragment:
                    // Each fragment character is escaped with the fragment set as soon as it is
                    // read.
                    if (c != k_eof) percent_encode(*url.m_fragment, c, fragment_set);
                    break;
            }
        }
        // Reaching the end means success; m_url is moved out, so run() is meant to be called once.
        return std::move(m_url);
    }

private:
    // Looks one character past the current one; false at the end of input.
    bool remaining_starts_with(Cp c) const {
        const auto next = size_t(m_p + 1);
        return next < m_in.size() && m_in[next] == c;
    }
    // The input from the current character on, used only for the drive-letter test.
    std::u32string_view rest_from_pointer() const {
        std::u32string_view all(m_in);
        return m_p >= 0 && size_t(m_p) <= all.size() ? all.substr(size_t(m_p)) : all;
    }
    void copy_authority(const Url& from) {
        m_url.m_username = from.m_username;
        m_url.m_password = from.m_password;
        m_url.m_host = from.m_host;
        m_url.m_port = from.m_port;
    }
    // Drops the last segment, except a lone normalized drive letter in a file path, so ".." never
    // climbs above "C:".
    void shorten_path() {
        auto& path = m_url.m_path;
        if (m_url.m_scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }
    // Empty on success, the failure text otherwise.
    std::string set_host(std::u32string_view text) {
        // Non-special URLs get opaque hosts.
        auto h = parse_host(text, !m_url.is_special());
        if (!h.host) return h.fault == HostFault::needs_idna ? k_url_needs_idna : k_url_invalid;
        m_url.m_host = std::move(h.host);
        return {};
    }

    std::u32string m_in;
    const Url* m_base;
    Url m_url;
    std::ptrdiff_t m_p = 0;
};

Result<Url> parse_url(std::string_view input, const Url* base) {
    std::u32string in = decode_utf8(input);
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    auto c0_or_space = [](Cp c) { return c <= 0x20; };
    auto first = std::find_if_not(in.begin(), in.end(), c0_or_space);
    // The backward search stops at first, so an input made only of spaces and controls trims to
    // empty.
    auto last = std::find_if_not(in.rbegin(), std::make_reverse_iterator(first), c0_or_space).base();
    std::u32string trimmed;
    for (auto it = first; it < last; ++it)
        if (*it != '\t' && *it != '\n' && *it != '\r') trimmed.push_back(*it);
    return UrlParser(std::move(trimmed), base).run();
}

// ---- serialisation -------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Domains and opaque hosts are stored already serialized.
std::string UrlHost::serialize() const {
    switch (kind) {
        case Kind::domain:
        case Kind::opaque:
            return name;
        case Kind::empty:
            return {};
        case Kind::ipv4:
            return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
                   std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
        case Kind::ipv6: {
            // The first longest run of two or more zero pieces becomes "::".
            int compress = -1, best = 1;
            for (int i = 0; i < 8;) {
                int j = i;
                while (j < 8 && ipv6[j] == 0) ++j;
                if (j - i > best) {
                    best = j - i;
                    compress = i;
                }
                // Skips a whole zero run at once, or a single non-zero piece.
                i = j == i ? i + 1 : j;
            }
            static const char* digits = "0123456789abcdef";
            std::string out = "[";
            bool ignore0 = false;
            for (int i = 0; i < 8; ++i) {
                if (ignore0 && ipv6[i] == 0) continue;
                ignore0 = false;
                if (compress == i) {
                    // A run at the start needs both colons; anywhere else the previous piece
                    // already wrote one.
                    out += i == 0 ? "::" : ":";
                    ignore0 = true;
                    continue;
                }
                std::string hex;
                unsigned v = ipv6[i];
                do {
                    hex.insert(hex.begin(), digits[v & 15]);
                    v >>= 4;
                } while (v);
                out += hex;
                if (i != 7) out += ':';
            }
            return out + "]";
        }
    }
    return {};
}

bool Url::is_special() const { return special_scheme(m_scheme); }

std::string Url::pathname() const {
    // Opaque paths come back as stored; segments are joined with a leading "/" each, so an empty
    // path gives "" and [""] gives "/".
    if (m_opaque_path) return m_opaque;
    std::string out;
    for (const auto& seg : m_path) out += "/" + seg;
    return out;
}

std::string Url::href() const {
    std::string out = m_scheme + ":";
    if (m_host) {
        out += "//";
        // The userinfo appears only when a username or password is set, with the password after a
        // ':'.
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) out += ":" + m_password;
            out += "@";
        }
        out += m_host->serialize();
        if (m_port) out += ":" + std::to_string(*m_port);
    }
    // "/." keeps a path that starts with an empty segment from reading as a host.
    if (!m_host && !m_opaque_path && m_path.size() > 1 && m_path[0].empty()) out += "/.";
    out += pathname();
    if (m_query) out += "?" + *m_query;
    if (m_fragment) out += "#" + *m_fragment;
    return out;
}

std::string Url::origin() const {
    // A blob URL takes the origin of the URL in its path when that is http or https; otherwise,
    // and for file and other schemes, the origin is "null".
    if (m_scheme == "blob") {
        auto inner = parse_url(pathname());
        if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https")) return inner->origin();
        return "null";
    }
    if (m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss" || m_scheme == "ftp") {
        // A default port was already dropped at parse time, so only a non-default port is printed.
        std::string out = m_scheme + "://" + m_host->serialize();
        if (m_port) out += ":" + std::to_string(*m_port);
        return out;
    }
    return "null";
}

std::string Url::host() const {
    if (!m_host) return {};
    std::string out = m_host->serialize();
    if (m_port) out += ":" + std::to_string(*m_port);
    return out;
}
std::string Url::hostname() const { return m_host ? m_host->serialize() : std::string(); }
std::string Url::port() const { return m_port ? std::to_string(*m_port) : std::string(); }
// search() and hash() return "" for both an absent and an empty query or fragment, unlike href(),
// which keeps a bare "?" or "#".
std::string Url::search() const { return m_query && !m_query->empty() ? "?" + *m_query : std::string(); }
std::string Url::hash() const { return m_fragment && !m_fragment->empty() ? "#" + *m_fragment : std::string(); }

// ---- percent-decoding and forms ----------------------------------------------------------

std::string percent_decode(std::string_view in) {
    // Turns each '%' followed by two hex digits into one byte and leaves any other '%' as it is,
    // so "%41%zz%" gives "A%zz%". The result need not be valid UTF-8.
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(Cp(in[i + 1])) && is_hex(Cp(in[i + 2]))) {
            out.push_back(char(hex_value(Cp(in[i + 1])) * 16 + hex_value(Cp(in[i + 2]))));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// Splits on '&' and skips empty sequences, then splits each sequence at its first '='. '+' becomes
// a space before decoding, so "%2B" survives as '+'. For example, "a=1&&b&c=x+y%2B" gives (a,"1"),
// (b,"") and (c,"x y+").
FormPairs parse_form_urlencoded(std::string_view input) {
    FormPairs out;
    size_t start = 0;
    // The loop stops once start passes the end, so an empty input yields no pairs.
    while (start <= input.size()) {
        size_t amp = input.find('&', start);
        if (amp == std::string_view::npos) amp = input.size();
        std::string_view seq = input.substr(start, amp - start);
        start = amp + 1;
        if (seq.empty()) continue;
        std::string name, value;
        const size_t eq = seq.find('=');
        name.assign(seq.substr(0, eq));
        if (eq != std::string_view::npos) value.assign(seq.substr(eq + 1));
        std::replace(name.begin(), name.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        // Decoded bytes become text the way the standard says: UTF-8 with replacement.
        out.emplace_back(to_utf8(decode_utf8(percent_decode(name))), to_utf8(decode_utf8(percent_decode(value))));
    }
    return out;
}

// Joins name and value with '=' and the pairs with '&'. A space becomes '+', and everything in the
// form set, '+' included, is percent-encoded, so ("a b", "1+1") gives "a+b=1%2B1".
std::string serialize_form_urlencoded(const FormPairs& pairs) {
    std::string out;
    auto encode = [&](const std::string& s) {
        for (Cp c : decode_utf8(s)) {
            if (c == ' ') out.push_back('+');
            else percent_encode(out, c, form_set);
        }
    };
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        encode(name);
        out.push_back('=');
        encode(value);
    }
    return out;
}

}  // namespace tolvane
