// The launcher updater's signature: appended to the file itself, so the updater stays one file that
// runs as it is (an executable ignores bytes after its last segment).
//
//   signed file = payload || marker (16 bytes) || Ed25519 signature (64 bytes)
//
// The signature covers everything before it: the payload and the marker. Only the last 80 bytes are
// read as the trailer, so the verifier never searches the payload for a marker.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "result/expected.hpp"

namespace orvex::launcher_updater {

inline constexpr std::string_view signature_marker = "ORVEXSIG-ED25519";
inline constexpr std::size_t signature_size = 64;
inline constexpr std::size_t signature_trailer_size = 16 + signature_size;

// Appends the marker and the signature made with the PEM private key (Ed25519) to `bytes`. The
// error text on failure; `bytes` is then unchanged.
Status append_signature(std::string& bytes, std::string_view private_key_pem);

// Checks the trailer of `file_bytes` against the PEM public key (Ed25519). The reason on failure.
Status verify_signature(std::string_view file_bytes, std::string_view public_key_pem);

}  // namespace orvex::launcher_updater
