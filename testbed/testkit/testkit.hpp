// Test helpers for everything that talks to the testbed: temporary folders, child processes and
// a testbed instance on ports of the system's choosing.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace orvex::testkit {

// The tests' own temporary folder and whole-file read.
using orvex::test_support::read_file;
using orvex::test_support::TempDir;

// A child process with its standard output on a pipe; ended (SIGTERM, then SIGKILL) and reaped
// at the end unless it was waited for.
class Child {
  public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // The next line of standard output; none at end of output.
    std::optional<std::string> read_line();
    // Waits for the exit; the exit code, or 128 + the signal.
    int wait();
    void terminate();

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string buffer_;
};

// The testbed (both servers) started from the build's data set on free loopback ports.
class Testbed {
  public:
    explicit Testbed(const std::vector<std::string>& extra_args = {});
    const std::string& product_url() const { return product_url_; }
    const std::string& download_url() const { return download_url_; }
    int product_port() const { return product_port_; }
    int download_port() const { return download_port_; }

  private:
    Child child_;
    std::string product_url_, download_url_;
    int product_port_ = 0, download_port_ = 0;
};

struct HttpReply {
    int status = -1;  // -1: no answer
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    std::string header(const std::string& lower_name) const;
};

HttpReply http(const std::string& base, const std::string& method, const std::string& path,
               const std::map<std::string, std::string>& headers = {},
               const std::string& body = {});

// Logs in through the product server; the token, or an empty text.
std::string login(const std::string& product_url, const std::string& email,
                  const std::string& password);

// Changes the download server's switches; the switches and counters after the change.
nlohmann::json download_switches(const std::string& download_url, const nlohmann::json& change);

// Runs a shell command; its standard output.
std::string run_command(const std::string& command);

// The build's data set folder and its parsed data set.
std::filesystem::path data_dir();
nlohmann::json dataset();

}  // namespace orvex::testkit
