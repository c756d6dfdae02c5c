#include "core/ticker.h"

#include <memory>

#include "core/commands.h"

namespace tolvane {

Ticker::Ticker(std::chrono::steady_clock::duration period, std::function<void()> body)
    : m_period(period), m_body(std::move(body)), m_thread([this] { run(); }) {}

Ticker::~Ticker() {
    {
        std::lock_guard l(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void Ticker::run() {
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    std::unique_lock l(m_mutex);
    while (!m_stop) {
        if (m_cv.wait_until(l, next, [&] { return m_stop; })) break;
        l.unlock();
        try {
            m_body();
        } catch (...) {
            // A failed step must not end the tick; the next second tries again.
        }
        l.lock();
        // Skip every tick that came due while the body ran.
        const auto now = clock::now();
        next += m_period;
        if (next <= now) next += ((now - next) / m_period + 1) * m_period;
    }
}

std::unique_ptr<Ticker> start_session_tick(Core& core) {
    return std::make_unique<Ticker>(std::chrono::seconds(1), [&core] {
        if (auto guard = core.state.try_lock()) session_tick(core, **guard);
    });
}

}  // namespace tolvane
