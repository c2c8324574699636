/*
 * Signs and checks the updater's appended Ed25519 trailer with OpenSSL. append_signature and
 * verify_signature both load their PEM key through read_key, then make one signing or verifying
 * call over the payload plus the marker. OpenSSL objects sit in unique_ptrs with freeing deleters,
 * so every early return releases them. Failures become text through openssl_error, which also
 * empties OpenSSL's error queue.
 */
#include "launcher_updater/signature.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace orvex::launcher_updater {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Appends the earliest queued OpenSSL error to `what`, when there is one. It then clears the whole
// queue, so a later call reports only its own failure.
std::string openssl_error(const char* what) {
    std::string text(what);
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return text;
}

// Reads one PEM key; `is_private` selects the kind. Only Ed25519 keys are accepted.
Expected<Pkey> read_key(std::string_view pem, bool is_private) {
    // The memory BIO reads straight from the PEM text, which outlives it within this call.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return unexpected(openssl_error("cannot read the key"));
    Pkey key(is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                        : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        return unexpected(openssl_error(is_private ? "no PEM private key" : "no PEM public key"));
    // A key that parses but is of another kind (RSA, for one) is refused here.
    if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return unexpected(std::string("the key is not an Ed25519 key"));
    return key;
}

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Status append_signature(std::string& bytes, std::string_view private_key_pem) {
    auto key = read_key(private_key_pem, true);
    if (!key) return unexpected(key.error());
    // The work is done on a copy, so `bytes` stays unchanged on every failure path.
    std::string signed_part = bytes;
    signed_part.append(signature_marker);
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char sig[signature_size];
    std::size_t sig_len = sizeof sig;
    // Ed25519 takes no separate digest, hence the null digest and the single EVP_DigestSign call.
    // A length other than 64 counts as a failure.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &sig_len, bytes_of(signed_part), signed_part.size()) != 1 ||
        sig_len != signature_size) {
        return unexpected(openssl_error("signing failed"));
    }
    signed_part.append(reinterpret_cast<const char*>(sig), sig_len);
    bytes = std::move(signed_part);
    return {};
}

Status verify_signature(std::string_view file_bytes, std::string_view public_key_pem) {
    if (public_key_pem.empty()) return unexpected("no trusted updater key is configured");
    // With at least 80 bytes, `signed_len` is at least 16, so the marker slice below cannot start
    // before the file. For a 1000-byte file, the marker is bytes 920 to 935 and the signature is
    // bytes 936 to 999.
    if (file_bytes.size() < signature_trailer_size)
        return unexpected("the file carries no signature");
    std::size_t signed_len = file_bytes.size() - signature_size;
    if (file_bytes.substr(signed_len - signature_marker.size(), signature_marker.size()) !=
        signature_marker)
        return unexpected("the file carries no signature");
    auto key = read_key(public_key_pem, false);
    if (!key) return unexpected("the trusted updater key cannot be used: " + key.error());
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1)
        return unexpected(openssl_error("cannot set up the verification"));
    // Checks the last 64 bytes against everything before them, payload and marker together.
    int rc = EVP_DigestVerify(ctx.get(), bytes_of(file_bytes.substr(signed_len)), signature_size,
                              bytes_of(file_bytes), signed_len);
    // A failed verification may queue OpenSSL errors; they are dropped so they do not show up in a
    // later openssl_error text.
    ERR_clear_error();
    if (rc != 1) return unexpected("the signature does not match the trusted updater key");
    return {};
}

}  // namespace orvex::launcher_updater
