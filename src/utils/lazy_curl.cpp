// libcurl, loaded when it is first used. The launcher needs it only for the error-report mail and
// the updater download, but linked at start it brings about a dozen libraries of its own (LDAP,
// SASL, RTMP, SSH, GnuTLS and theirs) that the dynamic linker loads and relocates before main:
// measured about 20 ms of CPU time of every start. These are the functions of libcurl that the
// launcher calls; each loads the library on its first call and hands on to it.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

// The formatter does not settle on one layout of this list.
// clang-format off
#define ORVEX_CURL_FUNCTIONS(X)                                                                  \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt)               \
    X(curl_easy_perform) X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_slist_append)         \
    X(curl_slist_free_all) X(curl_mime_init) X(curl_mime_free) X(curl_mime_addpart)              \
    X(curl_mime_data) X(curl_mime_type) X(curl_mime_filename) X(curl_mime_encoder) X(curl_url)   \
    X(curl_url_set) X(curl_url_get) X(curl_url_cleanup) X(curl_free)
// clang-format on

struct Api {
#define ORVEX_CURL_FIELD(name) decltype(&::name) name = nullptr;
    ORVEX_CURL_FUNCTIONS(ORVEX_CURL_FIELD)
#undef ORVEX_CURL_FIELD
};

// The library's functions, or null when it cannot be loaded (each caller then fails as libcurl
// fails to set up: no handle, CURLE_FAILED_INIT).
const Api* api() {
    static Api loaded;
    static bool ok = false;
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        ok = true;
#define ORVEX_CURL_LOAD(name)                                                   \
    loaded.name = reinterpret_cast<decltype(loaded.name)>(::dlsym(lib, #name)); \
    ok = ok && loaded.name;
        ORVEX_CURL_FUNCTIONS(ORVEX_CURL_LOAD)
#undef ORVEX_CURL_LOAD
    });
    return ok ? &loaded : nullptr;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    auto* a = api();
    return a ? a->curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    auto* a = api();
    return a ? a->curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    if (auto* a = api()) a->curl_easy_cleanup(curl);
}

// The option's number says the type of its one argument (libcurl reads it so as well).
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    auto* a = api();
    if (!a) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = a->curl_easy_setopt(curl, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = a->curl_easy_setopt(curl, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = a->curl_easy_setopt(curl, option, va_arg(ap, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = a->curl_easy_setopt(curl, option, va_arg(ap, curl_off_t));
    } else {
        rc = a->curl_easy_setopt(curl, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
    auto* a = api();
    return a ? a->curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

// Every query takes a pointer to where its answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    auto* a = api();
    if (!a) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    CURLcode rc = a->curl_easy_getinfo(curl, info, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

const char* curl_easy_strerror(CURLcode code) {
    auto* a = api();
    return a ? a->curl_easy_strerror(code) : "libcurl cannot be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
    auto* a = api();
    return a ? a->curl_slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (auto* a = api()) a->curl_slist_free_all(list);
}

curl_mime* curl_mime_init(CURL* easy) {
    auto* a = api();
    return a ? a->curl_mime_init(easy) : nullptr;
}

void curl_mime_free(curl_mime* mime) {
    if (auto* a = api()) a->curl_mime_free(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
    auto* a = api();
    return a ? a->curl_mime_addpart(mime) : nullptr;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
    auto* a = api();
    return a ? a->curl_mime_data(part, data, size) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* type) {
    auto* a = api();
    return a ? a->curl_mime_type(part, type) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* name) {
    auto* a = api();
    return a ? a->curl_mime_filename(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_encoder(curl_mimepart* part, const char* encoding) {
    auto* a = api();
    return a ? a->curl_mime_encoder(part, encoding) : CURLE_FAILED_INIT;
}

CURLU* curl_url(void) {
    auto* a = api();
    return a ? a->curl_url() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
    auto* a = api();
    return a ? a->curl_url_set(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
    auto* a = api();
    return a ? a->curl_url_get(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
    if (auto* a = api()) a->curl_url_cleanup(url);
}

void curl_free(void* p) {
    if (auto* a = api()) a->curl_free(p);
}

}  // extern "C"
