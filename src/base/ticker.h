#pragma once
// A periodic background step: one thread, a fixed period on a monotonic clock. A tick
// that comes late is skipped, never made up.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace tolvane {

// When ticks are due: every `period` after `start`. A tick taken late moves the next one
// to the first boundary after the moment it was taken, so ticks missed while the body ran
// or while the launcher was busy never arrive in a burst.
class TickSchedule {
public:
    TickSchedule(Instant start, Instant::duration period) : m_next(start + period), m_period(period) {}
    Instant next() const { return m_next; }
    // True when a tick is due at `now`; the schedule then moves past it.
    bool take(Instant now);
    // After a body that ended at `now`: skips every boundary that has already passed.
    void skip_passed(Instant now);

private:
    Instant m_next;
    Instant::duration m_period;
};

class Ticker {
public:
    // `clock` tells the time the schedule is kept in; waiting between ticks is real time.
    Ticker(const Clock& clock, Instant::duration period, std::function<void()> body);
    ~Ticker();  // stops and joins
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

private:
    void run();
    const Clock& m_clock;
    TickSchedule m_schedule;
    std::function<void()> m_body;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace tolvane
