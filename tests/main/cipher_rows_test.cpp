// The two cipher rows of the command table: they answer with the cipher's text, reject with its
// reason and log nothing (the cipher itself is tested against openssl in tests/utils).
#include "support/command_calls.hpp"
#include "utils/cipher.hpp"

namespace command_test {
namespace {

TEST(CipherRows, AnswerWithTheCipherAndRejectWithItsReason) {
    config_home();
    FakeApp app;
    const std::string plain = "Grüße aus Köln, Jürgen! ÄÖÜ ß €";
    const std::string enciphered = orvex::utils::encrypt_string(plain);
    LogCursor log;
    auto enc = call(app, "encrypt_string", {{"value", plain}});
    ASSERT_FALSE(enc.error) << *enc.error;
    EXPECT_EQ(enc.value, enciphered);

    auto dec = call(app, "decrypt_string", {{"value", enciphered}});
    ASSERT_FALSE(dec.error) << *dec.error;
    EXPECT_EQ(dec.value, plain);

    for (const std::string& bad : std::vector<std::string>{"QUJD", "", enciphered + "=="}) {
        SCOPED_TRACE(bad);
        auto r = call(app, "decrypt_string", {{"value", bad}});
        ASSERT_TRUE(r.error);
        EXPECT_EQ(*r.error, orvex::utils::decrypt_string(bad).error());
        EXPECT_TRUE(r.value.is_null());
    }
    EXPECT_EQ(log.raw(), "") << "the cipher commands log nothing";
}

}  // namespace
}  // namespace command_test
