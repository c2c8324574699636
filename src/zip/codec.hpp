// The codecs behind the entries (internal): Deflate out, and stored, Deflate, bzip2 and
// Zstandard in.
#pragma once

#include <cstdint>
#include <span>

#include "zip/zip.hpp"

namespace orvex::zip::codec {

// Decompresses one entry's data into `sink`, in pieces. Fails "invalid Zip archive" when the data
// is damaged or does not come to `expected_size` bytes exactly; `crc` receives the CRC-32 of
// what was handed on.
Status decompress(std::uint16_t method, std::span<const std::uint8_t> data,
                  std::uint64_t expected_size, const Archive::Sink& sink, std::uint32_t& crc);

bool supported(std::uint16_t method);

}  // namespace orvex::zip::codec
