/*
 * Checks the embedded web assets and the compiled-in settings. Each asset_table entry holds a
 * Brotli stream and the size it should decode to, so every entry is decoded and measured. The
 * index page is then searched for its app mount point and its module script tag. The SHA-256 of
 * the bundled index script must equal global_script_hash in its quoted 'sha256-<base64>' form. The
 * settings tests pin the version, the identifier, the two windows and the icon buffer sizes, and
 * list which strings parse_semver and is_url accept.
 */
#include "main/asset_table.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "main/compiled_settings.hpp"

using namespace orvex;

namespace {
// The buffer is one byte larger than expected. A stream that decodes to more than decoded_size
// then either fails or comes out at expected+1 bytes, so an overlong entry shows up as a size
// mismatch. A decoder failure returns an empty vector, which also mismatches unless decoded_size
// is 0.
std::vector<std::uint8_t> decode(std::span<const std::uint8_t> in, std::size_t expected) {
    std::vector<std::uint8_t> out(expected + 1);
    std::size_t size = out.size();
    auto rc = BrotliDecoderDecompress(in.size(), in.data(), &size, out.data());
    if (rc != BROTLI_DECODER_RESULT_SUCCESS) return {};
    out.resize(size);
    return out;
}
}  // namespace

TEST(AssetTable, EntriesDecodeToTheirSizesAndTheScriptHashMatches) {
    auto table = main::asset_table();
    bool has_index = false, has_script = false;
    for (const auto& e : table) {
        ASSERT_EQ(e.path.front(), '/');
        auto bytes = decode(e.brotli, e.decoded_size);
        EXPECT_EQ(bytes.size(), e.decoded_size) << e.path;
        if (e.path == "/index.html") {
            has_index = true;
            std::string html(bytes.begin(), bytes.end());
            EXPECT_NE(html.find("id=\"app\""), std::string::npos);
            EXPECT_NE(html.find("type=\"module\""), std::string::npos);
        }
        if (e.path.starts_with("/assets/index.") && e.path.ends_with(".js")) {
            has_script = true;
            // SHA-256 yields 32 bytes. Base64 of 32 bytes is 44 characters plus the NUL that
            // EVP_EncodeBlock appends, so 64 bytes leave room.
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(bytes.data(), bytes.size(), digest);
            unsigned char b64[64] = {};
            EVP_EncodeBlock(b64, digest, sizeof digest);
            EXPECT_EQ(main::global_script_hash(),
                      "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
            // 8 characters for "'sha256-", 44 for the base64 digest and 1 for the closing quote
            // give 53.
            EXPECT_EQ(main::global_script_hash().size(), 53u);
        }
    }
    EXPECT_TRUE(has_index);
    EXPECT_TRUE(has_script);
}

TEST(CompiledSettings, VersionWindowsAndIcons) {
    auto compiled = main::compiled_settings();
    ASSERT_TRUE(compiled) << compiled.error();
    const auto* s = *compiled;
    EXPECT_EQ(s->version, "0.2.8");
    EXPECT_EQ(s->identifier, "orvex.launcher.production");
    ASSERT_EQ(s->windows.size(), 2u);
    EXPECT_EQ(s->windows[0].label, "main");
    EXPECT_EQ(s->windows[0].url, "/login");
    EXPECT_FALSE(s->windows[0].visible);
    EXPECT_EQ(s->windows[1].label, "splashscreen");
    EXPECT_EQ(s->windows[1].url, "/splashscreen");
    EXPECT_TRUE(s->windows[1].visible);
    for (const auto& w : s->windows) {
        EXPECT_FALSE(w.resizable);
        EXPECT_FALSE(w.decorations);
        EXPECT_TRUE(w.transparent);
    }
    // One byte each of red, green, blue and alpha per pixel: 512 × 512 × 4 = 1,048,576 bytes for
    // the tray icon and 32 × 32 × 4 = 4,096 for the window icon.
    EXPECT_EQ(s->tray_icon.rgba.size(), 512u * 512u * 4u);
    EXPECT_EQ(s->window_icon.rgba.size(), 32u * 32u * 4u);
}

TEST(CompiledSettings, SemanticVersionsAndAddresses) {
    struct Case {
        const char* text;
        bool ok;
    } versions[] = {{"0.2.8", true},    {"1.0.0-rc.1+build.5", true},
                    {"01.2.3", false},  {"1.2", false},
                    {"1.2.3.4", false}, {"v1.2.3", false},
                    {"", false},        {"1.2.3-", false}};
    // The table rejects a leading zero, two or four numeric parts, a "v" prefix, empty text and an
    // empty pre-release after "-". It accepts a pre-release followed by build metadata.
    for (const auto& c : versions)
        EXPECT_EQ(main::parse_semver(c.text).has_value(), c.ok) << c.text;
    auto v = main::parse_semver("0.2.8");
    EXPECT_EQ(v->major, 0u);
    EXPECT_EQ(v->minor, 2u);
    EXPECT_EQ(v->patch, 8u);
    EXPECT_TRUE(main::is_url("http://127.0.0.1:5173"));
    EXPECT_FALSE(main::is_url("127.0.0.1:5173"));
    EXPECT_FALSE(main::is_url("ftp://x"));
}
