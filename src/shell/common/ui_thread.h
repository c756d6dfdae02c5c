#pragma once
// Runs work on a shell's UI thread and waits for its result: at once when already there,
// else through the shell's own queue.
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace tolvane::shell {

// `post(std::function<void()>)` queues work on the UI thread; `fn()` gives the result.
template <class Post, class Fn>
auto run_on_ui_and_wait(bool on_ui_thread, Post&& post, Fn fn) -> std::invoke_result_t<Fn&> {
    using R = std::invoke_result_t<Fn&>;
    if (on_ui_thread) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto answer = promise->get_future();
    post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    return answer.get();
}

}  // namespace tolvane::shell
