// The one shape of a result that can fail: a value or an error (by default the error text as it
// is logged). Expected<void> is "success or an error". A stand-in for std::expected, which the
// compiler offers only under C++23; the member names are std::expected's.
#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvex {

// An error on its way into an Expected; needed where the value and the error have one type.
template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

template <typename T, typename E = std::string>
class Expected {
  public:
    using value_type = T;
    using error_type = E;

    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // The error alone is enough where it cannot be taken for the value (a JSON value can be made
    // from a text: there the error must come as unexpected(text)).
    Expected(E error) requires(!std::same_as<T, E> && !std::is_constructible_v<T, E>)
        : v_(std::in_place_index<1>, std::move(error)) {}
    template <typename G>
    requires std::constructible_from<E, G> Expected(Unexpected<G> u)
        : v_(std::in_place_index<1>, E(std::move(u.error))) {}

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
    Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    // An error from what makes one ("return \"no such entry\";").
    template <typename G>
    requires(std::constructible_from<E, G> && !std::same_as<std::decay_t<G>, E> &&
             !std::same_as<std::decay_t<G>, Expected>) Expected(G&& error)
        : v_(std::in_place_index<1>, E(std::forward<G>(error))) {}
    template <typename G>
    requires std::constructible_from<E, G> Expected(Unexpected<G> u)
        : v_(std::in_place_index<1>, E(std::move(u.error))) {}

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
