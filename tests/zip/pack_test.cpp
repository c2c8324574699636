// Packing: the archive bytes field by field, the outside tools as judges, the Deflate level, the
// ZIP64 road and the large-file failure through the writer's seams, and every way zip_directory
// ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "os_operations/os_operations.hpp"
#include "support.hpp"
#include "zip/ahead.hpp"
#include "zip/zip.hpp"

namespace ziptest {
namespace {

using orvex::os_operations::zip_directory;
using Clock = std::chrono::system_clock;

// The two records zip_directory logs for the scenario entry; PackFormat expects them once, and
// ok_save_lines once for every save entry after it.
const std::string ok_scenario_lines[] = {
    "INFO Creating scenario file in zip archive successfully",
    "INFO Writing to scenario file in zip archive successfully"};
const std::string ok_save_lines[] = {"INFO Creating save data file in zip archive successfully",
                                     "INFO Writing to save data file in zip archive successfully"};

// Entry times are UTC whatever the zone. This machine runs in UTC, so the date tests run in a
// zone far from it (5:45 ahead, with no summer time) where a slip into local time shows.
class FarFromUtc {
  public:
    // The old TZ is kept before "NPT-5:45" is set (POSIX writes offsets east of UTC with a minus);
    // tzset makes the C library read the new value before any time is converted.
    FarFromUtc() {
        if (const char* tz = std::getenv("TZ")) old_ = tz;
        ::setenv("TZ", "NPT-5:45", 1);
        ::tzset();
    }
    // Puts back exactly what was there, or unsets TZ, and calls tzset again so later tests convert
    // times in the zone they started with.
    ~FarFromUtc() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    // nullopt means TZ was not set at all, so the destructor unsets it rather than setting it.
    std::optional<std::string> old_;
};

// MS-DOS date and time as one number (date high), worked out here from the calendar.
std::uint32_t dos_stamp(Clock::time_point t) {
    // gmtime_r reads the calendar in UTC, which is what entry stamps must hold whatever TZ says.
    std::time_t s = Clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    // Year counts from 1980, then month and day; for 2024-02-29 this gives 44*512 + 2*32 + 29 =
    // 22621.
    std::uint32_t date = (tm.tm_year + 1900 - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday;
    // DOS time keeps seconds in two-second steps: 13:45:31 gives 13*2048 + 45*32 + 15 = 28079.
    std::uint32_t time = tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2;
    // With the date in the high half, comparing two stamps compares date first and time second, so
    // a stamp can be range-checked against two clock readings.
    return date << 16 | time;
}

// The names of a folder in listing order, as the packer meets them.
std::vector<std::string> listing(const fs::path& dir) {
    // Not sorted: the expected entry order follows the same directory order the packer walks.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

// Members are built in declaration order, so dir must stay first: folder, saves and out are all
// paths inside it.
struct Scenario {
    TempDir dir;
    fs::path folder = dir / "Lage";
    fs::path saves = folder / "ScenarioSaveData";
    fs::path out = dir / "out";
    // Only out and the scenario folder with its 100000-byte Lage.json exist; the save folder is
    // left to each test.
    Scenario() {
        fs::create_directories(out);
        fs::create_directories(folder);
        write_file(folder / "Lage.json", sample(100000, 1));
    }
    // Four save files: two large, one with a non-ASCII name (it needs the UTF-8 flag) and one
    // empty (a zero-length entry).
    void add_saves() {
        fs::create_directories(saves);
        write_file(saves / "a.sav", sample(300000, 2));
        write_file(saves / "b.bin", sample(200000, 3, false));
        write_file(saves / "Übung-ß.sav", "umlaut");
        write_file(saves / "empty.sav", "");
    }
    // The archive lands at out/<name>.orvex; archive() only knows the default name.
    void pack(bool with_save_data, const std::string& name = "Lage") {
        zip_directory(folder.string(), "Lage.json", out.string(), with_save_data, name);
    }
    fs::path archive() const { return out / "Lage.orvex"; }
};

// Files fills the save folder, Empty creates it with nothing inside, Missing leaves it out.
enum class Saves { Files, Empty, Missing };
struct PackCase {
    const char* label;
    bool with_save_data;
    Saves saves;
};

// Google Test prints a parameter with this, so a failure names the case by its label.
void PrintTo(const PackCase& c, std::ostream* os) {
    *os << c.label;
}

class PackFormat : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackFormat, BytesMatchTheFormatAndTheToolsAgree) {
    const PackCase& c = GetParam();
    // Must outlive the pack call, so that any stamp taken in local time lands hours away from UTC.
    FarFromUtc zone;
    Scenario s;
    if (c.saves == Saves::Files) s.add_saves();
    if (c.saves == Saves::Empty) fs::create_directories(s.saves);
    // The expected entries in order: the scenario file first, then save files only when they are
    // asked for and exist.
    std::vector<std::string> names{"Lage.json"};
    if (c.with_save_data && c.saves == Saves::Files) {
        for (const auto& n : listing(s.saves)) names.push_back("ScenarioSaveData/" + n);
    }

    LogTail log;
    // before and after bracket the pack call, so every entry stamp must lie between them once both
    // are cut to DOS resolution.
    auto before = Clock::now();
    s.pack(c.with_save_data);
    auto after = Clock::now();

    std::vector<std::string> want{"INFO zip from path: " + s.folder.string() +
                                      " to path: " + s.out.string() +
                                      ", withSaveData: " + (c.with_save_data ? "true" : "false"),
                                  "INFO scenario_path " + (s.folder / "Lage.json").string(),
                                  ok_scenario_lines[0], ok_scenario_lines[1]};
    // Starts at 1 to skip the scenario file; each save entry adds its two records.
    for (std::size_t i = 1; i < names.size(); ++i)
        want.insert(want.end(), std::begin(ok_save_lines), std::end(ok_save_lines));
    // Asking for a missing save folder ends with an error in place of the success record, yet the
    // archive with just Lage.json must still pass the tools below.
    if (c.with_save_data && c.saves == Saves::Missing) {
        want.push_back(
            "ERROR Error while creating path for save data: \n -> No such file or directory (os "
            "error 2)");
    } else {
        want.push_back("INFO Creating zip successfully");
    }
    EXPECT_EQ(log.records(), want);

    expect_tools_accept(s.archive());
    EXPECT_EQ(python_names(s.archive()), names);

    RawArchive a = read_raw(s.archive());
    ASSERT_EQ(a.entries.size(), names.size());
    std::uint64_t expect_offset = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const RawEntry& e = a.entries[i];
        SCOPED_TRACE(names[i]);
        // 17 is the length of "ScenarioSaveData/", leaving the file name inside the save folder.
        std::string data =
            read_file(i == 0 ? s.folder / "Lage.json" : s.saves / names[i].substr(17));
        // Any byte of 0x80 or more makes the name UTF-8, which sets general purpose bit 11
        // (0x0800); "Übung-ß.sav" is the case that checks it.
        bool ascii = std::all_of(names[i].begin(), names[i].end(),
                                 [](unsigned char ch) { return ch < 0x80; });
        std::uint16_t flags = ascii ? 0 : 0x0800;
        // local header
        EXPECT_EQ(e.local_offset, expect_offset);
        // Version needed 20 (2.0) for a plain entry; the ZIP64 test expects 45 once an offset
        // passes 4 GiB.
        EXPECT_EQ(e.l_needed, 20);
        EXPECT_EQ(e.l_flags, flags);
        EXPECT_EQ(e.l_method, 8);
        EXPECT_EQ(e.l_crc, zlib_crc(data));
        EXPECT_EQ(e.l_usize, data.size());
        // Flags never carry bit 3, so no data descriptor follows: the local header must hold the
        // same sizes and CRC as the central one.
        EXPECT_EQ(e.l_csize, e.csize);
        EXPECT_EQ(e.l_extra_len, 0);
        EXPECT_EQ(e.l_name, names[i]);
        std::uint32_t stamp = std::uint32_t{e.l_date} << 16 | e.l_time;
        EXPECT_GE(stamp, dos_stamp(before));
        EXPECT_LE(stamp, dos_stamp(after));
        // central header
        EXPECT_EQ(e.made_by, 0x032E);
        EXPECT_EQ(e.needed, 20);
        EXPECT_EQ(e.flags, flags);
        EXPECT_EQ(e.method, 8);
        EXPECT_EQ(e.time, e.l_time);
        EXPECT_EQ(e.date, e.l_date);
        EXPECT_EQ(e.crc, e.l_crc);
        EXPECT_EQ(e.usize, e.l_usize);
        EXPECT_EQ(e.name, names[i]);
        EXPECT_EQ(e.extra_len, 0);
        EXPECT_EQ(e.comment_len, 0);
        EXPECT_EQ(e.disk, 0);
        EXPECT_EQ(e.internal, 0);
        // The high 16 bits hold the Unix mode 0x81A4, octal 100644: a regular file, readable by
        // all and writable by its owner.
        EXPECT_EQ(e.external, 0x81A40000u);
        EXPECT_EQ(e.offset, e.local_offset);
        expect_offset = e.data_offset + e.csize;  // entries follow each other without gaps
    }
    // central directory right after the data, end record right after it, nothing else
    EXPECT_EQ(a.cd_offset, expect_offset);
    // The end record follows the central directory directly, with no ZIP64 records between them.
    EXPECT_EQ(a.end_offset, a.cd_offset + a.cd_size);
    EXPECT_FALSE(a.zip64);
    EXPECT_EQ(a.end_disk, 0);
    EXPECT_EQ(a.end_cd_disk, 0);
    EXPECT_EQ(a.end_count_disk, names.size());
    EXPECT_EQ(a.end_count, names.size());
    EXPECT_EQ(a.end_comment_len, 0);
    // The end record is 22 bytes with no comment, so nothing may follow it in the file.
    EXPECT_EQ(fs::file_size(s.archive()), a.end_offset + 22);
}

// The name generator turns each label into the test name's suffix, such as WithSaveData.
INSTANTIATE_TEST_SUITE_P(Cases, PackFormat,
                         ::testing::Values(PackCase{"WithSaveData", true, Saves::Files},
                                           PackCase{"WithoutSaveData", false, Saves::Files},
                                           PackCase{"EmptySaveData", true, Saves::Empty},
                                           PackCase{"MissingSaveData", true, Saves::Missing}),
                         [](const auto& info) { return std::string(info.param.label); });

// 0x0021 is 1980-01-01 (year 0, month 1 times 32, day 1); both a time before 1980 and one past
// 2107, which no longer fits the 7-bit year, must give it at midnight.
TEST(DosTime, YearsOutside1980To2107GiveTheFirstDayOf1980) {
    using namespace std::chrono;
    // dos_time has to work in UTC; in this zone a local conversion would shift every row by 5:45.
    FarFromUtc zone;
    struct Row {
        sys_seconds at;
        std::uint16_t time, date;
    } rows[] = {
        {sys_days{1979y / December / 31} + 23h + 59min + 59s, 0, 0x0021},
        {sys_days{1980y / January / 1}, 0, 0x0021},
        {sys_days{2024y / February / 29} + 13h + 45min + 31s, 13 * 2048 + 45 * 32 + 15,
         44 * 512 + 2 * 32 + 29},
        {sys_days{2107y / December / 31} + 23h + 59min + 59s, 23 * 2048 + 59 * 32 + 29,
         127 * 512 + 12 * 32 + 31},
        {sys_days{2108y / January / 1}, 0, 0x0021},
    };
    // The epoch seconds in the message name the failing row.
    for (const Row& r : rows) {
        auto d = orvex::zip::dos_time(r.at);
        EXPECT_EQ(d.time, r.time) << r.at.time_since_epoch().count();
        EXPECT_EQ(d.date, r.date) << r.at.time_since_epoch().count();
    }
}

// Entries are deflated at level 6, told from its neighbours by size: libdeflate's levels 5, 6 and 7
// on a sample where each gives a clearly different size. The entry stays below 1 MiB, which is
// compressed in one piece.
TEST(PackLevel, EntriesAreDeflatedAtLevel6) {
    Scenario s;
    const std::string data = sample(500000, 61);
    write_file(s.folder / "Lage.json", data);
    s.pack(false);
    RawArchive a = read_raw(s.archive());
    ASSERT_EQ(a.entries.size(), 1u);
    // Compresses the whole sample in one call at the given libdeflate level and returns the
    // compressed size.
    auto size_at = [&](int level) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
        std::size_t n =
            libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
        libdeflate_free_compressor(c);
        return static_cast<std::int64_t>(n);
    };
    const std::int64_t l5 = size_at(5), l6 = size_at(6), l7 = size_at(7), ours = a.entries[0].csize;
    // These stop the test if the sample does not set the levels more than 1% apart, since the size
    // could then not tell them apart.
    ASSERT_GT(l5 - l6, l6 / 100);
    ASSERT_GT(l6 - l7, l6 / 100);
    // ours must lie nearer level 6 than half the smaller gap: with gaps of 3000 and 2000 bytes it
    // must be within 1000 bytes of l6.
    EXPECT_LT(std::abs(ours - l6), std::min(l5 - l6, l6 - l7) / 2)
        << "ours " << ours << ", level 5: " << l5 << ", 6: " << l6 << ", 7: " << l7;
}

// A view over the string's bytes; the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(WriterZip64, MoreThan65535EntriesGetTheZip64EndRecords) {
    // 65535 still fits the 16-bit count field, so no ZIP64 records may appear; 65536 does not, and
    // the end record then holds 0xFFFF with the real count in the ZIP64 end record.
    for (std::size_t count : {std::size_t{65535}, std::size_t{65536}}) {
        SCOPED_TRACE(count);
        TempDir dir;
        fs::path file = dir / "many.zip";
        auto w = orvex::zip::Writer::create(file);
        ASSERT_TRUE(w);
        for (std::size_t i = 0; i < count; ++i) {
            char name[32];
            // Five digits cover up to e65535, so every name is distinct.
            std::snprintf(name, sizeof name, "e%05zu", i);
            ASSERT_TRUE(w->start_file(name));
            ASSERT_TRUE(w->write(bytes_of(std::to_string(i))));
        }
        ASSERT_TRUE(w->finish());

        RawArchive a = read_raw(file);
        EXPECT_EQ(a.entries.size(), count);
        EXPECT_EQ(a.end_count, 0xFFFF);
        EXPECT_EQ(a.end_count_disk, 0xFFFF);
        EXPECT_EQ(a.zip64, count > 65535);
        if (a.zip64) {
            EXPECT_EQ(a.end_cd_size, a.cd_size);
            EXPECT_EQ(a.end_cd_offset, a.cd_offset);
            EXPECT_EQ(a.z_offset, a.cd_offset + a.cd_size);
            // 44 is the ZIP64 end record's size without its 12-byte signature and size field; 512
            // adds that record's full 56 bytes and the 20-byte locator.
            EXPECT_EQ(a.z_record_size, 44u);
            EXPECT_EQ(a.z_made_by, 46);
            EXPECT_EQ(a.z_needed, 46);
            EXPECT_EQ(a.z_disk, 0u);
            EXPECT_EQ(a.z_cd_disk, 0u);
            EXPECT_EQ(a.z_count_disk, count);
            EXPECT_EQ(a.z_count, count);
            // The locator names disk 0 of one disk in total.
            EXPECT_EQ(a.loc_disk, 0u);
            EXPECT_EQ(a.loc_disks, 1u);
            EXPECT_EQ(a.end_offset, a.z_offset + 56 + 20);
        }
        // testzip returns None only when every entry reads back with a matching CRC; the printed
        // count must match too.
        auto p =
            run("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                "assert z.testzip() is None; print(len(z.namelist()))' " +
                quote(file.string()));
        EXPECT_EQ(p.code, 0) << p.output;
        EXPECT_EQ(p.output, std::to_string(count) + "\n");
        auto u = run("unzip -tq " + quote(file.string()));
        // Output is cut to 2000 characters, since a listing of tens of thousands of entries would
        // flood the failure message.
        EXPECT_EQ(u.code, 0) << u.output.substr(0, 2000);
    }
}

// The second entry's header lies beyond 4 GiB: the file is sparse, only a few KiB are written.
TEST(WriterZip64, HeaderOffsetBeyond4GiBGetsVersion45AndTheExtraField) {
    TempDir dir;
    fs::path file = dir / "far.zip";
    // The first header starts 20 bytes below the 32-bit limit; its header and data run past it, so
    // the second header must lie above 4 GiB.
    const std::uint64_t start = 0xFFFFFFFFull - 20;
    const std::string first = "first entry", second = sample(5000, 9);
    {
        auto w = orvex::zip::Writer::create(file, {.start_offset = start});
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->start_file("near.txt"));
        ASSERT_TRUE(w->write(bytes_of(first)));
        ASSERT_TRUE(w->start_file("far.txt"));
        ASSERT_TRUE(w->write(bytes_of(second)));
        ASSERT_TRUE(w->finish());
    }
    RawArchive a = read_raw(file);
    ASSERT_EQ(a.entries.size(), 2u);
    const RawEntry& near = a.entries[0];
    const RawEntry& far = a.entries[1];
    EXPECT_EQ(near.local_offset, start);
    EXPECT_EQ(near.l_needed, 20);
    EXPECT_EQ(near.needed, 20);
    EXPECT_EQ(near.extra_len, 0);
    EXPECT_EQ(near.offset, start);
    // The first entry's data ends exactly where the second header begins.
    EXPECT_GT(far.local_offset, 0xFFFFFFFFull);
    EXPECT_EQ(far.local_offset, near.data_offset + near.csize);
    // Only the far entry needs version 4.5; its local header gets no extra field, as only the
    // central offset overflows.
    EXPECT_EQ(far.l_needed, 45);
    EXPECT_EQ(far.needed, 45);
    EXPECT_EQ(far.l_extra_len, 0);
    // 0xFFFFFFFF in the offset field tells a reader to take the offset from the ZIP64 extra field.
    EXPECT_EQ(far.offset, 0xFFFFFFFFu);
    // 12 bytes: header ID 0x0001, data size 8, then the 8-byte offset.
    ASSERT_EQ(far.extra_len, 12);
    std::string extra = far.extra;
    EXPECT_EQ(extra.substr(0, 4), std::string("\x01\x00\x08\x00", 4));
    std::uint64_t stored = 0;
    // Rebuilds the little-endian 64-bit offset starting from its highest byte.
    for (int i = 7; i >= 0; --i) stored = stored << 8 | static_cast<unsigned char>(extra[4 + i]);
    EXPECT_EQ(stored, far.local_offset);
    EXPECT_TRUE(a.zip64);
    // The count still fits, but the central directory lies past 4 GiB, so its offset field is
    // 0xFFFFFFFF and the ZIP64 end record holds the real one just after the far entry's data.
    EXPECT_EQ(a.end_count, 2);
    EXPECT_EQ(a.end_cd_offset, 0xFFFFFFFFu);
    EXPECT_EQ(a.end_cd_size, a.cd_size);
    EXPECT_EQ(a.z_cd_offset, far.data_offset + far.csize);

    // 7-Zip does not look for an archive that begins 4 GiB into its file.
    expect_tools_accept(file, false);
    // Our own reader on the same bytes (mapped: the hole costs nothing).
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::size_t size = fs::file_size(file);
    // The descriptor can be closed at once; the mapping stays valid until munmap.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    {
        auto archive = orvex::zip::Archive::open({static_cast<const std::uint8_t*>(map), size});
        ASSERT_TRUE(archive) << archive.error().text;
        ASSERT_EQ(archive->size(), 2u);
        // The reader must have taken the 64-bit offset from the extra field, not the 0xFFFFFFFF
        // marker.
        EXPECT_EQ(archive->entry(1).header_offset, far.local_offset);
        std::string got;
        // Gathers every chunk the reader hands over; a default Status is the success value that st
        // is checked against.
        auto st = archive->extract(1, [&](std::span<const std::uint8_t> d) {
            got.append(reinterpret_cast<const char*>(d.data()), d.size());
            return orvex::zip::Status{};
        });
        EXPECT_TRUE(st) << st.error().text;
        EXPECT_EQ(got, second);
    }
    ::munmap(map, size);
}

// A large entry is deflated in pieces on several threads and joined into one stream: python's
// zlib must read it as one stream of one final block that gives the data back whole.
TEST(DeflatePieces, JoinedPiecesAreOneStream) {
    const std::size_t mib = std::size_t{1} << 20;
    struct Row {
        const char* label;
        std::string data;
    };
    // Compressible, then the false form of sample, then compressible again, so the pieces meet
    // content of different kinds.
    std::string mixed = sample(5 * mib, 61) + sample(5 * mib, 62, false) + sample(3 * mib, 63);
    // Each label gives the piece count expected for that size; the assertion below only needs two
    // or more.
    const Row rows[] = {
        {"text in two pieces", sample(9 * mib, 64)},
        {"incompressible in three", sample(12 * mib + 12345, 65, false)},
        {"mixed in three", mixed},
        {"zeros in five", std::string(20 * mib + 1, '\0')},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        auto data = bytes_of(r.data);
        // The count depends only on the size; fewer than two pieces would leave the joining
        // untested.
        std::size_t n = orvex::zip::deflate_pieces(data.size());
        ASSERT_GE(n, 2u);
        std::vector<orvex::zip::Deflated> pieces;
        // Each piece k of n is deflated here one after another; the result must match whatever
        // order the threads would use.
        for (std::size_t k = 0; k < n; ++k) pieces.push_back(orvex::zip::deflate_piece(data, k, n));
        // The joined result must give the size and CRC-32 of the whole data, not of one piece.
        auto joined = orvex::zip::join_pieces(std::move(pieces));
        EXPECT_EQ(joined.size, r.data.size());
        EXPECT_EQ(joined.crc32, zlib_crc(r.data));
        std::string stream;
        for (const auto& part : joined.parts)
            stream.append(reinterpret_cast<const char*>(part.data()), part.size());
        // Within a percent of the whole data deflated at once.
        auto whole = orvex::zip::deflate(data);
        EXPECT_LT(static_cast<double>(stream.size()), 1.01 * whole.compressed_size() + 64);
        TempDir dir;
        write_file(dir / "stream", stream);
        write_file(dir / "data", r.data);
        // wbits -15 reads raw deflate with no header; eof is set only once a final block is
        // reached, and empty unused_data means that block ends the stream, so the bytes are one
        // stream that gives back the data.
        auto check = run(
            "python3 -c 'import sys,zlib; d=zlib.decompressobj(-15); "
            "out=d.decompress(open(sys.argv[1],\"rb\").read()); "
            "sys.exit(0 if d.eof and not d.unused_data and out==open(sys.argv[2],\"rb\").read() "
            "else 1)' " +
            quote((dir / "stream").string()) + " " + quote((dir / "data").string()));
        EXPECT_EQ(check.code, 0) << check.output;
    }
}

// An entry over 0xFFFFFFFF bytes, uncompressed (found while writing) or compressed (found when
// the entry is completed): the writer fails and closes the file without a central directory.
TEST(WriterZip64, EntryBeyondTheLimitFailsAndLeavesNoCentralDirectory) {
    // Each bias sits just below the 0xFFFFFFFF limit, so 4000 bytes are enough to cross it: during
    // write for the uncompressed count, only at finish for the compressed one.
    struct Row {
        const char* label;
        orvex::zip::WriterOptions options;
        bool fails_on_write;
    } rows[] = {
        {"uncompressed", {.uncompressed_bias = 0xFFFFFFFFull - 10}, true},
        {"compressed", {.compressed_bias = 0xFFFFFFFFull - 1}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        TempDir dir;
        fs::path file = dir / "big.zip";
        auto w = orvex::zip::Writer::create(file, r.options);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->start_file("big.bin"));
        auto written = w->write(bytes_of(sample(4000, 4, false)));
        // Holds the first failure: from write in the uncompressed row, from finish in the
        // compressed one.
        orvex::zip::Status failure = written;
        if (r.fails_on_write) {
            ASSERT_FALSE(written);
        } else {
            ASSERT_TRUE(written);
            failure = w->finish();
        }
        ASSERT_FALSE(failure);
        EXPECT_EQ(failure.error().text, "Large file option has not been set");
        // Closed: nothing more is written, and every later call says so in the writer's words.
        for (auto st : {w->start_file("next.bin"), w->write(bytes_of("x")), w->finish()}) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text, "No file has been started");
        }
        std::string bytes = read_file(file);
        // Neither a central header nor an end record may appear; only the local header of the
        // failed entry stays, and unzip must reject the file.
        EXPECT_EQ(bytes.find("PK\x01\x02"), std::string::npos);
        EXPECT_EQ(bytes.find("PK\x05\x06"), std::string::npos);
        EXPECT_EQ(bytes.substr(0, 4), "PK\x03\x04");
        EXPECT_NE(run("unzip -tq " + quote(file.string())).code, 0);
    }
}

// Every way zip_directory ends before "Creating zip successfully".
TEST(PackEnds, EarlyEndsLeaveAValidArchiveOfWhatWasPacked) {
    // The scenario file is packed first, so when it cannot be read nothing is packed: three
    // records (start, scenario_path, error) and an archive that is just the 22-byte end record
    // with zero counts.
    struct Unreadable {
        const char* label;
        bool as_folder;
        const char* line;
    } unreadable[] = {
        {"scenario file missing", false, "ERROR No such file or directory (os error 2)"},
        {"scenario file is a folder", true, "ERROR please run again with appropriate permissions."},
    };
    for (const Unreadable& u : unreadable) {
        SCOPED_TRACE(u.label);
        Scenario s;
        s.add_saves();
        fs::remove(s.folder / "Lage.json");
        // A folder in place of the file gives the permissions message instead of "No such file".
        if (u.as_folder) fs::create_directories(s.folder / "Lage.json");
        LogTail log;
        s.pack(true);
        auto r = log.records();
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[2], u.line);
        EXPECT_EQ(read_file(s.archive()), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    }
    // An item that cannot be packed ends the work there; what came before it stays.
    struct Odd {
        const char* label;
        std::string name;
        // Creates the odd item at the given path inside the save folder.
        void (*make)(const fs::path&);
        const char* line;
    } odd[] = {
        {"a sub-folder", "deeper",
         [](const fs::path& p) {
             fs::create_directories(p);
             write_file(p / "x.sav", "x");
         },
         "ERROR please run again with appropriate permissions."},
        {"a FIFO (would block a read)", "pipe.sav",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "ERROR not a regular file"},
        {"a name that is not UTF-8", "\xff.sav", [](const fs::path& p) { write_file(p, "x"); },
         "ERROR file name is not valid Unicode: ?.sav"},
    };
    for (const Odd& o : odd) {
        SCOPED_TRACE(o.label);
        Scenario s;
        s.add_saves();
        o.make(s.saves / o.name);
        std::vector<std::string> want{"Lage.json"};
        // Only the save files listed before the odd item are packed; the walk stops at it, so the
        // ones after it are missing from the archive.
        for (const auto& n : listing(s.saves)) {
            if (n == o.name) break;
            want.push_back("ScenarioSaveData/" + n);
        }
        LogTail log;
        s.pack(true);
        auto r = log.records();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back(), o.line);
        EXPECT_EQ(python_names(s.archive()), want);
        expect_tools_accept(s.archive());
    }
    {
        SCOPED_TRACE("an existing archive is replaced, ':' is a valid name here");
        Scenario s;
        // An old file of 100000 bytes sits at the archive's path; the result must hold only
        // Lage.json, so nothing of the old bytes is kept.
        write_file(s.out / "Lage:1.orvex", std::string(100000, 'x'));
        s.pack(false, "Lage:1");
        expect_tools_accept(s.out / "Lage:1.orvex");
        EXPECT_EQ(python_names(s.out / "Lage:1.orvex"), std::vector<std::string>{"Lage.json"});
    }
    {
        SCOPED_TRACE("the archive cannot be created");
        Scenario s;
        LogTail log;
        // Two failing calls: a missing output folder (error 2), then a 306-byte file name that
        // passes the 255-byte name limit (error 36); each logs two records, and records 1 and 3
        // are their errors.
        zip_directory(s.folder.string(), "Lage.json", (s.dir / "missing").string(), true, "Lage");
        s.pack(true, std::string(300, 'n'));
        auto r = log.records();
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[1], "ERROR No such file or directory (os error 2)");
        EXPECT_EQ(r[3], "ERROR File name too long (os error 36)");
        // Neither call may leave even a partial file in out.
        EXPECT_TRUE(tree(s.out).empty());
    }
}

// A name that is not a plain file name never leads out of the chosen folders.
TEST(PackEnds, NamesThatAreNoPlainFileNamesWriteNothing) {
    // Parent steps, both separator kinds, "." and "..", and a NUL kept inside the name by giving
    // its length.
    const std::string bad[] = {"../escape", "a/b", "a\\b", ".", "..", std::string("a\0b", 3)};
    for (const std::string& name : bad) {
        for (bool as_archive_name : {true, false}) {
            SCOPED_TRACE(name + (as_archive_name ? " as scenarioName" : " as scenarioFileName"));
            Scenario s;
            // With out/a as the target, "../escape" would land in out, still inside the temporary
            // folder where the tree comparison sees it.
            fs::create_directories(s.out / "a");
            auto before = tree(s.dir.path);
            LogTail log;
            if (as_archive_name) {
                zip_directory(s.folder.string(), "Lage.json", (s.out / "a").string(), true, name);
            } else {
                zip_directory(s.folder.string(), name, (s.out / "a").string(), true, "Lage");
            }
            auto r = log.records();
            // One start record and one error; nothing more may be logged or written.
            ASSERT_EQ(r.size(), 2u);
            EXPECT_EQ(r[1].rfind("ERROR ", 0), 0u) << r[1];
            EXPECT_EQ(tree(s.dir.path), before);
        }
    }
}

// When the caller stops taking (an early end), the jobs not yet begun never begin, and those
// under way are told to stop and do: a piece of a file that goes on after its result is no longer
// wanted holds up the end of the work, and reads what nobody writes.
TEST(Ahead, AnEarlyEndDropsQueuedJobsAndStopsRunningOnes) {
    // 64 jobs, each given a size of 1 MiB, far more than the threads that can run them.
    constexpr std::size_t jobs = 64;
    std::atomic<int> begun = 0, stopped = 0;
    {
        orvex::zip::Ahead<int> ahead(
            std::vector<std::uint64_t>(jobs, std::uint64_t{1} << 20),
            [&](std::size_t i, const std::atomic<bool>& stop, orvex::zip::Team&) {
                // Job 0 returns at once, so take() gets its value quickly; every other job counts
                // itself and waits on stop, polling each millisecond.
                if (i == 0) return 0;
                ++begun;
                // Up to 20 s; the stop must come long before.
                for (int k = 0; k < 20000 && !stop.load(); ++k)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // Counted as stopped only if the stop was seen before the wait ran out.
                if (stop.load()) ++stopped;
                return 1;
            },
            std::uint64_t{1} << 30);
        // Only job 0 is taken; leaving the block destroys ahead with the rest untaken, which is
        // the early end.
        EXPECT_EQ(ahead.take(), 0);
        // Let the workers begin what they may.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Read after ahead is destroyed: some jobs began, no more than the usable CPUs (queued ones
    // never started), and stopped equals begun only if every begun job saw the stop.
    EXPECT_GT(begun.load(), 0);
    EXPECT_LE(begun.load(), static_cast<int>(orvex::zip::usable_cpus()));
    EXPECT_EQ(stopped.load(), begun.load());
}

}  // namespace
}  // namespace ziptest
