// The pipe protocol between the launcher (src/web_helper_com) and the web helper (helper/), each
// kind, code and limit written once: both sides build on this header. The interface's copy
// (ui/src/lib/helper-protocol.js) is checked against it by the interface_contract test.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvex::helper_protocol {

// A request is one line: the kind's text alone, or the text, the separator and a JSON object.
enum class RequestKind { Download, PatchPath, Delete, Continue, Pause, Cancel, Update, Exit };

struct RequestKindText {
    RequestKind kind;
    std::string_view text;
    bool carries_record;
};

inline constexpr char record_separator = '_';
inline constexpr RequestKindText request_kinds[] = {
    {RequestKind::Download, "[DOWNLOAD]", true}, {RequestKind::PatchPath, "[PATCH_PATH]", true},
    {RequestKind::Delete, "[DELETE]", true},     {RequestKind::Continue, "[CONTINUE]", true},
    {RequestKind::Pause, "[PAUSE]", false},      {RequestKind::Cancel, "[CANCEL]", false},
    {RequestKind::Update, "[UPDATE]", false},    {RequestKind::Exit, "[EXIT]", false},
};

// The relay's own texts, which never reach the helper: the interface's request that ends the relay
// connection, and the two start answers the relay reports on events::helper_ready_channel.
inline constexpr std::string_view stop_helper_process = "[STOP_HELPER_PROCESS]";
inline constexpr std::string_view helper_ready = "[HELPER_READY]";
inline constexpr std::string_view helper_did_not_start = "[HELPER_DID_NOT_START]";

// The reply's "StatusCode".
enum class StatusCode { Ok = 0, BadRequest = 1, Failed = 2 };

// "ActiveProcessStatus" of the reply's "HelperProcessStatus".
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

// The names the interface gives the values (there in upper case with underscores).
template <typename E>
struct Named {
    E value;
    std::string_view name;
};

inline constexpr Named<StatusCode> status_codes[] = {
    {StatusCode::Ok, "Ok"}, {StatusCode::BadRequest, "BadRequest"}, {StatusCode::Failed, "Failed"}};

inline constexpr Named<Activity> activities[] = {
    {Activity::Update, "Update"},
    {Activity::Download, "Download"},
    {Activity::Failed, "Failed"},
    {Activity::Metadata, "Metadata"},
    {Activity::Compression, "Compression"},
    {Activity::Upload, "Upload"},
    {Activity::PatchCreation, "PatchCreation"},
    {Activity::None, "None"},
    {Activity::Patch, "Patch"},
};

namespace detail {
template <typename E, std::size_t N>
constexpr bool numbered_in_order(const Named<E> (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (static_cast<std::size_t>(names[i].value) != i) return false;
    return true;
}
}  // namespace detail
static_assert(detail::numbered_in_order(status_codes) && detail::numbered_in_order(activities));

// One reply, its line feed included: the helper never writes more, the launcher reads this many
// bytes once per request.
inline constexpr std::size_t max_reply_bytes = 1024;
// A message text takes at most this many bytes in the reply, escapes included, so that every
// reply fits with its status record.
inline constexpr std::size_t max_msg_bytes = 200;
// Unread request bytes without a line feed beyond this are dropped, and the line they belong to
// is answered "Anfrage zu lang".
inline constexpr std::size_t max_request_bytes = 1 << 20;

// "ThreadAmount": a whole number the helper holds to min..max; absent, null or no number gives
// the default, which is also the interface's.
inline constexpr int default_thread_amount = 4;
inline constexpr int min_thread_amount = 1;
inline constexpr int max_thread_amount = 16;

}  // namespace orvex::helper_protocol
