#pragma once
// The background tick: one thread, once a second on the steady clock. A tick that comes
// late is skipped, never made up; a tick that finds the Launcher lock held is skipped.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvane {

class Ticker {
public:
    Ticker(std::chrono::steady_clock::duration period, std::function<void()> body);
    ~Ticker();  // stops and joins
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

private:
    void run();
    std::chrono::steady_clock::duration m_period;
    std::function<void()> m_body;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

class Core;
// Starts the tick that runs `session_tick` under a try-lock.
std::unique_ptr<Ticker> start_session_tick(Core& core);

}  // namespace tolvane
