// Ranged HTTP downloads with libcurl: a probe of the file (size, ETag, range support), small text
// fetches (checksum sidecars) and the parallel download of byte ranges into one part file.
// Redirects are never followed, so only the address that passed the origin check is fetched.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "result/expected.hpp"

namespace orvex::helper {

struct Probe {
    long status = 0;  // 0: no answer
    std::int64_t size = -1;
    std::string etag;
    std::string last_modified;
    bool ranges = false;
    std::int64_t uncompressed = -1;
    // What proves that later ranges are of the same file: a strong ETag, else the modification
    // date; empty when the server offers neither (a weak ETag proves nothing).
    std::string validator() const;
};
// The file as a 200 answer describes it, or why there is none. A nonzero `stop` ends the request
// early (an error).
Expected<Probe> probe(const std::string& url, const std::string& token,
                      const std::atomic<int>& stop);

// A request that got no 200 answer: the status (0: no answer) and the reason.
struct HttpError {
    long status = 0;
    std::string text;
};
// The body of a 200 answer.
Expected<std::string, HttpError> get_text(const std::string& url, const std::string& token,
                                          std::size_t max_bytes, const std::atomic<int>& stop);

// Bytes [start, end] of the file; `next` is the first byte not yet written.
struct Range {
    std::int64_t start = 0;
    std::int64_t next = 0;
    std::int64_t end = -1;
    std::int64_t remaining() const { return end - next + 1; }
};
// `threads` ranges of near-equal size covering `total` bytes (fewer for tiny files).
std::vector<Range> split_ranges(std::int64_t total, int threads);
// Splits the largest unfinished ranges until `threads` of them are unfinished (or they are too
// small to split), so a resumed download uses the thread count it is continued with.
void widen_ranges(std::vector<Range>& ranges, int threads);
std::int64_t bytes_done(const std::vector<Range>& ranges);

// Changed: the server answered a ranged request with the whole file, as it does when the
// file no longer matches the validator (If-Range).
enum class Outcome { Done, Stopped, Failed, Changed };
struct FetchResult {
    Outcome outcome = Outcome::Done;
    std::string error;
};

// Downloads every unfinished range in parallel (one connection per range) into `fd` at its
// offsets; `ranges` is updated under `lock` as bytes are written, so it always tells exactly
// what is on disk. A nonzero `stop` ends the transfers at once (Stopped). Without `use_ranges`
// the single range is fetched whole with a plain GET. Ranged requests carry `validator` as
// If-Range. The download fails when all connections together bring under 512 B/s over a window
// of 60 s; a connection that brings nothing for a window is replaced, and a range fails after a
// few attempts in a row that brought nothing.
FetchResult fetch_ranges(const std::string& url, const std::string& token, int fd,
                         std::vector<Range>& ranges, std::mutex& lock, const std::atomic<int>& stop,
                         bool use_ranges, const std::string& validator = {});

// The window over which a download's speed is judged, in seconds (tests shorten it).
void set_slow_window(long seconds);

// Short reason for an HTTP status the download server answered.
std::string http_reason(long status);

}  // namespace orvex::helper
