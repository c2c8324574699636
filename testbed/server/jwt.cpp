/*
 * Provides unpadded base64url, HS256 tokens signed and checked with OpenSSL HMAC-SHA256, and
 * PBKDF2-SHA256 password comparison. sign_jwt encodes a fixed header and the JSON payload, then
 * appends the base64url HMAC of "header.payload". verify_jwt takes that text apart and returns a
 * TokenCheck together with the parsed payload. Digests and hashes are compared with CRYPTO_memcmp,
 * whose time does not depend on where the bytes differ.
 */
#include "jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <vector>

namespace orvex::testbed {
namespace {
// Each character's index is its 6-bit value; decoding looks characters up by position in this same
// string.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the raw digest bytes (32 for SHA-256), not hex; callers base64url-encode it or compare
// it byte for byte.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// Two hex digits per byte in either case, e.g. "0aFF" gives {10, 255}; an odd length or any
// non-hex character gives nullopt.
std::optional<std::vector<unsigned char>> from_hex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nib(hex[i]), lo = nib(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}
}  // namespace

// Emits one character per 6 bits and pads a final partial group with zero bits, never '=': "Ma"
// (01001101 01100001) gives 010011, 010110 and 0001 padded to 000100, i.e. "TWE".
std::string base64url_encode(std::string_view bytes) {
    std::string out;
    unsigned int buf = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buf = (buf << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(buf >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(buf << (6 - bits)) & 63]);
    return out;
}

// Trailing '=' is dropped, so padded and unpadded input both decode; a character outside kAlphabet
// gives nullopt, and leftover bits under 8 at the end are discarded.
std::optional<std::string> base64url_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    unsigned int buf = 0;
    int bits = 0;
    for (char c : text) {
        const char* p = nullptr;
        for (const char* a = kAlphabet; *a; ++a)
            if (*a == c) p = a;
        if (!p) return std::nullopt;
        // High bits of buf shift out as it grows; unsigned wrap-around is defined, and only the 8
        // bits just above the remaining `bits` are read.
        buf = (buf << 6) | static_cast<unsigned int>(p - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buf >> bits) & 0xFF));
        }
    }
    return out;
}

std::string sign_jwt(const nlohmann::json& payload, std::string_view secret) {
    // The header is always the same literal, so every token carries identical first-segment text.
    std::string head = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
    std::string body = base64url_encode(payload.dump());
    std::string signing_input = head + "." + body;
    return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

// Every structural failure leaves check at its Malformed default: a dot count other than two, a
// segment that doesn't decode, a header that isn't an object with alg "HS256", or a payload that
// isn't an object.
VerifiedToken verify_jwt(std::string_view token, std::string_view secret,
                         std::optional<long long> now) {
    VerifiedToken result;
    auto first = token.find('.');
    auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return result;
    auto header = base64url_decode(token.substr(0, first));
    auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
    auto signature = base64url_decode(token.substr(second + 1));
    if (!header || !payload || !signature) return result;
    auto header_json = nlohmann::json::parse(*header, nullptr, false);
    if (!header_json.is_object() || header_json.value("alg", "") != "HS256") return result;
    // The payload is stored before the signature check, so a BadSignature or Expired result still
    // carries the parsed claims.
    result.payload = nlohmann::json::parse(*payload, nullptr, false);
    if (!result.payload.is_object()) return result;
    // The MAC is recomputed over the received text up to the second dot, not over a re-encoding,
    // so any change to header or payload bytes makes it differ.
    std::string expected = hmac_sha256(secret, token.substr(0, second));
    if (expected.size() != signature->size() ||
        CRYPTO_memcmp(expected.data(), signature->data(), expected.size()) != 0) {
        result.check = TokenCheck::BadSignature;
        return result;
    }
    if (now) {
        auto exp = result.payload.find("exp");
        // With `now` given, a missing or non-numeric exp counts as expired, and exp equal to now
        // is already expired.
        if (exp == result.payload.end() || !exp->is_number() || exp->get<double>() <= *now) {
            result.check = TokenCheck::Expired;
            return result;
        }
    }
    result.check = TokenCheck::Valid;
    return result;
}

// Any deviation from the format, a failed derivation or a mismatch returns false; the derived
// length follows the stored hash, so a 32-byte hash is checked against 32 derived bytes.
bool password_matches(std::string_view stored, std::string_view password) {
    // pbkdf2-sha256$rounds$salt$hash
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = stored.find('$', start);
        // Splits on every '$', keeping empty fields, so "a$$b$c" yields four parts with an empty
        // rounds field, which later fails rounds <= 0.
        parts.push_back(stored.substr(start, pos == std::string_view::npos ? pos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
    int rounds = 0;
    for (char c : parts[1]) {
        // The cap is tested before each multiply, so the largest count accepted is about
        // 100,000,009, which still fits in int; "600000" parses to 600000.
        if (c < '0' || c > '9' || rounds > 10'000'000) return false;
        rounds = rounds * 10 + (c - '0');
    }
    auto salt = from_hex(parts[2]);
    auto hash = from_hex(parts[3]);
    if (!salt || !hash || hash->empty() || rounds <= 0) return false;
    std::vector<unsigned char> got(hash->size());
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt->data(),
                          static_cast<int>(salt->size()), rounds, EVP_sha256(),
                          static_cast<int>(got.size()), got.data()) != 1)
        return false;
    return CRYPTO_memcmp(got.data(), hash->data(), got.size()) == 0;
}

}  // namespace orvex::testbed
