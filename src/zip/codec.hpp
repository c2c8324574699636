// The codecs behind the entries (internal): Deflate out, and stored, Deflate, bzip2 and
// Zstandard in.
#pragma once

#include <cstdint>
#include <span>

#include "zip/zip.hpp"

namespace orvex::zip::codec {

// An entry's compressed bytes: in memory, or `size` bytes from `offset` of an archive file, which
// the codecs read in blocks of `feed_block` bytes (the next one read ahead from the disk while one
// is decompressed). A failed read fails the decompression with its error.
inline constexpr std::size_t feed_block = std::size_t{8} << 20;
struct Input {
    std::span<const std::uint8_t> memory;
    const InputFile* file = nullptr;
    std::uint64_t offset = 0, size = 0;
};

// Decompresses one entry's data into `sink`, in pieces. Fails "invalid Zip archive" when the data
// is damaged or does not come to `expected_size` bytes exactly; `crc` receives the CRC-32 of
// what was handed on.
Status decompress(std::uint16_t method, const Input& data, std::uint64_t expected_size,
                  const Archive::Sink& sink, std::uint32_t& crc);

// The same into `out` whole, for entries that whole_ok allows.
Status decompress_whole(std::uint16_t method, const Input& data, std::uint64_t expected_size,
                        Buffer& out, std::uint32_t& crc);

bool supported(std::uint16_t method);
// Whether an entry is small enough to be decompressed into memory whole (stored entries need no
// decompressing at all).
bool whole_ok(std::uint16_t method, std::uint64_t compressed, std::uint64_t uncompressed);

}  // namespace orvex::zip::codec
