// Unpacking: where entries land, the existing-scenario question, archives made by other tools,
// hostile archives that the checking pass refuses before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "os_operations/os_operations.hpp"
#include "support.hpp"
#include "zip/zip.hpp"

namespace ziptest {
namespace {

using orvex::os_operations::unzip_directory;
using orvex::os_operations::zip_directory;
using Files = std::vector<std::pair<std::string, std::string>>;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An archive of our writer with exactly these entry names.
void write_archive(const fs::path& file, const Files& entries) {
    auto w = orvex::zip::Writer::create(file);
    ASSERT_TRUE(w);
    for (const auto& [name, data] : entries) {
        ASSERT_TRUE(w->start_file(name));
        ASSERT_TRUE(w->write(bytes_of(data)));
    }
    ASSERT_TRUE(w->finish());
}

std::string failure(const std::string& text) {
    return "ERROR Failed extracting scenario file! \n -> " + text;
}

struct Place {
    const char* label;
    Files entries;
    std::vector<std::string> tree;   // below target afterwards
    std::vector<std::string> kinds;  // the checking pass's lines
};

TEST(UnzipPlaces, EntriesLandInTheScenarioFolder) {
    const Place cases[] = {
        {"part archive",
         {{"Lage.json", "s"}, {"ScenarioSaveData/a.sav", "a"}},
         {"Lage/", "Lage/Lage.json", "Lage/ScenarioSaveData/", "Lage/ScenarioSaveData/a.sav"},
         {"INFO scenario file: Lage.json", "INFO save data file: ScenarioSaveData/a.sav"}},
        {"backslash separator",
         {{"Lage.json", "s"}, {"ScenarioSaveData\\a.sav", "a"}},
         {"Lage/", "Lage/Lage.json", "Lage/ScenarioSaveData/", "Lage/ScenarioSaveData/a.sav"},
         {"INFO scenario file: Lage.json", "INFO save data file: ScenarioSaveData\\a.sav"}},
        {"no .json", {{"Lage", "s"}}, {"Lage/", "Lage/Lage"}, {"INFO scenario file: Lage"}},
        {"upper case .JSON stays",
         {{"Lage.JSON", "s"}},
         {"Lage.JSON/", "Lage.JSON/Lage.JSON"},
         {"INFO scenario file: Lage.JSON"}},
        {"every .json stripped",
         {{"Lage.json.json", "s"}},
         {"Lage/", "Lage/Lage.json.json"},
         {"INFO scenario file: Lage.json.json"}},
        {"other letter case is a scenario entry",
         {{"Lage.json", "s"}, {"scenariosavedata/a.sav", "a"}},
         {"Lage/", "Lage/Lage.json", "Lage/scenariosavedata/", "Lage/scenariosavedata/a.sav"},
         {"INFO scenario file: Lage.json", "INFO scenario file: scenariosavedata/a.sav"}},
        {"folder entries, both separators",
         {{"Lage.json", "s"}, {"ScenarioSaveData/", ""}, {"Other\\ScenarioSaveData\\", ""}},
         {"Lage/", "Lage/Lage.json", "Lage/Other/", "Lage/Other/ScenarioSaveData/",
          "Lage/ScenarioSaveData/"},
         {"INFO scenario file: Lage.json", "INFO save data directory: ScenarioSaveData/",
          "INFO save data directory: Other\\ScenarioSaveData\\"}},
        // As bsdtar names what it packs from ".": the names are the paths they resolve to.
        {"\".\" parts and a folder entry \"./\"",
         {{"./", ""},
          {"./Lage.json", "s"},
          {"./ScenarioSaveData/", ""},
          {"./ScenarioSaveData/a.sav", "a"}},
         {"Lage/", "Lage/Lage.json", "Lage/ScenarioSaveData/", "Lage/ScenarioSaveData/a.sav"},
         {"INFO scenario file: ./", "INFO scenario file: ./Lage.json",
          "INFO save data directory: ./ScenarioSaveData/",
          "INFO save data file: ./ScenarioSaveData/a.sav"}},
        {"\"..\" that undoes a component",
         {{"Maps/../Lage.json", "s"},
          {"ScenarioSaveData/x/../a.sav", "a"},
          {"ScenarioSaveData\\.\\b.sav", "b"}},
         {"Lage/", "Lage/Lage.json", "Lage/ScenarioSaveData/", "Lage/ScenarioSaveData/a.sav",
          "Lage/ScenarioSaveData/b.sav"},
         {"INFO scenario file: Maps/../Lage.json",
          "INFO save data file: ScenarioSaveData/x/../a.sav",
          "INFO save data file: ScenarioSaveData\\.\\b.sav"}},
    };
    for (const Place& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        fs::path archive = dir / "in.orvex", target = dir / "root";
        fs::create_directories(target);
        write_archive(archive, c.entries);
        FakeApp app;
        LogTail log;
        unzip_directory(app, "main", archive.string(), target.string(), false);
        std::vector<std::string> want{"INFO unzip file: " + archive.string() +
                                      " | to: " + target.string()};
        want.insert(want.end(), c.kinds.begin(), c.kinds.end());
        want.push_back("INFO Extracting file successfully!");
        EXPECT_EQ(log.records(), want);
        EXPECT_EQ(tree(target), c.tree);
        EXPECT_TRUE(app.events.empty());
    }
}

struct Existing {
    TempDir dir;
    fs::path archive = dir / "Lage.orvex", target = dir / "root", folder = target / "Lage";
    Existing() {
        fs::create_directories(folder / "ScenarioSaveData");
        write_archive(archive,
                      {{"Lage.json", "new scenario"}, {"ScenarioSaveData/a.sav", "new save"}});
        write_file(folder / "keep.txt", "mine");
        // Longer than the new one: what is not overwritten must be cut off.
        write_file(folder / "ScenarioSaveData" / "a.sav", "old save, longer than the new");
        write_file(folder / "ScenarioSaveData" / "old.sav", "older");
    }
};

TEST(UnzipExisting, AnExistingScenarioIsOnlyOverwrittenWhenReplaceIsAsked) {
    // What stands at the scenario file's path counts, not what a link there leads to: a dangling
    // link would otherwise let the extraction write through it.
    struct Occupant {
        const char* label;
        std::function<void(const Existing&)> make;
        std::function<void(const Existing&)> still_there;
    };
    const fs::path nowhere = "elsewhere.json";  // relative to the link's folder
    const Occupant occupants[] = {
        {"a file", [](const Existing& e) { write_file(e.folder / "Lage.json", "old scenario"); },
         [](const Existing& e) { EXPECT_EQ(read_file(e.folder / "Lage.json"), "old scenario"); }},
        {"a dangling link",
         [&](const Existing& e) { fs::create_symlink(nowhere, e.folder / "Lage.json"); },
         [&](const Existing& e) {
             EXPECT_EQ(fs::read_symlink(e.folder / "Lage.json"), nowhere);
             EXPECT_FALSE(fs::exists(fs::symlink_status(e.folder / nowhere)));
         }},
    };
    for (const Occupant& occupant : occupants) {
        SCOPED_TRACE(std::string("exists (") + occupant.label +
                     "), replace false: one event to the calling window, nothing touched");
        Existing e;
        occupant.make(e);
        auto before = tree(e.dir.path);
        FakeApp app;
        LogTail log;
        unzip_directory(app, "splashscreen", e.archive.string(), e.target.string(), false);
        EXPECT_EQ(log.records(),
                  (std::vector<std::string>{
                      "INFO unzip file: " + e.archive.string() + " | to: " + e.target.string(),
                      "INFO scenario file: Lage.json", "WARN file already exists..",
                      "INFO after event"}));
        EXPECT_EQ(tree(e.dir.path), before);
        occupant.still_there(e);
        EXPECT_EQ(read_file(e.folder / "ScenarioSaveData" / "a.sav"),
                  "old save, longer than the new");
        ASSERT_EQ(app.events.size(), 1u);
        EXPECT_EQ(app.events[0].window, "splashscreen");
        EXPECT_EQ(app.events[0].event, "file-already-exists");
        EXPECT_EQ(
            app.events[0].payload.dump(),
            nlohmann::json({{"source", e.archive.string()}, {"target", e.target.string()}}).dump());
        EXPECT_EQ(app.events[0].payload.dump().find("\"source\""), 1u);
    }
    // Names that resolve to Lage.json ask the same question: the path tested is the one that
    // would be written, not the stored name joined to the folder (which the file system would
    // not resolve through a folder "x" that does not exist).
    for (const char* name : {"./Lage.json", "x/../Lage.json", "x\\..\\Lage.json"}) {
        SCOPED_TRACE(std::string("exists, the entry named \"") + name + "\": the same question");
        Existing e;
        write_file(e.folder / "Lage.json", "old scenario");
        write_archive(e.archive, {{name, "new scenario"}});
        FakeApp app;
        unzip_directory(app, "main", e.archive.string(), e.target.string(), false);
        ASSERT_EQ(app.events.size(), 1u);
        EXPECT_EQ(read_file(e.folder / "Lage.json"), "old scenario");
    }
    {
        SCOPED_TRACE("exists, replace true: overwritten, other files kept, no event");
        Existing e;
        write_file(e.folder / "Lage.json", "old scenario, longer");
        FakeApp app;
        unzip_directory(app, "main", e.archive.string(), e.target.string(), true);
        EXPECT_TRUE(app.events.empty());
        EXPECT_EQ(read_file(e.folder / "Lage.json"), "new scenario");
        EXPECT_EQ(read_file(e.folder / "ScenarioSaveData" / "a.sav"), "new save");
        EXPECT_EQ(read_file(e.folder / "ScenarioSaveData" / "old.sav"), "older");
        EXPECT_EQ(read_file(e.folder / "keep.txt"), "mine");
    }
    {
        SCOPED_TRACE("the folder exists without the scenario file: unpacked into it");
        Existing e;
        FakeApp app;
        unzip_directory(app, "main", e.archive.string(), e.target.string(), false);
        EXPECT_TRUE(app.events.empty());
        EXPECT_EQ(read_file(e.folder / "Lage.json"), "new scenario");
        EXPECT_EQ(read_file(e.folder / "keep.txt"), "mine");
    }
    {
        SCOPED_TRACE("the event cannot be emitted: logged, still nothing written");
        Existing e;
        fs::create_directories(e.folder / "Lage.json");  // a folder counts as existing too
        auto before = tree(e.dir.path);
        FakeApp app;
        app.lose_windows();
        LogTail log;
        unzip_directory(app, "main", e.archive.string(), e.target.string(), false);
        auto r = log.records();
        ASSERT_EQ(r.size(), 5u);
        EXPECT_EQ(r[2], "WARN file already exists..");
        EXPECT_EQ(r[3].rfind("ERROR ", 0), 0u);
        EXPECT_EQ(r[4], "INFO after event");
        EXPECT_EQ(tree(e.dir.path), before);
    }
}

// The scenario as other tools pack it, and what we must read back from them.
struct Source {
    TempDir dir;
    fs::path folder = dir / "Lage";
    Files files{{"Lage.json", sample(50000, 11)},
                {"ScenarioSaveData/a.sav", sample(300000, 12)},
                {"ScenarioSaveData/b.bin", sample(70000, 13, false)},
                {"ScenarioSaveData/empty.sav", ""}};
    Source() {
        fs::create_directories(folder / "ScenarioSaveData");
        for (const auto& [name, data] : files) write_file(folder / name, data);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& f : files) n.push_back(f.first);
        return n;
    }
    // Unpacks `archive` into a fresh root and compares the result with the files.
    void expect_unpacks(const fs::path& archive, const Files& want) {
        fs::path target = dir / ("root-" + archive.filename().string());
        fs::create_directories(target);
        FakeApp app;
        LogTail log;
        unzip_directory(app, "main", archive.string(), target.string(), false);
        auto r = log.records();
        ASSERT_FALSE(r.empty());
        ASSERT_EQ(r.back(), "INFO Extracting file successfully!");
        for (const auto& [name, data] : want)
            EXPECT_EQ(read_file(target / "Lage" / name), data) << name;
    }
};

TEST(UnzipForeign, ArchivesOfOtherToolsAreRead) {
    Source s;
    std::string names;
    for (const auto& n : s.names()) names += " " + quote(n);
    // Info-ZIP's -fz writes the ZIP64 end records for small files too; its plain end record keeps
    // the real counts and size but saturates the directory's offset, which only the ZIP64 record
    // holds. -D leaves out the folder's own entry.
    struct Infozip {
        const char* options;
        bool zip64, folder_entry;
    } infozip[] = {{"-r -0", false, true},
                   {"-r -6", false, true},
                   {"-D -r -fz", true, false},
                   {"-r -fz", true, true}};
    for (const Infozip& z : infozip) {
        SCOPED_TRACE(std::string("Info-ZIP zip ") + z.options);
        fs::path out = s.dir / ("infozip-" + std::to_string(&z - infozip) + ".zip");
        auto r = run("cd " + quote(s.folder.string()) + " && zip -q " + z.options + " " +
                     quote(out.string()) + " Lage.json ScenarioSaveData");
        ASSERT_EQ(r.code, 0) << r.output;
        RawArchive raw = read_raw(out);
        ASSERT_EQ(raw.zip64, z.zip64);
        auto listed = python_names(out);
        EXPECT_EQ(raw.end_count, listed.size());
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "ScenarioSaveData/"),
                  z.folder_entry ? 1 : 0);
        expect_tools_accept(out);
        s.expect_unpacks(out, s.files);
    }
    // bsdtar writes the ZIP64 end records for an archive of any size, beside a plain end record
    // that holds the real values; given the folder ".", it names every entry below "./" (and
    // adds "./" itself), as unzip, 7-Zip and python read them.
    struct Bsdtar {
        const char* label;
        const char* options;
        const char* what;
    } bsdtar[] = {
        {"bsdtar, ZIP64 end records", "--options zip:zip64", "Lage.json ScenarioSaveData"},
        {"bsdtar, names below \".\"", "", "."},
        {"bsdtar, ZIP64 end records and names below \".\"", "--options zip:zip64", "."},
    };
    for (const Bsdtar& b : bsdtar) {
        SCOPED_TRACE(b.label);
        fs::path out = s.dir / ("bsdtar-" + std::to_string(&b - bsdtar) + ".zip");
        auto r = run("bsdtar --format zip " + std::string(b.options) + " -cf " +
                     quote(out.string()) + " -C " + quote(s.folder.string()) + " " + b.what);
        ASSERT_EQ(r.code, 0) << r.output;
        expect_tools_accept(out);
        s.expect_unpacks(out, s.files);
    }
    for (const char* method : {"stored", "deflate", "bzip2", "deflate:zip64"}) {
        SCOPED_TRACE(std::string("python zipfile ") + method);
        std::string m = method;
        fs::path out = s.dir / ("py-" +
                                m.replace(m.find(':') == std::string::npos ? m.size() : m.find(':'),
                                          m.find(':') == std::string::npos ? 0 : 1, "-") +
                                ".zip");
        auto r = run("python3 " + quote(fixture_script().string()) + " pyzip " +
                     quote(out.string()) + " " + method + " " + quote(s.folder.string()) + names);
        ASSERT_EQ(r.code, 0) << r.output;
        s.expect_unpacks(out, s.files);
    }
    {
        SCOPED_TRACE("Zstandard entries from the zstd tool");
        std::vector<RawSpec> entries;
        for (const auto& [name, data] : s.files) {
            auto r = run("zstd -q -c " + quote((s.folder / name).string()));
            ASSERT_EQ(r.code, 0);
            entries.push_back({name, r.output, 93, 0, zlib_crc(data), data.size()});
        }
        fs::path out = s.dir / "zstd.zip";
        write_file(out, raw_zip(entries));
        s.expect_unpacks(out, s.files);
    }
    // The extended-information field holds the saturated fields' values in a fixed order; the
    // sizes differ here, so a reading in another order finds the data elsewhere.
    for (bool offsets : {false, true}) {
        SCOPED_TRACE(offsets ? "ZIP64 extra fields with both sizes and the offset"
                             : "ZIP64 extra fields with both sizes");
        std::vector<RawSpec> entries;
        for (const auto& [name, data] : s.files) {
            entries.push_back(deflate_entry(name, data));
            entries.back().zip64_sizes = true;
            entries.back().zip64_offset = offsets;
        }
        fs::path out = s.dir / (offsets ? "zip64-offsets.zip" : "zip64-sizes.zip");
        write_file(out, raw_zip(entries));
        expect_tools_accept(out);
        s.expect_unpacks(out, s.files);
    }
    {
        // Legal, and no overlap: the layout check must compare the entries in file order.
        SCOPED_TRACE("central headers in another order than the local headers");
        std::vector<RawSpec> entries;
        for (const auto& [name, data] : s.files) entries.push_back(deflate_entry(name, data));
        fs::path out = s.dir / "reordered.zip";
        write_file(out, raw_zip(entries, {2, 0, 3, 1}));
        expect_tools_accept(out);
        s.expect_unpacks(out, s.files);
    }
    {
        SCOPED_TRACE("code page 437 names without the UTF-8 flag");
        fs::path out = s.dir / "cp437.zip";
        write_file(out,
                   raw_zip({stored_entry("Lage.json", "s"), stored_entry("ScenarioSaveData/\x81"
                                                                         "bung \x94l \xe1.sav",
                                                                         "u")}));
        s.expect_unpacks(out, {{"Lage.json", "s"}, {"ScenarioSaveData/übung öl ß.sav", "u"}});
    }
}

// Past 65535 entries python writes the ZIP64 end records; a writer without them lets the 16-bit
// count of the end record wrap, and the central directory's size decides.
TEST(UnzipForeign, ArchivesWithMoreThan65535EntriesAreRead) {
    struct Row {
        const char* label;
        std::size_t count;  // save-data entries beside Lage.json
        bool python;
    } rows[] = {{"python zipfile, ZIP64 end records", 65536, true},
                {"entry count wrapped, no ZIP64 records", 70000, false}};
    auto check = [](const Row& row) {
        SCOPED_TRACE(row.label);
        TempDir dir;
        fs::path out = dir / "many.zip";
        const std::size_t count = row.count;
        if (row.python) {
            auto r = run("python3 " + quote(fixture_script().string()) + " many " +
                         quote(out.string()) + " " + std::to_string(count));
            ASSERT_EQ(r.code, 0) << r.output;
        } else {
            // The same entries as the python fixture's, stored.
            std::vector<RawSpec> specs{stored_entry("Lage.json", "{}")};
            char name[64];
            for (std::size_t i = 0; i < count; ++i) {
                std::snprintf(name, sizeof name, "ScenarioSaveData/f%05zu.sav", i);
                specs.push_back(stored_entry(name, "save " + std::to_string(i)));
            }
            std::string bytes = raw_zip(specs);
            ASSERT_EQ(bytes.find("PK\x06\x06"), std::string::npos);
            ASSERT_EQ(static_cast<unsigned char>(bytes[bytes.size() - 12]) |
                          static_cast<unsigned char>(bytes[bytes.size() - 11]) << 8,
                      (count + 1) % 65536);
            write_file(out, bytes);
        }
        auto file = orvex::zip::InputFile::open(out);
        ASSERT_TRUE(file);
        auto a = orvex::zip::Archive::open(*file);
        ASSERT_TRUE(a) << a.error().text;
        ASSERT_EQ(a->size(), count + 1);
        EXPECT_TRUE(orvex::zip::check_all(*a));
        for (std::size_t i : {std::size_t{1}, std::size_t{65535}, count}) {
            char name[64];
            std::snprintf(name, sizeof name, "ScenarioSaveData/f%05zu.sav", i - 1);
            EXPECT_EQ(a->entry(i).name, name);
            std::string got;
            auto st = a->extract(i, [&](std::span<const std::uint8_t> d) {
                got.append(reinterpret_cast<const char*>(d.data()), d.size());
                return orvex::zip::Status{};
            });
            EXPECT_TRUE(st);
            EXPECT_EQ(got, "save " + std::to_string(i - 1));
        }
    };
    for (const Row& row : rows) check(row);
}

// What we pack, we unpack: many files, names outside ASCII, and one file large enough for the
// streamed inflate.
TEST(UnzipRoundTrip, PackedScenarioUnpacksToTheSameFiles) {
    TempDir dir;
    fs::path folder = dir / "Lage", saves = folder / "ScenarioSaveData", out = dir / "out",
             root = dir / "root";
    fs::create_directories(saves);
    fs::create_directories(out);
    fs::create_directories(root);
    write_file(folder / "Lage.json", sample(20000, 21));
    for (int i = 0; i < 40; ++i)
        write_file(saves / ("s" + std::to_string(i) + ".sav"),
                   sample(1000 * i, 100 + i, i % 3 != 0));
    write_file(saves / "Ünïcödé ✓.sav", "x");
    write_file(saves / "large.sav", sample(std::size_t{70} << 20, 7));
    zip_directory(folder.string(), "Lage.json", out.string(), true, "Lage");
    fs::path archive = out / "Lage.orvex";
    FakeApp app;
    unzip_directory(app, "main", archive.string(), root.string(), false);
    auto want = tree(folder);
    EXPECT_EQ(tree(root / "Lage"), want);
    for (const auto& rel : want) {
        if (rel.back() == '/') continue;
        EXPECT_TRUE(read_file(folder / rel) == read_file(root / "Lage" / rel)) << rel;
    }
    auto u = run("unzip -tq " + quote(archive.string()));
    EXPECT_EQ(u.code, 0) << u.output;
}

struct Hostile {
    const char* label;
    std::string text;                  // the failure's text
    std::vector<std::string> written;  // below target
};

TEST(UnzipHostile, TheCheckingPassRefusesBeforeAnythingIsWritten) {
    TempDir dir;
    fs::path src = dir / "src";
    fs::create_directories(src);
    write_file(src / "Lage.json", "scenario");
    auto scenario = stored_entry("Lage.json", "scenario");
    auto raw = [&](const std::string& bad_name) {
        return raw_zip({scenario, stored_entry(bad_name, "evil")});
    };
    const std::string path_fault = "invalid Zip archive: Invalid file path";
    const std::string no_scenario = "invalid Zip archive: the archive holds no scenario file";

    struct Row {
        Hostile h;
        std::string bytes;
    };
    std::vector<Row> rows = {
        {{"climbing", path_fault, {}}, raw("../evil.txt")},
        {{"climbing behind a folder", path_fault, {}}, raw("ScenarioSaveData\\..\\..\\evil.txt")},
        {{"absolute path", path_fault, {}}, raw("/tmp/orvex-evil.txt")},
        {{"drive letter", path_fault, {}}, raw("C:\\evil.txt")},
        {{"drive-relative", path_fault, {}}, raw("c:evil.txt")},
        {{"network path", path_fault, {}}, raw("\\\\server\\share\\evil.txt")},
        {{"NUL in a name", path_fault, {}}, raw(std::string("evil\0.txt", 9))},
        {{"climbing after a \".\"", path_fault, {}}, raw("./../evil.txt")},
        {{"climbing past an undone folder", path_fault, {}},
         raw("ScenarioSaveData/x/../../../evil.txt")},
        {{"a file that ends in \"..\"", path_fault, {}}, raw("Maps/x/..")},
        {{"a file that ends in \".\"", path_fault, {}}, raw("Maps/.")},
        {{"a file named like the save data through \"..\"",
          "invalid Zip archive: a file entry takes the place of a folder: x/../ScenarioSaveData",
          {}},
         raw("x/../ScenarioSaveData")},
        {{"scenario folder would be ..",
          "invalid Zip archive: the scenario entry names no scenario folder: x/...json",
          {}},
         raw_zip({stored_entry("x/...json", "s")})},
        {{"scenario without a last component", path_fault, {}},
         raw_zip({stored_entry("a/..", "s")})},
        // Without a scenario entry there is no scenario folder: the save data would land in the
        // scenario root itself.
        {{"save data alone", no_scenario, {}},
         raw_zip({stored_entry("ScenarioSaveData/a.sav", "a")})},
        {{"scenario named like the save data", no_scenario, {}},
         raw_zip({stored_entry("ScenarioSaveData_1.json", "s"),
                  stored_entry("ScenarioSaveData/a.sav", "a")})},
        {{"save data folder alone", no_scenario, {}},
         raw_zip({stored_entry("ScenarioSaveData/", "")})},
        {{"no entries", no_scenario, {}}, raw_zip({})},
        {{"not a ZIP",
          "invalid Zip archive: no end of central directory record (not a Zip archive)",
          {}},
         std::string(5000, 'z')},
    };
    {
        auto r = run("cd " + quote(src.string()) + " && zip -q -P secret " +
                     quote((dir / "enc.zip").string()) + " Lage.json");
        ASSERT_EQ(r.code, 0) << r.output;
        rows.push_back(
            {{"encrypted", "unsupported Zip archive: encrypted entries are not supported", {}},
             read_file(dir / "enc.zip")});
        r = run("python3 " + quote(fixture_script().string()) + " pyzip " +
                quote((dir / "lzma.zip").string()) + " lzma " + quote(src.string()) + " Lage.json");
        ASSERT_EQ(r.code, 0) << r.output;
        rows.push_back({{"unknown method",
                         "unsupported Zip archive: compression method 14 is not supported",
                         {}},
                        read_file(dir / "lzma.zip")});
        std::string whole =
            raw_zip({scenario, stored_entry("ScenarioSaveData/a.sav", sample(20000, 5))});
        rows.push_back(
            {{"truncated",
              "invalid Zip archive: no end of central directory record (not a Zip archive)",
              {}},
             whole.substr(0, whole.size() / 2)});
        // Damaged data: the entries before it stay, the damaged file stays as written.
        auto bad = stored_entry("ScenarioSaveData/b.sav", "damaged");
        bad.crc ^= 1;
        rows.push_back({{"bad CRC",
                         "Invalid checksum",
                         {"Lage/", "Lage/Lage.json", "Lage/ScenarioSaveData/",
                          "Lage/ScenarioSaveData/a.sav", "Lage/ScenarioSaveData/b.sav"}},
                        raw_zip({scenario, stored_entry("ScenarioSaveData/a.sav", "fine"), bad,
                                 stored_entry("ScenarioSaveData/c.sav", "after")})});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.h.label);
        TempDir box;
        fs::path archive = box / "in.orvex", target = box / "a" / "b" / "root";
        fs::create_directories(target);
        write_file(archive, row.bytes);
        FakeApp app;
        LogTail log;
        unzip_directory(app, "main", archive.string(), target.string(), false);
        auto r = log.records();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back(), failure(row.h.text));
        EXPECT_EQ(tree(target), row.h.written);
        // nothing beside the target on any level
        std::vector<std::string> all{"a/", "a/b/", "a/b/root/", "in.orvex"};
        for (const auto& w : row.h.written) all.push_back("a/b/root/" + w);
        std::sort(all.begin(), all.end());
        EXPECT_EQ(tree(box.path), all);
        EXPECT_FALSE(fs::exists("/tmp/orvex-evil.txt"));
    }
}

// Stored entries are copied as they are read; a compressed one that fits in memory is
// decompressed ahead on a worker (enough data for the workers to start) and written afterwards.
TEST(UnzipHostile, BadCrcKeepsTheDamagedFileAsWritten) {
    const std::string damaged = sample(std::size_t{5} << 20, 44);
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "Deflate" : "stored");
        TempDir dir;
        auto bad = compressed ? deflate_entry("ScenarioSaveData/b.sav", damaged)
                              : stored_entry("ScenarioSaveData/b.sav", damaged);
        bad.crc ^= 1;
        write_file(dir / "in.orvex",
                   raw_zip({stored_entry("Lage.json", "s"),
                            deflate_entry("ScenarioSaveData/a.sav", sample(100000, 45)), bad,
                            deflate_entry("ScenarioSaveData/c.sav", "after")}));
        fs::create_directories(dir / "root");
        FakeApp app;
        LogTail log;
        unzip_directory(app, "main", (dir / "in.orvex").string(), (dir / "root").string(), true);
        auto r = log.records();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back(), failure("Invalid checksum"));
        EXPECT_TRUE(read_file(dir / "root" / "Lage" / "ScenarioSaveData" / "b.sav") == damaged);
        EXPECT_EQ(read_file(dir / "root" / "Lage" / "ScenarioSaveData" / "a.sav"),
                  sample(100000, 45));
        EXPECT_FALSE(fs::exists(dir / "root" / "Lage" / "ScenarioSaveData" / "c.sav"));
    }
}

// Unpacks an archive of a scenario file and `entry` from `box`/in.orvex into a fresh `box`/root
// (replacing); the log records of it.
std::vector<std::string> unpack_beside_a_scenario(const fs::path& box, const RawSpec& entry) {
    fs::path archive = box / "in.orvex", root = box / "root";
    fs::remove_all(root);
    fs::create_directories(root);
    write_file(archive, raw_zip({stored_entry("Lage.json", "s"), entry}));
    FakeApp app;
    LogTail log;
    unzip_directory(app, "main", archive.string(), root.string(), true);
    return log.records();
}

// Data that comes to more than the entry's recorded size is refused before more than that size
// is written, whatever the method: a few hundred bytes would otherwise write 200 MiB. Deflate
// entries up to 64 MiB are inflated whole into room for their size, larger ones streamed.
TEST(UnzipHostile, OutputIsHeldToTheRecordedSize) {
    TempDir dir;
    const std::string zeros(std::size_t{200} << 20, '\0');
    write_file(dir / "zeros", zeros);
    auto packed_by = [&](const std::string& tool) {
        auto r = run(tool + " " + quote((dir / "zeros").string()));
        EXPECT_EQ(r.code, 0);
        return r.output;
    };
    const std::string deflated = deflate_entry("", zeros).payload;
    struct Row {
        const char* label;
        std::string payload;
        std::uint16_t method;
        std::uint64_t recorded;
    } rows[] = {
        {"stored", zeros.substr(0, std::size_t{1} << 20), 0, 10},
        {"Deflate, inflated whole", deflated, 8, 10},
        {"Deflate, streamed", deflated, 8, std::uint64_t{65} << 20},
        {"bzip2", packed_by("bzip2 -9 -c"), 12, 10},
        {"Zstandard", packed_by("zstd -q -19 -c"), 93, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        TempDir box;
        const std::uint32_t crc = zlib_crc(row.method == 0 ? row.payload : zeros);
        RawSpec lie{"ScenarioSaveData/big.sav", row.payload, row.method, 0, crc, row.recorded};
        auto r = unpack_beside_a_scenario(box.path, lie);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back(),
                  failure("invalid Zip archive: entry data is larger than its recorded size"));
        EXPECT_LE(fs::file_size(box / "root" / "Lage" / "ScenarioSaveData" / "big.sav"),
                  row.recorded);
    }
}

// bzip2 and Zstandard entries over 64 MiB are streamed into their files; a stream cut short is
// refused as truncated.
TEST(UnzipLarge, Bzip2AndZstandardEntriesOver64MiBAndTheirTruncation) {
    TempDir dir;
    const std::string data = sample((std::size_t{65} << 20) + 321, 77);
    write_file(dir / "big.sav", data);
    struct Method {
        const char* tool;
        std::uint16_t id;
    } methods[] = {{"bzip2 -1 -c", 12}, {"zstd -q -c", 93}};
    for (const Method& m : methods) {
        auto r = run(std::string(m.tool) + " " + quote((dir / "big.sav").string()));
        ASSERT_EQ(r.code, 0);
        for (bool cut : {false, true}) {
            SCOPED_TRACE(std::string(m.tool) + (cut ? ", cut short" : ", whole"));
            std::string payload = cut ? r.output.substr(0, r.output.size() - 200) : r.output;
            RawSpec big{"ScenarioSaveData/big.sav", payload, m.id, 0, zlib_crc(data), data.size()};
            auto records = unpack_beside_a_scenario(dir.path, big);
            ASSERT_FALSE(records.empty());
            if (cut) {
                EXPECT_EQ(records.back(), failure("invalid Zip archive: entry data is truncated"));
            } else {
                EXPECT_EQ(records.back(), "INFO Extracting file successfully!");
                EXPECT_TRUE(read_file(dir / "root" / "Lage" / "ScenarioSaveData" / "big.sav") ==
                            data);
            }
        }
    }
}

// Two vectors of another ZIP reader's tests, built here byte for byte, and two of our own: a
// comment that holds a whole ZIP64 end record with its locator, and one whose locator leads to a
// local header. ZIP64 records count only when a field of the end record is saturated, and only
// when the locator leads to one.
TEST(ReaderVectors, AZip64LocatorSignatureInACommentAndAHugeDeclaredSize) {
    auto le = [](std::uint64_t v, int bytes) {
        std::string s;
        for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
        return s;
    };
    const std::string locator_sig("PK\x06\x07", 4);
    // Disk 0, the record at `offset`, one disk.
    auto locator = [&](std::uint64_t offset) {
        return locator_sig + le(0, 4) + le(offset, 8) + le(1, 4);
    };
    // A ZIP64 end record of an empty archive: no entries, an empty directory at offset 0.
    const std::string empty_end64 = std::string("PK\x06\x06", 4) + le(44, 8) + le(45, 2) +
                                    le(45, 2) + le(0, 4) + le(0, 4) + le(0, 8) + le(0, 8) +
                                    le(0, 8) + le(0, 8);
    struct Row {
        const char* label;
        std::size_t entries;
        std::string comment;  // of the last central header
    } rows[] = {
        {"no field saturated", 1, locator_sig + std::string(16, 'x')},
        {"entry count saturated", 65535, locator_sig + std::string(16, 'x')},
        {"no field saturated, a whole ZIP64 end record", 1, empty_end64 + locator(0)},
        {"entry count saturated, the locator leads to a local header", 65535, locator(0)},
    };
    for (const Row& row : rows)
        [&] {
            SCOPED_TRACE(row.label);
            // The comment puts "PK\x06\x07" 20 bytes before the end record, where a ZIP64 locator
            // would stand; the archive is a plain one.
            std::vector<RawSpec> specs;
            for (std::size_t i = 0; i + 1 < row.entries; ++i)
                specs.push_back(stored_entry("ScenarioSaveData/" + std::to_string(i), ""));
            specs.push_back(stored_entry("Lage.json", "scenario"));
            specs.back().comment = row.comment;
            std::string bytes = raw_zip(specs);
            ASSERT_EQ(bytes.substr(bytes.size() - 42, 4), locator_sig);
            auto a = orvex::zip::Archive::open(bytes_of(bytes));
            ASSERT_TRUE(a) << a.error().text;
            ASSERT_EQ(a->size(), row.entries);
            EXPECT_TRUE(orvex::zip::check_all(*a));
            orvex::zip::Buffer out;
            EXPECT_TRUE(a->extract_whole(row.entries - 1, out));
            EXPECT_EQ(std::string(out.bytes().begin(), out.bytes().end()), "scenario");
        }();
    [&] {
        SCOPED_TRACE("a declared size of 1.8e19 bytes");
        RawSpec e = deflate_entry("Lage.json", "scenario");
        e.usize = 18'000'000'000'000'000'000ull;
        std::string bytes = raw_zip({e});
        auto a = orvex::zip::Archive::open(bytes_of(bytes));
        ASSERT_TRUE(a) << a.error().text;
        EXPECT_EQ(a->entry(0).uncompressed_size, e.usize);
        orvex::zip::Buffer out;
        orvex::zip::Status st;
        EXPECT_NO_THROW(st = a->extract_whole(0, out));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text,
                  "invalid Zip archive: entry data is smaller than its recorded size");
    }();
}

}  // namespace
}  // namespace ziptest

namespace ziptest {
namespace {

// The extraction for other callers (product archives): every entry is checked before the first
// file is written.
TEST(ExtractFile, ChecksEveryEntryBeforeWriting) {
    TempDir dir;
    fs::path out = dir / "out";
    fs::create_directories(out);
    write_file(dir / "bad.zip",
               raw_zip({stored_entry("bin/tool", "ok"), stored_entry("bin/../../evil", "x")}));
    auto st = orvex::zip::extract_file(dir / "bad.zip", out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "invalid Zip archive: Invalid file path");
    EXPECT_TRUE(tree(out).empty());
    EXPECT_FALSE(fs::exists(dir / "evil"));

    write_file(dir / "good.zip",
               raw_zip({stored_entry("bin/tool", "ok"), stored_entry("share\\doc.txt", "doc"),
                        stored_entry("./share/./x/../readme", "r")}));
    EXPECT_TRUE(orvex::zip::extract_file(dir / "good.zip", out));
    EXPECT_EQ(tree(out), (std::vector<std::string>{"bin/", "bin/tool", "share/", "share/doc.txt",
                                                   "share/readme"}));
    EXPECT_EQ(read_file(out / "share" / "doc.txt"), "doc");
}

// A folder given as the archive is refused like a file one may not read.
TEST(UnzipHostile, AFolderAsTheArchiveIsTheAccessDeniedKind) {
    TempDir dir;
    fs::create_directories(dir / "in.orvex");
    fs::create_directories(dir / "root");
    FakeApp app;
    LogTail log;
    unzip_directory(app, "main", (dir / "in.orvex").string(), (dir / "root").string(), false);
    auto r = log.records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], "ERROR please run again with appropriate permissions.");
    EXPECT_TRUE(tree(dir / "root").empty());
}

}  // namespace
}  // namespace ziptest
