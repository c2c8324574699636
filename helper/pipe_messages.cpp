/*
 * Parses pipe request lines into typed records and builds reply lines. parse_request matches a
 * line against the protocol's request kinds, makes the default record of the matched kind and
 * fills it member by member through MemberReader, which reads each member according to its C++
 * type. make_reply builds the JSON reply and passes every text through clip_for_reply.
 * clip_for_reply swaps invalid UTF-8 for U+FFFD and cuts the text to a byte budget counted as
 * escaped JSON, using utf8_sequence and escaped_size for each character's length and cost.
 */
#include "pipe_messages.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

namespace orvex::helper {
using nlohmann::json;
namespace member = helper_protocol::member;
namespace hp = helper_protocol;

namespace {
// Length of the valid UTF-8 sequence at `s[i]`, 0 when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4;
    // a continuation byte (10xxxxxx) or 0xF8 and above gives 0.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    // 0xC0 and 0xC1 would be overlong encodings of values below 0x80.
    if (len == 2 && c < 0xC2) return 0;
    // The index guard matters only for a one-byte sequence at the end of the text; longer ones
    // have passed the bounds check above.
    auto c1 = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
    // E0 followed by less than A0 is overlong, and ED followed by A0 or more encodes a surrogate
    // (U+D800..U+DFFF).
    if (len == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) return 0;
    // F0 followed by less than 90 is overlong; F4 followed by 90 or more, or any lead above F4,
    // lies beyond U+10FFFF (F4 90 80 80 would be U+110000, so 0 is returned).
    if (len == 4 && ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90) || c > 0xF4)) return 0;
    return len;
}

// Reads each member of a record from `j` by its type. `j` need not be an object: only a size
// asks it to be one (as nlohmann::json::value does).
struct MemberReader {
    const json& j;

    const json* find(std::string_view name) const {
        auto it = j.find(std::string(name));
        return it == j.end() ? nullptr : &*it;
    }
    // No text gives "".
    void operator()(std::string_view name, std::string& out) const {
        const json* v = find(name);
        out = v && v->is_string() ? v->get<std::string>() : std::string();
    }
    // ThreadAmount: a whole number min..max; null, absent or no number gives the default,
    // outside values are clamped.
    void operator()(std::string_view name, int& out) const {
        const json* v = find(name);
        // NAN makes isfinite false, so the default is used; 7.6 rounds to 8 before clamping.
        double d = v && v->is_number() ? v->get<double>() : NAN;
        out = !std::isfinite(d)
                  ? hp::default_thread_amount
                  : static_cast<int>(std::clamp(std::round(d), double(hp::min_thread_amount),
                                                double(hp::max_thread_amount)));
    }
    void operator()(std::string_view name, std::optional<double>& out) const {
        const json* v = find(name);
        out = v && v->is_number() ? std::optional(v->get<double>()) : std::nullopt;
    }
    void operator()(std::string_view name, std::int64_t& out) const {
        // value() throws nlohmann's type error when the member is present but not a number, or
        // when `j` is not an object.
        out = j.value(std::string(name), std::int64_t{0});
    }
    // Absent is an empty patch path; present and no object is none.
    void operator()(std::string_view name, std::optional<part::PatchPath>& out) const {
        const json* v = find(name);
        // Reset first, so a present member that is not an object leaves the optional empty.
        out.reset();
        if (!v) {
            out.emplace();
        } else if (v->is_object()) {
            out.emplace();
            for_each_member(*out, MemberReader{*v});
        }
    }
    void operator()(std::string_view name, std::vector<part::PatchStep>& out) const {
        out.clear();
        for (const auto& s : j.value(std::string(name), json::array())) {
            for_each_member(out.emplace_back(), MemberReader{s});
        }
    }
};

// The default record of alternative `i`.
template <std::size_t... I>
Request record_at(std::size_t i, std::index_sequence<I...>) {
    Request out;
    ((i == I ? (void)out.emplace<I>() : void()), ...);
    return out;
}
}  // namespace

orvex::Expected<Request> parse_request(std::string_view line) {
    auto record_of = [](RequestKind kind) {
        return record_at(static_cast<std::size_t>(kind),
                         std::make_index_sequence<std::variant_size_v<Request>>());
    };
    for (const auto& k : hp::request_kinds) {
        if (k.carries_record) {
            // A record kind needs its text followed directly by the separator; anything else moves
            // on to the next kind.
            if (!line.starts_with(k.text) || line.size() == k.text.size() ||
                line[k.text.size()] != hp::record_separator)
                continue;
            // Parsing without exceptions yields a discarded value on bad JSON, which the object
            // check rejects.
            auto body = json::parse(line.substr(k.text.size() + 1), nullptr, false);
            if (!body.is_object()) {
                return orvex::unexpected("Ungültige Anfrage: kein JSON-Objekt");
            }
            Request r = record_of(k.kind);
            std::visit([&](auto& record) { for_each_member(record, MemberReader{body}); }, r);
            return r;
        }
        // A kind without a record matches only the exact line.
        if (line == k.text) return record_of(k.kind);
    }
    return orvex::unexpected("Unbekannte Anfrage");
}

std::string_view kind_name(RequestKind kind) {
    for (const auto& k : hp::request_kinds)
        if (k.kind == kind) return k.text;
    return "?";
}

namespace {
// Bytes a piece of valid UTF-8 takes inside a JSON string as the reply writes it.
std::size_t escaped_size(std::string_view piece) {
    // Multi-byte characters, U+FFFD included, are written unescaped, so they cost their own
    // length.
    if (piece.size() != 1) return piece.size();
    auto c = static_cast<unsigned char>(piece[0]);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
        return 2;
    // 0x7F is not a control character here and costs 1.
    return c < 0x20 ? 6 : 1;  // other control characters become \u00XX
}
}  // namespace

std::string clip_for_reply(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8_sequence(text, i);
        // An invalid byte becomes U+FFFD (three bytes) and only that one byte is skipped.
        std::string_view piece = len ? text.substr(i, len) : std::string_view("\xEF\xBF\xBD");
        std::size_t cost = escaped_size(piece);
        // Stops at the first piece that does not fit, so no character is split: with limit 5, "ab"
        // plus byte 0x01 costs 1+1+6, giving "ab".
        if (used + cost > limit) break;
        out += piece;
        used += cost;
        i += len ? len : 1;
    }
    return out;
}

std::string make_reply(StatusCode code, std::string_view msg,
                       const std::optional<ProcessStatus>& status) {
    json reply = {{std::string(member::status_code), static_cast<int>(code)},
                  {std::string(member::msg), clip_for_reply(msg, max_msg_bytes)}};
    if (status) {
        // A NaN or infinity would be dumped as JSON null, so it becomes 0.
        auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };
        reply[std::string(member::helper_process_status)] = {
            {std::string(member::process_completed), status->completed},
            {std::string(member::active_process_status), static_cast<int>(status->activity)},
            {std::string(member::can_be_canceled), status->can_cancel},
            {std::string(member::can_be_paused), status->can_pause},
            {std::string(member::bytes_written), status->bytes_written},
            {std::string(member::total_bytes), status->total_bytes},
            {std::string(member::speed), std::round(finite(status->speed))},
            {std::string(member::progress),
             std::clamp(std::round(finite(status->progress) * 10000) / 10000, 0.0, 1.0)},
            {std::string(member::msg), clip_for_reply(status->msg, max_msg_bytes)},
        };
    }
    std::string text = reply.dump() + "\n";
    // Cannot happen with the limits above; a reply must never spill into the next request.
    if (text.size() > max_reply_bytes)
        text = json{{std::string(member::status_code), static_cast<int>(code)},
                    {std::string(member::msg), ""}}
                   .dump() +
               "\n";
    return text;
}

}  // namespace orvex::helper
