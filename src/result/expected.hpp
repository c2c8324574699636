// The one shape of a result that can fail: a value or an error (by default the error text as it
// is logged). Expected<void> is "success or an error". A failure is always spelled out as
// unexpected(error); an error alone never converts into one, as with std::expected, which the
// compiler offers only under C++23 and whose member names these are.
#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvex {

// An error on its way into an Expected.
template <typename E>
class Unexpected {
  public:
    explicit Unexpected(E error) : error_(std::move(error)) {}
    E& error() & { return error_; }
    E&& error() && { return std::move(error_); }

  private:
    E error_;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <typename T, typename E = std::string>
class Expected {
  public:
    using value_type = T;
    using error_type = E;

    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // A pointer (a text literal, say) would become a success holding true: a failure is spelled
    // out as unexpected(...), a flag as a bool.
    template <typename P>
    requires std::same_as<T, bool> && std::is_pointer_v<std::decay_t<P>> Expected(P&&)
    = delete;
    template <typename G>
    requires std::constructible_from<E, G> Expected(Unexpected<G> u)
        : v_(std::in_place_index<1>, E(std::move(u).error())) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    template <typename U>
    T value_or(U&& fallback) const {
        return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }
    E& error() { return std::get<1>(v_); }
    const E& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, E> v_;
};

template <typename E>
class Expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Expected() = default;  // success
    template <typename G>
    requires std::constructible_from<E, G> Expected(Unexpected<G> u)
        : v_(std::in_place_index<1>, E(std::move(u).error())) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    E& error() { return std::get<1>(v_); }
    const E& error() const { return std::get<1>(v_); }

  private:
    std::variant<std::monostate, E> v_;
};

// Success, or the error text.
using Status = Expected<void>;

}  // namespace orvex
