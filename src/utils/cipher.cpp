/*
 * Enciphers and deciphers short texts with AES-256-CBC through OpenSSL, carrying the cipher bytes
 * as strict Base64. A Key is built from the SHA-256 digest of the key text for each call and wiped
 * when the call ends. Encrypting goes from the value through aes, which adds the padding, to
 * base64_encode. Decrypting runs base64_decode, a block-size check, aes with padding off, and then
 * its own padding and UTF-8 checks. Once deciphered, the plain bytes are wiped before any return.
 */
#include "utils/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "settings/build_settings.hpp"
#include "utils/utf8.hpp"

namespace orvex::utils {
namespace {

using Bytes = std::vector<unsigned char>;
// The AES block size in bytes, used for the IV, the output headroom and the cipher-length check.
constexpr std::size_t block = 16;

// The key lives only for one call and is wiped afterwards.
struct Key {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> bytes{};
    explicit Key(std::string_view text) {
        SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), bytes.data());
    }
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    // Copies are forbidden, so no unwiped duplicate of the key can outlive the destructor's
    // cleanse.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

const std::array<unsigned char, block> zero_iv{};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-CBC under the key and the zero IV. Encrypting pads (PKCS#7); decrypting leaves the
// padding in place so that it is checked here, with a clear reason.
std::optional<Bytes> aes(const Key& key, const unsigned char* in, std::size_t n, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes.data(), zero_iv.data(),
                          encrypt ? 1 : 0) != 1) {
        return std::nullopt;
    }
    if (!encrypt) EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // One extra block of room covers the most that padding can add when encrypting.
    Bytes out(n + block);
    int len = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &len, in, static_cast<int>(n)) != 1) {
        return std::nullopt;
    }
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) return std::nullopt;
    // The final length is what the update and final steps wrote together, which trims the spare
    // room.
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const Bytes& in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    // Each group of up to three bytes gives four symbols; missing bytes are zero-filled and their
    // symbols written as "=", so the output is always padded.
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        if (i + 1 < in.size()) v |= std::uint32_t(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

int symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict standard Base64: padding optional (but, when given, the full amount), nothing outside the
// alphabet, no length that leaves six spare bits, no set spare bits in the last symbol.
orvex::Expected<Bytes> base64_decode(std::string_view in) {
    std::size_t end = in.size();
    std::size_t pad = 0;
    while (end > 0 && in[end - 1] == '=') --end, ++pad;
    for (std::size_t i = 0; i < end; ++i) {
        if (symbol_value(static_cast<unsigned char>(in[i])) < 0) {
            return orvex::unexpected("invalid Base64: unexpected character at offset " +
                                     std::to_string(i));
        }
    }
    // rest is the symbol count of the last group, and one symbol carries six bits, too few for a
    // byte: "T" is refused.
    std::size_t rest = end % 4;
    if (rest == 1) {
        return orvex::unexpected("invalid Base64: the length leaves six spare bits");
    }
    // Padding must complete the last group: "TWE=" passes, while "TWE==" and "TWFu=" are refused.
    if (pad != 0 && (rest == 0 || rest + pad != 4)) {
        return orvex::unexpected("invalid Base64: wrong padding");
    }
    Bytes out;
    out.reserve(end / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    // Only the low bits are read, so older bits shifting out of the 32-bit accumulator do no harm.
    for (std::size_t i = 0; i < end; ++i) {
        acc = (acc << 6) |
              static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(in[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero: "TWE" decodes to "Ma", but "TWF" is refused since its last
    // symbol sets a spare bit.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        return orvex::unexpected("invalid Base64: the last character has spare bits set");
    }
    return out;
}

Deciphered refuse(std::string why) {
    return orvex::unexpected(std::move(why));
}

}  // namespace

std::string encrypt_with(std::string_view key_text, std::string_view value) {
    Key key(key_text);
    auto cipher =
        aes(key, reinterpret_cast<const unsigned char*>(value.data()), value.size(), true);
    // Only an allocation failure inside OpenSSL gets here; there is no sound answer to give.
    if (!cipher) std::abort();
    return base64_encode(*cipher);
}

Deciphered decrypt_with(std::string_view key_text, std::string_view value) {
    auto bytes = base64_decode(value);
    if (!bytes) return refuse(std::move(bytes.error()));
    if (bytes->empty()) return refuse("the enciphered text is empty");
    // CBC without padding needs whole 16-byte blocks, so a wrong length is refused before any key
    // is made.
    if (bytes->size() % block != 0) {
        return refuse("the enciphered text decodes to " + std::to_string(bytes->size()) +
                      " bytes, not a whole number of 16-byte blocks");
    }
    Key key(key_text);
    auto plain = aes(key, bytes->data(), bytes->size(), false);
    if (!plain) return refuse("deciphering failed");
    // PKCS#7 needs a last byte p from 1 to 16 and p bytes equal to it: "hi" enciphers with
    // fourteen 0x0E bytes, so p is 14 and n is 2.
    unsigned p = plain->back();
    bool padding_ok = p >= 1 && p <= block;
    for (std::size_t i = 0; padding_ok && i < p; ++i) {
        padding_ok = (*plain)[plain->size() - 1 - i] == p;
    }
    if (!padding_ok) {
        OPENSSL_cleanse(plain->data(), plain->size());
        return refuse("invalid padding (wrong key or damaged text)");
    }
    std::size_t n = plain->size() - p;
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(plain->data()), n))) {
        OPENSSL_cleanse(plain->data(), plain->size());
        return refuse("the deciphered text is not valid UTF-8");
    }
    // The text is copied out first so the plain bytes can be wiped before returning.
    std::string text(reinterpret_cast<const char*>(plain->data()), n);
    OPENSSL_cleanse(plain->data(), plain->size());
    return text;
}

std::string encrypt_string(std::string_view value) {
    return encrypt_with(settings::text("cipher_key"), value);
}

Deciphered decrypt_string(std::string_view value) {
    return decrypt_with(settings::text("cipher_key"), value);
}

}  // namespace orvex::utils
