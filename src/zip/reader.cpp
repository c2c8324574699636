// The archive reader: end record (and the ZIP64 end records), central directory, local headers.
// Every offset and length read from the archive is checked against its bounds before use.
#include <algorithm>
#include <utility>

#include "zip/codec.hpp"
#include "zip/io.hpp"
#include "zip/names.hpp"
#include "zip/zip.hpp"

namespace orvex::zip {

namespace {

using namespace io;  // signatures, limits
constexpr std::size_t end_size = 22;
constexpr std::size_t locator_size = 20;
constexpr std::size_t end64_size = 56;
constexpr std::size_t central_size = 46;
constexpr std::size_t local_size = 30;

// Fills the ZIP64 values of an entry from its extended-information field: each of the fields
// that hold 0xFFFFFFFF (0xFFFF for the disk) follows in order.
Status read_zip64_extra(std::span<const std::uint8_t> extra, Entry& e) {
    std::size_t i = 0;
    while (i + 4 <= extra.size()) {
        std::uint16_t id = get16(&extra[i]);
        std::uint16_t len = get16(&extra[i + 2]);
        if (i + 4 + len > extra.size())
            return unexpected(Error::invalid("extra field is cut short"));
        if (id == 0x0001) {
            std::span<const std::uint8_t> f = extra.subspan(i + 4, len);
            std::size_t k = 0;
            auto take = [&](std::uint64_t& v) -> bool {
                if (k + 8 > f.size()) return false;
                v = get64(&f[k]);
                k += 8;
                return true;
            };
            if (e.uncompressed_size == max32 && !take(e.uncompressed_size)) break;
            if (e.compressed_size == max32 && !take(e.compressed_size)) break;
            if (e.header_offset == max32 && !take(e.header_offset)) break;
            return {};
        }
        i += 4 + len;
    }
    return {};
}

}  // namespace

bool Entry::is_dir() const {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

Status Archive::read_at(std::uint64_t offset, std::span<std::uint8_t> to) const {
    if (file_) return file_->read(offset, to);
    std::copy_n(bytes_.data() + offset, to.size(), to.data());
    return {};
}

Expected<std::span<const std::uint8_t>> Archive::view(std::uint64_t offset, std::uint64_t size,
                                                      Buffer& keep) const {
    if (!file_)
        return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    keep.resize(static_cast<std::size_t>(size));
    if (auto e = file_->read(offset, {keep.data(), keep.size()}); !e) return unexpected(e.error());
    return keep.bytes();
}

Expected<Archive> Archive::open(std::span<const std::uint8_t> bytes) {
    Archive a;
    a.bytes_ = bytes;
    a.size_ = bytes.size();
    if (auto e = a.parse(); !e) return unexpected(e.error());
    return a;
}

Expected<Archive> Archive::open(const InputFile& file) {
    Archive a;
    a.file_ = &file;
    a.size_ = file.size();
    if (auto e = a.parse(); !e) return unexpected(e.error());
    return a;
}

Status Archive::parse() {
    const std::uint64_t n = size_;
    if (n < end_size)
        return unexpected(Error::invalid("no end of central directory record (not a Zip archive)"));
    // The end record (its comment may take 65535 bytes), the ZIP64 locator and the ZIP64 end
    // record right before it, in one read.
    const std::uint64_t tail_at =
        n - std::min<std::uint64_t>(n, end_size + max16 + locator_size + end64_size);
    Buffer tail_keep;
    auto tail = view(tail_at, n - tail_at, tail_keep);
    if (!tail) return unexpected(tail.error());
    auto at = [&](std::uint64_t p) { return tail->data() + (p - tail_at); };
    // The end record: the last one whose comment fits in the file.
    std::uint64_t end = 0;
    bool found = false;
    std::uint64_t lowest = n - end_size > max16 ? n - end_size - max16 : 0;
    for (std::uint64_t p = n - end_size + 1; p-- > lowest;) {
        if (get32(at(p)) == sig_end && p + end_size + get16(at(p + 20)) <= n) {
            end = p;
            found = true;
            break;
        }
    }
    if (!found)
        return unexpected(Error::invalid("no end of central directory record (not a Zip archive)"));
    const std::uint8_t* e = at(end);
    std::uint64_t disk = get16(e + 4), cd_disk = get16(e + 6);
    std::uint64_t count_disk = get16(e + 8), count = get16(e + 10);
    std::uint64_t cd_size = get32(e + 12), cd_offset = get32(e + 16);
    std::uint64_t cd_end = end;  // where the central directory must end

    // The ZIP64 end records: a locator right before the end record that leads to a ZIP64 end
    // record. Writers put them there when any entry needs them, saturated fields or not, and may
    // keep the real values in the plain record (Info-ZIP, bsdtar). The four bytes of a locator's
    // signature may also stand there by chance (in the last entry's comment, say), so the records
    // count only when every field of the plain record that is not saturated agrees with them.
    std::uint64_t rec = n;
    // The ZIP64 end record, wherever the locator puts it.
    std::uint8_t rec_bytes[end64_size];
    const std::uint8_t* r = rec_bytes;
    if (end >= locator_size && get32(at(end - locator_size)) == sig_locator64) {
        rec = get64(at(end - locator_size + 8));
        // The record normally stands right before the locator; a stub before the archive moves
        // it, so that place is tried first.
        std::uint64_t here = end - locator_size >= end64_size ? end - locator_size - end64_size : n;
        if (here < n && get32(at(here)) == sig_end64) rec = here;
        if (n < end64_size || rec > n - end64_size) {
            rec = n;
        } else if (rec >= tail_at) {
            r = at(rec);
        } else if (auto read = read_at(rec, rec_bytes); !read) {
            return read;
        }
        if (rec < n && get32(r) != sig_end64) rec = n;
    }
    if (rec < n) {
        auto agrees = [](std::uint64_t plain, std::uint64_t max, std::uint64_t wide) {
            return plain == max || plain == wide;
        };
        if (!agrees(disk, max16, get32(r + 16)) || !agrees(cd_disk, max16, get32(r + 20)) ||
            !agrees(count_disk, max16, get64(r + 24)) || !agrees(count, max16, get64(r + 32)) ||
            !agrees(cd_size, max32, get64(r + 40)) || !agrees(cd_offset, max32, get64(r + 48))) {
            rec = n;
        }
    }
    bool zip64 = false;
    if (rec < n) {
        const std::uint8_t* l = at(end - locator_size);
        if (get32(l + 4) != 0 || get32(l + 16) > 1) {
            return unexpected(
                Error::unsupported("archives spanning several disks are not supported"));
        }
        disk = get32(r + 16);
        cd_disk = get32(r + 20);
        count_disk = get64(r + 24);
        count = get64(r + 32);
        cd_size = get64(r + 40);
        cd_offset = get64(r + 48);
        cd_end = rec;
        zip64 = true;
    }
    if (disk != 0 || cd_disk != 0 || count_disk != count) {
        return unexpected(Error::unsupported("archives spanning several disks are not supported"));
    }
    if (cd_size > cd_end)
        return unexpected(Error::invalid("central directory lies outside the file"));
    std::uint64_t cd_start = cd_end - cd_size;
    if (cd_start < cd_offset)
        return unexpected(Error::invalid("central directory lies outside the file"));

    shift_ = cd_start - cd_offset;
    cd_start_ = cd_start;
    Buffer cd_keep;
    auto cd = view(cd_start, cd_size, cd_keep);
    if (!cd) return unexpected(cd.error());
    entries_.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(count, cd_size / central_size)));
    std::uint64_t p = 0;
    while (p < cd_size) {
        if (cd_size - p < central_size || get32(cd->data() + p) != sig_central) {
            return unexpected(Error::invalid("invalid central directory header"));
        }
        const std::uint8_t* h = cd->data() + p;
        std::uint64_t name_len = get16(h + 28), extra_len = get16(h + 30),
                      comment_len = get16(h + 32);
        if (central_size + name_len + extra_len + comment_len > cd_size - p) {
            return unexpected(Error::invalid("invalid central directory header"));
        }
        Entry en;
        en.version_made_by = get16(h + 4);
        en.version_needed = get16(h + 6);
        en.flags = get16(h + 8);
        en.method = get16(h + 10);
        en.dos_time = get16(h + 12);
        en.dos_date = get16(h + 14);
        en.crc32 = get32(h + 16);
        en.compressed_size = get32(h + 20);
        en.uncompressed_size = get32(h + 24);
        en.external_attributes = get32(h + 38);
        en.header_offset = get32(h + 42);
        en.raw_name.assign(reinterpret_cast<const char*>(h + central_size), name_len);
        en.name = (en.flags & 0x0800) ? decode_utf8_lossy(en.raw_name) : decode_cp437(en.raw_name);
        if (auto read =
                read_zip64_extra(cd->subspan(static_cast<std::size_t>(p + central_size + name_len),
                                             static_cast<std::size_t>(extra_len)),
                                 en);
            !read) {
            return unexpected(read.error());
        }
        entries_.push_back(std::move(en));
        p += central_size + name_len + extra_len + comment_len;
    }
    // A writer that does not use ZIP64 may let a count above 65535 wrap; the directory's size
    // rules then.
    std::uint64_t got = entries_.size();
    if (got != count && (zip64 || got % (max16 + 1) != count % (max16 + 1))) {
        return unexpected(Error::invalid("central directory entry count does not match"));
    }
    // Where each entry's data begins, from its local header.
    located_.resize(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& en = entries_[i];
        Located& loc = located_[i];
        std::uint64_t off = en.header_offset;
        if (off > n || shift_ > n - off || n - off - shift_ < local_size) {
            loc.fault = "local file header lies outside the file";
            continue;
        }
        off += shift_;
        std::uint8_t h[local_size];
        if (auto read = read_at(off, h); !read) return read;
        if (get32(h) != sig_local) {
            loc.fault = "invalid local file header";
            continue;
        }
        std::uint64_t start = off + local_size + get16(h + 26) + get16(h + 28);
        if (start > n || en.compressed_size > n - start) {
            loc.fault = "entry data lies outside the file";
            continue;
        }
        loc.start = start;
    }
    return {};
}

void Archive::read_ahead(std::uint64_t offset, std::uint64_t size) const {
    if (file_) file_->read_ahead(offset, size);
}

Expected<Archive::Range> Archive::data_range(std::size_t i) const {
    const Located& loc = located_.at(i);
    if (loc.fault) return unexpected(Error::invalid(loc.fault));
    return Range{loc.start, entries_[i].compressed_size};
}

codec::Input Archive::input(std::size_t i) const {
    Range r = *data_range(i);
    if (file_) return {{}, file_, r.offset, r.size};
    return {bytes_.subspan(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.size)),
            nullptr, r.offset, r.size};
}

Status Archive::check_layout() const {
    // Each entry's local header and data as [begin, end) in the bytes.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    spans.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        auto data = data_range(i);
        if (!data) continue;
        spans.emplace_back(entries_[i].header_offset + shift_, data->offset + data->size);
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t k = 1; k < spans.size(); ++k) {
        if (spans[k].first < spans[k - 1].second) {
            return unexpected(Error::invalid("entries overlap one another"));
        }
    }
    if (!spans.empty() && spans.back().second > cd_start_) {
        return unexpected(Error::invalid("an entry overlaps the central directory"));
    }
    return {};
}

Status Archive::check_entry(std::size_t i) const {
    auto data = data_range(i);
    if (!data) return unexpected(data.error());
    const Entry& en = entries_.at(i);
    // Bit 0: encrypted; bit 6: strong encryption.
    if (en.flags & 0x0041)
        return unexpected(Error::unsupported("encrypted entries are not supported"));
    if (!codec::supported(en.method)) {
        return unexpected(Error::unsupported("compression method " + std::to_string(en.method) +
                                             " is not supported"));
    }
    return {};
}

bool Archive::fits_in_memory(std::size_t i) const {
    const Entry& en = entries_.at(i);
    return codec::whole_ok(en.method, en.compressed_size, en.uncompressed_size);
}

namespace {
// Checks the entry, decompresses it with `run(method, input, size, crc)` and compares the CRC-32.
template <typename Run>
Status checked(const Archive& a, std::size_t i, const codec::Input& input, Run&& run) {
    const Entry& en = a.entry(i);
    std::uint32_t crc = 0;
    if (auto e = run(en.method, input, en.uncompressed_size, crc); !e) return e;
    if (crc != en.crc32) return unexpected(Error{ErrorKind::Checksum, 0, "Invalid checksum"});
    return {};
}
}  // namespace

Status Archive::extract_whole(std::size_t i, Buffer& out) const {
    ThreadScope codecs;
    out.resize(0);
    if (auto e = check_entry(i); !e) return e;
    return checked(*this, i, input(i), [&](auto method, auto& data, auto size, std::uint32_t& crc) {
        return codec::decompress_whole(method, data, size, out, crc);
    });
}

Status Archive::extract(std::size_t i, const Sink& sink) const {
    ThreadScope codecs;
    if (auto e = check_entry(i); !e) return e;
    return checked(*this, i, input(i), [&](auto method, auto& data, auto size, std::uint32_t& crc) {
        return codec::decompress(method, data, size, sink, crc);
    });
}

}  // namespace orvex::zip
