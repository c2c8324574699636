// The loopback testbed: the product server (login, versions, projects, nightlies, patch paths,
// launcher update status, news) and the download server (archives with HEAD, Range, checksums,
// and switches for throttling and injected failures). Both read the data folder that the build
// generates; the data set file is read again for every request, so it can be edited live.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace orvex::testbed {

struct Options {
    std::filesystem::path data_dir;
    std::string host = "127.0.0.1";
    int product_port = 18710;   // 0: let the system choose
    int download_port = 18711;  // 0: let the system choose
    // Download base the product server puts in front of archive paths; empty: the download
    // server's own address.
    std::string download_base;
    // Page origins that may call the product server from script.
    std::vector<std::string> origins = {"orvex://localhost"};
    bool launcher_update = false;  // start with "update available"
};

// Switches of the download server, changed at run time through POST /testbed/switches.
struct DownloadSwitches {
    std::atomic<long long> throttle{0};         // bytes per second per connection; 0: off
    std::atomic<long long> server_throttle{0};  // bytes per second for the whole server; 0: off
    std::atomic<long long> fail_after_bytes{
        -1};                                  // cut every transfer once this many bytes went out
    std::atomic<int> fail_status{0};          // answer file requests with this status
    std::atomic<bool> wrong_checksum{false};  // the .sha256 sidecars lie
    std::atomic<long long> bytes_served{0};
    std::atomic<long long> file_requests{0};
    std::atomic<long long> range_requests{0};
    // File paths answered with another file's bytes, checksum and ETag, as when a version was
    // replaced under its address.
    std::mutex instead_lock;
    std::map<std::string, std::string> serve_instead;
    // When the whole-server throttle lets the next bytes go.
    std::mutex pace_lock;
    std::chrono::steady_clock::time_point paced_until{};
};

class Testbed {
  public:
    explicit Testbed(Options options);
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Binds both ports; false (with a reason) when that fails.
    bool bind(std::string& error);
    // Serves until stop(); blocks.
    void run();
    void stop();

    int product_port() const { return product_port_; }
    int download_port() const { return download_port_; }
    std::string product_url() const;
    std::string download_url() const;

  private:
    void setup_product();
    void setup_download();

    Options options_;
    std::unique_ptr<httplib::Server> product_;
    std::unique_ptr<httplib::Server> download_;
    int product_port_ = 0;
    int download_port_ = 0;
    DownloadSwitches switches_;
    std::atomic<bool> launcher_update_{false};
};

}  // namespace orvex::testbed
