/*
 * Serves the embedded, Brotli-compressed interface files under the orvex scheme. The constructor
 * indexes the caller's table by path, register_on hooks the scheme into a WebKit context, and each
 * request passes through on_request to serve. serve accepts only the host localhost and looks the
 * path up, falling back to /index.html. It decompresses the entry into a fresh string and answers
 * with status 200, a content type, and matching Content-Type and Content-Length headers; any
 * failure finishes the request with a GIO error instead.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <string>

#include "shell/without_gtk.hpp"

namespace orvex::shell::impl {

AssetScheme::AssetScheme(std::span<const AssetEntry> assets) {
    // The map keeps views of each entry's path and pointers into the span, so the table must
    // outlive the scheme; if two entries share a path, emplace keeps the first.
    for (const auto& a : assets) assets_.emplace(a.path, &a);
}

void AssetScheme::register_on(WebKitWebContext* ctx) {
    // `this` is the user data WebKit passes back to on_request, and no destroy notify is given, so
    // nothing here frees the scheme.
    webkit_web_context_register_uri_scheme(ctx, "orvex", &AssetScheme::on_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, "orvex");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "orvex");
}

void AssetScheme::on_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<AssetScheme*>(self)->serve(request);
}

void AssetScheme::serve(WebKitURISchemeRequest* request) {
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    const char* host = uri ? g_uri_get_host(uri) : nullptr;
    // A URI that does not parse, or any host other than localhost, is refused as not found.
    if (!uri || g_strcmp0(host, "localhost") != 0) {
        if (uri) g_uri_unref(uri);
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string path = g_uri_get_path(uri);
    g_uri_unref(uri);
    if (path.empty()) path.push_back('/');  // not = "/": gcc 12 warns falsely (-Wrestrict)
    auto it = assets_.find(path);
    if (it == assets_.end())
        it = assets_.find("/index.html");  // the router picks the route from the path
    if (it == assets_.end()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const AssetEntry& entry = *it->second;
    std::string decoded;
    // With no recorded size the buffer starts at four times the compressed size plus 1024: 1000
    // compressed bytes give 5024, doubled to 10048 if the decoder asks for more room.
    decoded.resize(entry.decoded_size ? entry.decoded_size : entry.brotli.size() * 4 + 1024);
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::size_t avail_in = entry.brotli.size();
    const uint8_t* next_in = entry.brotli.data();
    std::size_t total = 0;
    BrotliDecoderResult r;
    for (;;) {
        // total counts the bytes written so far, so each round resumes writing just past them in
        // the enlarged buffer.
        std::size_t avail_out = decoded.size() - total;
        auto* next_out = reinterpret_cast<uint8_t*>(decoded.data()) + total;
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                          &total);
        // Only a full output buffer loops; input that ends early stops the loop with
        // NEEDS_MORE_INPUT and is reported below as not decoding.
        if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
        decoded.resize(decoded.size() * 2);
    }
    BrotliDecoderDestroyInstance(state);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "asset %s does not decode",
                                    std::string(entry.path).c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    decoded.resize(total);
    // The string moves to the heap so the GBytes can own it: the free function deletes it when the
    // last reference to the bytes goes.
    auto* owned = new std::string(std::move(decoded));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string type(detail::content_type_for(entry.path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Page script reads the headers too (fetch): give them as a web server would.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(owned->size()).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace orvex::shell::impl
