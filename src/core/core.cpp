/*
 * State is declared after platform and http. So the Launcher record it builds reads a ready clock,
 * shares the Core's HTTP client and has its account check due now.
 */
#include "core/core.h"

namespace tolvane {

namespace {
Launcher fresh_launcher(Instant now, std::shared_ptr<HttpClient> http) {
    Launcher l;
    l.next_account_check = now;
    l.client = std::move(http);
    return l;
}
}  // namespace

Core::Core(Settings s, platform::Platform p, std::shared_ptr<HttpClient> h, ShellPort& sh)
    : settings(std::move(s)),
      platform(std::move(p)),
      http(std::move(h)),
      shell(sh),
      state(fresh_launcher(platform.clock->now(), http)) {}

}  // namespace tolvane
