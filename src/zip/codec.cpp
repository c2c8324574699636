#include "zip/codec.hpp"

#include <bzlib.h>
#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

namespace orvex::zip {

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Deflate's best case is a little over 1032 to 1; a larger recorded size cannot be right.
constexpr std::uint64_t deflate_max_ratio = 1100;
// Entries up to this size are inflated in one go; larger ones are streamed.
constexpr std::uint64_t whole_inflate_limit = std::uint64_t{64} << 20;
constexpr std::size_t stream_chunk = std::size_t{4} << 20;
// zlib and libbz2 count their input in unsigned int.
constexpr std::size_t feed_limit = std::size_t{1} << 30;

Buffer& scratch(std::size_t size) {
    thread_local Buffer buf;
    buf.resize(size);
    return buf;
}

}  // namespace

Deflated deflate(std::span<const std::uint8_t> data) {
    // Level 6 of the usual 0-9 scale; libdeflate's level 6 matches it in ratio and beats it in
    // speed.
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
        libdeflate_alloc_compressor(6));
    if (!compressor) throw std::bad_alloc();
    Deflated out;
    out.size = data.size();
    out.crc32 = crc32(data);
    out.bytes.resize(libdeflate_deflate_compress_bound(compressor.get(), data.size()));
    std::size_t n = libdeflate_deflate_compress(compressor.get(), data.data(), data.size(),
                                                out.bytes.data(), out.bytes.size());
    out.bytes.resize(n);  // the bound always suffices
    return out;
}

namespace codec {

namespace {

Status size_mismatch(std::uint64_t got, std::uint64_t expected) {
    return Error::invalid(got > expected ? "entry data is larger than its recorded size"
                                         : "entry data is smaller than its recorded size");
}

// Hands `data` on in pieces, counting and summing it.
struct Counter {
    const Archive::Sink& sink;
    std::uint64_t expected;
    std::uint64_t total = 0;
    std::uint32_t crc = 0;
    Status put(std::span<const std::uint8_t> data) {
        if (data.empty()) return std::nullopt;
        total += data.size();
        if (total > expected) return size_mismatch(total, expected);
        crc = crc32(data, crc);
        return sink(data);
    }
};

// Inflates into `out` at once; one byte of room more shows output beyond the recorded size.
Status inflate_whole(std::span<const std::uint8_t> data, std::uint64_t expected, Buffer& out) {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(
        libdeflate_alloc_decompressor());
    if (!d) throw std::bad_alloc();
    std::size_t size = static_cast<std::size_t>(expected);
    out.resize(size + 1);
    std::size_t in_used = 0, got = 0;
    auto r = libdeflate_deflate_decompress_ex(d.get(), data.data(), data.size(), out.data(),
                                              size + 1, &in_used, &got);
    out.resize(r == LIBDEFLATE_SUCCESS ? got : 0);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return size_mismatch(size + 1, size);
    if (r != LIBDEFLATE_SUCCESS) return Error::invalid("Deflate data is damaged");
    if (got != size) return size_mismatch(got, size);
    return std::nullopt;
}

Status inflate_stream(std::span<const std::uint8_t> data, Counter& out) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    Buffer& buf = scratch(stream_chunk);
    std::size_t pos = 0;
    for (;;) {
        if (z.avail_in == 0 && pos < data.size()) {
            std::size_t n = std::min(data.size() - pos, feed_limit);
            z.next_in = const_cast<Bytef*>(data.data() + pos);
            z.avail_in = static_cast<uInt>(n);
            pos += n;
        }
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(stream_chunk);
        int r = inflate(&z, Z_NO_FLUSH);
        if (auto e = out.put({buf.data(), stream_chunk - z.avail_out})) return e;
        if (r == Z_STREAM_END) break;
        if (r == Z_BUF_ERROR && z.avail_in == 0 && pos == data.size()) {
            return Error::invalid("entry data is truncated");
        }
        if (r != Z_OK && r != Z_BUF_ERROR) return Error::invalid("Deflate data is damaged");
    }
    return std::nullopt;
}

Status bunzip(std::span<const std::uint8_t> data, Counter& out) {
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) throw std::bad_alloc();
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&z, BZ2_bzDecompressEnd);
    Buffer& buf = scratch(stream_chunk);
    std::size_t pos = 0;
    for (;;) {
        if (z.avail_in == 0 && pos < data.size()) {
            std::size_t n = std::min(data.size() - pos, feed_limit);
            z.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(data.data() + pos));
            z.avail_in = static_cast<unsigned>(n);
            pos += n;
        }
        z.next_out = reinterpret_cast<char*>(buf.data());
        z.avail_out = static_cast<unsigned>(stream_chunk);
        int r = BZ2_bzDecompress(&z);
        if (auto e = out.put({buf.data(), stream_chunk - z.avail_out})) return e;
        if (r == BZ_STREAM_END) break;
        if (r != BZ_OK) return Error::invalid("bzip2 data is damaged");
        if (z.avail_in == 0 && pos == data.size() && z.avail_out != 0) {
            return Error::invalid("entry data is truncated");
        }
    }
    return std::nullopt;
}

Status unzstd(std::span<const std::uint8_t> data, Counter& out) {
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!d) throw std::bad_alloc();
    Buffer& buf = scratch(stream_chunk);
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    std::size_t last = 0;
    bool progress = true;
    while (in.pos < in.size || progress) {
        ZSTD_outBuffer o{buf.data(), stream_chunk, 0};
        last = ZSTD_decompressStream(d.get(), &o, &in);
        if (ZSTD_isError(last)) return Error::invalid("Zstandard data is damaged");
        if (auto e = out.put({buf.data(), o.pos})) return e;
        // A full output buffer may hold more data back; an empty step with input used up ends.
        progress = o.pos == o.size;
    }
    if (last != 0) return Error::invalid("entry data is truncated");
    return std::nullopt;
}

}  // namespace

bool supported(std::uint16_t method) {
    return method == method_stored || method == method_deflate || method == method_bzip2 ||
           method == method_zstd;
}

bool whole_ok(std::uint16_t method, std::uint64_t compressed, std::uint64_t uncompressed) {
    if (uncompressed > whole_inflate_limit || !supported(method) || method == method_stored)
        return false;
    return method != method_deflate || uncompressed <= compressed * deflate_max_ratio + 1024;
}

namespace {

Status decompress_stream(std::uint16_t method, std::span<const std::uint8_t> data, Counter& out) {
    switch (method) {
        case method_stored:
            return out.put(data);
        case method_deflate:
            return inflate_stream(data, out);
        case method_bzip2:
            return bunzip(data, out);
        case method_zstd:
            return unzstd(data, out);
        default:
            return Error::unsupported("compression method " + std::to_string(method) +
                                      " is not supported");
    }
}

Status finish_count(const Counter& out, std::uint32_t& crc) {
    if (out.total != out.expected) return size_mismatch(out.total, out.expected);
    crc = out.crc;
    return std::nullopt;
}

}  // namespace

Status decompress_whole(std::uint16_t method, std::span<const std::uint8_t> data,
                        std::uint64_t expected_size, Buffer& out, std::uint32_t& crc) {
    // Only a recorded size that the data can really have sizes the buffer beforehand; otherwise
    // the buffer grows with what the data gives.
    if (method == method_deflate && whole_ok(method, data.size(), expected_size)) {
        if (auto e = inflate_whole(data, expected_size, out)) return e;
        crc = crc32(out.bytes());
        return std::nullopt;
    }
    out.resize(0);
    Archive::Sink append = [&out](std::span<const std::uint8_t> d) -> Status {
        std::size_t at = out.size();
        // Doubling keeps the copying linear in the size.
        if (at + d.size() > out.capacity()) out.resize(std::max(at + d.size(), 2 * out.capacity()));
        out.resize(at + d.size());
        std::copy(d.begin(), d.end(), out.data() + at);
        return std::nullopt;
    };
    Counter count{append, expected_size};
    if (auto e = decompress_stream(method, data, count)) return e;
    return finish_count(count, crc);
}

Status decompress(std::uint16_t method, std::span<const std::uint8_t> data,
                  std::uint64_t expected_size, const Archive::Sink& sink, std::uint32_t& crc) {
    if (method == method_stored && data.size() != expected_size) {
        return size_mismatch(data.size(), expected_size);
    }
    if (method == method_deflate && whole_ok(method, data.size(), expected_size)) {
        thread_local Buffer whole;
        if (auto e = decompress_whole(method, data, expected_size, whole, crc)) return e;
        return sink(whole.bytes());
    }
    Counter count{sink, expected_size};
    if (auto e = decompress_stream(method, data, count)) return e;
    return finish_count(count, crc);
}

}  // namespace codec
}  // namespace orvex::zip
