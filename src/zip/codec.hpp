// The codecs behind the entries (internal): Deflate out, and stored, Deflate, bzip2 and
// Zstandard in.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "zip/zip.hpp"

namespace orvex::zip::codec {

// Decompresses one entry's data into `sink`, in pieces. Fails "invalid Zip archive" when the data
// is damaged or does not come to `expected_size` bytes exactly; `crc` receives the CRC-32 of
// what was handed on.
// `done`, when set, is told of each part of `data` that has been read: blocks of `feed_block`
// bytes (the last one shorter).
inline constexpr std::size_t feed_block = std::size_t{8} << 20;
using Done = std::function<void(std::span<const std::uint8_t>)>;
Status decompress(std::uint16_t method, std::span<const std::uint8_t> data,
                  std::uint64_t expected_size, const Archive::Sink& sink, std::uint32_t& crc,
                  const Done& done = {});

// The same into `out` whole, for entries that whole_ok allows.
Status decompress_whole(std::uint16_t method, std::span<const std::uint8_t> data,
                        std::uint64_t expected_size, Buffer& out, std::uint32_t& crc);

bool supported(std::uint16_t method);
// Whether an entry is small enough to be decompressed into memory whole (stored entries need no
// decompressing at all).
bool whole_ok(std::uint16_t method, std::uint64_t compressed, std::uint64_t uncompressed);

}  // namespace orvex::zip::codec
