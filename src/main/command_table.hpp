// The command table: the one road from page script to the native side. A call names a command and
// carries an argument object; the dispatcher reads each argument by its key, in the row's order
// (the first that does not fit rejects the call), and runs the command's body, in place (sync) or
// as a task on the async runtime (async). A row declares each argument once (Text<"path">); its
// body gets the values as parameters, so it never spells a key. An async body that throws answers
// the call with the error, which is logged. The calling window is no argument: a body that needs it
// takes it from the Caller.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "shell/shell.hpp"

namespace orvex::main {

// Text..TextPair come from the call's argument object; State is the managed state of a type.
enum class ArgKind { Text, Boolean, U32, TextPair, State };

struct ArgSpec {
    std::string key;
    ArgKind kind;
    std::optional<std::type_index> state_type = std::nullopt;  // for State
};

using TextPair = std::array<std::string, 2>;
struct StateValue {
    std::type_index type;
    std::shared_ptr<void> value;
};
using ArgValue = std::variant<std::string, bool, std::uint32_t, TextPair, StateValue>;

// The arguments of one call, in the row's reading order.
class Args {
  public:
    void add(ArgValue value) { values_.push_back(std::move(value)); }
    template <typename T>
    T& at(std::size_t i) {
        return std::get<T>(values_.at(i));
    }

  private:
    std::vector<ArgValue> values_;
};

// The calling window, as the way to the application.
struct Caller {
    shell::AppHandle* app;
    std::string window;
};

// What a body answers (shell.hpp).
using shell::Answer;

using SyncBody = std::function<Answer(const Caller&, Args&)>;
using AsyncBody = std::function<boost::asio::awaitable<Answer>(Caller, Args)>;

struct CommandRow {
    std::string name;
    std::vector<ArgSpec> args;
    bool async = false;
    SyncBody sync_body;    // sync rows
    AsyncBody async_body;  // async rows
};

// The key of an argument, as a template argument ("path").
template <std::size_t N>
struct Key {
    char text[N];
    constexpr Key(const char (&key)[N]) { std::copy_n(key, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The arguments a row declares: each names its key once, and the body gets its value as a
// parameter of the kind's type, in the declared order.
template <Key K>
struct Text {
    using type = std::string;
    static ArgSpec spec() { return {std::string(K.view()), ArgKind::Text}; }
};
template <Key K>
struct Boolean {
    using type = bool;
    static ArgSpec spec() { return {std::string(K.view()), ArgKind::Boolean}; }
};
template <Key K>
struct U32 {
    using type = std::uint32_t;
    static ArgSpec spec() { return {std::string(K.view()), ArgKind::U32}; }
};
template <Key K>
struct Pair {
    using type = TextPair;
    static ArgSpec spec() { return {std::string(K.view()), ArgKind::TextPair}; }
};
// The managed state of type T (registered with the shell's StateRegistry).
template <typename T>
struct State {
    using type = std::shared_ptr<T>;
    static ArgSpec spec() { return {"state", ArgKind::State, std::type_index(typeid(T))}; }
};

namespace detail {
template <typename T>
struct is_state : std::false_type {};
template <typename T>
struct is_state<std::shared_ptr<T>> : std::true_type {};

template <typename T>
T take(Args& args, std::size_t i) {
    if constexpr (is_state<T>::value) {
        return std::static_pointer_cast<typename T::element_type>(args.at<StateValue>(i).value);
    } else {
        return std::move(args.at<T>(i));
    }
}

template <typename... A, typename F, std::size_t... I>
decltype(auto) call_body(F& body, const Caller& caller, Args& args, std::index_sequence<I...>) {
    return body(caller, take<typename A::type>(args, I)...);
}
}  // namespace detail

// A row run in place. The body takes the Caller and the declared arguments; it answers an Answer,
// a JSON value, or nothing (null).
template <typename... A, typename F>
CommandRow sync(std::string name, F body) {
    SyncBody run = [body = std::move(body)](const Caller& caller, Args& args) mutable -> Answer {
        using R =
            decltype(detail::call_body<A...>(body, caller, args, std::index_sequence_for<A...>{}));
        if constexpr (std::is_void_v<R>) {
            detail::call_body<A...>(body, caller, args, std::index_sequence_for<A...>{});
            return Answer(nullptr);
        } else {
            return Answer(
                detail::call_body<A...>(body, caller, args, std::index_sequence_for<A...>{}));
        }
    };
    return {std::move(name), {A::spec()...}, false, std::move(run), nullptr};
}

// A row run as a task on the async runtime; the body is a coroutine answering an Answer.
template <typename... A, typename F>
CommandRow async(std::string name, F body) {
    // A coroutine itself, so that the values (and any temporary made of them) live in its frame
    // until the body has answered.
    AsyncBody run = [body = std::move(body)](Caller caller,
                                             Args args) -> boost::asio::awaitable<Answer> {
        co_return co_await detail::call_body<A...>(body, caller, args,
                                                   std::index_sequence_for<A...>{});
    };
    return {std::move(name), {A::spec()...}, true, nullptr, std::move(run)};
}

// Every row of the table (commands.cpp).
const std::vector<CommandRow>& command_table();

// Reads one argument; the error text of the call on failure.
orvex::Expected<ArgValue> read_arg(const std::string& command, const ArgSpec& spec,
                                   const nlohmann::json& args, const shell::StateRegistry& state);
// Reads all arguments of a row in its order; the first failure's error text.
orvex::Expected<Args> read_args(const CommandRow& row, const nlohmann::json& args,
                                const shell::StateRegistry& state);

// How a rejection names the JSON value it found ("boolean `true`", "string \"x\"", "sequence").
std::string describe_found(const nlohmann::json& value);

// The invoke handler given to the shell. Settles every call exactly once.
void dispatch_command(shell::AppHandle& app, shell::InvokeCall call);
// The same over an explicit table (tests).
void dispatch_with(const std::vector<CommandRow>& table, shell::AppHandle& app,
                   shell::InvokeCall call);

}  // namespace orvex::main
