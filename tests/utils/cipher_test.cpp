// The string cipher against the openssl command: the same key (SHA-256 of the key text), the
// same zero IV, the same padded Base64.
#include "utils/cipher.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "settings/build_settings.hpp"
#include "support/files.hpp"
#include "support/programs.hpp"

namespace {

using namespace orvex::test_support;
using orvex::utils::decrypt_string;
using orvex::utils::encrypt_string;

// The launcher's log, set up once in a fresh configuration folder; what it holds so far.
std::string log_text() {
    static TempDir config("orvex-cipher-");
    static bool ready = [] {
        ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
        if (auto err = orvex::logging::setup_logger(); !err) throw std::runtime_error(err.error());
        return true;
    }();
    (void)ready;
    return read_file(*orvex::logging::log_file());
}

class CipherTest : public ::testing::Test {
  protected:
    TempDir tmp;
    std::string key_hex;

    void SetUp() override {
        write_file(tmp.path / "key", orvex::settings::text("cipher_key"));
        auto digest = run({"openssl", "dgst", "-sha256", "-r", (tmp.path / "key").string()});
        ASSERT_TRUE(digest.exited_with(0));
        key_hex = digest.out.substr(0, 64);
    }

    // openssl's enciphered text of `plain` under `hex_key`.
    std::string openssl_encrypt(const std::string& plain, const std::string& hex_key) {
        write_file(tmp.path / "plain", plain);
        auto r = run({"openssl", "enc", "-aes-256-cbc", "-K", hex_key, "-iv", std::string(32, '0'),
                      "-base64", "-A", "-in", (tmp.path / "plain").string()});
        EXPECT_TRUE(r.exited_with(0));
        return trimmed(r.out);
    }
};

TEST_F(CipherTest, AgreesWithOpensslAndRoundTrips) {
    struct Case {
        std::string plain;
        std::size_t length;  // of the enciphered text
    };
    const std::vector<Case> cases = {
        {"", 24},
        {"abcdefghijklmno", 24},    // 15 bytes: one block
        {"abcdefghijklmnop", 44},   // 16 bytes: a whole block of padding more
        {"abcdefghijklmnopq", 44},  // 17 bytes
        {"Grüße aus Köln, Jürgen! ÄÖÜ ß €", 0},
        {"Пароль 密码 🔑 \"quote\" \\ back", 0},
    };
    std::string log_before = log_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        std::string expected = openssl_encrypt(c.plain, key_hex);
        std::string enc = encrypt_string(c.plain);
        EXPECT_EQ(enc, expected);
        EXPECT_EQ(enc.size(), 4 * ((16 * (c.plain.size() / 16 + 1) + 2) / 3));
        if (c.length) {
            EXPECT_EQ(enc.size(), c.length);
        }
        EXPECT_EQ(encrypt_string(c.plain), enc);

        auto dec = decrypt_string(expected);
        ASSERT_TRUE(dec) << dec.error();
        EXPECT_EQ(*dec, c.plain);

        std::string unpadded = expected;
        while (unpadded.back() == '=') unpadded.pop_back();
        auto dec2 = decrypt_string(unpadded);
        ASSERT_TRUE(dec2) << dec2.error();
        EXPECT_EQ(*dec2, c.plain);
    }
    EXPECT_EQ(log_text(), log_before) << "the cipher logs nothing";
}

TEST_F(CipherTest, RejectsWhatIsNoEncipheredText) {
    std::string good = openssl_encrypt("geheimes Passwort", key_hex);  // 44 characters, one "="
    ASSERT_EQ(good.size(), 44u);
    std::string no_utf8 = openssl_encrypt("\xff\xfe\xc3(", key_hex);
    std::string other_key = openssl_encrypt("geheimes Passwort", std::string(64, 'a'));
    // The last data character of a 16-byte cipher text carries 4 spare bits: set one of them.
    std::string empty_text = openssl_encrypt("", key_hex);
    std::string spare_bits = empty_text;
    {
        const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        char& last = spare_bits[21];
        last = abc[(abc.find(last) & ~0xF) | 0x1];
    }
    struct Case {
        std::string value;
        std::string reason;  // a word the error text must hold
    };
    const std::vector<Case> cases = {
        {"QUJDR", "spare bits"},     // five letters: six spare bits
        {"QUJD", "16-byte blocks"},  // three bytes
        {good.substr(0, 10) + " " + good.substr(10), "character"},
        {good + "\n", "character"},
        {good.substr(0, 8) + "=" + good.substr(8), "character"},  // "=" not at the end
        {"AAECAwQFBgcICQoLDA0O", "16-byte blocks"},               // 15 arbitrary bytes
        {"", "empty"},
        {spare_bits, "spare bits"},
        {other_key, ""},  // a wrong key: as a rule the padding, else the UTF-8 check
        {no_utf8, "UTF-8"},
        {good + "==", "padding"},
    };
    std::string log_before = log_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = decrypt_string(c.value);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().empty());
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
    }
    EXPECT_EQ(log_text(), log_before);
}

}  // namespace
