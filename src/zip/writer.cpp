// The archive writer. Byte layout: local header (30 bytes, name, no extra field) and data per
// entry, then the central directory, the ZIP64 end records when counts or offsets need them, and
// the end record. Small writes are gathered in a buffer; an entry's data goes to the file as its
// pieces come, and the central directory and the end records are written together.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "zip/io.hpp"
#include "zip/zip.hpp"

namespace orvex::zip {

namespace {

using namespace io;                        // signatures, limits
constexpr std::uint16_t made_by = 0x032E;  // Unix, version 4.6
constexpr std::uint16_t needed_default = 20;
constexpr std::uint16_t needed_zip64 = 45;
constexpr std::uint32_t external_file = 0x81A40000;  // mode 0o100644 in the upper half
constexpr std::size_t buffer_flush = std::size_t{1} << 20;
constexpr std::size_t direct_write = std::size_t{256} << 10;

const char* const large_file = "Large file option has not been set";
// Also what every call gets once the archive was closed by an entry beyond the limits.
const char* const not_started = "No file has been started";

void put16(std::vector<std::uint8_t>& b, std::uint64_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint64_t v) {
    put16(b, v & 0xFFFF);
    put16(b, (v >> 16) & 0xFFFF);
}
void put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
    put32(b, v & max32);
    put32(b, v >> 32);
}
void set32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Record {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t needed = needed_default;
    DosTime when;
    std::uint32_t crc = 0;
    std::uint64_t csize = 0;
    std::uint64_t usize = 0;
    std::uint64_t offset = 0;
};

}  // namespace

DosTime dos_time(std::chrono::system_clock::time_point utc) {
    std::time_t secs = std::chrono::system_clock::to_time_t(utc);
    std::tm tm{};
    if (!::gmtime_r(&secs, &tm)) return {};
    int year = tm.tm_year + 1900;
    if (year < 1980 || year > 2107) return {};
    return {static_cast<std::uint16_t>(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2),
            static_cast<std::uint16_t>((year - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday)};
}

struct Writer::State {
    io::Fd fd;
    WriterOptions options;
    std::vector<Record> entries;
    std::vector<std::uint8_t> buf;  // bytes not yet in the file, which begin at buf_start
    std::uint64_t buf_start = 0;
    bool entry_open = false;  // the last entry is begun and not yet completed
    bool accepting = false;   // the last entry is begun and its data not yet written
    bool closed = false;

    std::uint64_t pos() const { return buf_start + buf.size(); }

    Status flush() {
        if (buf.empty()) return {};
        if (auto e = io::pwrite_all(fd.get(), buf, buf_start); !e) return e;
        buf_start += buf.size();
        buf.clear();
        return {};
    }

    Status append(std::span<const std::uint8_t> data) {
        if (data.size() >= direct_write) {
            if (auto e = flush(); !e) return e;
            if (auto e = io::pwrite_all(fd.get(), data, buf_start); !e) return e;
            buf_start += data.size();
            return {};
        }
        buf.insert(buf.end(), data.begin(), data.end());
        return buf.size() >= buffer_flush ? flush() : Status();
    }

    // Drops everything from `offset` on (a failed entry), in the buffer or in the file; a write
    // that failed half-way may have left some of its bytes in the file.
    void cut(std::uint64_t offset) {
        if (offset >= buf_start) {
            buf.resize(static_cast<std::size_t>(offset - buf_start));
        } else {
            buf.clear();
            buf_start = offset;
        }
        (void)::ftruncate(fd.get(), static_cast<off_t>(buf_start));
    }

    // An entry beyond the limits: the file is closed at once, without its central directory.
    Error close_large() {
        (void)flush();
        fd.reset();
        closed = true;
        entry_open = accepting = false;
        return Error::writer(large_file);
    }

    Status complete_entry() {
        if (!entry_open) return {};
        Record& r = entries.back();
        if (r.csize + options.compressed_bias > max32 ||
            r.usize + options.uncompressed_bias > max32) {
            return unexpected(close_large());
        }
        std::uint8_t fields[12];
        set32(fields, r.crc);
        set32(fields + 4, static_cast<std::uint32_t>(r.csize));
        set32(fields + 8, static_cast<std::uint32_t>(r.usize));
        std::uint64_t at = r.offset + 14;
        if (at >= buf_start) {
            std::copy(fields, fields + 12,
                      buf.begin() + static_cast<std::ptrdiff_t>(at - buf_start));
        } else if (auto e = io::pwrite_all(fd.get(), fields, at); !e) {
            return e;
        }
        entry_open = false;
        return {};
    }
};

Writer::Writer(std::unique_ptr<State> state) : s_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() {
    if (s_ && !s_->closed) (void)s_->flush();
}

std::size_t Writer::entry_count() const {
    return s_->entries.size();
}

Expected<Writer> Writer::create(const std::filesystem::path& path, WriterOptions options) {
    auto fd = io::open_output(path);
    if (!fd) return unexpected(fd.error());
    auto s = std::make_unique<State>();
    s->fd = std::move(*fd);
    s->options = options;
    s->buf_start = options.start_offset;
    s->buf.reserve(buffer_flush + direct_write);
    return Writer(std::move(s));
}

Status Writer::start_file(std::string_view name, std::chrono::system_clock::time_point now) {
    State& s = *s_;
    if (s.closed) return unexpected(Error::writer(not_started));
    s.accepting = false;
    if (auto e = s.complete_entry(); !e) return e;
    if (name.size() > max16)
        return unexpected(Error::writer("the entry name is longer than 65535 bytes"));

    Record r;
    r.name = std::string(name);
    for (unsigned char c : name) {
        if (c > 0x7F) r.flags = 0x0800;  // the name is UTF-8
    }
    r.when = dos_time(now);
    r.offset = s.pos();
    if (r.offset > max32) r.needed = needed_zip64;

    std::vector<std::uint8_t> h;
    h.reserve(30 + name.size());
    put32(h, sig_local);
    put16(h, r.needed);
    put16(h, r.flags);
    put16(h, method_deflate);
    put16(h, r.when.time);
    put16(h, r.when.date);
    put32(h, 0);  // CRC-32 and both sizes: completed later
    put32(h, 0);
    put32(h, 0);
    put16(h, name.size());
    put16(h, 0);
    h.insert(h.end(), name.begin(), name.end());
    if (auto e = s.append(h); !e) {
        s.cut(r.offset);
        return e;
    }
    s.entries.push_back(std::move(r));
    s.entry_open = s.accepting = true;
    return {};
}

Status Writer::write(std::span<const std::uint8_t> data) {
    if (s_->closed) return unexpected(Error::writer(not_started));
    if (!s_->accepting) return unexpected(Error::writer(not_started));
    if (data.size() + s_->options.uncompressed_bias > max32) return unexpected(s_->close_large());
    ThreadScope codecs;
    return write_deflated(deflate(data));
}

Status Writer::write_deflated(const Deflated& data, bool more) {
    State& s = *s_;
    if (s.closed) return unexpected(Error::writer(not_started));
    if (!s.accepting) return unexpected(Error::writer(not_started));
    s.accepting = more;
    Record& r = s.entries.back();
    if (r.usize + data.size + s.options.uncompressed_bias > max32)
        return unexpected(s.close_large());
    // The entry's bytes go to the file now, so that a full disk fails this entry and no later
    // one.
    Status st;
    for (const Buffer& part : data.parts) {
        st = s.append(part.bytes());
        if (!st) break;
    }
    if (st) st = s.flush();
    if (auto e = st; !e) {
        // The entry is dropped whole so that the archive stays consistent.
        drop_entry();
        return e;
    }
    r.crc = static_cast<std::uint32_t>(
        crc32_combine(r.crc, data.crc32, static_cast<z_off_t>(data.size)));
    r.usize += data.size;
    r.csize += data.compressed_size();
    return {};
}

void Writer::drop_entry() {
    State& s = *s_;
    if (s.closed || !s.entry_open) return;
    s.cut(s.entries.back().offset);
    s.entries.pop_back();
    s.entry_open = s.accepting = false;
}

Status Writer::finish() {
    State& s = *s_;
    if (s.closed) return unexpected(Error::writer(not_started));
    s.accepting = false;
    if (auto e = s.complete_entry(); !e) return e;

    const std::uint64_t cd_start = s.pos();
    std::vector<std::uint8_t> h;
    for (const Record& r : s.entries) {
        h.clear();
        std::vector<std::uint8_t> extra;
        if (r.usize > max32) put64(extra, r.usize);
        if (r.csize > max32) put64(extra, r.csize);
        if (r.offset > max32) put64(extra, r.offset);
        put32(h, sig_central);
        put16(h, made_by);
        put16(h, r.needed);
        put16(h, r.flags);
        put16(h, method_deflate);
        put16(h, r.when.time);
        put16(h, r.when.date);
        put32(h, r.crc);
        put32(h, std::min(r.csize, max32));
        put32(h, std::min(r.usize, max32));
        put16(h, r.name.size());
        put16(h, extra.empty() ? 0 : 4 + extra.size());
        put16(h, 0);  // comment
        put16(h, 0);  // disk number start
        put16(h, 0);  // internal attributes
        put32(h, external_file);
        put32(h, std::min(r.offset, max32));
        h.insert(h.end(), r.name.begin(), r.name.end());
        if (!extra.empty()) {
            put16(h, 0x0001);
            put16(h, extra.size());
            h.insert(h.end(), extra.begin(), extra.end());
        }
        if (auto e = s.append(h); !e) return e;
    }
    const std::uint64_t cd_end = s.pos();
    const std::uint64_t cd_size = cd_end - cd_start;
    const std::uint64_t count = s.entries.size();

    h.clear();
    if (count > max16 || cd_start > max32 || cd_size > max32) {
        put32(h, sig_end64);
        put64(h, 44);
        put16(h, 46);  // version made by
        put16(h, 46);  // version needed
        put32(h, 0);
        put32(h, 0);
        put64(h, count);
        put64(h, count);
        put64(h, cd_size);
        put64(h, cd_start);
        put32(h, sig_locator64);
        put32(h, 0);
        put64(h, cd_end);
        put32(h, 1);
    }
    put32(h, sig_end);
    put16(h, 0);
    put16(h, 0);
    put16(h, std::min(count, max16));
    put16(h, std::min(count, max16));
    put32(h, std::min(cd_size, max32));
    put32(h, std::min(cd_start, max32));
    put16(h, 0);
    if (auto e = s.append(h); !e) return e;
    if (auto e = s.flush(); !e) return e;
    s.closed = true;
    if (::close(s.fd.release()) != 0) return unexpected(Error::from_errno(errno));
    return {};
}

}  // namespace orvex::zip
