// The pipe protocol on the helper's side: request kinds, the reply record and its limits.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::helper {

enum class StatusCode { Ok = 0, BadRequest = 1, Failed = 2 };

enum class Activity {
    Update = 0,
    Download = 1,
    Failed = 2,
    Metadata = 3,
    Compression = 4,
    Upload = 5,
    PatchCreation = 6,
    None = 7,
    Patch = 8,
};

enum class RequestKind { Download, PatchPath, Delete, Continue, Pause, Cancel, Update, Exit };

struct Request {
    RequestKind kind;
    nlohmann::json body;  // the JSON part of the kinds that carry one
};

// Parses one request line (without its line feed). None, with `error` set, when the line is no
// request: an unknown kind, or a JSON part that is no object.
std::optional<Request> parse_request(std::string_view line, std::string& error);
// The kind as the log names it, never the JSON part (it carries the token).
std::string_view kind_name(RequestKind kind);

// `HelperProcessStatus`.
struct ProcessStatus {
    bool completed = true;
    Activity activity = Activity::None;
    bool can_cancel = false;
    bool can_pause = false;
    std::int64_t bytes_written = 0;
    std::int64_t total_bytes = 0;
    double speed = 0;
    double progress = 0;
    std::string msg = "Bereit";
};

// The launcher reads one reply of at most this many bytes per request.
inline constexpr std::size_t max_reply_bytes = 1024;
// Each message text is cut so that it takes at most this many bytes in the reply, escapes
// included (at a character boundary), so every reply fits with its status record.
inline constexpr std::size_t max_msg_bytes = 200;

// The reply text, a line feed included, always valid UTF-8 and at most max_reply_bytes long.
std::string make_reply(StatusCode code, std::string_view msg,
                       const std::optional<ProcessStatus>& status);

// The text cut, without splitting a UTF-8 character, so that it takes at most `limit` bytes as
// the reply's JSON writes it (\u0001 is six bytes); invalid bytes are replaced first.
std::string clip_for_reply(std::string_view text, std::size_t limit);

// ThreadAmount as sent: a whole number 1 to 16; null, absent or not a number gives 4, outside
// values are clamped.
int thread_amount(const nlohmann::json& body);

}  // namespace orvex::helper
