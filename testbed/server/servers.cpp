#include "servers.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "jwt.hpp"

namespace orvex::testbed {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr const char* kJson = "application/json; charset=utf-8";

// Unix time in whole seconds; used both for token iat/exp and for expiry checks, so both use the
// same clock.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A file that can't be opened gives null, and text that isn't valid JSON gives a discarded value;
// neither case throws here.
json read_json(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return json();
    return json::parse(in, nullptr, false);
}

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), kJson);
}

void send_message(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, json{{"message", message}});
}

// The prefix match is case-sensitive and needs the space; without it the result is empty and
// verification reports Malformed.
std::string bearer_of(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (auth.compare(0, prefix.size(), prefix) != 0) return {};
    return auth.substr(prefix.size());
}

// The user a valid bearer token names; none (and a 401 written) otherwise.
std::optional<json> authorised(const httplib::Request& req, httplib::Response& res,
                               const json& data, bool check_expiry) {
    // The secret is read from the dataset on each call, so editing jwt_secret in dataset.json
    // invalidates earlier tokens without a restart.
    std::string token = bearer_of(req);
    auto verified =
        verify_jwt(token, data.value("jwt_secret", ""),
                   check_expiry ? std::optional<long long>(now_seconds()) : std::nullopt);
    if (token.empty() || verified.check != TokenCheck::Valid) {
        send_message(res, 401,
                     verified.check == TokenCheck::Expired ? "Token abgelaufen" : "Unauthorized");
        return std::nullopt;
    }
    return verified.payload;
}

// Holds the sender of `bytes` until the whole server has kept to `rate` bytes per second: every
// connection's chunks take their turn on one time line.
void pace(DownloadSwitches& sw, std::size_t bytes, long long rate) {
    std::chrono::steady_clock::time_point wake;
    {
        std::lock_guard g(sw.pace_lock);
        auto now = std::chrono::steady_clock::now();
        if (sw.paced_until < now) sw.paced_until = now;
        sw.paced_until +=
            std::chrono::microseconds(static_cast<long long>(bytes) * 1'000'000 / rate);
        wake = sw.paced_until;
    }
    std::this_thread::sleep_until(wake);
}

// Absolute http or https paths pass through unchanged; otherwise the base is prepended, e.g. base
// B and "/files/a.zip" give "B/files/a.zip".
std::string prefixed(const std::string& base, const std::string& path) {
    if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) return path;
    return base + path;
}

// A chain of patch steps from one version to another (breadth first), empty when none.
std::vector<json> patch_chain(const json& patches, const std::string& from, const std::string& to) {
    std::map<std::string, json> came_by;
    std::deque<std::string> queue{from};
    std::set<std::string> seen{from};
    while (!queue.empty()) {
        std::string at = queue.front();
        queue.pop_front();
        if (at == to) break;
        for (const auto& step : patches) {
            std::string next = step.value("ToVersion", "");
            if (step.value("FromVersion", "") != at || seen.count(next)) continue;
            seen.insert(next);
            came_by[next] = step;
            queue.push_back(next);
        }
    }
    std::vector<json> chain;
    if (from == to || !came_by.count(to)) return chain;
    for (std::string at = to; at != from; at = came_by[at].value("FromVersion", ""))
        chain.insert(chain.begin(), came_by[at]);
    return chain;
}

struct RangeRequest {
    // present is false when no Range header came; valid matters only when present is true; first
    // and last are inclusive byte offsets.
    bool present = false;
    bool valid = true;
    long long first = 0;
    long long last = 0;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; several ranges are not offered.
RangeRequest parse_range(const std::string& header, long long size) {
    RangeRequest r;
    if (header.empty()) return r;
    r.present = true;
    static const std::regex re(R"(^bytes=(\d*)-(\d*)$)");
    std::smatch m;
    if (!std::regex_match(header, m, re) || (m[1].length() == 0 && m[2].length() == 0)) {
        r.valid = false;
        return r;
    }
    try {
        if (m[1].length() == 0) {
            long long n = std::stoll(m[2]);
            if (n == 0) r.valid = false;
            r.first = std::max(0LL, size - n);
            r.last = size - 1;
        } else {
            r.first = std::stoll(m[1]);
            r.last = m[2].length() ? std::min(std::stoll(m[2]), size - 1) : size - 1;
        }
    } catch (...) {
        r.valid = false;
    }
    if (r.first >= size || r.first > r.last) r.valid = false;
    return r;
}

// The path must start with '/', contain no backslash, and have no "." or ".." component, so
// "/files/../x" is refused before it is joined to the data folder.
bool safe_relative(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find('\\') != std::string::npos) return false;
    for (auto& part : fs::path(path.substr(1)))
        if (part == ".." || part == ".") return false;
    return true;
}
}  // namespace

// Each server gets 32 worker threads and closes a keep-alive connection after 100 requests;
// launcher_update_ starts from the option and can later be flipped at runtime.
Testbed::Testbed(Options options)
    : options_(std::move(options)),
      product_(std::make_unique<httplib::Server>()),
      download_(std::make_unique<httplib::Server>()) {
    launcher_update_ = options_.launcher_update;
    for (auto* server : {product_.get(), download_.get()}) {
        server->new_task_queue = [] { return new httplib::ThreadPool(32); };
        server->set_keep_alive_max_count(100);
        // Address reuse only: a fixed port is taken again at once over the TIME_WAIT entries a
        // closed server leaves, while a port a live server holds stays refused. (The library's
        // default, port reuse, does the opposite: it shares a port with a second testbed and
        // refuses it where other programs' closed connections linger.)
        server->set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
    }
    setup_product();
    setup_download();
}

Testbed::~Testbed() {
    stop();
}

// These report the ports that bind() recorded, so they are meaningful only after a successful
// bind.
std::string Testbed::product_url() const {
    return "http://" + options_.host + ":" + std::to_string(product_port_);
}
std::string Testbed::download_url() const {
    return "http://" + options_.host + ":" + std::to_string(download_port_);
}

// Port 0 takes the port the system picked; a fixed port is used only if binding succeeds, and -1
// marks failure. The product server binds first, and if it fails the download server is not bound
// at all.
bool Testbed::bind(std::string& error) {
    auto bind_one = [&](httplib::Server& s, int wanted, int& got, const char* what) {
        if (wanted == 0) {
            got = s.bind_to_any_port(options_.host);
        } else {
            got = s.bind_to_port(options_.host, wanted) ? wanted : -1;
        }
        if (got <= 0) {
            error = std::string("cannot listen for the ") + what + " on " + options_.host + ":" +
                    std::to_string(wanted);
            return false;
        }
        return true;
    };
    return bind_one(*product_, options_.product_port, product_port_, "product server") &&
           bind_one(*download_, options_.download_port, download_port_, "download server");
}

// The product server listens on a second thread and the download server on the caller's; run
// returns once both have been stopped.
void Testbed::run() {
    std::thread product([this] { product_->listen_after_bind(); });
    download_->listen_after_bind();
    product.join();
}

void Testbed::stop() {
    if (product_) product_->stop();
    if (download_) download_->stop();
}

void Testbed::setup_product() {
    auto& s = *product_;
    auto data_file = options_.data_dir / "dataset.json";
    // Rereading the dataset per request lets a test edit dataset.json between calls without
    // restarting.
    auto data = [data_file] { return read_json(data_file); };
    // A configured download_base overrides the download server's own URL in every download path
    // handed out.
    auto base = [this] {
        return options_.download_base.empty() ? download_url() : options_.download_base;
    };

    // Page script calls from the shell's own origin: every reply names the origin when it is
    // one of ours, errors included, so the page sees the server's message.
    s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && std::find(options_.origins.begin(), options_.origins.end(),
                                         origin) != options_.origins.end()) {
            res.set_header("Access-Control-Allow-Origin", origin);
            res.set_header("Vary", "Origin");
        }
    });
    // Answers every preflight with 204 and fixed allowances; the origin header itself is added by
    // the post-routing handler.
    s.Options(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, PUT, POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
        res.set_header("Access-Control-Allow-Private-Network", "true");
        res.set_header("Access-Control-Max-Age", "600");
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Fills in a body only when the handler left it empty, so messages from send_message pass
        // through unchanged.
        if (res.body.empty()) {
            res.set_content(
                json{{"message", res.status == 404 ? "Nicht gefunden" : "Fehler"}}.dump(), kJson);
        }
    });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                               std::exception_ptr) { send_message(res, 500, "Serverfehler"); });

    s.Put("/api/user/authenticate", [data](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("Email") || !body["Email"].is_string() ||
            !body.contains("Password") || !body["Password"].is_string()) {
            send_message(res, 400, "Ungültige Anfrage");
            return;
        }
        json d = data();
        // The first user with a matching email decides; a wrong password breaks out to the same
        // 401 as an unknown email. The token lifetime is the user's tokenSeconds, 3600 by default,
        // and sub holds the id as a string.
        for (const auto& u : d["users"]) {
            if (u.value("email", "") != body["Email"].get<std::string>()) continue;
            if (!password_matches(u.value("passwordHash", ""), body["Password"].get<std::string>()))
                break;
            long long iat = now_seconds();
            json payload = {{"sub", std::to_string(u.value("id", 0))},
                            {"email", u.value("email", "")},
                            {"role", u.value("role", 0)},
                            {"iat", iat},
                            {"exp", iat + u.value("tokenSeconds", 3600)}};
            send_json(res, 200,
                      json{{"id", u["id"]},
                           {"email", u["email"]},
                           {"firstName", u["firstName"]},
                           {"lastName", u["lastName"]},
                           {"role", u["role"]},
                           {"token", sign_jwt(payload, d.value("jwt_secret", ""))}});
            return;
        }
        send_message(res, 401, "E-Mail-Adresse oder Passwort falsch");
    });

    s.Get("/api/version/orvex", [data, base](const httplib::Request& req, httplib::Response& res) {
        json d = data();
        if (!authorised(req, res, d, true)) return;
        json list = json::array();
        for (const auto& v : d["versions"]) {
            list.push_back({{"id", v["id"]},
                            {"version", v["version"]},
                            {"downloadPath", prefixed(base(), v.value("downloadPath", ""))},
                            {"isLive", v["isLive"]},
                            {"isBeta", v["isBeta"]}});
        }
        send_json(res, 200, list);
    });

    // The per-user lists answer only for the user the token names.
    auto per_user = [data](auto build) {
        return [data, build](const httplib::Request& req, httplib::Response& res) {
            json d = data();
            auto token = authorised(req, res, d, true);
            if (!token) return;
            std::string id = req.matches[1];
            // The token's sub must equal the id in the path exactly as text, so a valid token for
            // another user gets 403 before any lookup.
            if (token->value("sub", "") != id) return send_message(res, 403, "Forbidden");
            for (const auto& u : d["users"])
                if (std::to_string(u.value("id", 0)) == id)
                    return send_json(res, 200, build(d, u.value("projects", std::set<int>{})));
            send_message(res, 404, "Unbekannter Nutzer");
        };
    };
    s.Get(R"(/api/project/user/([^/]+))",
          per_user([](const json& d, const std::set<int>& projects) {
              json list = json::array();
              for (const auto& p : d["projects"])
                  if (projects.count(p.value("id", 0))) list.push_back(p);
              return list;
          }));
    s.Get(R"(/api/project/nightly/user/([^/]+))",
          per_user([base](const json& d, const std::set<int>& projects) {
              json list = json::array();
              for (auto n : d["nightlies"]) {
                  if (!projects.count(n.value("projectId", 0))) continue;
                  n["downloadPath"] = prefixed(base(), n.value("downloadPath", ""));
                  list.push_back(n);
              }
              return list;
          }));

    // Needs no token. A from-version listed in reinstallFrom answers with its initial version and
    // no steps, before any chain search.
    s.Get("/api/patch/path", [data, base](const httplib::Request& req, httplib::Response& res) {
        std::string from = req.get_param_value("fromVersion");
        std::string to = req.get_param_value("toVersion");
        json d = data();
        if (from.empty() || to.empty()) {
            send_message(res, 400, "fromVersion und toVersion fehlen");
            return;
        }
        auto reinstall = d["reinstallFrom"].find(from);
        if (reinstall != d["reinstallFrom"].end()) {
            send_json(res, 200,
                      json{{"InitialVersion", *reinstall},
                           {"FromVersion", from},
                           {"ToVersion", to},
                           {"Steps", json::array()}});
            return;
        }
        auto chain = patch_chain(d["patches"], from, to);
        if (chain.empty()) {
            send_message(res, 404, "Kein Patchpfad gefunden");
            return;
        }
        for (auto& step : chain) step["DownloadPath"] = prefixed(base(), step["DownloadPath"]);
        send_json(res, 200,
                  json{{"InitialVersion", nullptr},
                       {"FromVersion", from},
                       {"ToVersion", to},
                       {"Steps", chain}});
    });

    s.Get(R"(/api/version/launcher/update-status/([^/]+))",
          [this, data, base](const httplib::Request& req, httplib::Response& res) {
              json d = data();
              json launcher = d.value("launcher", json::object());
              // Either the runtime switch or the dataset's updateAvailable turns an update on, and
              // it is offered only when next is set and differs from the caller's version.
              bool update = launcher_update_ || launcher.value("updateAvailable", false);
              std::string current = req.matches[1];
              std::string next = launcher.value("next", "");
              if (update && !next.empty() && next != current) {
                  send_json(
                      res, 200,
                      json{{"url", base() + "/launcher/releases/orvex-launcher-" + next + ".zip"},
                           {"version", next}});
              } else {
                  send_json(res, 200, json{{"url", nullptr}, {"version", current}});
              }
          });

    auto news = [data](const httplib::Request& req, httplib::Response& res, long long count) {
        json list = data().value("news", json::array());
        // A count of 0 means the whole list; the route allows at most 9 digits, so stoll always
        // fits.
        if (count > 0 && static_cast<long long>(list.size()) > count)
            list.erase(list.begin() + count, list.end());
        (void)req;
        send_json(res, 200, list);
    };
    s.Get("/api/news",
          [news](const httplib::Request& req, httplib::Response& res) { news(req, res, 0); });
    s.Get(R"(/api/news/latest/(\d{1,9}))",
          [news](const httplib::Request& req, httplib::Response& res) {
              news(req, res, std::stoll(req.matches[1]));
          });

    // Stand-ins for the video platform at the addresses of the build settings: the start page's
    // frames get a still page instead of a player, its previews one generated picture.
    auto placeholder = [](const std::string& what, const std::string& id) {
        return "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>" + what +
               " " + id +
               "</title><style>html,body{margin:0;height:100%;background:#0d1320;color:#c8d2e6;"
               "font:16px sans-serif}body{display:flex;flex-direction:column;align-items:center;"
               "justify-content:center;gap:12px}</style></head><body><svg width=\"72\" "
               "height=\"72\" viewBox=\"0 0 24 24\"><circle cx=\"12\" cy=\"12\" r=\"11\" "
               "fill=\"#22304a\"/><path d=\"M9.5 7.5v9l7-4.5z\" fill=\"#c8d2e6\"/></svg><div>" +
               what + " " + id + " (Testumgebung)</div></body></html>";
    };
    // Ids of the platform are letters, digits, '-' and '_'; anything else is no video.
    static const std::regex video_id(R"(^[A-Za-z0-9_-]{1,64}$)");
    // A "videoseries" id is replaced by the list parameter, and the id reaches the page only after
    // it matches video_id.
    s.Get(R"(/video/embed/([^/]+))",
          [placeholder](const httplib::Request& req, httplib::Response& res) {
              std::string id = req.matches[1];
              std::string what = "Video";
              if (id == "videoseries") {
                  id = req.get_param_value("list");
                  what = "Playlist";
              }
              if (!std::regex_match(id, video_id)) {
                  send_message(res, 404, "Nicht gefunden");
                  return;
              }
              res.set_content(placeholder(what, id), "text/html; charset=utf-8");
          });
    auto thumbnail = options_.data_dir / "video" / "thumbnail.jpg";
    // Every id that matches video_id gets the same picture file; a missing file gives 404.
    s.Get(R"(/video/thumbnails/([^/]+)\.jpg)",
          [thumbnail](const httplib::Request& req, httplib::Response& res) {
              std::ifstream in(thumbnail, std::ios::binary);
              if (!std::regex_match(std::string(req.matches[1]), video_id) || !in) {
                  send_message(res, 404, "Nicht gefunden");
                  return;
              }
              res.set_content(std::string(std::istreambuf_iterator<char>(in), {}), "image/jpeg");
          });

    // Testbed switch: {"launcher_update": true|false}.
    s.Post("/testbed/switches", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object()) {
            send_message(res, 400, "JSON-Objekt erwartet");
            return;
        }
        // Only launcher_update is read; other keys are ignored, and the reply shows the value now
        // in force.
        if (body.contains("launcher_update"))
            launcher_update_ = body.value("launcher_update", false);
        send_json(res, 200, json{{"launcher_update", launcher_update_.load()}});
    });
}

void Testbed::setup_download() {
    auto& s = *download_;
    auto data_dir = options_.data_dir;
    auto index = [data_dir] { return read_json(data_dir / "files_index.json"); };
    // Every handler shares this one switches object across worker threads; counters and switches
    // are read and written as atomics, and serve_instead only under instead_lock.
    auto* sw = &switches_;

    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            res.set_content(
                json{{"message", res.status == 404 ? "Nicht gefunden" : "Fehler"}}.dump(), kJson);
    });

    // Checks run in order: path shape, token, sidecar detection, substitution, index lookup and
    // file existence. Sidecar replies come before counting and failure injection, so .sha256
    // requests are never counted and never fail on purpose.
    auto serve = [data_dir, index, sw](const httplib::Request& req, httplib::Response& res,
                                       bool needs_token) {
        // Ranges are answered here, not by the server library (which would also cut error
        // replies to the range), so each one is counted and throttled like a whole transfer.
        const_cast<httplib::Request&>(req).ranges.clear();
        if (!safe_relative(req.path)) {
            send_message(res, 400, "Ungültiger Pfad");
            return;
        }
        if (needs_token) {
            json d = read_json(data_dir / "dataset.json");
            // A long download outlives the token it started with: the signature is enough here.
            if (!authorised(req, res, d, false)) return;
        }
        // ".sha256" is 7 characters; the sidecar answers for the file path with that suffix
        // removed.
        bool sidecar = req.path.size() > 7 && req.path.ends_with(".sha256");
        std::string key = sidecar ? req.path.substr(0, req.path.size() - 7) : req.path;
        {
            std::lock_guard g(sw->instead_lock);
            // Substitution applies to the file and to its sidecar alike, so a substituted file
            // reports the other file's digest.
            if (auto it = sw->serve_instead.find(key); it != sw->serve_instead.end())
                key = it->second;
        }
        json entry = index().value(key, json::object());
        if (!entry.is_object()) entry = json::object();
        fs::path file = data_dir / key.substr(1);
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) {
            send_message(res, 404, "Nicht gefunden");
            return;
        }
        if (sidecar) {
            std::string digest = entry.value("sha256", "");
            // Flips the first hex digit, so the digest stays well-formed but never matches.
            if (sw->wrong_checksum && !digest.empty()) digest[0] = digest[0] == '0' ? '1' : '0';
            res.set_content(digest + "\n", "text/plain");
            return;
        }
        ++sw->file_requests;
        if (int status = sw->fail_status.load(); status != 0) {
            send_message(res, status, "Eingestellter Fehler");
            return;
        }
        // Once total bytes_served reaches the limit, new requests get 503, and transfers already
        // running stop at their next chunk.
        if (sw->fail_after_bytes >= 0 && sw->bytes_served >= sw->fail_after_bytes) {
            send_message(res, 503, "Eingestellter Fehler");
            return;
        }
        long long size = static_cast<long long>(fs::file_size(file, ec));
        // The ETag is the first 16 characters of the indexed sha256, or 16 zeros when the file has
        // none.
        std::string etag = "\"" + entry.value("sha256", std::string(16, '0')).substr(0, 16) + "\"";
        RangeRequest range = parse_range(req.get_header_value("Range"), size);
        std::string if_range = req.get_header_value("If-Range");
        // If-Range with a different ETag drops the range, and the whole file is sent with 200.
        if (range.present && !if_range.empty() && if_range != etag) range.present = false;
        res.set_header("Accept-Ranges", "bytes");
        res.set_header("ETag", etag);
        if (entry.contains("uncompressed"))
            res.set_header("X-Orvex-Uncompressed-Size",
                           std::to_string(entry.value("uncompressed", 0LL)));
        long long first = 0, length = size;
        if (range.present) {
            if (!range.valid) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            ++sw->range_requests;
            first = range.first;
            length = range.last - range.first + 1;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.last) + "/" +
                                                std::to_string(size));
        } else {
            res.status = 200;
        }
        auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
        // The provider is called repeatedly with offsets counted from the start of the range.
        // Chunks are a twentieth of the slower set rate, clamped to 512–65536 bytes: at 100,000
        // bytes/s each chunk is 5000 bytes, followed by a 50,000 µs sleep. With only one rate set,
        // max picks that one, and with neither set, chunks are 65536 bytes without sleeping.
        res.set_content_provider(
            static_cast<size_t>(length), "application/zip",
            [stream, first, sw](size_t offset, size_t len, httplib::DataSink& sink) {
                long long rate = sw->throttle.load();
                long long server_rate = sw->server_throttle.load();
                long long slowest = rate > 0 && server_rate > 0 ? std::min(rate, server_rate)
                                                                : std::max(rate, server_rate);
                size_t chunk = slowest > 0
                                   ? static_cast<size_t>(std::clamp(slowest / 20, 512LL, 65536LL))
                                   : 65536;
                chunk = std::min(chunk, len);
                long long fail_after = sw->fail_after_bytes.load();
                if (fail_after >= 0 && sw->bytes_served >= fail_after) return false;
                std::string buf(chunk, '\0');
                // Seeking on every call makes each chunk independent of the previous read
                // position.
                stream->seekg(first + static_cast<long long>(offset));
                stream->read(buf.data(), static_cast<std::streamsize>(chunk));
                // A short read, such as from a file that shrank, ends the transfer instead of
                // sending padding.
                if (stream->gcount() != static_cast<std::streamsize>(chunk)) return false;
                if (!sink.write(buf.data(), chunk)) return false;
                sw->bytes_served += static_cast<long long>(chunk);
                if (rate > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(
                        static_cast<long long>(chunk) * 1'000'000 / rate));
                if (server_rate > 0) pace(*sw, chunk, server_rate);
                return true;
            });
    };
    // File downloads need a token whose signature is valid, but not an unexpired one.
    s.Get(R"(/files/.+)",
          [serve](const httplib::Request& req, httplib::Response& res) { serve(req, res, true); });
    // The updater is fetched without any header (the launcher's plain download).
    s.Get(R"(/launcher/releases/[^/]+)",
          [serve](const httplib::Request& req, httplib::Response& res) { serve(req, res, false); });

    // Switches and counters: {"throttle": bytes/s per connection, "server_throttle": bytes/s for
    // the whole server, "fail_after_bytes": n (-1 off), "fail_status": http status (0 off),
    // "wrong_checksum": bool, "serve_instead": {path: other path}, "reset_counters": bool}.
    auto stats = [sw] {
        json instead = json::object();
        {
            std::lock_guard g(sw->instead_lock);
            for (const auto& [from, to] : sw->serve_instead) instead[from] = to;
        }
        return json{{"throttle", sw->throttle.load()},
                    {"server_throttle", sw->server_throttle.load()},
                    {"serve_instead", instead},
                    {"fail_after_bytes", sw->fail_after_bytes.load()},
                    {"fail_status", sw->fail_status.load()},
                    {"wrong_checksum", sw->wrong_checksum.load()},
                    {"bytes_served", sw->bytes_served.load()},
                    {"file_requests", sw->file_requests.load()},
                    {"range_requests", sw->range_requests.load()}};
    };
    s.Post("/testbed/switches", [sw, stats](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object()) {
            send_message(res, 400, "JSON-Objekt erwartet");
            return;
        }
        // Counters are reset first; after that only keys present in the body change, and
        // serve_instead is replaced as a whole, skipping non-string targets.
        if (body.value("reset_counters", false)) {
            sw->bytes_served = 0;
            sw->file_requests = 0;
            sw->range_requests = 0;
        }
        if (body.contains("throttle")) sw->throttle = body.value("throttle", 0LL);
        if (body.contains("server_throttle"))
            sw->server_throttle = body.value("server_throttle", 0LL);
        if (auto it = body.find("serve_instead"); it != body.end() && it->is_object()) {
            std::lock_guard g(sw->instead_lock);
            sw->serve_instead.clear();
            for (const auto& [from, to] : it->items())
                if (to.is_string()) sw->serve_instead[from] = to.get<std::string>();
        }
        if (body.contains("fail_after_bytes"))
            sw->fail_after_bytes = body.value("fail_after_bytes", -1LL);
        if (body.contains("fail_status")) sw->fail_status = body.value("fail_status", 0);
        if (body.contains("wrong_checksum"))
            sw->wrong_checksum = body.value("wrong_checksum", false);
        send_json(res, 200, stats());
    });
    s.Get("/testbed/stats", [stats](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, stats());
    });
}

}  // namespace orvex::testbed
