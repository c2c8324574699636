/*
 * Starts processes with their standard output on a pipe, reads that output line by line, and stops
 * them with SIGTERM and then SIGKILL. Testbed builds on Child: it launches the testbed binary with
 * both ports set to 0 and reads its announcement lines until the ready line, taking each server's
 * address and port from them. The free helpers wrap one httplib request per call, and login, the
 * switch change and the data-set reader build on that.
 */
#include "testkit.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace orvex::testkit {
namespace fs = std::filesystem;

// The pipe is close-on-exec, so the child keeps only the write end that dup2 places on fd 1. The
// parent closes its own write end right after spawning, so read_line sees end of file once the
// child's output closes.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Entries in env replace inherited ones of the same name.
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> env_texts;
    for (const auto& [k, v] : all) env_texts.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& t : env_texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    // The spawn call needs non-const char pointers, so argv is copied; the pointers into argv_copy
    // and env_texts stay valid until posix_spawnp returns.
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        ::close(fds[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    out_fd_ = fds[0];
}

Child::~Child() {
    terminate();
    if (out_fd_ >= 0) ::close(out_fd_);
}

// The members start at their -1 defaults, so the assignment's terminate and close do nothing for
// this object.
Child::Child(Child&& o) noexcept {
    *this = std::move(o);
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        terminate();
        if (out_fd_ >= 0) ::close(out_fd_);
        pid_ = std::exchange(o.pid_, -1);
        out_fd_ = std::exchange(o.out_fd_, -1);
        buffer_ = std::move(o.buffer_);
    }
    return *this;
}

// Whole lines are served from buffer_ first, without their newline, and 4096-byte chunks are read
// only when no newline is buffered. At end of file or on a read error, an unterminated rest is
// returned once, then nullopt. For example, output "a\nb" gives "a", then "b", then nothing.
std::optional<std::string> Child::read_line() {
    while (true) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (out_fd_ < 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (buffer_.empty()) return std::nullopt;
            return std::exchange(buffer_, {});
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

// Retries waitpid on EINTR; a child ended by SIGKILL (9) gives 137, and -1 means no child is held.
int Child::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Polls up to 300 times at 10 ms, about 3 s, after SIGTERM; a waitpid error other than EINTR
// counts as already gone. Only then does SIGKILL follow, with a blocking wait to reap.
void Child::terminate() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            pid_ = -1;
            return;
        }
        ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    wait();
}

// Port 0 lets the system choose. The text after each prefix is the address, and the number after
// its last colon is the port: "…:40123" gives 40123. If output ends before the ready line, this
// throws, and child_'s destructor stops the process.
Testbed::Testbed(const std::vector<std::string>& extra_args) {
    std::vector<std::string> argv = {
        ORVEX_TESTBED_BIN, "--data", ORVEX_TESTBED_DATA, "--product-port", "0",
        "--download-port", "0"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    child_ = Child(argv);
    while (auto line = child_.read_line()) {
        auto take = [&](const std::string& prefix, std::string& url, int& port) {
            if (line->rfind(prefix, 0) != 0) return;
            url = line->substr(prefix.size());
            port = std::atoi(url.substr(url.rfind(':') + 1).c_str());
        };
        take("orvex-testbed: product server ", product_url_, product_port_);
        take("orvex-testbed: download server ", download_url_, download_port_);
        if (*line == "orvex-testbed: ready") return;
    }
    throw std::runtime_error("the testbed did not start");
}

std::string HttpReply::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

// httplib takes Content-Type as its own argument for PUT and POST, so it is pulled out of the
// headers; the default is application/json. Other methods fall back to GET, and no answer leaves
// status at -1.
HttpReply http(const std::string& base, const std::string& method, const std::string& path,
               const std::map<std::string, std::string>& headers, const std::string& body) {
    httplib::Client client(base);
    client.set_connection_timeout(5);
    client.set_read_timeout(30);
    httplib::Headers h;
    std::string content_type = "application/json";
    for (const auto& [k, v] : headers) {
        if (k == "Content-Type")
            content_type = v;
        else
            h.emplace(k, v);
    }
    auto send = [&]() -> httplib::Result {
        if (method == "HEAD") return client.Head(path, h);
        if (method == "OPTIONS") return client.Options(path, h);
        if (method == "PUT") return client.Put(path, h, body, content_type);
        if (method == "POST") return client.Post(path, h, body, content_type);
        return client.Get(path, h);
    };
    httplib::Result r = send();
    HttpReply reply;
    if (!r) return reply;
    reply.status = r->status;
    reply.body = r->body;
    for (const auto& [k, v] : r->headers) {
        std::string lower = k;
        // Names are lower-cased for header(); a repeated header keeps only one value.
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        reply.headers[lower] = v;
    }
    return reply;
}

std::string login(const std::string& product_url, const std::string& email,
                  const std::string& password) {
    auto r = http(product_url, "PUT", "/api/user/authenticate", {},
                  nlohmann::json{{"Email", email}, {"Password", password}}.dump());
    auto j = r.json();
    // json() parses without exceptions, so a non-JSON body fails this check instead of throwing.
    if (r.status != 200 || !j.is_object() || !j.contains("token")) return {};
    return j["token"].get<std::string>();
}

nlohmann::json download_switches(const std::string& download_url, const nlohmann::json& change) {
    return http(download_url, "POST", "/testbed/switches", {}, change.dump()).json();
}

// A failed popen gives an empty result; the command's exit status is not returned.
std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}

fs::path data_dir() {
    return ORVEX_TESTBED_DATA;
}

nlohmann::json dataset() {
    std::ifstream in(data_dir() / "dataset.json");
    return nlohmann::json::parse(in);
}

}  // namespace orvex::testkit
