// Prints, as JSON, what the native side defines for the interface: the command table as a page
// sees it (argument keys in reading order and their kinds, and the text a call missing each key is
// rejected with), the events, and the web helper's protocol. interface_contract.test.mjs compares
// it with the interface's own lists.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "main/command_table.hpp"
#include "protocol/events.hpp"
#include "protocol/helper.hpp"

namespace {
using orvex::main::ArgKind;
using Json = nlohmann::ordered_json;
namespace hp = orvex::helper_protocol;

const char* kind_name(ArgKind kind) {
    switch (kind) {
        case ArgKind::Text:
            return "text";
        case ArgKind::Boolean:
            return "boolean";
        case ArgKind::U32:
            return "u32";
        case ArgKind::TextPair:
            return "textPair";
        case ArgKind::State:
            return "state";
    }
    return "?";
}

// A value that fits the kind.
nlohmann::json fitting(ArgKind kind) {
    switch (kind) {
        case ArgKind::Text:
            return "x";
        case ArgKind::Boolean:
            return true;
        case ArgKind::U32:
            return 1;
        case ArgKind::TextPair:
            return {"a", "b"};
        case ArgKind::State:
            break;
    }
    throw std::logic_error("no value fits a state");
}

std::string read_error(const orvex::main::CommandRow& row, const nlohmann::json& args) {
    const orvex::shell::StateRegistry no_state;
    auto read = orvex::main::read_args(row, args, no_state);
    return read ? "" : read.error();
}

Json commands() {
    Json out = Json::object();
    for (const auto& row : orvex::main::command_table()) {
        // What the page sends: managed state is the native side's own.
        auto sent = row;
        std::erase_if(sent.args, [](const auto& spec) { return spec.kind == ArgKind::State; });
        Json keys = Json::object();
        nlohmann::json full = nlohmann::json::object();
        for (const auto& spec : sent.args) {
            keys[spec.key] = kind_name(spec.kind);
            full[spec.key] = fitting(spec.kind);
        }
        if (!read_error(sent, full).empty())
            throw std::logic_error("no fitting call of " + row.name);
        Json missing = Json::object();
        for (const auto& spec : sent.args) {
            auto args = full;
            args.erase(spec.key);
            missing[spec.key] = read_error(sent, args);
        }
        out[row.name] = {{"args", keys}, {"missing", missing}};
    }
    return out;
}

template <typename E, std::size_t N>
Json named(const hp::Named<E> (&names)[N]) {
    Json out = Json::object();
    for (const auto& n : names) out[std::string(n.name)] = static_cast<int>(n.value);
    return out;
}

Json helper_protocol() {
    Json kinds = Json::array();
    for (const auto& k : hp::request_kinds)
        kinds.push_back({{"text", k.text}, {"carriesRecord", k.carries_record}});
    return {
        {"requestKinds", kinds},
        {"recordSeparator", std::string(1, hp::record_separator)},
        {"stopHelperProcess", hp::stop_helper_process},
        {"helperReady", hp::helper_ready},
        {"helperDidNotStart", hp::helper_did_not_start},
        {"statusCodes", named(hp::status_codes)},
        {"activities", named(hp::activities)},
        {"threadAmount",
         {{"default", hp::default_thread_amount},
          {"min", hp::min_thread_amount},
          {"max", hp::max_thread_amount}}},
    };
}

}  // namespace

int main() {
    Json events = Json::array();
    for (auto event : orvex::events::all) events.push_back(event.text());
    Json out = {{"commands", commands()}, {"events", events}, {"helper", helper_protocol()}};
    std::puts(out.dump(2).c_str());
}
