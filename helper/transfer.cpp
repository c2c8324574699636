/*
 * Performs HTTP requests through libcurl easy handles: a header-only probe, a size-capped text
 * fetch, and a parallel download of byte ranges into one file. fetch_ranges starts one thread per
 * unfinished range, and each thread repeats requests from its range's next byte. on_data writes
 * the received bytes with pwrite at their file offsets and advances Range::next under the shared
 * mutex. A shared abort flag stops every transfer when a range fails, when the file has changed,
 * or when fetch_ranges' speed check finds all connections together too slow. split_ranges and
 * widen_ranges prepare the range list, and bytes_done reads progress from it.
 */
#include "transfer.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>

#include "platform/os_error.hpp"
#include "utils/curl_easy.hpp"

namespace orvex::helper {

namespace {
using curl::Easy;
using Headers = curl::Slist;

// The download as a whole is judged, never one connection: how a line's speed is split over
// connections is the launcher's choice, and a throttled mobile plan must still complete. All
// connections together bringing less than this over the window is a server that trickles or
// stalls, and the download fails.
constexpr std::int64_t kSlowBytesPerSecond = 512;
// Read when a handle is made and when fetch_ranges starts, so set_slow_window affects only
// connections and downloads begun after it.
std::atomic<long> slow_window_seconds{60};
// Failed attempts of a range in a row before it fails; an attempt that wrote anything starts the
// count again (a trickle of bytes is the window's to judge).
constexpr int kAttempts = 3;
// Used both when one connection times out and when the whole download is judged too slow.
constexpr const char* kTooSlow = "Download-Server sendet zu langsam";
// The smallest range worth a connection of its own: small enough that a small file is fetched
// with as many connections as asked for.
constexpr std::int64_t kMinPiece = 2 * 1024;

// The caller owns `headers` and must keep it alive until the transfer ends, because libcurl uses
// the list without copying it. If-Range is added only together with a Range, as it qualifies only
// a ranged request.
Easy make_easy(const std::string& url, const std::string& token, Headers& headers,
               const std::string& range = {}, const std::string& if_range = {}) {
    Easy easy = curl::make_easy();
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed, and only http and https are allowed.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 10L);
    // A connection that brings nothing for a whole window is replaced by a new one (the others
    // may well be flowing).
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, slow_window_seconds.load());
    if (!token.empty()) curl::append(headers, ("Authorization: Bearer " + token).c_str());
    if (!range.empty()) curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
    if (!range.empty() && !if_range.empty())
        curl::append(headers, ("If-Range: " + if_range).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    return easy;
}

// A nonzero return makes libcurl abort the transfer, so a set stop flag ends the request at its
// next progress call.
int on_stop_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<int>*>(user)->load() ? 1 : 0;
}

void watch_stop(CURL* e, const std::atomic<int>& stop) {
    // Progress calls are off by default; without this line the stop check would never run.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_stop_check);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, const_cast<std::atomic<int>*>(&stop));
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
}

// A header line's lower-case name and trimmed value; false for a line without one.
bool split_header(const std::string& line, std::string& name, std::string& value) {
    // For example, "Content-Length:  1234\r\n" gives name content-length and value 1234. The
    // status line "HTTP/1.1 200 OK" has no colon and gives false.
    auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    name = lower(line.substr(0, colon));
    value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    return true;
}

// Returning anything but the full length would abort the request. A number that stoll cannot read
// leaves its field at -1, and a later header of the same name overwrites an earlier one.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* p = static_cast<Probe*>(user);
    std::string name, value;
    if (!split_header(std::string(data, size * n), name, value)) return size * n;
    try {
        if (name == "content-length") p->size = std::stoll(value);
        if (name == "etag") p->etag = value;
        if (name == "last-modified") p->last_modified = value;
        if (name == "accept-ranges") p->ranges = lower(value) == "bytes";
        if (name == "x-orvex-uncompressed-size") p->uncompressed = std::stoll(value);
    } catch (...) {
    }
    return size * n;
}

// The handle lets the callback read the status while the body arrives; max caps the collected
// body.
struct TextSink {
    CURL* easy;
    std::string* body;
    std::size_t max;
};
size_t on_text(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<TextSink*>(user);
    // Only a 200 reply's body is the text asked for; an error page of any length (a plain web
    // server's 404 page) is read past, so the caller sees its status rather than a cut transfer.
    long code = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return size * n;
    // Returning 0 makes libcurl abort with a write error, which get_text reports as a connection
    // error. With max 1024, 1000 bytes held and a 100-byte chunk give 1100 > 1024, so the transfer
    // is aborted.
    if (sink->body->size() + size * n > sink->max) return 0;
    sink->body->append(data, size * n);
    return size * n;
}

// State of one connection. Each thread gets a copy, whose pointers lead to fetch_ranges' shared
// range list, mutex and counters; these live until every thread is joined. The fields from easy on
// describe the current attempt and are reset before each request.
struct Worker {
    int fd;
    std::vector<Range>* ranges;
    std::size_t index;
    std::mutex* lock;
    const std::atomic<int>* stop;
    std::atomic<int>* abort;               // another range failed: the whole download fails
    std::atomic<std::int64_t>* delivered;  // bytes written by every connection together
    std::int64_t total = 0;                // the file's size
    CURL* easy = nullptr;
    bool halted() const { return stop->load() || abort->load(); }
    bool expect_partial = true;
    bool if_range = false;
    // The bytes the current request asked for, which the answer's Content-Range must match.
    std::int64_t asked_first = 0, asked_last = -1;
    std::string content_range;  // of the answer being read
    bool range_checked = false;
    // Flags that on_data sets when it refuses data, telling run_range_once why the transfer ended.
    bool changed = false;
    bool wrong_status = false;
    bool wrong_range = false;
    bool overrun = false;
    int write_error = 0;
};

size_t on_range_header(char* data, size_t size, size_t n, void* user) {
    auto* w = static_cast<Worker*>(user);
    std::string line(data, size * n), name, value;
    // Every answer (an interim one too) starts with its status line.
    if (line.starts_with("HTTP/")) w->content_range.clear();
    // A later Content-Range of the same answer replaces an earlier one.
    if (split_header(line, name, value) && name == "content-range") w->content_range = value;
    return size * n;
}

// A 206 is written at the offset asked for, so it must be of those bytes: "bytes a-b/total" with
// a the first byte asked for, b not past the last, and the file's size.
bool is_asked_range(const Worker& w) {
    long long first = -1, last = -1, total = -1;
    int used = 0;
    if (std::sscanf(w.content_range.c_str(), "bytes %lld-%lld/%lld%n", &first, &last, &total,
                    &used) != 3 ||
        static_cast<std::size_t>(used) != w.content_range.size())
        return false;
    return first == w.asked_first && last >= first && last <= w.asked_last && total == w.total;
}

size_t on_data(char* data, size_t size, size_t n, void* user) {
    auto* w = static_cast<Worker*>(user);
    // A stop, or a failure of another range, refuses the data, and that aborts this transfer.
    if (w->halted()) return 0;
    long code = 0;
    curl_easy_getinfo(w->easy, CURLINFO_RESPONSE_CODE, &code);
    // A whole-file 200 to a request carrying If-Range means the validator no longer matches: the
    // file changed.
    if (code == 200 && w->expect_partial && w->if_range) {
        w->changed = true;
        return 0;
    }
    if (code != (w->expect_partial ? 206 : 200)) {
        w->wrong_status = true;
        return 0;
    }
    // The Content-Range is checked once per answer, when its first data arrives.
    if (w->expect_partial && !w->range_checked) {
        if (!is_asked_range(*w)) {
            w->wrong_range = true;
            return 0;
        }
        w->range_checked = true;
    }
    std::size_t len = size * n;
    std::int64_t offset, room;
    {
        std::lock_guard g(*w->lock);
        const Range& r = (*w->ranges)[w->index];
        offset = r.next;
        room = r.remaining();
    }
    // A chunk longer than what is left of the range is refused whole, before any byte of it is
    // written.
    if (static_cast<std::int64_t>(len) > room) {
        w->overrun = true;
        return 0;
    }
    std::size_t written = 0;
    while (written < len) {
        // pwrite at absolute offsets lets all connections share one descriptor without seeking.
        // After each written piece, next is advanced under the lock, so the range never claims
        // bytes not yet on disk. delivered feeds the speed check in fetch_ranges.
        ssize_t k = ::pwrite(w->fd, data + written, len - written,
                             offset + static_cast<std::int64_t>(written));
        if (k < 0) {
            if (errno == EINTR) continue;
            w->write_error = errno;
            break;
        }
        written += static_cast<std::size_t>(k);
        w->delivered->fetch_add(k);
        std::lock_guard g(*w->lock);
        (*w->ranges)[w->index].next = offset + static_cast<std::int64_t>(written);
    }
    // Returning 0 aborts the transfer; bytes written before the error stay counted in next.
    return w->write_error ? 0 : len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // libcurl calls this regularly even while no data arrives, so a stop or abort also ends a
    // stalled connection.
    return static_cast<Worker*>(user)->halted() ? 1 : 0;
}

// Sleeps in 20 ms steps so that a stop or abort cuts a retry pause short. Returns false when
// halted.
bool wait_or_stop(const Worker& w, std::chrono::milliseconds total) {
    auto end = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < end) {
        if (w.halted()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !w.halted();
}

// Each attempt asks for next through end, so a retry resumes after the last byte written. For a
// range of 0-9999, an attempt that writes 0-4095 and breaks is followed by a request for
// 4096-9999. `w` is a local copy whose address is given to the callbacks.
FetchResult run_range_once(const std::string& url, const std::string& token, Worker w,
                           bool use_ranges, const std::string& validator) {
    int failures = 0;
    std::string last_error;
    while (true) {
        std::int64_t next, end, before;
        {
            std::lock_guard g(*w.lock);
            next = (*w.ranges)[w.index].next;
            end = (*w.ranges)[w.index].end;
        }
        if (w.halted()) return {Outcome::Stopped, {}};
        // next past end means every byte of the range is on disk.
        if (next > end) return {Outcome::Done, {}};
        before = next;
        Headers headers;
        // CURLOPT_RANGE takes the plain a-b form; an empty string asks for the whole file.
        std::string range = use_ranges ? std::to_string(next) + "-" + std::to_string(end) : "";
        Easy easy = make_easy(url, token, headers, range, validator);
        w.easy = easy.get();
        w.expect_partial = use_ranges;
        w.if_range = use_ranges && !validator.empty();
        w.asked_first = next;
        w.asked_last = end;
        w.content_range.clear();
        // Reset so that flags left from the previous attempt do not decide this one.
        w.range_checked = w.changed = w.wrong_status = w.wrong_range = w.overrun = false;
        w.write_error = 0;
        curl_easy_setopt(w.easy, CURLOPT_HEADERFUNCTION, on_range_header);
        curl_easy_setopt(w.easy, CURLOPT_HEADERDATA, &w);
        curl_easy_setopt(w.easy, CURLOPT_WRITEFUNCTION, on_data);
        curl_easy_setopt(w.easy, CURLOPT_WRITEDATA, &w);
        curl_easy_setopt(w.easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(w.easy, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(w.easy, CURLOPT_XFERINFODATA, &w);
        CURLcode rc = curl_easy_perform(w.easy);
        long code = 0;
        curl_easy_getinfo(w.easy, CURLINFO_RESPONSE_CODE, &code);
        // Checked in this order: a changed file, then a stop or abort, then faults of this answer
        // that end the range at once without a retry.
        if (w.changed) return {Outcome::Changed, {}};
        if (w.halted()) return {Outcome::Stopped, {}};
        if (w.write_error)
            return {Outcome::Failed, "Schreiben der Download-Datei fehlgeschlagen: " +
                                         platform::os_error_text(w.write_error)};
        if (w.overrun) return {Outcome::Failed, "Server sendet mehr Daten als erwartet"};
        if (w.wrong_range)
            return {Outcome::Failed, "Download-Server sendet einen anderen Bereich als angefragt"};
        std::int64_t after;
        {
            std::lock_guard g(*w.lock);
            after = (*w.ranges)[w.index].next;
        }
        // Done only when the transfer ended cleanly and the whole range is now written.
        if (rc == CURLE_OK && !w.wrong_status && after > end) return {Outcome::Done, {}};
        if (w.wrong_status || (rc == CURLE_OK && code != (use_ranges ? 206 : 200))) {
            last_error = http_reason(code);
            // A refused token or a missing file will not change by asking again.
            if (code == 401 || code == 403 || code == 404 || code == 416)
                return {Outcome::Failed, last_error};
        } else if (rc == CURLE_OPERATION_TIMEDOUT) {
            // CURLE_OPERATION_TIMEDOUT also comes from the low-speed limit set in make_easy.
            last_error = kTooSlow;
        } else if (rc != CURLE_OK) {
            last_error = std::string("Verbindungsfehler: ") + curl_easy_strerror(rc);
        } else {
            // A clean end with the right status but with bytes missing, as when the server sent a
            // shorter range than asked.
            last_error = "Verbindung vorzeitig beendet";
        }
        // A plain GET starts again at byte 0, so next goes back to the start and the new body is
        // written over the old bytes.
        if (!use_ranges && after > 0) {
            // Without ranges a broken transfer starts over.
            std::lock_guard g(*w.lock);
            (*w.ranges)[w.index].next = (*w.ranges)[w.index].start;
        }
        // With ranges, an attempt that wrote anything counts as the first failure of a new run.
        // Without ranges, progress never resets the count, since the transfer starts over. Three
        // attempts in a row that write nothing fail the range, after pauses of 250 and 500 ms.
        failures = after > before && use_ranges ? 1 : failures + 1;
        if (failures >= kAttempts) return {Outcome::Failed, last_error};
        if (!wait_or_stop(w, std::chrono::milliseconds(250 * failures)))
            return {Outcome::Stopped, {}};
    }
}

FetchResult run_range(const std::string& url, const std::string& token, Worker w, bool use_ranges,
                      const std::string& validator) {
    FetchResult r = run_range_once(url, token, w, use_ranges, validator);
    // A failed or changed range sets the shared abort flag, so every other connection stops and
    // reports Stopped.
    if (r.outcome == Outcome::Failed || r.outcome == Outcome::Changed) w.abort->store(1);
    return r;
}
}  // namespace

// A tag starting with W/ is weak, so the Last-Modified value is used instead. With neither, the
// result is empty and no If-Range is sent.
std::string Probe::validator() const {
    if (!etag.empty() && !etag.starts_with("W/")) return etag;
    return last_modified;
}

// Status 0 means that no HTTP answer arrived.
std::string http_reason(long status) {
    switch (status) {
        case 0:
            return "Keine Antwort vom Download-Server";
        case 401:
            return "Download-Server lehnt die Anmeldung ab (HTTP 401)";
        case 403:
            return "Kein Zugriff auf den Download (HTTP 403)";
        case 404:
            return "Download nicht gefunden (HTTP 404)";
        default:
            return "Download-Server antwortet mit HTTP " + std::to_string(status);
    }
}

Expected<Probe> probe(const std::string& url, const std::string& token,
                      const std::atomic<int>& stop) {
    Probe p;
    Headers headers;
    Easy easy = make_easy(url, token, headers);
    watch_stop(easy.get(), stop);
    // NOBODY sends a HEAD request, so only the headers are read; the 30 s limit bounds the whole
    // probe.
    curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &p);
    CURLcode rc = curl_easy_perform(easy.get());
    if (rc != CURLE_OK)
        return unexpected(std::string("Verbindungsfehler: ") + curl_easy_strerror(rc));
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &p.status);
    // Any status but 200 is an error, a 206 included.
    if (p.status != 200) return unexpected(http_reason(p.status));
    return p;
}

Expected<std::string, HttpError> get_text(const std::string& url, const std::string& token,
                                          std::size_t max_bytes, const std::atomic<int>& stop) {
    std::string body;
    Headers headers;
    Easy easy = make_easy(url, token, headers);
    watch_stop(easy.get(), stop);
    TextSink sink{easy.get(), &body, max_bytes};
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_text);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(easy.get());
    // Connection errors, a body over max_bytes and a stop all come back with status 0.
    if (rc != CURLE_OK)
        return unexpected(
            HttpError{0, std::string("Verbindungsfehler: ") + curl_easy_strerror(rc)});
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return unexpected(HttpError{status, http_reason(status)});
    return body;
}

std::vector<Range> split_ranges(std::int64_t total, int threads) {
    std::vector<Range> out;
    if (total <= 0) return out;
    // With 10000 bytes and 8 threads, 10000 / 2048 gives 4 pieces of 2500 bytes: 0-2499 up to
    // 7500-9999. The last range also takes the remainder of the division. A file under 2048 bytes
    // gets one range, and a thread count below 1 counts as 1.
    std::int64_t count = std::clamp<std::int64_t>(total / kMinPiece, 1, std::max(threads, 1));
    std::int64_t piece = total / count;
    for (std::int64_t i = 0; i < count; ++i) {
        std::int64_t start = i * piece;
        std::int64_t end = i + 1 == count ? total - 1 : start + piece - 1;
        out.push_back({start, start, end});
    }
    return out;
}

void widen_ranges(std::vector<Range>& ranges, int threads) {
    while (true) {
        int open = 0;
        Range* largest = nullptr;
        for (auto& r : ranges) {
            if (r.remaining() <= 0) continue;
            ++open;
            if (!largest || r.remaining() > largest->remaining()) largest = &r;
        }
        // Stops when enough ranges are open or when the largest has under 2 * kMinPiece bytes
        // left.
        if (open >= threads || !largest || largest->remaining() < 2 * kMinPiece) return;
        // Take one open range with next 0 and end 9999, and 2 threads. mid is 5000, so the range
        // becomes 0-4999 and a new range 5000-9999 starts with next at its start, which leaves
        // bytes_done unchanged.
        std::int64_t mid = largest->next + largest->remaining() / 2;
        Range tail{mid, mid, largest->end};
        largest->end = mid - 1;
        ranges.push_back(tail);
    }
}

std::int64_t bytes_done(const std::vector<Range>& ranges) {
    std::int64_t sum = 0;
    // Each range's written bytes run from its start up to next.
    for (const auto& r : ranges) sum += r.next - r.start;
    return sum;
}

void set_slow_window(long seconds) {
    // At least 1 second.
    slow_window_seconds = std::max(1L, seconds);
}

FetchResult fetch_ranges(const std::string& url, const std::string& token, int fd,
                         std::vector<Range>& ranges, std::mutex& lock, const std::atomic<int>& stop,
                         bool use_ranges, const std::string& validator) {
    std::vector<std::size_t> open;
    // total becomes the highest end plus 1, the file's size, which each Content-Range must name.
    std::int64_t total = 0;
    {
        std::lock_guard g(lock);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            if (ranges[i].remaining() > 0) open.push_back(i);
            total = std::max(total, ranges[i].end + 1);
        }
    }
    std::vector<FetchResult> results(open.size());
    std::vector<std::thread> threads;
    std::atomic<int> abort{0};
    std::atomic<std::int64_t> delivered{0};
    std::atomic<std::size_t> running{open.size()};
    // One thread per unfinished range, and each writes only its own results slot. The lambda holds
    // references to this function's locals, which stay valid because every thread is joined before
    // returning.
    for (std::size_t k = 0; k < open.size(); ++k) {
        Worker w{fd, &ranges, open[k], &lock, &stop, &abort, &delivered, total};
        threads.emplace_back([&, w, k] {
            results[k] = run_range(url, token, w, use_ranges, validator);
            --running;
        });
    }
    // What all connections brought over the last window, from samples at least a window old.
    using Clock = std::chrono::steady_clock;
    const auto window = std::chrono::seconds(slow_window_seconds.load());
    const std::int64_t least = kSlowBytesPerSecond * window.count();
    // Samples are taken every 50 ms, and the front is kept as the newest sample at least a window
    // old. With 60 s, least is 512 * 60 = 30720 bytes, and fewer bytes from all connections over
    // the last 60 s fail the download. It is never judged before a full window has passed, nor
    // after a stop or abort.
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples{{Clock::now(), 0}};
    bool slow = false;
    while (running.load() > 0 && !slow) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto now = Clock::now();
        const std::int64_t bytes = delivered.load();
        samples.emplace_back(now, bytes);
        while (samples.size() > 2 && now - samples[1].first >= window) samples.pop_front();
        slow = now - samples.front().first >= window && bytes - samples.front().second < least &&
               !stop.load() && !abort.load();
    }
    // Setting abort makes every worker's callbacks end their transfers, so the joins return.
    if (slow) abort = 1;
    for (auto& t : threads) t.join();
    if (slow) return {Outcome::Failed, kTooSlow};
    // A failure tells most, then a changed file; the ranges it stopped only stopped.
    FetchResult overall;
    // The first Failed result is returned. Otherwise Changed beats Stopped, and only all Done
    // gives Done. With no unfinished range, no thread runs and the result is Done.
    for (const auto& r : results) {
        if (r.outcome == Outcome::Failed) return r;
        if (r.outcome == Outcome::Changed) overall.outcome = Outcome::Changed;
        if (r.outcome == Outcome::Stopped && overall.outcome != Outcome::Changed)
            overall.outcome = Outcome::Stopped;
    }
    return overall;
}

}  // namespace orvex::helper
