#include "app_features/email.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>

#include "logging/logging.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"
#include "result/expected.hpp"
#include "settings/build_settings.hpp"
#include "utils/curl_easy.hpp"

namespace orvex::app_features {
namespace {

constexpr std::string_view target = logging::target::logging;
constexpr long timeout_seconds = 60;

// The values come from outside (server replies, file and scenario names): they are shown as text,
// never as markup, and their line breaks stay line breaks.
std::string html_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\r':
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
                out += "<br>";
                break;
            case '\n':
                out += "<br>";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Expected<std::string> read_whole(const std::optional<std::filesystem::path>& dir,
                                 const char* name) {
    if (!dir) return unexpected(std::string("no roaming application-data folder"));
    std::filesystem::path file = *dir / name;
    // As the log itself is opened: only a regular file is read, and the open never waits (a FIFO
    // in its place would hold the main thread for good, a device could be read without end).
    auto log = platform::open_regular_file(file, O_RDONLY);
    if (!log) return unexpected(log.error().text);
    const int fd = *log;
    Expected<std::string> r = std::string();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r = unexpected(platform::os_error_text(errno));
            break;
        }
        if (n == 0) break;
        r->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return r;
}

// A bare address that can stand in a header and an SMTP envelope as it is.
bool plain_mailbox(const std::string& address) {
    auto at = address.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size() ||
        address.find('@', at + 1) != std::string::npos)
        return false;
    for (unsigned char c : address) {
        if (c <= 0x20 || c >= 0x7f || std::strchr("<>()[]\\,;:\"", c)) return false;
    }
    return true;
}

std::string rfc5322_date() {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::string message_id(const std::string& from) {
    std::random_device rd;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x%08x%08x", rd(), rd(), rd());
    return "<" + std::string(buf) + from.substr(from.find('@')) + ">";
}

std::string ca_file() {
#ifdef ORVEX_TEST_BUILD
    // Test builds only: the tests make a throw-away CA at run time.
    if (const char* v = std::getenv("ORVEX_TEST_SMTP_CA_FILE"); v && *v) return v;
#endif
    return settings::text("smtp/ca_file");
}

// Adds one part; `filename` empty for the body.
void add_part(curl_mime* mime, const std::string& bytes, const char* type, const char* filename,
              const char* encoder) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_data(part, bytes.data(), bytes.size());
    curl_mime_type(part, type);
    if (filename) curl_mime_filename(part, filename);
    curl_mime_encoder(part, encoder);
}

// The SMTP exchange; the error text on failure.
Status send(const std::optional<std::string>& launcher_log,
            const std::optional<std::string>& helper_log, const std::string& body) {
    std::string host = settings::text("smtp/host");
    std::string port = settings::text("smtp/port");
    std::string account = settings::text("smtp/user");
    std::string from = settings::text("smtp/from");
    std::string to = settings::text("smtp/to");
    if (port.empty()) port = "465";
    if (host.empty()) return unexpected(std::string("no SMTP host is configured"));
    if (!plain_mailbox(from))
        return unexpected(std::string("the sender address is not a valid mailbox"));
    if (!plain_mailbox(to))
        return unexpected(std::string("the recipient address is not a valid mailbox"));

    curl::Easy curl = curl::make_easy();
    if (!curl) return unexpected(std::string("cannot set up the mail client"));
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string url = "smtps://" + host + ":" + port;
    std::string ca = ca_file();
    std::string password = settings::text("smtp/password");
    std::string envelope_from = "<" + from + ">";
    std::string envelope_to = "<" + to + ">";

    curl::Slist rcpt;
    curl::append(rcpt, envelope_to.c_str());
    curl::Slist headers;
    for (const std::string& line :
         {"Date: " + rfc5322_date(), "From: Orvex <" + from + ">", "To: Intern <" + to + ">",
          std::string("Subject: Launcher Error Report"), "Message-ID: " + message_id(from)}) {
        curl::append(headers, line.c_str());
    }

    curl::Mime mime(curl_mime_init(c));  // multipart/mixed, random boundary
    if (launcher_log)
        add_part(mime.get(), *launcher_log, "text/plain", "orvex-launcher.log", "base64");
    if (helper_log) add_part(mime.get(), *helper_log, "text/plain", "helper.log", "base64");
    add_part(mime.get(), body, "text/html; charset=utf-8", nullptr, "quoted-printable");

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, account.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, envelope_from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    // 60 s for the connection and for each server reply; a transfer stalled that long ends too.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout_seconds);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout_seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_seconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return {};
    // The dialogue is broken: end the connection now. Left open, the clean-up below would send QUIT
    // and wait a second time-out for a server that has stopped answering.
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD)
        ::shutdown(fd, SHUT_RDWR);
    return unexpected(curl::error_text(rc, errbuf));
}

}  // namespace

void send_log_files_via_email(const std::string& message, const std::string& user,
                              const std::string& name) {
    logging::info(target, "Send email...");
    std::string body = "<b>Name:</b>. " + html_text(name) + "<br><b>UserId:</b> " +
                       html_text(user) + "<br><b>Error:</b> " + html_text(message);

    // A log that cannot be read is left out and named at the end of the body.
    auto dir = logging::log_dir();
    auto attach = [&](const char* file, const char* warn_prefix, const char* missing) {
        Expected<std::string> r = read_whole(dir, file);
        if (r) return std::optional<std::string>(std::move(*r));
        logging::warn(target, warn_prefix + r.error());
        body += missing;
        return std::optional<std::string>();
    };
    auto launcher_log =
        attach("orvex-launcher.log",
               "Launcher Log File not found: ", "<br><b>Launcher log file not found</b> ");
    auto helper_log = attach(
        "helper.log", "Helper Log File not found: ", "<br><b>Helper log file not found</b> ");

    if (auto sent = send(launcher_log, helper_log, body); !sent)
        logging::warn(target, "Could not send email: " + sent.error());
    else
        logging::info(target, "Email sent successfully!");
}

}  // namespace orvex::app_features
