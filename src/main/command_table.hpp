// The command table: the one road from page script to the native side. A call names a command and
// carries an argument object; the dispatcher reads each argument by its key, in the row's order
// (the first that does not fit rejects the call), and runs the command's body, in place (sync) or
// as a task on the async runtime (async). A row's arguments come from the list of commands
// (Command<"name", Text<"path">>); its body takes each as a parameter of the same keyed type, and
// is handed the value by key. An async body that throws, whatever it throws, answers the call with
// the error, which is logged. The calling window is no argument: a body that needs it takes it
// from the Caller.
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

// The key of an argument or the name of a command, as a template argument ("path").
template <std::size_t N>
struct Key {
    char text[N];
    constexpr Key(const char (&key)[N]) { std::copy_n(key, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// An argument's value with its key and kind in its type. A row declares its arguments as these
// (Text<"path">), and its body takes them as parameters of the same types: the binder hands each
// parameter the value read for its key, so a body cannot take one argument's value for another.
template <Key K, typename T, ArgKind Kind>
struct Keyed {
    using type = T;
    static ArgSpec spec() { return {std::string(K.view()), Kind}; }
    T value;
    T& operator*() { return value; }
    const T& operator*() const { return value; }
    const T* operator->() const { return &value; }
    operator const T&() const { return value; }
};
template <Key K>
using Text = Keyed<K, std::string, ArgKind::Text>;
template <Key K>
using Boolean = Keyed<K, bool, ArgKind::Boolean>;
template <Key K>
using U32 = Keyed<K, std::uint32_t, ArgKind::U32>;
template <Key K>
using Pair = Keyed<K, TextPair, ArgKind::TextPair>;
// The managed state of type T (registered with the shell's StateRegistry): the page never sends
// it, so a row does not declare it; a body that takes one is given it after the declared ones.
template <typename T>
struct State {
    using type = std::shared_ptr<T>;
    static ArgSpec spec() { return {"state", ArgKind::State, std::type_index(typeid(T))}; }
    std::shared_ptr<T> value;
    T& operator*() const { return *value; }
    T* operator->() const { return value.get(); }
};

// A command of the list: its name and the arguments the page sends, in reading order
// (main/command_list.hpp holds the product's, made of src/protocol/commands.json).
template <Key Name, typename... A>
struct Command {};

namespace detail {
template <typename T>
struct is_keyed : std::false_type {};
template <Key K, typename T, ArgKind Kind>
struct is_keyed<Keyed<K, T, Kind>> : std::true_type {};
template <typename T>
struct is_state : std::false_type {};
template <typename T>
struct is_state<State<T>> : std::true_type {};

template <typename T, typename... L>
constexpr std::size_t count_of = (std::size_t{0} + ... + std::size_t{std::is_same_v<T, L>});

template <typename T, typename... L>
constexpr std::size_t index_of() {
    std::size_t i = 0;
    (void)((std::is_same_v<T, L> ? false : (++i, true)) && ...);
    return i;
}

template <typename... P>
struct Params {};

// The parameters of a body after the Caller, without references and const.
template <typename F>
struct body_of : body_of<decltype(&F::operator())> {};
template <typename C, typename R, typename First, typename... P>
struct body_of<R (C::*)(First, P...) const> {
    using params = Params<std::remove_cvref_t<P>...>;
};
template <typename C, typename R, typename First, typename... P>
struct body_of<R (C::*)(First, P...)> {
    using params = Params<std::remove_cvref_t<P>...>;
};

// Binds a row's declared arguments A to its body's parameters P by key.
template <typename Declared, typename Taken>
struct Binding;
template <typename... A, typename... P>
struct Binding<Params<A...>, Params<P...>> {
    static_assert(((is_keyed<P>::value || is_state<P>::value) && ...),
                  "a command body takes its arguments as Text<\"key\">, Boolean<\"key\">, "
                  "U32<\"key\">, Pair<\"key\"> or State<T>, never as plain values");
    static_assert(((is_state<P>::value || count_of<P, A...> == 1) && ...),
                  "a command body takes an argument its row does not declare (a key or kind that "
                  "is not in the row)");
    static_assert(((count_of<A, P...> == 1) && ...),
                  "a command body must take each argument its row declares exactly once");

    // The specs in reading order: the declared arguments, then the states the body takes.
    static std::vector<ArgSpec> specs() {
        std::vector<ArgSpec> out{A::spec()...};
        ((is_state<P>::value ? out.push_back(P::spec()) : void()), ...);
        return out;
    }
    // Where each parameter's value stands among the values read in the specs' order.
    static constexpr std::array<std::size_t, sizeof...(P)> slots() {
        std::array<std::size_t, sizeof...(P)> out{};
        std::size_t states = 0, j = 0;
        ((out[j++] = is_state<P>::value ? sizeof...(A) + states++ : index_of<P, A...>()), ...);
        return out;
    }

    template <typename T>
    static T take(Args& args, std::size_t i) {
        if constexpr (is_state<T>::value) {
            return T{std::static_pointer_cast<typename T::type::element_type>(
                args.at<StateValue>(i).value)};
        } else {
            return T{std::move(args.at<typename T::type>(i))};
        }
    }
    template <typename F, typename C, std::size_t... J>
    static decltype(auto) call(F& body, C&& caller, Args& args, std::index_sequence<J...>) {
        [[maybe_unused]] constexpr auto at = slots();  // unused by a row without arguments
        return body(std::forward<C>(caller), take<P>(args, at[J])...);
    }
    template <typename F, typename C>
    static decltype(auto) call(F& body, C&& caller, Args& args) {
        return call(body, std::forward<C>(caller), args, std::index_sequence_for<P...>{});
    }
};

template <typename Row, typename F>
struct RowBinding;
template <Key Name, typename... A, typename F>
struct RowBinding<Command<Name, A...>, F> : Binding<Params<A...>, typename body_of<F>::params> {
    static std::string name() { return std::string(Name.view()); }
};
}  // namespace detail

// A row run in place. The body takes the Caller and the row's arguments by key (and any State);
// it answers an Answer, a JSON value, or nothing (null).
template <typename Row, typename F>
CommandRow sync(F body) {
    using B = detail::RowBinding<Row, F>;
    SyncBody run = [body = std::move(body)](const Caller& caller, Args& args) mutable -> Answer {
        using R = decltype(B::call(body, caller, args));
        if constexpr (std::is_void_v<R>) {
            B::call(body, caller, args);
            return Answer(nullptr);
        } else {
            return Answer(B::call(body, caller, args));
        }
    };
    return {B::name(), B::specs(), false, std::move(run), nullptr};
}

// A row run as a task on the async runtime; the body is a coroutine answering an Answer.
template <typename Row, typename F>
CommandRow async(F body) {
    using B = detail::RowBinding<Row, F>;
    // A coroutine itself, so that the values (and any temporary made of them) live in its frame
    // until the body has answered.
    AsyncBody run = [body = std::move(body)](Caller caller,
                                             Args args) -> boost::asio::awaitable<Answer> {
        co_return co_await B::call(body, caller, args);
    };
    return {B::name(), B::specs(), true, nullptr, std::move(run)};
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
