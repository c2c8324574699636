// The testbed's product and download servers, over real HTTP on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "jwt.hpp"
#include "testkit.hpp"

namespace tk = orvex::testkit;
using nlohmann::json;

namespace {
// Wall-clock seconds since the epoch, the scale of a token's iat and exp claims, so verify_jwt
// judges expiry against the real time.
long long now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Hashes the whole string in one EVP_Digest call and spells each digest byte as two lowercase hex
// digits; SHA-256's 32 bytes give 64 characters, the form the sidecar files and the patch Sha256
// fields are compared against.
std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    // Two hex digits plus the terminating NUL that snprintf always writes.
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        hex += buf;
    }
    return hex;
}

// One Testbed serves every test of the suite: it is created before the first test and deleted
// after the last, so a switch one test turns on stays on for the next unless that test turns it
// off again.
class TestbedServers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testbed_ = new tk::Testbed(); }
    static void TearDownTestSuite() {
        delete testbed_;
        testbed_ = nullptr;
    }
    static const std::string& product() { return testbed_->product_url(); }
    static const std::string& download() { return testbed_->download_url(); }
    // Headers of a token-guarded call: the bearer token and a JSON content type.
    static std::map<std::string, std::string> bearer(const std::string& token) {
        return {{"Authorization", "Bearer " + token}, {"Content-type", "application/json"}};
    }
    static tk::Testbed* testbed_;
};
tk::Testbed* TestbedServers::testbed_ = nullptr;

// Checks a reply three ways: the expected status, a content type holding application/json, and a
// body that parses as JSON; callers that accept several statuses pass the reply's own status so
// only the last two checks bite.
void expect_json_reply(const tk::HttpReply& r, int status) {
    EXPECT_EQ(r.status, status);
    EXPECT_NE(r.header("content-type").find("application/json"), std::string::npos)
        << r.header("content-type");
    EXPECT_FALSE(r.json().is_discarded()) << r.body;
}
}  // namespace

// Logs in each seeded account, checks the user record, then verifies the token with the dataset's
// secret and checks its lifetime as exp minus iat: 3600 seconds for the first two accounts, 120
// for the third.
TEST_F(TestbedServers, LoginAnswersTheUserRecordWithASignedExpiringToken) {
    struct Case {
        const char* email;
        const char* password;
        int id;
        int role;
        long long lifetime;
    } cases[] = {{"tester@orvex.test", "Tester-2026", 7, 1, 3600},
                 {"nutzer@orvex.test", "Nutzer-2026", 8, 0, 3600},
                 {"kurz@orvex.test", "Kurz-2026", 9, 0, 120}};
    // The secret the server signs with, so a token signed with anything else fails verification.
    const std::string secret = tk::dataset()["jwt_secret"];
    for (const auto& c : cases) {
        auto r = tk::http(product(), "PUT", "/api/user/authenticate", {},
                          json{{"Email", c.email}, {"Password", c.password}}.dump());
        expect_json_reply(r, 200);
        auto user = r.json();
        EXPECT_EQ(user["id"], c.id);
        EXPECT_EQ(user["role"], c.role);
        EXPECT_TRUE(user["firstName"].is_string() && user["lastName"].is_string());
        auto token = orvex::testbed::verify_jwt(user["token"].get<std::string>(), secret, now_s());
        // ASSERT ends the test at the first invalid token, before its payload is read.
        ASSERT_EQ(token.check, orvex::testbed::TokenCheck::Valid) << c.email;
        EXPECT_EQ(token.payload["exp"].get<long long>() - token.payload["iat"].get<long long>(),
                  c.lifetime);
    }
    // Wrong password, unknown user, a body that is no login: JSON errors with a message.
    for (const auto& body : {json{{"Email", "tester@orvex.test"}, {"Password", "falsch"}}.dump(),
                             json{{"Email", "niemand@orvex.test"}, {"Password", "x"}}.dump(),
                             std::string("kein json")}) {
        auto r = tk::http(product(), "PUT", "/api/user/authenticate", {}, body);
        // A wrong password or unknown user may answer 401 and a body that is not JSON 400; either
        // is accepted for each of the three bodies.
        EXPECT_TRUE(r.status == 401 || r.status == 400) << body;
        expect_json_reply(r, r.status);
        EXPECT_TRUE(r.json()["message"].is_string());
    }
}

TEST_F(TestbedServers, TokenGuardedListsCarryTheFieldsTheInterfaceReads) {
    std::string tester = tk::login(product(), "tester@orvex.test", "Tester-2026");
    std::string nutzer = tk::login(product(), "nutzer@orvex.test", "Nutzer-2026");
    ASSERT_FALSE(tester.empty());

    auto versions = tk::http(product(), "GET", "/api/version/orvex", bearer(tester));
    expect_json_reply(versions, 200);
    // 7 versions, 2 projects and 3 nightlies are the seeded dataset's counts for user 7.
    ASSERT_EQ(versions.json().size(), 7u);
    for (const auto& v : versions.json()) {
        EXPECT_TRUE(v["id"].is_number() && v["version"].is_string() && v["isLive"].is_boolean() &&
                    v["isBeta"].is_boolean());
        // rfind starting at position 0 can only match there, so this is a starts-with check: each
        // download path must point into the download server's orvex folder.
        EXPECT_EQ(v["downloadPath"].get<std::string>().rfind(download() + "/files/orvex/", 0), 0u);
    }

    auto projects = tk::http(product(), "GET", "/api/project/user/7", bearer(tester));
    expect_json_reply(projects, 200);
    ASSERT_EQ(projects.json().size(), 2u);
    for (const auto& p : projects.json())
        EXPECT_TRUE(p["id"].is_number() && p["name"].is_string() && p["branch"].is_string());

    auto nightlies = tk::http(product(), "GET", "/api/project/nightly/user/7", bearer(tester));
    expect_json_reply(nightlies, 200);
    ASSERT_EQ(nightlies.json().size(), 3u);
    for (const auto& n : nightlies.json()) {
        EXPECT_TRUE(n["id"].is_number() && n["projectId"].is_number() && n["pubDate"].is_string() &&
                    n["compressedSize"].is_number());
        EXPECT_EQ(n["downloadPath"].get<std::string>().rfind(download() + "/files/nightly/", 0),
                  0u);
    }
    // A user without projects sees empty lists; nobody sees another user's lists.
    EXPECT_EQ(tk::http(product(), "GET", "/api/project/user/8", bearer(nutzer)).json(),
              json::array());
    // An authenticated user asking for another user's list gets 403, not the 401 of a refused
    // token.
    EXPECT_EQ(tk::http(product(), "GET", "/api/project/nightly/user/7", bearer(nutzer)).status,
              403);
}

TEST_F(TestbedServers, MissingForgedAndExpiredTokensAreRefused) {
    const std::string secret = tk::dataset()["jwt_secret"];
    long long t = now_s();
    json claims = {{"sub", "7"}, {"email", "tester@orvex.test"}, {"role", 1}};
    // Copies the shared claims and sets only the issue and expiry times, so the tokens differ in
    // nothing else.
    auto with = [&](long long iat, long long exp) {
        json c = claims;
        c["iat"] = iat;
        c["exp"] = exp;
        return c;
    };
    // Issued two hours ago and expired ten seconds ago but correctly signed, so only its expiry
    // can refuse it.
    std::string expired = orvex::testbed::sign_jwt(with(t - 7200, t - 10), secret);
    // Valid times but signed with a different secret, so only the signature can refuse it.
    std::string forged = orvex::testbed::sign_jwt(with(t, t + 600), "other");
    struct Case {
        const char* what;
        std::map<std::string, std::string> headers;
        const char* message;
    } cases[] = {{"no token", {}, "Unauthorized"},
                 {"forged", bearer(forged), "Unauthorized"},
                 {"garbage", bearer("a.b.c"), "Unauthorized"},
                 {"expired", bearer(expired), "Token abgelaufen"}};
    // Each of the four cases is tried on each of the three guarded paths, twelve calls; only the
    // expired token gets its own message, all others the plain Unauthorized.
    for (const auto& c : cases) {
        for (const char* path :
             {"/api/version/orvex", "/api/project/user/7", "/api/project/nightly/user/7"}) {
            auto r = tk::http(product(), "GET", path, c.headers);
            expect_json_reply(r, 401);
            EXPECT_EQ(r.json()["message"], c.message) << c.what << " " << path;
        }
    }
}

// Cases: a one-step chain, a two-step chain through 1.9.4, a beta step, a jump from 1.8.2 answered
// with InitialVersion 1.10.0 and no steps, and a downgrade with no path that gets 404.
TEST_F(TestbedServers, PatchPathsAnswerChainsReinstallsAndMissingPaths) {
    struct Case {
        const char* from;
        const char* to;
        int status;
        std::vector<std::string> steps;
        // Null for a plain chain; otherwise the version the answer must name as InitialVersion.
        json initial;
    } cases[] = {
        {"1.9.3", "1.9.4", 200, {"1.9.3-1.9.4"}, nullptr},
        {"1.9.3", "1.10.0", 200, {"1.9.3-1.9.4", "1.9.4-1.10.0"}, nullptr},
        {"1.11.0b", "1.11.1b", 200, {"1.11.0b-1.11.1b"}, nullptr},
        {"1.8.2", "1.10.0", 200, {}, "1.10.0"},
        {"1.10.0", "1.9.3", 404, {}, nullptr},
    };
    for (const auto& c : cases) {
        auto r =
            tk::http(product(), "GET",
                     std::string("/api/patch/path?fromVersion=") + c.from + "&toVersion=" + c.to);
        expect_json_reply(r, c.status);
        auto j = r.json();
        // Error replies carry only a message, so the path fields are checked for 200 only.
        if (c.status != 200) {
            EXPECT_EQ(j["message"], "Kein Patchpfad gefunden");
            continue;
        }
        EXPECT_EQ(j["InitialVersion"], c.initial) << c.from;
        EXPECT_EQ(j["FromVersion"], c.from);
        EXPECT_EQ(j["ToVersion"], c.to);
        ASSERT_EQ(j["Steps"].size(), c.steps.size());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            std::string path = j["Steps"][i]["DownloadPath"];
            // A step named 1.9.3-1.9.4 must point at patches/1.9.3-1.9.4.zip on the download
            // server.
            EXPECT_EQ(path, download() + "/files/orvex/patches/" + c.steps[i] + ".zip");
            auto file = tk::data_dir() / ("files/orvex/patches/" + c.steps[i] + ".zip");
            // The advertised hash must match the file the download server serves from the data
            // directory.
            EXPECT_EQ(j["Steps"][i]["Sha256"], sha256_hex(tk::read_file(file)));
        }
    }
}

TEST_F(TestbedServers, LauncherStatusAndNewsShapes) {
    auto status = tk::http(product(), "GET", "/api/version/launcher/update-status/0.2.8");
    expect_json_reply(status, 200);
    // The launcher's current version 0.2.8 gets a null url and its own version back.
    EXPECT_TRUE(status.json()["url"].is_null());
    EXPECT_EQ(status.json()["version"], "0.2.8");

    // The switch is turned off right after the one request that needs it and before any check, so
    // later tests on the shared testbed see no update.
    tk::http(product(), "POST", "/testbed/switches", {}, R"({"launcher_update":true})");
    auto update = tk::http(product(), "GET", "/api/version/launcher/update-status/0.2.8").json();
    tk::http(product(), "POST", "/testbed/switches", {}, R"({"launcher_update":false})");
    EXPECT_EQ(update["version"], "0.2.9");
    EXPECT_EQ(update["url"], download() + "/launcher/releases/orvex-launcher-0.2.9.zip");

    auto all = tk::http(product(), "GET", "/api/news");
    expect_json_reply(all, 200);
    ASSERT_EQ(all.json().size(), 3u);
    for (const auto& n : all.json())
        EXPECT_TRUE(n["id"].is_number() && n["title"].is_string() && n["text"].is_string() &&
                    n["date"].is_string());
    auto latest = tk::http(product(), "GET", "/api/news/latest/2").json();
    ASSERT_EQ(latest.size(), 2u);
    // The first of the latest two equals the first of the full list, so both lists start with the
    // same entry.
    EXPECT_EQ(latest[0], all.json()[0]);
}

TEST_F(TestbedServers, CorsAnswersOnlyTheShellOriginAndAlsoOnErrors) {
    auto pre = tk::http(product(), "OPTIONS", "/api/version/orvex",
                        {{"Origin", "orvex://localhost"},
                         {"Access-Control-Request-Method", "GET"},
                         {"Access-Control-Request-Headers", "authorization,content-type"}});
    // The preflight is answered 204; the login's PUT and the Authorization header must both be
    // allowed for page script to make those calls.
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.header("access-control-allow-origin"), "orvex://localhost");
    EXPECT_NE(pre.header("access-control-allow-headers").find("Authorization"), std::string::npos);
    EXPECT_NE(pre.header("access-control-allow-methods").find("PUT"), std::string::npos);

    auto refused =
        tk::http(product(), "GET", "/api/version/orvex", {{"Origin", "orvex://localhost"}});
    // A refused call still carries the allow-origin header; without it page script could not read
    // the 401's message.
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("access-control-allow-origin"), "orvex://localhost");
    auto missing = tk::http(product(), "GET", "/api/nichts", {{"Origin", "orvex://localhost"}});
    expect_json_reply(missing, 404);
    EXPECT_EQ(missing.header("access-control-allow-origin"), "orvex://localhost");

    auto foreign = tk::http(product(), "GET", "/api/news", {{"Origin", "http://evil.test"}});
    // Any other origin gets no allow-origin header, so its script cannot read the answer.
    EXPECT_EQ(foreign.header("access-control-allow-origin"), "");
}

TEST_F(TestbedServers, DownloadServerAnswersHeadRangesAndChecksums) {
    std::string token = tk::login(product(), "tester@orvex.test", "Tester-2026");
    const std::string path = "/files/orvex/1.9.3/orvex-1.9.3.zip";
    std::string bytes = tk::read_file(tk::data_dir() / path.substr(1));
    auto auth = bearer(token);

    // HEAD reports the file's length, ETag and byte-range support without sending the body.
    auto head = tk::http(download(), "HEAD", path, auth);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(head.header("accept-ranges"), "bytes");
    EXPECT_FALSE(head.header("etag").empty());
    EXPECT_FALSE(head.header("x-orvex-uncompressed-size").empty());

    struct Case {
        std::string range;
        int status;
        // First byte and length of the slice expected in the body; unused for 416.
        std::size_t first, length;
    } cases[] = {{"bytes=0-9", 206, 0, 10},
                 {"bytes=100-", 206, 100, bytes.size() - 100},
                 {"bytes=-16", 206, bytes.size() - 16, 16},
                 {"bytes=" + std::to_string(bytes.size()) + "-", 416, 0, 0},
                 {"", 200, 0, bytes.size()}};
    // For a file of N bytes: bytes=0-9 gives the first 10 bytes, bytes=100- the bytes from 100 to
    // the end, bytes=-16 the last 16, a start at N lies past the end and gets 416, and no Range
    // gives all N bytes with 200.
    for (const auto& c : cases) {
        auto headers = auth;
        if (!c.range.empty()) headers["Range"] = c.range;
        auto r = tk::http(download(), "GET", path, headers);
        EXPECT_EQ(r.status, c.status) << c.range;
        // A 416 has no slice to compare.
        if (c.status == 416) continue;
        EXPECT_EQ(r.body, bytes.substr(c.first, c.length)) << c.range;
        if (c.status == 206) {
            // The header names the first and last byte, both inclusive, and the total: for
            // bytes=0-9 it reads bytes 0-9/N.
            EXPECT_EQ(r.header("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                                     std::to_string(c.first + c.length - 1) + "/" +
                                                     std::to_string(bytes.size()));
        }
    }

    auto sidecar = tk::http(download(), "GET", path + ".sha256", auth);
    // The sidecar holds the hex digest and one newline.
    EXPECT_EQ(sidecar.body, sha256_hex(bytes) + "\n");
    EXPECT_EQ(tk::http(download(), "GET", path).status, 401);
    // A path climbing out of the files folder must get some 4xx, whichever one the server picks.
    EXPECT_EQ(tk::http(download(), "GET", "/files/../dataset.json", auth).status / 100, 4);
}

TEST_F(TestbedServers, DownloadSwitchesInjectFailuresAndLies) {
    std::string token = tk::login(product(), "tester@orvex.test", "Tester-2026");
    const std::string path = "/files/orvex/1.9.4/orvex-1.9.4.zip";
    std::string bytes = tk::read_file(tk::data_dir() / path.substr(1));

    // Every GET answers with the forced status until it is set back to 0.
    tk::download_switches(download(), {{"fail_status", 500}});
    EXPECT_EQ(tk::http(download(), "GET", path, bearer(token)).status, 500);
    // fail_status 0 lifts the forced status in the same call that makes the sidecar lie.
    tk::download_switches(download(), {{"fail_status", 0}, {"wrong_checksum", true}});
    EXPECT_NE(tk::http(download(), "GET", path + ".sha256", bearer(token)).body,
              sha256_hex(bytes) + "\n");
    // The counters are reset so the byte budget of 100000 counts from this download on.
    tk::download_switches(
        download(),
        {{"wrong_checksum", false}, {"reset_counters", true}, {"fail_after_bytes", 100000}});
    auto cut = tk::http(download(), "GET", path, bearer(token));
    // The cut may show as a failed call with status -1 or as a body shorter than the file.
    EXPECT_TRUE(cut.status == -1 || cut.body.size() < bytes.size());
    // Once the budget is spent the next download gets 503.
    EXPECT_EQ(tk::http(download(), "GET", path, bearer(token)).status, 503);
    // The switches call answers the counters, whose bytes_served must have reached the budget; -1
    // lifts the limit, and the last download gets the whole file again.
    auto stats = tk::download_switches(download(), {{"fail_after_bytes", -1}});
    EXPECT_GE(stats["bytes_served"].get<long long>(), 100000);
    EXPECT_EQ(tk::http(download(), "GET", path, bearer(token)).body, bytes);
}

TEST_F(TestbedServers, ServeInsteadAnswersAnotherFilesBytesChecksumAndETag) {
    std::string token = tk::login(product(), "tester@orvex.test", "Tester-2026");
    const std::string path = "/files/orvex/1.9.3/orvex-1.9.3.zip";
    const std::string other = "/files/orvex/1.9.4/orvex-1.9.4.zip";
    // The other file's ETag is read before the switch, since the mapped path must then report it.
    std::string etag = tk::http(download(), "HEAD", other, bearer(token)).header("etag");
    // Maps the requested path to the other file; the HEAD, the body and the sidecar below must all
    // come from the other file.
    tk::download_switches(download(), {{"serve_instead", {{path, other}}}});
    auto head = tk::http(download(), "HEAD", path, bearer(token));
    auto body = tk::http(download(), "GET", path, bearer(token)).body;
    auto sum = tk::http(download(), "GET", path + ".sha256", bearer(token)).body;
    // The mapping is cleared before the checks, so the shared testbed serves real files again even
    // if a check fails; the last call shows the path's own bytes are back.
    tk::download_switches(download(), {{"serve_instead", json::object()}});
    const std::string bytes = tk::read_file(tk::data_dir() / other.substr(1));
    EXPECT_EQ(head.header("etag"), etag);
    EXPECT_EQ(body, bytes);
    EXPECT_EQ(sum, sha256_hex(bytes) + "\n");
    EXPECT_EQ(tk::http(download(), "GET", path, bearer(token)).body,
              tk::read_file(tk::data_dir() / path.substr(1)));
}

TEST_F(TestbedServers, ServerThrottleHoldsAllConnectionsTogether) {
    std::string token = tk::login(product(), "tester@orvex.test", "Tester-2026");
    const std::string path = "/files/orvex/1.9.3/orvex-1.9.3.zip";
    const std::string bytes = tk::read_file(tk::data_dir() / path.substr(1));
    // Two connections of 50,000 bytes each at 100,000 bytes per second for the whole server take
    // about a second; throttled per connection they would take half of it.
    tk::download_switches(download(), {{"server_throttle", 100000}});
    // One slot per thread, so the two threads never write the same string.
    std::string parts[2];
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        // i is copied into each thread; token and parts are shared by reference and outlive the
        // joined threads.
        readers.emplace_back([&, i] {
            auto headers = bearer(token);
            // Thread 0 asks for bytes 0-49999 and thread 1 for 50000-99999, so together their
            // parts are the first 100000 bytes.
            headers["Range"] =
                "bytes=" + std::to_string(i * 50000) + "-" + std::to_string(i * 50000 + 49999);
            parts[i] = tk::http(download(), "GET", path, headers).body;
        });
    }
    for (auto& t : readers) t.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Turned off before the checks so later tests download unthrottled.
    tk::download_switches(download(), {{"server_throttle", 0}});
    EXPECT_EQ(parts[0] + parts[1], bytes.substr(0, 100000));
    // 0.8 leaves slack below the second a shared limit needs, yet lies well above the half second
    // of a per-connection limit.
    EXPECT_GE(seconds, 0.8);
}

TEST(TestbedDataSet, ArchivesOpenWithOutsideToolsAndCarryAnExecutableProduct) {
    auto data = tk::dataset();
    std::string files, expected;
    for (const auto& v : data["versions"]) {
        auto file = tk::data_dir() / v["downloadPath"].get<std::string>().substr(1);
        // unzip -tq tests every member's integrity and prints No errors detected when all pass;
        // the path is single-quoted for the shell.
        std::string out = tk::run_command("unzip -tq '" + file.string() + "' 2>&1");
        EXPECT_NE(out.find("No errors detected"), std::string::npos) << file << out;
        files += " '" + file.string() + "'";
        // One line per archive, in the same order as the file list: the executable's mode
        // 0o100755, a regular file with permissions rwxr-xr-x, the dataset's version, and True for
        // a matching size.
        expected += "0o100755 " + v["version"].get<std::string>() + " True\n";
    }
    // One python3 run reads every archive: the product's mode, the manifest's version and size.
    std::string check = tk::run_command(
        "python3 -c \"import zipfile,json,sys\n"
        "for f in sys.argv[1:]:\n"
        "  z=zipfile.ZipFile(f); m=json.loads(z.read('orvex_manifest.json'))\n"
        "  print(oct(z.getinfo('Orvex.exe').external_attr>>16), m['Version'],"
        " m['UncompressedSize']==sum(i.file_size for i in z.infolist()"
        " if i.filename!='orvex_manifest.json'))\"" +
        files);
    // The manifest's version must equal the dataset's, and its UncompressedSize the summed sizes
    // of all other members.
    EXPECT_EQ(check, expected);
}

// The fixed ports are used by one test after another, some of whose servers (a relay in a test
// script, an earlier testbed) leave their closed connections in TIME_WAIT. A new testbed must
// listen there at once; a port a running server listens on must stay refused, not shared.
TEST(TestbedPorts, ListensWhereClosedConnectionsLingerButNotBesideALiveServer) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // A zeroed address has port 0, so bind lets the kernel pick a free port, read back by
    // getsockname.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    // The server side closes first, so the TIME_WAIT entry holds the listening port.
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int accepted = accept(listener, nullptr, nullptr);
    // Closing the accepted end first makes this side the active closer, so its TIME_WAIT entry
    // sits on the listening port.
    close(accepted);
    char byte;
    // read returns 0 once the client has seen the server's close, so that close is known to come
    // first.
    EXPECT_EQ(read(client, &byte, 1), 0);
    close(client);
    close(listener);

    std::unique_ptr<tk::Testbed> first;
    ASSERT_NO_THROW(
        first = std::make_unique<tk::Testbed>(std::vector<std::string>{"--product-port", port}));
    EXPECT_EQ(std::to_string(first->product_port()), port);
    // 404 for an unknown path shows a server on that port answers HTTP.
    EXPECT_EQ(tk::http(first->product_url(), "GET", "/no-such-path").status, 404);
    // A second testbed on the port the first one holds must fail with runtime_error rather than
    // share it.
    EXPECT_THROW(tk::Testbed(std::vector<std::string>{"--product-port", port}), std::runtime_error)
        << "a second testbed listens on port " << port << " beside the running one";
}
