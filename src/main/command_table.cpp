#include "main/command_table.hpp"

#include <glib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "logging/logging.hpp"
#include "utils/runtime.hpp"

namespace orvex::main {
using nlohmann::json;

namespace {

// Marks that extend a grapheme without being nonspacing or enclosing (Other_Grapheme_Extend,
// less the format characters that are escaped anyway): mostly vowel signs that combine.
bool other_grapheme_extend(gunichar c) {
    static constexpr std::pair<gunichar, gunichar> ranges[] = {
        {0x09BE, 0x09BE},   {0x09D7, 0x09D7},   {0x0B3E, 0x0B3E},   {0x0B57, 0x0B57},
        {0x0BBE, 0x0BBE},   {0x0BD7, 0x0BD7},   {0x0CC2, 0x0CC2},   {0x0CD5, 0x0CD6},
        {0x0D3E, 0x0D3E},   {0x0D57, 0x0D57},   {0x0DCF, 0x0DCF},   {0x0DDF, 0x0DDF},
        {0x1B35, 0x1B35},   {0x302E, 0x302F},   {0xFF9E, 0xFF9F},   {0x1133E, 0x1133E},
        {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD}, {0x115AF, 0x115AF},
        {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172},
    };
    for (auto [from, to] : ranges) {
        if (c >= from && c <= to) return true;
    }
    return false;
}

// Characters beyond ASCII that a debug print escapes: those that do not print (controls, format
// characters, space, line and paragraph separators, private use, unassigned) and those that
// extend the character before them (combining marks), which would otherwise join the quote.
bool escaped(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_SPACE_SEPARATOR:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
        case G_UNICODE_PRIVATE_USE:
        case G_UNICODE_UNASSIGNED:
        case G_UNICODE_SURROGATE:
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_ENCLOSING_MARK:
            return true;
        default:
            return other_grapheme_extend(c);
    }
}

// Escapes like a debug print of a string: quotes, backslashes, control characters and the
// characters beyond ASCII that do not print or combine ("\u{85}", "\u{a0}", "\u{301}").
std::string quoted(const std::string& s) {
    std::string out = "\"";
    auto escape = [&](unsigned c) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        out += buf;
    };
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // Texts arrive as UTF-8 (the bridge checked them); one whole character at a time.
            const char* at = s.data() + i;
            gunichar u = g_utf8_get_char_validated(at, static_cast<gssize>(s.size() - i));
            if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {
                out += static_cast<char>(c);
                ++i;
                continue;
            }
            std::size_t len = static_cast<std::size_t>(g_utf8_next_char(at) - at);
            if (escaped(u)) {
                escape(u);
            } else {
                out.append(at, len);
            }
            i += len;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    escape(c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out + "\"";
}

// A decimal as the JSON reader writes it: the shortest digits that read back the same, laid out
// without an exponent (zeros where the digits end), and ".0" on a whole number ("0.0000001",
// "100000000000000000000000.0" for 1e23, never the double's exact 99999999999999991611392).
std::string float_text(double d) {
    if (!std::isfinite(d)) return "NaN";  // parsed JSON holds finite numbers only
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-1.2345e+23"
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
    // The decimal point stands after `point` digits.
    const long point = exponent + 1L;
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, point) + "." + digits.substr(point);
    }
    return out;
}

std::string invalid_type(const json& found, std::string_view expected) {
    return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

// The value of the kind, or the reason a JSON value does not fit it.
orvex::Expected<ArgValue> convert(ArgKind kind, const json& v) {
    switch (kind) {
        case ArgKind::Text:
            if (v.is_string()) return ArgValue{v.get<std::string>()};
            return orvex::unexpected(invalid_type(v, "a string"));
        case ArgKind::Boolean:
            if (v.is_boolean()) return ArgValue{v.get<bool>()};
            return orvex::unexpected(invalid_type(v, "a boolean"));
        case ArgKind::U32:
            if (v.is_number_unsigned()) {
                auto n = v.get<std::uint64_t>();
                if (n <= 0xFFFFFFFFull) return ArgValue{static_cast<std::uint32_t>(n)};
                return orvex::unexpected("invalid value: integer `" + std::to_string(n) +
                                         "`, expected u32");
            }
            if (v.is_number_integer()) {
                auto n = v.get<std::int64_t>();
                if (n >= 0 && n <= 0xFFFFFFFFll) return ArgValue{static_cast<std::uint32_t>(n)};
                return orvex::unexpected("invalid value: integer `" + std::to_string(n) +
                                         "`, expected u32");
            }
            return orvex::unexpected(invalid_type(v, "u32"));
        case ArgKind::TextPair: {
            if (!v.is_array()) return orvex::unexpected(invalid_type(v, "an array of length 2"));
            TextPair pair;
            std::size_t n = v.size();
            for (std::size_t i = 0; i < n && i < 2; ++i) {
                if (!v[i].is_string()) return orvex::unexpected(invalid_type(v[i], "a string"));
                pair[i] = v[i].get<std::string>();
            }
            if (n < 2)
                return orvex::unexpected("invalid length " + std::to_string(n) +
                                         ", expected an array of length 2");
            if (n > 2)
                return orvex::unexpected("invalid length " + std::to_string(n) +
                                         ", expected fewer elements in array");
            return ArgValue{std::move(pair)};
        }
        default:
            return orvex::unexpected(std::string("unsupported argument kind"));
    }
}

}  // namespace

std::string describe_found(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::string:
            return "string " + quoted(v.get<std::string>());
        case json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float:
            return "floating point `" + float_text(v.get<double>()) + "`";
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "unit";
    }
}

orvex::Expected<ArgValue> read_arg(const std::string& command, const ArgSpec& spec,
                                   const json& args, const shell::StateRegistry& state) {
    if (spec.kind == ArgKind::State) {
        auto value = state.get(*spec.state_type);
        if (!value) {
            // A build fault, not an input fault: every state is registered before the loop runs.
            return orvex::unexpected("state not managed for field `state` on command `" + command +
                                     "`. You must call `.manage()` before using this command");
        }
        return ArgValue{StateValue{*spec.state_type, std::move(value)}};
    }
    std::string reason;
    auto it = args.is_object() ? args.find(spec.key) : args.end();
    if (!args.is_object() || it == args.end()) {
        reason = "command " + command + " missing required key " + spec.key;
    } else {
        auto converted = convert(spec.kind, *it);
        if (converted) return std::move(*converted);
        reason = std::move(converted.error());
    }
    return orvex::unexpected("invalid args `" + spec.key + "` for command `" + command +
                             "`: " + reason);
}

orvex::Expected<Args> read_args(const CommandRow& row, const json& args,
                                const shell::StateRegistry& state) {
    Args values;
    for (const auto& spec : row.args) {
        auto one = read_arg(row.name, spec, args, state);
        if (!one) return orvex::unexpected(std::move(one.error()));
        values.add(std::move(*one));
    }
    return values;
}

void dispatch_with(const std::vector<CommandRow>& table, shell::AppHandle& app,
                   shell::InvokeCall call) {
    const CommandRow* row = nullptr;
    for (const auto& r : table) {
        if (r.name == call.cmd) {
            row = &r;
            break;
        }
    }
    if (!row) {
        call.responder->reject("command " + call.cmd + " not found");
        return;
    }
    Caller caller{&app, call.window};
    if (!row->async) {
        auto args = read_args(*row, call.args, app.state());
        if (!args) {
            call.responder->reject(args.error());
            return;
        }
        call.responder->settle(row->sync_body(caller, *args));
        return;
    }
    // The whole call moves into its own task; nothing is read before the task runs.
    auto task = [row, caller, call = std::move(call)]() mutable -> boost::asio::awaitable<void> {
        auto args = read_args(*row, call.args, caller.app->state());
        if (!args) {
            call.responder->reject(args.error());
            co_return;
        }
        // A throw would end the detached task unseen and leave the page without an answer: any
        // throw, a std::exception or not, is answered as a failure.
        std::string failure;
        try {
            call.responder->settle(co_await row->async_body(caller, std::move(*args)));
            co_return;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "an exception of unknown type";
        }
        logging::error(logging::target::app, "invoke handler failed: " + failure);
        call.responder->reject("internal error: " + failure);
    };
    boost::asio::co_spawn(utils::runtime(), std::move(task), boost::asio::detached);
}

void dispatch_command(shell::AppHandle& app, shell::InvokeCall call) {
    dispatch_with(command_table(), app, std::move(call));
}

}  // namespace orvex::main
