/*
 * Implements the shared test helpers: file and folder utilities, seeded sample data, capture of
 * the log written by the code under test, a shell runner, checks by outside archive tools, and a
 * byte-level reader and writer of ZIP archives that do not use the project's own archive code.
 * setup_test_log must run before log_path or LogTail are used, since the stored log path stays
 * empty until it succeeds. read_raw walks the end record, an optional ZIP64 locator and record,
 * then every central header and the local header it points at. raw_zip builds an archive from
 * RawSpec values exactly as given, so tests can produce archives with saturated fields, shared
 * local headers or reordered central headers.
 */
#include "support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "logging/logging.hpp"

namespace ziptest {

TempDir::TempDir() : orvex::test_support::TempDir("orvex-zip-") {
    // Every user gets full access so that commands run under another uid can create files inside.
    fs::permissions(path, fs::perms::all);
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, so this single check covers both a failed
    // open and a failed write.
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    // A missing folder gives an empty list, so "nothing was created" holds even if the target was
    // never made.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        // A trailing slash marks folders; sorting makes the result independent of iteration order.
        out.push_back(e.is_directory() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string sample(std::size_t size, unsigned seed, bool compressible) {
    // A fixed seed makes the same size and seed give the same bytes on every run.
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size);
    if (!compressible) {
        while (s.size() < size) s += static_cast<char>(rng() & 0xFF);
        return s;
    }
    static const std::array<const char*, 8> words = {"unit",   "waypoint", "alpha", "bravo",
                                                     "health", "orders",   "grid",  "convoy"};
    // Appends short JSON-like lines built from eight words until the size is reached; the last
    // line is then cut to the exact size.
    while (s.size() < size) {
        s += "{\"id\":" + std::to_string(rng() % 100000) + ",\"" + words[rng() % 8] + "\":\"" +
             words[rng() % 8] + "\"}\n";
    }
    s.resize(size);
    return s;
}

namespace {
fs::path& log_file_path() {
    // Empty until setup_test_log has installed the log.
    static fs::path p;
    return p;
}
}  // namespace

void setup_test_log() {
    // Static, so the log folder outlives every test; XDG_CONFIG_HOME must be set before
    // setup_logger, which places the log under it.
    static TempDir dir;
    ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
    if (auto e = orvex::logging::setup_logger(); !e)
        throw std::runtime_error("log setup failed: " + e.error());
    // Stored only after setup succeeded; the path matches where the logger writes inside that
    // folder.
    log_file_path() = dir.path / "Velmora" / "orvex-launcher.log";
}

fs::path log_path() {
    return log_file_path();
}

std::vector<std::string> parse_records(const std::string& text, std::uintmax_t from) {
    std::vector<std::string> out;
    // A start offset at or past the end, such as a LogTail made when the log was already this
    // long, yields no records.
    if (from >= text.size()) return out;
    std::string tail = text.substr(static_cast<std::size_t>(from));
    // A record begins with the time stamp at the start of a line; its message may span lines.
    static const std::regex head(
        R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\.\d{3}\]\[([^\]]*)\]\[([A-Z]+)\] )");
    // Only headers at the very start of the text or right after a newline start a record, so
    // header-shaped text inside a message body does not split it.
    std::vector<std::pair<std::size_t, std::smatch>> starts;
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), head);
         it != std::sregex_iterator(); ++it) {
        std::size_t pos = static_cast<std::size_t>(it->position());
        if (pos == 0 || tail[pos - 1] == '\n') starts.push_back({pos, *it});
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto& [pos, m] = starts[i];
        std::size_t body = pos + static_cast<std::size_t>(m.length());
        // A message runs up to the next record's header or to the end of the text, so multi-line
        // messages stay whole; one trailing newline is dropped.
        std::size_t end = i + 1 < starts.size() ? starts[i + 1].first : tail.size();
        std::string msg = tail.substr(body, end - body);
        if (!msg.empty() && msg.back() == '\n') msg.pop_back();
        // Keeps only records of the os_operations target, as "LEVEL message"; for example, level
        // ERROR with message "x" becomes "ERROR x".
        if (m[1] == "app::os_operations::os_operations") out.push_back(m[2].str() + " " + msg);
    }
    return out;
}

LogTail::LogTail() {
    std::error_code ec;
    // Records the log's current size so that records() returns only what is written afterwards; a
    // missing log counts as size 0.
    start_ = fs::file_size(log_path(), ec);
    if (ec) start_ = 0;
}

std::vector<std::string> LogTail::records() const {
    return parse_records(ziptest::read_file(log_path()), start_);
}

// Quotes for sh: the text goes inside single quotes and each embedded ' is written as '\'', so
// "it's" becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

RunResult run(const std::string& command) {
    RunResult r;
    // The subshell makes 2>&1 cover the whole command line, including pipes and redirections
    // inside it.
    std::string cmd = "(" + command + ") 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    // If popen fails, the result keeps code -1 and empty output.
    if (!p) return r;
    std::array<char, 65536> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    int status = ::pclose(p);
    // Termination by a signal also gives code -1.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

fs::path fixture_script() {
    return fs::path(ORVEX_ZIP_TEST_DIR) / "fixtures.py";
}

void expect_tools_accept(const fs::path& archive, bool seven_zip) {
    std::string a = quote(archive.string());
    auto u = run("unzip -t " + a);
    EXPECT_EQ(u.code, 0) << u.output;
    // unzip -t may exit 0 with warnings, so its summary text is checked as well.
    EXPECT_NE(u.output.find("No errors detected"), std::string::npos) << u.output;
    auto b = run("LC_ALL=C.UTF-8 bsdtar -tvf " + a + " >/dev/null");
    EXPECT_EQ(b.code, 0) << b.output;
    // testzip returns None only when every entry's data reads back with a correct CRC.
    auto p =
        run("python3 -c 'import sys,zipfile; sys.exit(0 if zipfile.ZipFile(sys.argv[1]).testzip() "
            "is None else 1)' " +
            a);
    EXPECT_EQ(p.code, 0) << p.output;
    if (!seven_zip) return;
    auto z = run("7zz t -bso0 -bsp0 " + a);
    EXPECT_EQ(z.code, 0) << z.output;
}

std::vector<std::string> python_names(const fs::path& archive) {
    auto r =
        run("python3 -c 'import sys,zipfile; "
            "print(\"\\n\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
            quote(archive.string()));
    std::vector<std::string> names;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

std::uint32_t zlib_crc(const std::string& data) {
    // Starting from 0 gives the standard CRC-32 that ZIP headers store.
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

namespace {

std::string pread_at(int fd, std::uint64_t off, std::size_t n) {
    std::string s(n, '\0');
    // pread reads at an absolute offset without moving the file position; an error return of -1
    // also counts as a short read and throws.
    ssize_t got = ::pread(fd, s.data(), n, static_cast<off_t>(off));
    if (got != static_cast<ssize_t>(n)) throw std::runtime_error("short read in archive");
    return s;
}
// ZIP fields are little-endian; u32 and u64 are built from two halves each.
std::uint16_t u16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s.at(at)) |
                                      (static_cast<unsigned char>(s.at(at + 1)) << 8));
}
std::uint32_t u32(const std::string& s, std::size_t at) {
    return u16(s, at) | (static_cast<std::uint32_t>(u16(s, at + 2)) << 16);
}
std::uint64_t u64(const std::string& s, std::size_t at) {
    return u32(s, at) | (static_cast<std::uint64_t>(u32(s, at + 4)) << 32);
}

}  // namespace

RawArchive read_raw(const fs::path& file, std::uint64_t cd_limit) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    ::fstat(fd, &st);
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    RawArchive a;
    // No archive comment: the end record is the last 22 bytes.
    a.end_offset = size - 22;
    std::string e = pread_at(fd, a.end_offset, 22);
    if (u32(e, 0) != 0x06054B50) throw std::runtime_error("no end record at the end");
    a.end_disk = u16(e, 4);
    a.end_cd_disk = u16(e, 6);
    a.end_count_disk = u16(e, 8);
    a.end_count = u16(e, 10);
    a.end_cd_size = u32(e, 12);
    a.end_cd_offset = u32(e, 16);
    a.end_comment_len = u16(e, 20);
    a.cd_offset = a.end_cd_offset;
    a.cd_size = a.end_cd_size;
    std::uint64_t count = a.end_count;
    // A ZIP64 locator, if present, sits in the 20 bytes right before the end record; its offset
    // points at the ZIP64 end record, whose 64-bit count, size and offset replace the 16- and
    // 32-bit ones.
    if (a.end_offset >= 20) {
        std::string l = pread_at(fd, a.end_offset - 20, 20);
        if (u32(l, 0) == 0x07064B50) {
            a.zip64 = true;
            a.loc_disk = u32(l, 4);
            a.loc_offset = u64(l, 8);
            a.loc_disks = u32(l, 16);
            a.z_offset = a.loc_offset;
            std::string z = pread_at(fd, a.z_offset, 56);
            if (u32(z, 0) != 0x06064B50) throw std::runtime_error("no ZIP64 end record");
            a.z_record_size = u64(z, 4);
            a.z_made_by = u16(z, 12);
            a.z_needed = u16(z, 14);
            a.z_disk = u32(z, 16);
            a.z_cd_disk = u32(z, 20);
            a.z_count_disk = u64(z, 24);
            a.z_count = u64(z, 32);
            a.z_cd_size = u64(z, 40);
            a.z_cd_offset = u64(z, 48);
            a.cd_offset = a.z_cd_offset;
            a.cd_size = a.z_cd_size;
            count = a.z_count;
        }
    }
    // Checked before the whole central directory is read into memory.
    if (a.cd_size > cd_limit) throw std::runtime_error("central directory too large");
    std::string cd = pread_at(fd, a.cd_offset, static_cast<std::size_t>(a.cd_size));
    std::size_t p = 0;
    // Each central header is 46 fixed bytes followed by its name, extra field and comment; for
    // example, a 9-byte name with no extra field or comment puts the next header 55 bytes later.
    for (std::uint64_t i = 0; i < count; ++i) {
        if (u32(cd, p) != 0x02014B50) throw std::runtime_error("bad central header");
        RawEntry r{};
        r.made_by = u16(cd, p + 4);
        r.needed = u16(cd, p + 6);
        r.flags = u16(cd, p + 8);
        r.method = u16(cd, p + 10);
        r.time = u16(cd, p + 12);
        r.date = u16(cd, p + 14);
        r.crc = u32(cd, p + 16);
        r.csize = u32(cd, p + 20);
        r.usize = u32(cd, p + 24);
        r.name_len = u16(cd, p + 28);
        r.extra_len = u16(cd, p + 30);
        r.comment_len = u16(cd, p + 32);
        r.disk = u16(cd, p + 34);
        r.internal = u16(cd, p + 36);
        r.external = u32(cd, p + 38);
        r.offset = u32(cd, p + 42);
        r.name = cd.substr(p + 46, r.name_len);
        r.extra = cd.substr(p + 46 + r.name_len, r.extra_len);
        p += 46 + r.name_len + r.extra_len + r.comment_len;
        r.local_offset = r.offset;
        // A saturated offset is taken from a ZIP64 extra field (id 1), read as its last eight
        // bytes, which is where raw_zip puts the offset after any sizes.
        if (r.offset == 0xFFFFFFFF && r.extra.size() >= 12 && u16(r.extra, 0) == 1) {
            r.local_offset = u64(r.extra, r.extra.size() - 8);
        }
        // The local header is 30 fixed bytes; its name and extra lengths may differ from the
        // central ones, so data_offset is computed from the local values.
        std::string l = pread_at(fd, r.local_offset, 30);
        if (u32(l, 0) != 0x04034B50) throw std::runtime_error("bad local header");
        r.l_needed = u16(l, 4);
        r.l_flags = u16(l, 6);
        r.l_method = u16(l, 8);
        r.l_time = u16(l, 10);
        r.l_date = u16(l, 12);
        r.l_crc = u32(l, 14);
        r.l_csize = u32(l, 18);
        r.l_usize = u32(l, 22);
        r.l_name_len = u16(l, 26);
        r.l_extra_len = u16(l, 28);
        r.l_name = pread_at(fd, r.local_offset + 30, r.l_name_len);
        r.data_offset = r.local_offset + 30 + r.l_name_len + r.l_extra_len;
        a.entries.push_back(std::move(r));
    }
    // Leftover or missing bytes after walking the stated number of entries mean the count and the
    // directory size disagree.
    if (p != cd.size())
        throw std::runtime_error("central directory size does not match its entries");
    return a;
}

}  // namespace ziptest

namespace ziptest {

RawSpec stored_entry(const std::string& name, const std::string& data) {
    // Method 0 stores the data unchanged, so the payload is the data and both sizes equal its
    // length.
    return {name, data, 0, 0, zlib_crc(data), data.size()};
}

RawSpec deflate_entry(const std::string& name, const std::string& data) {
    z_stream z{};
    // Window bits of -15 select raw Deflate without the zlib header and trailer, which is what ZIP
    // method 8 expects.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives enough room for one Z_FINISH call to finish the whole stream.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return {name, out, 8, 0, zlib_crc(data), data.size()};
}

std::string raw_zip(const std::vector<RawSpec>& entries,
                    const std::vector<std::size_t>& directory_order) {
    std::string out;
    std::vector<std::string> central(entries.size());
    auto p16 = [](std::string& s, std::uint32_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    };
    auto p32 = [&](std::string& s, std::uint32_t v) {
        p16(s, v & 0xFFFF);
        p16(s, v >> 16);
    };
    auto p64 = [&](std::string& s, std::uint64_t v) {
        p32(s, static_cast<std::uint32_t>(v));
        p32(s, static_cast<std::uint32_t>(v >> 32));
    };
    // An extended-information field (id 1) around the values, if any.
    auto zip64_field = [&](const std::string& values) {
        std::string f;
        if (values.empty()) return f;
        p16(f, 1);
        p16(f, static_cast<std::uint32_t>(values.size()));
        return f + values;
    };
    constexpr std::uint32_t max32 = 0xFFFFFFFF;
    std::vector<std::uint32_t> offsets;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RawSpec& e = entries[i];
        std::string& cd = central[i];
        // An entry's local header starts wherever the output currently ends, unless the entry
        // shares an earlier entry's header.
        std::uint32_t off = static_cast<std::uint32_t>(out.size());
        // offsets is indexed like entries, so shares must name an earlier index; at() throws
        // otherwise.
        if (e.shares >= 0) off = offsets.at(static_cast<std::size_t>(e.shares));
        offsets.push_back(off);
        // For example, usize 5 GiB saturates the uncompressed size to 0xFFFFFFFF and puts its
        // 8-byte value in the extra field, which then totals 12 bytes with its id and length.
        bool big_usize = e.usize >= max32 || e.zip64_sizes;
        std::uint32_t usize32 = big_usize ? max32 : static_cast<std::uint32_t>(e.usize);
        std::uint32_t csize32 =
            e.zip64_sizes ? max32 : static_cast<std::uint32_t>(e.payload.size());
        std::uint16_t needed = e.zip64_sizes || e.zip64_offset ? 45 : 20;
        // The values of the saturated fields in their fixed order: uncompressed size, compressed
        // size, offset; a local header holds the two sizes.
        std::string values, local_values;
        if (big_usize) p64(values, e.usize);
        if (e.zip64_sizes) {
            p64(values, e.payload.size());
            p64(local_values, e.usize);
            p64(local_values, e.payload.size());
        }
        if (e.zip64_offset) p64(values, off);
        std::string extra = zip64_field(values), local_extra = zip64_field(local_values);
        p32(cd, 0x02014B50);
        // The upper byte 3 marks Unix as the producing system; the lower byte 0x1E is version 3.0.
        p16(cd, 0x031E);
        p16(cd, needed);
        p16(cd, e.flags);
        p16(cd, e.method);
        // Fixed time and date values, so the same specs always give the same bytes.
        p16(cd, 0);
        p16(cd, 0x0021);
        p32(cd, e.crc);
        p32(cd, csize32);
        p32(cd, usize32);
        p16(cd, static_cast<std::uint32_t>(e.name.size()));
        p16(cd, static_cast<std::uint32_t>(extra.size()));
        p16(cd, static_cast<std::uint32_t>(e.comment.size()));
        p16(cd, 0);
        p16(cd, 0);
        p32(cd, 0x81A40000);
        // With zip64_offset the offset is saturated and its real value is the last one in the
        // extra field.
        p32(cd, e.zip64_offset ? max32 : off);
        cd += e.name;
        cd += extra;
        cd += e.comment;
        // An entry sharing another's local header writes only its central header, with no local
        // header or data of its own.
        if (e.shares >= 0) continue;
        p32(out, 0x04034B50);
        p16(out, needed);
        p16(out, e.flags);
        p16(out, e.method);
        p16(out, 0);
        p16(out, 0x0021);
        p32(out, e.crc);
        p32(out, csize32);
        p32(out, usize32);
        p16(out, static_cast<std::uint32_t>(e.name.size()));
        p16(out, static_cast<std::uint32_t>(local_extra.size()));
        out += e.name;
        out += local_extra;
        out += e.payload;
    }
    std::string cd;
    // directory_order reorders only the central headers; local headers and data stay in the order
    // of entries.
    if (directory_order.empty()) {
        for (const std::string& c : central) cd += c;
    } else {
        for (std::size_t i : directory_order) cd += central.at(i);
    }
    std::uint32_t cd_off = static_cast<std::uint32_t>(out.size());
    out += cd;
    p32(out, 0x06054B50);
    p16(out, 0);
    p16(out, 0);
    // Both counts are entries.size() cut to 16 bits, whatever directory_order holds.
    p16(out, static_cast<std::uint32_t>(entries.size()));
    p16(out, static_cast<std::uint32_t>(entries.size()));
    p32(out, static_cast<std::uint32_t>(cd.size()));
    p32(out, cd_off);
    p16(out, 0);
    return out;
}

}  // namespace ziptest
