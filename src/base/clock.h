#pragma once
// Monotonic time behind an interface so the 2/4/10/15/60/90-second rules are tested
// without sleeping.
#include <atomic>
#include <chrono>
#include <memory>

namespace tolvane {

using Instant = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};

// For tests: time moves only when told.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start = std::chrono::steady_clock::now()) : m_now(start.time_since_epoch().count()) {}
    Instant now() const override { return Instant(Instant::duration(m_now.load())); }
    void advance(std::chrono::steady_clock::duration d) { m_now += d.count(); }

private:
    std::atomic<Instant::duration::rep> m_now;
};

}  // namespace tolvane
