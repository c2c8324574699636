// The libcurl handles as owned values, and the process-wide set-up done once. Header-only over
// the curl API: the launcher resolves these functions through its lazily loaded libcurl
// (utils/lazy_curl.cpp), the web helper links libcurl itself.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

namespace orvex::curl {

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

using Easy = std::unique_ptr<CURL, EasyFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Mime = std::unique_ptr<curl_mime, MimeFree>;

// curl_global_init is not thread-safe and must come before the first handle.
inline void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A new easy handle (empty when libcurl cannot give one), after the global set-up.
inline Easy make_easy() {
    global_init_once();
    return Easy(curl_easy_init());
}

// Appends a line to the list the handle owns (curl_slist_append returns the new head).
inline void append(Slist& list, const char* line) {
    list.reset(curl_slist_append(list.release(), line));
}

// The text of a failed transfer: what libcurl wrote to the handle's error buffer
// (CURLOPT_ERRORBUFFER), else its text for the code.
inline std::string error_text(CURLcode rc, const char* errbuf) {
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

}  // namespace orvex::curl
