// Failures are values: every fallible operation returns a Result.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvane {

template <class E>
struct Err {
    // Spelled out so `Err(x)` also works where parenthesised aggregate initialisation does not.
    Err(E e) : error(std::move(e)) {}
    E error;
};

template <class E>
Err(E) -> Err<E>;

struct Unit {};

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    template <class F>
        requires std::is_convertible_v<F, E>
    Result(Err<F> e) : m_v(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(m_v); }
    const T& value() const& { assert(ok()); return std::get<0>(m_v); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(m_v)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { assert(!ok()); return std::get<1>(m_v); }
    const E& error() const& { assert(!ok()); return std::get<1>(m_v); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(m_v)); }

private:
    std::variant<T, E> m_v;
};

// A fallible operation with nothing to return.
template <class E>
using Status = Result<Unit, E>;

inline constexpr Unit ok_unit{};

}  // namespace morvane
