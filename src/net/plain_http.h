#pragma once
// A one-off plain-HTTP GET for checking a game server on the local network or the
// internet: its own connection, no proxy of any kind, no redirect followed, one time
// limit for the whole exchange and a cap on the body. Independent of the shared HTTPS
// client, which refuses plain HTTP.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace tolvane {

struct PlainHttpAnswer {
    int status = 0;
    std::string body;
};

// GET http://host:port/path. Fails (with a diagnostic text, never shown to players) on any
// connection failure, the time limit, a body beyond `max_body` bytes, or when the client
// itself cannot be set up (text starts with "setup:").
Result<PlainHttpAnswer> plain_http_get(const std::string& host, std::uint16_t port, const std::string& path,
                                       std::chrono::milliseconds limit, std::size_t max_body);

}  // namespace tolvane
