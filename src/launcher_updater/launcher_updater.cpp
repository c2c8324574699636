#include "launcher_updater/launcher_updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "launcher_updater/signature.hpp"
#include "logging/logging.hpp"
#include "platform/dirs.hpp"
#include "platform/os_error.hpp"
#include "platform/remove_tree.hpp"
#include "platform/spawn.hpp"
#include "settings/build_settings.hpp"
#include "utils/curl_easy.hpp"

namespace orvex::launcher_updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view target = logging::target::launcher_updater;

std::string os_error(int code) {
    return platform::os_error_text(code);
}
// The file-system calls fail in the system category, whose message is strerror's.
std::string os_error(const std::error_code& ec) {
    return platform::os_error_text(ec.value());
}

// Enclosed in double quotes, backslashes and double quotes escaped by a backslash.
std::string in_quotes(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += in_quotes(items[i]);
    }
    return out + "]";
}

// The work folder's place, and why it must not be used when the user's temporary folder is
// missing or not private to us (then nothing is removed, created or written there).
struct WorkDir {
    fs::path path;
    Status usable;
};

WorkDir find_work_dir() {
    fs::path temp = platform::user_temp_dir_location();
    return {temp / ".temp-launcher-updater", platform::make_private_dir(temp)};
}

void remove_work_dir(const WorkDir& dir) {
    std::string why;
    struct stat st {};
    if (!dir.usable) {
        why = dir.usable.error();
    } else if (::lstat(dir.path.c_str(), &st) != 0) {
        why = os_error(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        // A link or a file in its place goes by itself, never what a link points to.
        if (::unlink(dir.path.c_str()) != 0) why = os_error(errno);
    } else if (auto removed = platform::remove_tree(dir.path); !removed) {
        why = removed.error();  // a mount inside stays with what it shows
    }
    if (why.empty())
        logging::info(target, "Removed old updater directory successfully!");
    else
        logging::info(target, "Failed removing old updater dir! \n -> " + why);
}

// The last segment of the address's path; "tmp.bin" when there is none (or it would leave the
// folder).
std::string file_name_of(const std::string& url) {
    std::string path;
    if (CURLU* u = curl_url()) {
        char* part = nullptr;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PATH, &part, 0) == CURLUE_OK && part) {
            path = part;
        }
        curl_free(part);
        curl_url_cleanup(u);
    }
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.empty() || name == "." || name == "..") return "tmp.bin";
    return name;
}

struct Transfer {
    std::string body;
    // Why the body could not be held; the transfer was ended there.
    std::optional<std::string> body_error;
    // The response that ends the redirect chain has arrived (its header block is complete).
    bool final_response = false;
    bool block_has_location = false;
    CURL* curl = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // libcurl is C: nothing may unwind through it. Taking less than given ends the transfer.
    try {
        t->body.append(data, size * count);
    } catch (const std::bad_alloc&) {
        t->body_error = os_error(ENOMEM);
    } catch (const std::exception& e) {
        t->body_error = e.what();
    }
    if (!t->body_error) return size * count;
    std::string().swap(t->body);  // give the memory back for what follows
    return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        t->final_response = false;
        t->block_has_location = false;
    } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
        t->block_has_location = true;
    } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        bool redirect = code >= 300 && code < 400 && t->block_has_location;
        t->final_response = code >= 200 && !redirect;
    }
    return size * count;
}

bool write_all(int fd, const std::string& bytes, int& error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// GET the address (redirects followed, whatever the status) and store the body in the work folder
// under the final address's last segment.
bool execute_download_step(const std::string& url, const WorkDir& dir) {
    curl::Easy curl = curl::make_easy();
    if (!curl) {
        logging::error(
            target,
            "Failed execute_download for downloading file! \n -> cannot set up the HTTP client");
        return false;
    }
    Transfer t;
    t.curl = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    CURLcode rc = curl_easy_perform(c);
    std::string curl_error = t.body_error ? *t.body_error : curl::error_text(rc, errbuf);
    if (rc != CURLE_OK && !t.final_response) {
        logging::error(target, "Failed execute_download for downloading file! \n -> " + curl_error);
        return false;
    }

    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    std::string name = file_name_of(effective ? effective : url);
    logging::info(target, "Download file: '" + name + "'");
    fs::path file = dir.path / name;
    logging::info(target, "Download location: '" + in_quotes(file.string()) + "'");
    if (!dir.usable) {
        logging::error(target,
                       "Failed execute_download for creating file! \n -> " + dir.usable.error());
        return false;
    }

    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A file left from an earlier run keeps its mode through O_TRUNC: nothing unchecked stays
    // executable.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        logging::error(target,
                       "Failed execute_download for creating file! \n -> " + os_error(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    if (rc != CURLE_OK) {
        ::close(fd);
        logging::error(target, "Failed execute_download for creating Bytes! \n -> " + curl_error);
        return false;
    }
    int write_error = 0;
    bool written = write_all(fd, t.body, write_error);
    if (::close(fd) != 0 && written) {
        written = false;
        write_error = errno;
    }
    if (!written) {
        logging::info(target,
                      "Failed execute_download for writing file! \n -> " + os_error(write_error));
        return false;
    }
    return true;
}

bool execute_download(const std::string& url, const WorkDir& dir) {
    bool ok = execute_download_step(url, dir);
    logging::info(target, "Finished download");
    return ok;
}

// Opens the updater without following links, checks its signature and only then makes it
// executable (through the same descriptor). The reason when it must not be started.
Status verify_and_make_executable(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return unexpected(os_error(errno));
    std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* p) { ::close(*p); });
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(os_error(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return unexpected(std::string("not a regular file of ours"));
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(os_error(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    if (auto verified = verify_signature(bytes, settings::text("updater_public_key")); !verified)
        return verified;
    if (::fchmod(fd, 0700) != 0) return unexpected(os_error(errno));
    return {};
}

void download_and_run(const std::string& updater_url, const std::string& download_path,
                      const std::string& version) {
    logging::info(target, "download..");
    std::error_code exe_error;
    auto exe = platform::executable_path(&exe_error);
    if (!exe) {
        logging::info(target, "failed to get current exe path: " + os_error(exe_error));
        return;
    }
    logging::info(target, "Path of this executable is: " + exe->string());
    fs::path local_path = exe->parent_path();
    logging::info(target, "detected local_path: " + local_path.string());
    logging::info(target, "download_path " + updater_url);

    WorkDir dir = find_work_dir();
    remove_work_dir(dir);
    // A failure here is logged and the download goes on; it then fails at its file.
    if (!dir.usable)
        logging::error(target, "Failed creating new updater dir! \n -> " + dir.usable.error());
    else if (::mkdir(dir.path.c_str(), 0700) != 0)
        logging::error(target, "Failed creating new updater dir! \n -> " + os_error(errno));
    else
        logging::info(target, "Created new updater directory successfully!");

    logging::info(target, "Download launcher updater from path: " + updater_url);
    if (!execute_download(updater_url, dir)) return;

    fs::path updater = dir.path / "orvex-launcher-updater.exe";
    Status checked;
    try {
        checked = verify_and_make_executable(updater);
    } catch (const std::bad_alloc&) {
        // The file could not be held to be checked: as a body that could not be held.
        logging::error(target,
                       "Failed execute_download for creating Bytes! \n -> " + os_error(ENOMEM));
        return;
    }
    if (!checked) {
        logging::error(target, "The launcher updater " + in_quotes(updater.string()) +
                                   " is not started: it failed the signature check! \n -> " +
                                   checked.error());
        return;
    }

    std::string pid = std::to_string(::getpid());
    logging::info(target, "pid: " + pid);
    std::vector<std::string> args{local_path.string(), download_path, version, pid};
    logging::info(target, "args: " + quoted_list(args));
    // The exit code is not used; -1 (it could not start) has nothing to wait for.
    platform::spawn_and_wait(updater, args);
}

// Runs `job` on a new thread; the awaiting coroutine resumes on its own executor afterwards. Not a
// coroutine itself: the job is handed over as a plain argument.
auto on_own_thread(std::function<void()> job) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [](auto handler, std::function<void()> job) {
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            std::thread([job = std::move(job), handler = std::move(handler),
                         work = std::move(work)]() mutable {
                try {
                    job();
                } catch (...) {
                }
                auto ex = work.get_executor();
                boost::asio::post(
                    ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
            }).detach();
        },
        boost::asio::use_awaitable, std::move(job));
}

}  // namespace

std::optional<fs::path> work_dir() {
    WorkDir dir = find_work_dir();
    if (!dir.usable) return std::nullopt;
    return dir.path;
}

boost::asio::awaitable<void> download_launcher_updater(std::string updater_download_path,
                                                       std::string download_path,
                                                       std::string version) {
    try {
        std::function<void()> job = [u = std::move(updater_download_path),
                                     d = std::move(download_path),
                                     v = std::move(version)] { download_and_run(u, d, v); };
        co_await on_own_thread(std::move(job));
    } catch (const std::exception& e) {
        // No thread could be started: nothing was downloaded or run.
        logging::error(
            target, std::string("Failed execute_download for downloading file! \n -> ") + e.what());
    }
}

void delete_launcher_updater_dir() {
    remove_work_dir(find_work_dir());
}

}  // namespace orvex::launcher_updater
