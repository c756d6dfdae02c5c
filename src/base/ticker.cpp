/*
 * Keeps the tick schedule and runs the ticker thread. The thread waits for each due tick, runs the
 * body outside the mutex, then drops ticks that passed meanwhile. The mutex guards the schedule
 * and the stop flag. The destructor sets the flag and wakes the thread.
 */
#include "base/ticker.h"

namespace tolvane {

bool TickSchedule::take(Instant now) {
    if (now < m_next) return false;
    m_next += m_period;
    skip_passed(now);
    return true;
}

void TickSchedule::skip_passed(Instant now) {
    // Example: period 10 s, next due at 20 s, now 47 s gives (27/10 + 1) * 10 = 30 s, so the next
    // tick is at 50 s.
    if (m_next <= now) m_next += ((now - m_next) / m_period + 1) * m_period;
}

Ticker::Ticker(const Clock& clock, Instant::duration period, std::function<void()> body)
    : m_clock(clock), m_schedule(clock.now(), period), m_body(std::move(body)), m_thread([this] { run(); }) {}

Ticker::~Ticker() {
    {
        std::lock_guard l(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void Ticker::run() {
    std::unique_lock l(m_mutex);
    while (!m_stop) {
        const auto wait = m_schedule.next() - m_clock.now();
        // The wait returns true only when stop was set, and then the loop ends without running the
        // body.
        if (wait > Instant::duration::zero() && m_cv.wait_for(l, wait, [&] { return m_stop; })) break;
        if (!m_schedule.take(m_clock.now())) continue;
        l.unlock();
        try {
            m_body();
        } catch (...) {
            // A failed step must not end the tick; the next period tries again.
        }
        l.lock();
        m_schedule.skip_passed(m_clock.now());
    }
}

}  // namespace tolvane
