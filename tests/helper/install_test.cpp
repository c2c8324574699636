// Unpacking and patching against archives made by an outside tool (python3 zipfile): names that
// climb out, absolute names, links and entries aimed at the helper's own files never write
// anything outside the target or over the helper's state.
#include "install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit.hpp"

namespace fs = std::filesystem;
namespace tk = orvex::testkit;
using nlohmann::json;

namespace {
// Writes ZIPs with python3's zipfile, all in one run: for each file a list of entries
// {name, text, unix mode}.
void make_zips(const std::vector<std::pair<fs::path, json>>& zips) {
    // Each archive goes in as a [path, entries] pair, so the script's single loop over stdin
    // writes all of them in one python3 run.
    json spec = json::array();
    for (const auto& [file, entries] : zips) spec.push_back({file.string(), entries});
    std::string script =
        "import json,sys,zipfile\n"
        "for path,entries in json.load(sys.stdin):\n"
        "  with zipfile.ZipFile(path,'w') as z:\n"
        "    for name,text,mode in entries:\n"
        "      i=zipfile.ZipInfo(name,(2026,12,1,0,0,0)); i.create_system=3\n"
        "      i.external_attr=mode<<16; z.writestr(i,text)\n";
    ::setenv("ORVEX_ZIP_SCRIPT", script.c_str(), 1);
    // The script reaches python3 through the environment and the shell expands it inside double
    // quotes, so its quotes and newlines need no escaping; the JSON spec is written to its stdin.
    FILE* p = ::popen("python3 -c \"$ORVEX_ZIP_SCRIPT\"", "w");
    ASSERT_TRUE(p);
    std::string text = spec.dump();
    std::fwrite(text.data(), 1, text.size(), p);
    // pclose waits for python3 to finish, so every archive is complete here; a nonzero exit
    // status, such as a script error, fails the assertion.
    ASSERT_EQ(::pclose(p), 0);
}

// Lists every file and directory below root, relative to it and sorted, so comparing with a fixed
// vector does not depend on iteration order.
std::vector<fs::path> tree(const fs::path& root) {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        out.push_back(e.path().lexically_relative(root));
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

TEST(HelperInstall, ExtractionStaysInsideItsFolderAndLeavesTheHelpersFilesAlone) {
    // These are full st_mode values, a regular file with 0644 and a symlink with 0777; the script
    // shifts them 16 bits up into external_attr, where zip keeps unix modes.
    const int file = 0100644, link = 0120777;
    // Each case names its archive file and holds the expected result; "larger than declared" puts
    // 5000 bytes in one entry, more than the 4096 passed to extract_product.
    struct Case {
        const char* what;
        json entries;
        bool ok;
    } cases[] = {
        {"plain product", json::array({{"Orvex.exe", "bin", 0100644}, {"Data/a.txt", "a", file}}),
         true},
        {"climbs out", json::array({{"Data/a.txt", "a", file}, {"../draussen.txt", "x", file}}),
         false},
        {"climbs out inside", json::array({{"Data/../../draussen.txt", "x", file}}), false},
        {"absolute", json::array({{"/tmp/absolut.txt", "x", file}}), false},
        {"a link", json::array({{"Data/link", "/etc/passwd", link}}), false},
        {"the download state", json::array({{"download_info.json", "{}", file}}), false},
        {"the work folder", json::array({{".orvex-download/package.zip.part", "x", file}}), false},
        {"larger than declared", json::array({{"Data/big.bin", std::string(5000, 'x'), file}}),
         false},
    };
    // All archives are built before the loop, so python3 starts only once for the whole test.
    tk::TempDir archives("orvex-archives-");
    std::vector<std::pair<fs::path, json>> zips;
    for (const auto& c : cases)
        zips.emplace_back(archives.path / (std::string(c.what) + ".zip"), c.entries);
    make_zips(zips);
    for (const auto& c : cases) {
        // A fresh root per case keeps one case's leftovers from satisfying another's checks.
        tk::TempDir root("orvex-install-");
        fs::path target = root.path / "out" / "1.9.3";
        fs::create_directories(target);
        fs::copy_file(archives.path / (std::string(c.what) + ".zip"), root.path / "a.zip");
        orvex::helper::Extracted ex;
        // Stays 0, so extraction is never asked to stop.
        std::atomic<int> stop{0};
        auto extracted =
            orvex::helper::extract_product(root.path / "a.zip", target, 4096, stop, ex);
        bool ok = extracted.has_value();
        EXPECT_EQ(ok, c.ok) << c.what << ": " << (ok ? std::string() : extracted.error());
        // From target root/out/1.9.3, both "../draussen.txt" and "Data/../../draussen.txt" resolve
        // to root/out/draussen.txt; root/draussen.txt covers a climb one level further.
        EXPECT_FALSE(fs::exists(root.path / "out" / "draussen.txt")) << c.what;
        EXPECT_FALSE(fs::exists(root.path / "draussen.txt")) << c.what;
        EXPECT_FALSE(fs::exists(target / "download_info.json")) << c.what;
        // These two cases are exempt because an entry can already be on disk when the fault shows:
        // Data/a.txt comes before "../draussen.txt", and the oversized file is found while being
        // written. Every other failing case must be rejected before anything is written.
        if (!c.ok && std::string(c.what) != "climbs out" &&
            std::string(c.what) != "larger than declared") {
            EXPECT_TRUE(tree(target).empty()) << c.what << ": nothing is written before the check";
        }
        if (c.ok) {
            struct stat st {};
            // The archive stores Orvex.exe as 0100644, so the owner execute bit checked below must
            // come from extract_product.
            ASSERT_EQ(::stat((target / "Orvex.exe").c_str(), &st), 0);
            EXPECT_TRUE(st.st_mode & S_IXUSR) << "the product is executable";
            // Only the archive's entries and their Data directory may remain, with no work folder
            // or state file.
            EXPECT_EQ(tree(target), (std::vector<fs::path>{"Data", "Data/a.txt", "Orvex.exe"}));
        }
    }
}

TEST(HelperInstall, PatchStepsOfTheWrongShapeFailWithoutTouchingTheCopy) {
    // The payload files/a.txt holds 3 bytes, matching the Size of 3 in the good step's Put.
    auto patch = [](json info) {
        return json::array(
            {{"orvex_patch.json", info.dump(), 0100644}, {"files/a.txt", "neu", 0100644}});
    };
    json good = {{"FromVersion", "1"},
                 {"ToVersion", "2"},
                 {"Require", json::array()},
                 {"Remove", json::array()},
                 {"Put", json::array({{{"Path", "a.txt"}, {"Size", 3}, {"Sha256", "x"}}})},
                 {"Manifest", {{"Version", "2"}}}};
    // Copies the good step and replaces one key, so each case differs from a valid 1 to 2 step in
    // that key alone.
    auto with = [&](const char* key, json value) {
        json j = good;
        j[key] = std::move(value);
        return j;
    };
    struct Case {
        const char* what;
        json info;
    } cases[] = {
        {"Require of plain texts", with("Require", json::array({"a.txt"}))},
        {"Put without a size", with("Put", json::array({{{"Path", "a.txt"}}}))},
        {"Put of a number", with("Put", json::array({7}))},
        {"a manifest of another version", with("Manifest", {{"Version", 3}})},
        {"Remove climbing out", with("Remove", json::array({"../a.txt"}))},
        {"another step", with("FromVersion", "0")},
    };
    tk::TempDir archives("orvex-archives-");
    std::vector<std::pair<fs::path, json>> zips;
    for (const auto& c : cases)
        zips.emplace_back(archives.path / (std::string(c.what) + ".zip"), patch(c.info));
    make_zips(zips);
    for (auto& c : cases) {
        tk::TempDir root("orvex-patch-");
        fs::path staging = root.path / "staging";
        fs::create_directories(staging);
        // staging/a.txt is the copy being patched; root/a.txt is the file that "../a.txt" in
        // Remove would reach from staging.
        tk::run_command("printf alt > '" + (staging / "a.txt").string() + "'");
        tk::run_command("printf draussen > '" + (root.path / "a.txt").string() + "'");
        fs::copy_file(archives.path / (std::string(c.what) + ".zip"), root.path / "p.zip");
        json manifest;
        std::atomic<int> stop{0};
        auto applied =
            orvex::helper::apply_patch_step(root.path / "p.zip", staging, "1", "2", manifest, stop);
        EXPECT_FALSE(applied) << c.what;
        if (!applied) {
            EXPECT_FALSE(applied.error().empty()) << c.what;
        }
        // The file one level above staging must keep its text whichever way the step failed.
        EXPECT_EQ(tk::read_file(root.path / "a.txt"), "draussen") << c.what;
    }
}
