#include "zip/codec.hpp"

#include <bzlib.h>
#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <optional>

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

// What each thread keeps for the codecs between calls. It is reached through a plain pointer,
// not a thread_local object with a destructor: glibc ends the process when it cannot register
// such a destructor, and a thread may first get here when memory has run out.
struct ThreadState {
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor;
    Buffer stream;      // pieces of a streamed entry
    Buffer whole;       // an entry decompressed whole on its way to a sink
    Buffer compressed;  // a deflated piece before it is kept at its size
    Buffer sink;        // what scanning a piece's blocks decompresses
};
thread_local ThreadState* thread_state = nullptr;
thread_local int thread_scopes = 0;

ThreadState& state() {
    if (!thread_state) thread_state = new ThreadState;
    return *thread_state;
}

Buffer& scratch(std::size_t size) {
    Buffer& buf = state().stream;
    buf.resize(size);
    return buf;
}

libdeflate_compressor& compressor() {
    // Level 6 of the usual 0-9 scale; libdeflate's level 6 matches it in ratio and beats it in
    // speed.
    auto& c = state().compressor;
    if (!c) c.reset(libdeflate_alloc_compressor(6));
    if (!c) throw std::bad_alloc();
    return *c;
}

}  // namespace

ThreadScope::ThreadScope() {
    ++thread_scopes;
}

ThreadScope::~ThreadScope() {
    if (--thread_scopes > 0) return;
    delete thread_state;
    thread_state = nullptr;
}

std::uint64_t Deflated::compressed_size() const {
    std::uint64_t n = 0;
    for (const Buffer& p : parts) n += p.size();
    return n;
}

Deflated deflate(std::span<const std::uint8_t> data) {
    libdeflate_compressor& c = compressor();
    Deflated out;
    out.size = data.size();
    out.crc32 = crc32(data);
    Buffer& bytes = out.parts.emplace_back(libdeflate_deflate_compress_bound(&c, data.size()));
    // The bound always suffices.
    bytes.resize(
        libdeflate_deflate_compress(&c, data.data(), data.size(), bytes.data(), bytes.size()));
    return out;
}

namespace {

// Pieces this large lose about a tenth of a percent of the ratio to the window each one starts
// without, and still give eight threads work in a file of some tens of megabytes.
constexpr std::uint64_t piece_size = std::uint64_t{4} << 20;

// Makes the complete raw Deflate stream in `s` end on a byte boundary without the final block's
// bit, so that another stream's blocks can follow it: the final bit is cleared and an empty
// stored block is added where the stream does not end on a byte boundary (at most 5 bytes;
// `s` must have room for them). zlib finds the blocks: it stops at each boundary when asked.
// False when the stream cannot be read through (libdeflate's always can).
bool make_non_final(Buffer& s) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    // zlib keeps its own window, so the output can go to a small scratch buffer.
    constexpr std::size_t sink_size = std::size_t{256} << 10;
    Buffer& sink = state().sink;
    sink.resize(sink_size);
    const std::size_t n = s.size();
    z.next_in = s.data();
    z.avail_in = static_cast<uInt>(n);
    auto bit = [&](std::uint64_t at) { return (s.data()[at / 8] >> (at % 8)) & 1; };
    // Block headers begin at 0 and wherever a block ends; the final one's first bit is set. The
    // boundary after it is where the stream ends (zlib itself then skips to the byte boundary).
    std::optional<std::uint64_t> final_header;
    if (n > 0 && bit(0)) final_header = 0;
    std::uint64_t end = 0;
    for (;;) {
        z.next_out = sink.data();
        z.avail_out = static_cast<uInt>(sink_size);
        int r = inflate(&z, Z_BLOCK);
        if (r != Z_OK) return false;
        if (!(z.data_type & 128)) continue;
        // The low bits tell how many bits of the last byte read are still unused.
        std::uint64_t at = z.total_in * 8 - (z.data_type & 7);
        if (final_header) {
            end = at;
            break;
        }
        if (at < n * 8 && bit(at)) final_header = at;
    }
    if ((end + 7) / 8 != n) return false;
    s.data()[*final_header / 8] &= static_cast<std::uint8_t>(~(1u << (*final_header % 8)));
    const unsigned used = end % 8;
    if (used == 0) return true;
    // The header of the stored block (final bit 0, type 00) is the zero bits after the end; it
    // runs into one more byte when fewer than three bits are left. Then come LEN 0 and NLEN.
    s.data()[n - 1] &= static_cast<std::uint8_t>((1u << used) - 1);
    std::size_t at = n;
    s.resize(n + (used > 5 ? 5 : 4));
    if (used > 5) s.data()[at++] = 0;
    const std::uint8_t empty[] = {0x00, 0x00, 0xFF, 0xFF};
    std::copy(std::begin(empty), std::end(empty), s.data() + at);
    return true;
}

}  // namespace

std::size_t deflate_pieces(std::uint64_t size) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, size / piece_size));
}

Deflated deflate_piece(std::span<const std::uint8_t> data, std::size_t k, std::size_t n) {
    const PieceRange r = piece_range(data.size(), k, n);
    return deflate_part(data.subspan(r.begin, r.end - r.begin), k + 1 == n);
}

PieceRange piece_range(std::uint64_t size, std::size_t k, std::size_t n) {
    return {size / n * k, k + 1 == n ? size : size / n * (k + 1)};
}

Deflated deflate_part(std::span<const std::uint8_t> slice, bool last) {
    libdeflate_compressor& c = compressor();
    Deflated out;
    out.size = slice.size();
    out.crc32 = crc32(slice);
    // Compressed into scratch and kept at its size: the bound is about the slice's size.
    Buffer& compressed = state().compressed;
    compressed.resize(libdeflate_deflate_compress_bound(&c, slice.size()) + 8);
    compressed.resize(libdeflate_deflate_compress(&c, slice.data(), slice.size(), compressed.data(),
                                                  compressed.size() - 8));
    if (!last && !make_non_final(compressed)) {
        // Never for libdeflate's streams; the piece then goes as stored blocks (at most 65535
        // bytes each, none final).
        compressed.resize(slice.size() + (slice.size() / 65535 + 1) * 5);
        std::size_t at = 0;
        for (std::size_t pos = 0; pos < slice.size(); pos += 65535) {
            const auto len =
                static_cast<std::uint16_t>(std::min<std::size_t>(65535, slice.size() - pos));
            const auto nlen = static_cast<std::uint16_t>(~len);
            const std::uint8_t head[] = {
                0x00, static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                static_cast<std::uint8_t>(nlen), static_cast<std::uint8_t>(nlen >> 8)};
            std::copy(std::begin(head), std::end(head), compressed.data() + at);
            std::copy(slice.begin() + pos, slice.begin() + pos + len, compressed.data() + at + 5);
            at += 5 + len;
        }
        compressed.resize(at);
    }
    Buffer& bytes = out.parts.emplace_back(compressed.size());
    std::copy(compressed.data(), compressed.data() + compressed.size(), bytes.data());
    return out;
}

Deflated join_pieces(std::vector<Deflated> pieces) {
    Deflated out;
    for (Deflated& p : pieces) {
        out.crc32 = out.size == 0 ? p.crc32
                                  : static_cast<std::uint32_t>(crc32_combine(
                                        out.crc32, p.crc32, static_cast<z_off_t>(p.size)));
        out.size += p.size;
        for (Buffer& b : p.parts) out.parts.push_back(std::move(b));
    }
    return out;
}

namespace codec {

namespace {

Status size_mismatch(std::uint64_t got, std::uint64_t expected) {
    return unexpected(Error::invalid(got > expected
                                         ? "entry data is larger than its recorded size"
                                         : "entry data is smaller than its recorded size"));
}

// Hands `data` on in pieces, counting and summing it.
struct Counter {
    const Archive::Sink& sink;
    std::uint64_t expected;
    std::uint64_t total = 0;
    std::uint32_t crc = 0;
    Status put(std::span<const std::uint8_t> data) {
        if (data.empty()) return {};
        total += data.size();
        if (total > expected) return size_mismatch(total, expected);
        crc = crc32(data, crc);
        return sink(data);
    }
};

// Hands the input on in blocks: in place from memory, or read from the file.
struct Feeder {
    const Input& in;
    std::uint64_t pos = 0;
    Buffer block;
    // The next block (empty at the end).
    Expected<std::span<const std::uint8_t>> next() {
        const std::uint64_t left = in.size - pos;
        if (!in.file) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, feed_limit));
            auto out = in.memory.subspan(static_cast<std::size_t>(pos), n);
            pos += n;
            return out;
        }
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, feed_block));
        block.resize(n);
        if (auto e = in.file->read(in.offset + pos, {block.data(), n}); !e)
            return unexpected(e.error());
        pos += n;
        if (pos < in.size)
            in.file->read_ahead(in.offset + pos,
                                std::min<std::uint64_t>(in.size - pos, feed_block));
        return std::span<const std::uint8_t>(block.data(), n);
    }
    bool at_end() const { return pos == in.size; }
};

// The whole input at once: in place from memory, or read into `keep` when it is small enough to be
// held beside its output; none when it is not.
constexpr std::uint64_t whole_read_limit = whole_inflate_limit + whole_inflate_limit / 8;
using Whole = std::optional<std::span<const std::uint8_t>>;
Expected<Whole> whole_input(const Input& in, Buffer& keep) {
    if (!in.file) return Whole(in.memory);
    if (in.size > whole_read_limit) return Whole();
    keep.resize(static_cast<std::size_t>(in.size));
    if (auto e = in.file->read(in.offset, {keep.data(), keep.size()}); !e)
        return unexpected(e.error());
    return Whole(keep.bytes());
}

// Inflates into `out` at once; one byte of room more shows output beyond the recorded size.
Status inflate_whole(std::span<const std::uint8_t> data, std::uint64_t expected, Buffer& out) {
    auto& d = state().decompressor;
    if (!d) d.reset(libdeflate_alloc_decompressor());
    if (!d) throw std::bad_alloc();
    std::size_t size = static_cast<std::size_t>(expected);
    out.resize(size + 1);
    std::size_t in_used = 0, got = 0;
    auto r = libdeflate_deflate_decompress_ex(d.get(), data.data(), data.size(), out.data(),
                                              size + 1, &in_used, &got);
    out.resize(r == LIBDEFLATE_SUCCESS ? got : 0);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return size_mismatch(size + 1, size);
    if (r != LIBDEFLATE_SUCCESS) return unexpected(Error::invalid("Deflate data is damaged"));
    if (got != size) return size_mismatch(got, size);
    return {};
}

Status inflate_stream(Feeder& in, Counter& out) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    Buffer& buf = scratch(stream_chunk);
    for (;;) {
        if (z.avail_in == 0 && !in.at_end()) {
            auto block = in.next();
            if (!block) return unexpected(block.error());
            z.next_in = const_cast<Bytef*>(block->data());
            z.avail_in = static_cast<uInt>(block->size());
        }
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(stream_chunk);
        int r = inflate(&z, Z_NO_FLUSH);
        if (auto e = out.put({buf.data(), stream_chunk - z.avail_out}); !e) return e;
        if (r == Z_STREAM_END) break;
        if (r == Z_BUF_ERROR && z.avail_in == 0 && in.at_end()) {
            return unexpected(Error::invalid("entry data is truncated"));
        }
        if (r != Z_OK && r != Z_BUF_ERROR)
            return unexpected(Error::invalid("Deflate data is damaged"));
    }
    return {};
}

Status bunzip(Feeder& in, Counter& out) {
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) throw std::bad_alloc();
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&z, BZ2_bzDecompressEnd);
    Buffer& buf = scratch(stream_chunk);
    for (;;) {
        if (z.avail_in == 0 && !in.at_end()) {
            auto block = in.next();
            if (!block) return unexpected(block.error());
            z.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(block->data()));
            z.avail_in = static_cast<unsigned>(block->size());
        }
        z.next_out = reinterpret_cast<char*>(buf.data());
        z.avail_out = static_cast<unsigned>(stream_chunk);
        int r = BZ2_bzDecompress(&z);
        if (auto e = out.put({buf.data(), stream_chunk - z.avail_out}); !e) return e;
        if (r == BZ_STREAM_END) break;
        if (r != BZ_OK) return unexpected(Error::invalid("bzip2 data is damaged"));
        if (z.avail_in == 0 && in.at_end() && z.avail_out != 0) {
            return unexpected(Error::invalid("entry data is truncated"));
        }
    }
    return {};
}

Status unzstd(Feeder& feeder, Counter& out) {
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!d) throw std::bad_alloc();
    Buffer& buf = scratch(stream_chunk);
    ZSTD_inBuffer in{nullptr, 0, 0};
    std::size_t last = 0;
    bool progress = true;
    while (in.pos < in.size || !feeder.at_end() || progress) {
        if (in.pos == in.size && !feeder.at_end()) {
            auto block = feeder.next();
            if (!block) return unexpected(block.error());
            in = {block->data(), block->size(), 0};
        }
        ZSTD_outBuffer o{buf.data(), stream_chunk, 0};
        last = ZSTD_decompressStream(d.get(), &o, &in);
        if (ZSTD_isError(last)) return unexpected(Error::invalid("Zstandard data is damaged"));
        if (auto e = out.put({buf.data(), o.pos}); !e) return e;
        // A full output buffer may hold more data back; an empty step with input used up ends.
        progress = o.pos == o.size;
    }
    if (last != 0) return unexpected(Error::invalid("entry data is truncated"));
    return {};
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

Status decompress_stream(std::uint16_t method, const Input& data, Counter& out) {
    Feeder in{data};
    switch (method) {
        case method_stored:
            while (!in.at_end()) {
                auto block = in.next();
                if (!block) return unexpected(block.error());
                for (std::size_t at = 0; at < block->size(); at += stream_chunk) {
                    auto part = block->subspan(at, std::min(stream_chunk, block->size() - at));
                    if (auto e = out.put(part); !e) return e;
                }
            }
            return {};
        case method_deflate:
            return inflate_stream(in, out);
        case method_bzip2:
            return bunzip(in, out);
        case method_zstd:
            return unzstd(in, out);
        default:
            return unexpected(Error::unsupported("compression method " + std::to_string(method) +
                                                 " is not supported"));
    }
}

Status finish_count(const Counter& out, std::uint32_t& crc) {
    if (out.total != out.expected) return size_mismatch(out.total, out.expected);
    crc = out.crc;
    return {};
}

}  // namespace

Status decompress_whole(std::uint16_t method, const Input& data, std::uint64_t expected_size,
                        Buffer& out, std::uint32_t& crc) {
    // Only a recorded size that the data can really have sizes the buffer beforehand; otherwise
    // the buffer grows with what the data gives.
    if (method == method_deflate && whole_ok(method, data.size, expected_size)) {
        Buffer keep;
        auto whole = whole_input(data, keep);
        if (!whole) return unexpected(whole.error());
        if (*whole) {
            if (auto e = inflate_whole(**whole, expected_size, out); !e) return e;
            crc = crc32(out.bytes());
            return {};
        }
    }
    out.resize(0);
    Archive::Sink append = [&out](std::span<const std::uint8_t> d) -> Status {
        std::size_t at = out.size();
        // Doubling keeps the copying linear in the size.
        if (at + d.size() > out.capacity()) out.resize(std::max(at + d.size(), 2 * out.capacity()));
        out.resize(at + d.size());
        std::copy(d.begin(), d.end(), out.data() + at);
        return {};
    };
    Counter count{append, expected_size};
    if (auto e = decompress_stream(method, data, count); !e) return e;
    return finish_count(count, crc);
}

Status decompress(std::uint16_t method, const Input& data, std::uint64_t expected_size,
                  const Archive::Sink& sink, std::uint32_t& crc) {
    if (method == method_stored && data.size != expected_size) {
        return size_mismatch(data.size, expected_size);
    }
    if (method == method_deflate && whole_ok(method, data.size, expected_size)) {
        Buffer& whole = state().whole;
        if (auto e = decompress_whole(method, data, expected_size, whole, crc); !e) return e;
        return sink(whole.bytes());
    }
    Counter count{sink, expected_size};
    if (auto e = decompress_stream(method, data, count); !e) return e;
    return finish_count(count, crc);
}

}  // namespace codec
}  // namespace orvex::zip
