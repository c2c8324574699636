// The pipe protocol between the launcher (src/web_helper_com) and the web helper (helper/): the
// kinds, record members, codes and texts of the one list (helper.json, made into helper_list.hpp,
// which the interface reads too), and the limits: both sides build on this header.
#pragma once

#include <cstddef>
#include <string_view>

#include "protocol/helper_list.hpp"

namespace orvex::helper_protocol {

// One reply, its line feed included: the helper never writes more, the launcher reads this many
// bytes once per request.
inline constexpr std::size_t max_reply_bytes = 1024;
// A message text takes at most this many bytes in the reply, escapes included, so that every
// reply fits with its status record.
inline constexpr std::size_t max_msg_bytes = 200;
// Unread request bytes without a line feed beyond this are dropped, and the line they belong to
// is answered "Anfrage zu lang".
inline constexpr std::size_t max_request_bytes = 1 << 20;

}  // namespace orvex::helper_protocol
