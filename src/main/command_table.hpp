// The command table: the one road from page script to the native side. A call names a command and
// carries an argument object; the dispatcher reads each argument by its key, in the row's order
// (the first that does not fit rejects the call), and runs the command's body, in place (sync) or
// as a task on the async runtime (async). The calling window is no argument: a body that needs it
// takes it from the Caller.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The arguments of one call, each under its key. A body that asks for a key its row does not read,
// or for another kind, is a fault of the table: std::logic_error.
class Args {
  public:
    explicit Args(std::string command) : command_(std::move(command)) {}
    void add(std::string key, ArgValue value) {
        values_.emplace_back(std::move(key), std::move(value));
    }

    const std::string& text(std::string_view key) const { return get<std::string>(key, "text"); }
    bool boolean(std::string_view key) const { return get<bool>(key, "boolean"); }
    std::uint32_t u32(std::string_view key) const { return get<std::uint32_t>(key, "u32"); }
    const TextPair& pair(std::string_view key) const { return get<TextPair>(key, "text pair"); }
    // The managed state of type T, found by its type.
    template <typename T>
    std::shared_ptr<T> state() const {
        for (const auto& entry : values_) {
            const auto* s = std::get_if<StateValue>(&entry.second);
            if (s && s->type == std::type_index(typeid(T)))
                return std::static_pointer_cast<T>(s->value);
        }
        throw std::logic_error("command " + command_ + " reads no state of the type asked for");
    }

  private:
    template <typename T>
    const T& get(std::string_view key, const char* kind) const {
        for (const auto& entry : values_) {
            if (entry.first != key) continue;
            if (const auto* value = std::get_if<T>(&entry.second)) return *value;
            break;
        }
        throw std::logic_error("command " + command_ + " reads no " + kind + " argument `" +
                               std::string(key) + "`");
    }

    std::string command_;
    std::vector<std::pair<std::string, ArgValue>> values_;
};

// The calling window, as the way to the application.
struct Caller {
    shell::AppHandle* app;
    std::string window;
};

// What a body answers (shell.hpp).
using shell::Answer;

using SyncBody = std::function<Answer(const Caller&, const Args&)>;
using AsyncBody = std::function<boost::asio::awaitable<Answer>(Caller, Args)>;

struct CommandRow {
    std::string name;
    std::vector<ArgSpec> args;
    bool async = false;
    SyncBody sync_body;    // sync rows
    AsyncBody async_body;  // async rows
};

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
