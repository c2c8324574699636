// The command table: the one road from page script to the native side. A call names a command and
// carries an argument object; the dispatcher reads the arguments in the table's order and runs the
// command's body, in place (sync) or as a task on the async runtime (async).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace orvex::commands {

enum class ArgKind { Text, Boolean, U32, TextPair, Window, State };

struct ArgSpec {
    std::string key;  // empty for the calling window
    ArgKind kind;
    std::optional<std::type_index> state_type = std::nullopt;  // for State
};

using TextPair = std::array<std::string, 2>;
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint32_t, TextPair,
                              std::shared_ptr<void>>;

// The arguments of one call, in the table's order (the calling window holds an empty slot).
class Args {
public:
    explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}
    const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
    bool boolean(std::size_t i) const { return std::get<bool>(values_.at(i)); }
    std::uint32_t u32(std::size_t i) const { return std::get<std::uint32_t>(values_.at(i)); }
    const TextPair& pair(std::size_t i) const { return std::get<TextPair>(values_.at(i)); }
    template <typename T>
    std::shared_ptr<T> state(std::size_t i) const {
        return std::static_pointer_cast<T>(std::get<std::shared_ptr<void>>(values_.at(i)));
    }

private:
    std::vector<ArgValue> values_;
};

// The calling window, as the way to the application.
struct Caller {
    shell::AppHandle* app;
    std::string window;
};

// What a body answers: a JSON value, or an error text that rejects the call.
struct Answer {
    nlohmann::json value;
    std::optional<std::string> error;
    static Answer ok(nlohmann::json v = nullptr) { return {std::move(v), std::nullopt}; }
    static Answer fail(std::string e) { return {nullptr, std::move(e)}; }
};

using SyncBody = std::function<Answer(const Caller&, const Args&)>;
using AsyncBody = std::function<boost::asio::awaitable<Answer>(Caller, Args)>;

struct CommandRow {
    std::string name;
    std::vector<ArgSpec> args;
    bool async = false;
    SyncBody sync_body;    // sync rows
    AsyncBody async_body;  // async rows
    bool has_body() const { return async ? bool(async_body) : bool(sync_body); }
};

// The 25 rows. A row without a body is matched as "not found".
const std::vector<CommandRow>& command_table();

// Reads one argument; the error text of the call on failure.
std::variant<ArgValue, std::string> read_arg(const std::string& command, const ArgSpec& spec,
                                             const nlohmann::json& args, const Caller& caller,
                                             const shell::StateRegistry& state);
// Reads all arguments of a row in order; the first failure's error text.
std::variant<Args, std::string> read_args(const CommandRow& row, const nlohmann::json& args,
                                          const Caller& caller, const shell::StateRegistry& state);

// serde-style description of a JSON value ("boolean `true`", "string \"x\"", "sequence", ...).
std::string describe_found(const nlohmann::json& value);

// The invoke handler given to the shell. Settles every call exactly once.
void dispatch_command(shell::AppHandle& app, shell::InvokeCall call);
// The same over an explicit table (tests).
void dispatch_with(const std::vector<CommandRow>& table, shell::AppHandle& app, shell::InvokeCall call);

}  // namespace orvex::commands
