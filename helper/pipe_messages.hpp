// The pipe protocol on the helper's side: reading requests, writing replies within the limits
// of protocol/helper.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/helper.hpp"
#include "result/expected.hpp"

namespace orvex::helper {

using helper_protocol::Activity;
using helper_protocol::max_msg_bytes;
using helper_protocol::max_reply_bytes;
using helper_protocol::RequestKind;
using helper_protocol::StatusCode;

namespace request = helper_protocol::request;
namespace part = helper_protocol::part;
// The typed record of the request's kind, read once from its JSON part.
using Request = helper_protocol::AnyRequest;
inline RequestKind kind_of(const Request& r) {
    return static_cast<RequestKind>(r.index());
}

// Parses one request line (without its line feed). The error text when the line is no request:
// an unknown kind, or a JSON part that is no object. Members are read as their types say (see
// helper.json's memberTypes); a patch step that is no object or a CompressedSize that is no
// number throws nlohmann::json's type error.
orvex::Expected<Request> parse_request(std::string_view line);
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

// The reply text, a line feed included, always valid UTF-8 and at most max_reply_bytes long.
std::string make_reply(StatusCode code, std::string_view msg,
                       const std::optional<ProcessStatus>& status);

// The text cut, without splitting a UTF-8 character, so that it takes at most `limit` bytes as
// the reply's JSON writes it (\u0001 is six bytes); invalid bytes are replaced first.
std::string clip_for_reply(std::string_view text, std::size_t limit);

}  // namespace orvex::helper
