#pragma once
// URLs after the WHATWG URL Standard: parsing (absolute, or relative to a base), href and
// origin serialisation, and application/x-www-form-urlencoded. Hosts are limited to ASCII:
// a special-scheme host that needs Unicode (IDNA) mapping is refused with
// k_url_needs_idna instead of being mapped.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tolvane {

// Failure texts of parse_url. Diagnostics only: callers map them to their own messages.
inline constexpr const char* k_url_invalid = "invalid URL";
inline constexpr const char* k_url_needs_idna = "URL host needs IDNA mapping";

struct UrlHost {
    enum class Kind { domain, ipv4, ipv6, opaque, empty };
    Kind kind = Kind::empty;
    std::string name;                   // domain or opaque host, already encoded
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};

    std::string serialize() const;      // "[...]" around IPv6
    bool operator==(const UrlHost&) const = default;
};

class Url {
public:
    Url() = default;

    // href and the getters of the URL Standard's API.
    std::string href() const;
    std::string origin() const;  // "null" for opaque origins
    std::string protocol() const { return m_scheme + ":"; }
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    std::string host() const;
    std::string hostname() const;
    std::string port() const;
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;

    const std::string& scheme() const { return m_scheme; }
    bool is_special() const;
    bool has_host() const { return m_host.has_value(); }
    const std::optional<UrlHost>& host_value() const { return m_host; }
    // Explicit port; absent when none was given or it equals the scheme's default.
    std::optional<std::uint16_t> port_number() const { return m_port; }
    bool has_opaque_path() const { return m_opaque_path; }
    const std::optional<std::string>& query() const { return m_query; }
    const std::optional<std::string>& fragment() const { return m_fragment; }

private:
    friend class UrlParser;

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<UrlHost> m_host;
    std::optional<std::uint16_t> m_port;
    bool m_opaque_path = false;
    std::string m_opaque;              // the path when m_opaque_path
    std::vector<std::string> m_path;   // segments otherwise
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// Parses `input` (UTF-8) as a URL, relative to `base` when given.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Default port of a special scheme ("http" 80, "https" 443, ...), if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Percent-decodes bytes; malformed escapes stay as they are.
std::string percent_decode(std::string_view input);

// application/x-www-form-urlencoded parsing ("+" is a space) and serialisation.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs parse_form_urlencoded(std::string_view input);
std::string serialize_form_urlencoded(const FormPairs& pairs);

}  // namespace tolvane
