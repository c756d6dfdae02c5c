#pragma once
// A value or one owned text. Texts that reach the player are Thai sentences. Where a
// failure came from the operating system, its code travels beside the text (errno here,
// a Win32 error on Windows) for callers that decide on it; the command surface shows
// only the text.
#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvane {

struct Failure {
    std::string text;
    int os_code = 0;  // 0: not an operating-system failure
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }
inline Failure fail_os(std::string text, int os_code) { return Failure{std::move(text), os_code}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Failure f) : m_v(std::in_place_index<1>, std::move(f)) {}
    template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                            !std::is_same_v<std::decay_t<U>, Failure> &&
                                            !std::is_same_v<std::decay_t<U>, Result>,
                                        int> = 0>
    Result(U&& u) : m_v(std::in_place_index<0>, T(std::forward<U>(u))) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(m_v); }
    const T& value() const& { assert(ok()); return std::get<0>(m_v); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(m_v)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { assert(!ok()); return std::get<1>(m_v).text; }
    int os_code() const { assert(!ok()); return std::get<1>(m_v).os_code; }
    // Lets `if (!r) return r.failure();` forward the failure into any other Result.
    Failure failure() const { return std::get<1>(m_v); }

private:
    std::variant<T, Failure> m_v;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure f) : m_error(std::move(f)) {}
    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { assert(!ok()); return m_error->text; }
    int os_code() const { assert(!ok()); return m_error->os_code; }
    Failure failure() const { return *m_error; }

private:
    std::optional<Failure> m_error;
};

using Status = Result<void>;

}  // namespace tolvane
