// HS256 JSON Web Tokens and the password check of the testbed's product server.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::testbed {

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// header.payload.signature with {"alg":"HS256","typ":"JWT"}.
std::string sign_jwt(const nlohmann::json& payload, std::string_view secret);

enum class TokenCheck { Valid, Malformed, BadSignature, Expired };
struct VerifiedToken {
    TokenCheck check = TokenCheck::Malformed;
    nlohmann::json payload;
};
// Checks the signature and, when `now` is given, that the numeric `exp` lies after it.
VerifiedToken verify_jwt(std::string_view token, std::string_view secret,
                         std::optional<long long> now);

// "pbkdf2-sha256$<rounds>$<salt hex>$<hash hex>", compared in constant time.
bool password_matches(std::string_view stored, std::string_view password);

}  // namespace orvex::testbed
