// The string cipher of the interface (the remembered password): AES-256-CBC with PKCS#7 padding,
// a zero IV and the SHA-256 of the key text as the key; the cipher bytes travel as padded
// standard Base64. The same text always gives the same enciphered text.
#pragma once

#include <string>
#include <string_view>

#include "result/expected.hpp"

namespace orvex::utils {

// A plain text, or the reason an enciphered text was refused.
using Deciphered = orvex::Expected<std::string>;

// Under the key text of the build settings ("cipher_key").
std::string encrypt_string(std::string_view value);
Deciphered decrypt_string(std::string_view value);

// Under an explicit key text.
std::string encrypt_with(std::string_view key_text, std::string_view value);
Deciphered decrypt_with(std::string_view key_text, std::string_view value);

}  // namespace orvex::utils
