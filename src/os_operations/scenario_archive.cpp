#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "logging/logging.hpp"
#include "os_operations/os_operations.hpp"
#include "platform/os_error.hpp"
#include "protocol/events.hpp"
#include "zip/ahead.hpp"
#include "zip/zip.hpp"

namespace orvex::os_operations {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view target = logging::target::os_operations;
constexpr std::string_view save_data = "ScenarioSaveData";
const char* const permission_line = "please run again with appropriate permissions.";
const char* const nul_text = "file name contained an unexpected NUL byte";

// A text that the file system would cut short at its NUL: refused before any call sees it.
std::optional<zip::Error> nul_error(const std::string& text) {
    if (text.find('\0') == std::string::npos) return std::nullopt;
    return zip::Error{zip::ErrorKind::Io, EINVAL, nul_text};
}

// The names that form a path below a chosen folder must be plain file names, so that an export
// can never write or read outside the folders it was given.
std::optional<zip::Error> plain_name_error(const std::string& name) {
    if (auto e = nul_error(name)) return e;
    if (name.find_first_of("/\\") == std::string::npos && name != "." && name != "..") {
        return std::nullopt;
    }
    return zip::Error{zip::ErrorKind::Io, EINVAL, "invalid file name: " + name};
}

void log_read_failure(const zip::Error& e) {
    logging::error(target, e.access_denied() ? permission_line : e.text);
}

// ---------------------------------------------------------------------------------------------
// Reading and compressing ahead: the files of an archive are cut into pieces that worker threads
// read and deflate in listing order, while the calling thread writes each piece into the
// archive as it comes, logging each step in order. No file is ever held whole, and the pieces of
// a large file keep every worker busy. Each file is opened once and all its pieces come from that
// one descriptor: a file replaced by rename meanwhile is packed whole as it was, and one cut
// short or written to fails as a file that cannot be read, never as a blend or a short entry.

constexpr std::uint64_t entry_limit = 0xFFFFFFFF;
// What the pieces read ahead may hold at most (the piece taken next may always be read).
constexpr std::uint64_t pack_budget = std::uint64_t{128} << 20;

// The size of a regular file; none for anything else (reading it then fails as it should).
std::optional<std::uint64_t> regular_size(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// One file to pack: opened by the first of its pieces to be read, shared by all of them.
class Source {
  public:
    Source(fs::path path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
    // The size the pieces are cut by: the file's status when the work began.
    std::uint64_t size() const { return size_; }
    const zip::Expected<zip::InputFile>& file() {
        std::call_once(once_, [this] { file_.emplace(zip::InputFile::open(path_)); });
        return *file_;
    }
    // Once its last piece is taken.
    void close() { file_.reset(); }

  private:
    fs::path path_;
    std::uint64_t size_;
    std::once_flag once_;
    std::optional<zip::Expected<zip::InputFile>> file_;
};

// Piece k of the n pieces of a file.
struct PieceJob {
    std::size_t file = 0;
    std::size_t k = 0, n = 1;
};

struct Piece {
    std::optional<zip::Error> error;  // the file, or this piece of it, could not be read
    // Memory ran out; the error's text is made by the taker (making it may need memory too, and
    // a worker has nothing to catch that).
    bool out_of_memory = false;
    zip::Deflated data;
};

// `stop`: set when the result is no longer wanted (the work ended early).
Piece read_piece(Source& source, const PieceJob& job, const std::atomic<bool>& stop) {
    Piece p;
    // Too large for an entry without the large-file option: the write refuses it by its size,
    // so reading and compressing it would be wasted.
    auto too_large = [&] { p.data.size = entry_limit + 1; };
    try {
        if (source.size() > entry_limit) {
            too_large();
            return p;
        }
        const auto& file = source.file();
        if (!file) {
            p.error = file.error();
        } else if (job.n == 1) {
            auto bytes = file->read_all({.cancel = &stop, .max_size = entry_limit});
            if (!bytes && bytes.error().sys_errno == EFBIG) {
                too_large();
            } else if (!bytes) {
                p.error = bytes.error();
            } else if (!stop.load()) {
                p.data = zip::deflate(bytes->bytes());
            }
        } else if (file->size() != source.size()) {
            // Not the file whose size the pieces were cut by.
            p.error = zip::Error::changed();
        } else {
            zip::PieceRange r = zip::piece_range(source.size(), job.k, job.n);
            zip::Buffer bytes(static_cast<std::size_t>(r.end - r.begin));
            if (auto read = file->read(r.begin, {bytes.data(), bytes.size()}); !read) {
                p.error = read.error();
            } else if (!stop.load()) {
                p.data = zip::deflate_part(bytes.bytes(), job.k + 1 == job.n);
            }
        }
    } catch (const std::bad_alloc&) {
        p.error.reset();
        p.out_of_memory = true;
    }
    return p;
}

// The pieces of some files, read and deflated ahead, taken in order.
class Pieces {
  public:
    explicit Pieces(const std::vector<fs::path>& files) {
        std::vector<std::uint64_t> costs;
        for (std::size_t f = 0; f < files.size(); ++f) {
            std::uint64_t size = regular_size(files[f]).value_or(0);
            sources_.push_back(std::make_unique<Source>(files[f], size));
            std::size_t n = size > entry_limit ? 1 : zip::deflate_pieces(size);
            counts_.push_back(n);
            for (std::size_t k = 0; k < n; ++k) {
                jobs_.push_back({f, k, n});
                costs.push_back(size > entry_limit ? 0 : size / n);
            }
        }
        ahead_.emplace(
            std::move(costs),
            [this](std::size_t i, const std::atomic<bool>& stop, zip::Team&) {
                return read_piece(*sources_[jobs_[i].file], jobs_[i], stop);
            },
            pack_budget);
    }
    // The number of pieces of file f.
    std::size_t count(std::size_t f) const { return counts_[f]; }
    Piece take() {
        Piece p = ahead_->take();
        const PieceJob& job = jobs_[taken_++];
        if (p.out_of_memory) p.error = zip::Error::from_errno(ENOMEM);
        if (job.k + 1 == job.n) {
            // Every piece of the file has been read: it must still be the file they were read
            // from (a whole read checks that itself).
            Source& source = *sources_[job.file];
            if (!p.error && job.n > 1) {
                if (auto same = source.file()->unchanged(); !same) p.error = same.error();
            }
            source.close();
        }
        return p;
    }

  private:
    std::vector<std::unique_ptr<Source>> sources_;
    std::vector<PieceJob> jobs_;
    std::vector<std::size_t> counts_;
    std::size_t taken_ = 0;
    std::optional<zip::Ahead<Piece>> ahead_;
};

// One item of the save-data listing, in listing order.
struct Item {
    std::string name;
    std::optional<zip::Error> error;  // the listing failed here, or the name is not Unicode
};

struct Listing {
    std::optional<zip::Error> error;  // the folder cannot be listed
    std::vector<Item> items;
};

Listing list_folder(const fs::path& dir) {
    Listing out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        out.error = zip::Error::from_errno(errno);
        return out;
    }
    for (;;) {
        errno = 0;
        dirent* ent = ::readdir(d);
        if (!ent) {
            if (errno != 0) out.items.push_back({"", zip::Error::from_errno(errno)});
            break;
        }
        std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        Item item{name, std::nullopt};
        if (!zip::valid_utf8(name)) {
            std::string shown = name;  // the log takes UTF-8 only
            for (char& c : shown) c = static_cast<unsigned char>(c) < 0x80 ? c : '?';
            item.error =
                zip::Error{zip::ErrorKind::Io, EILSEQ, "file name is not valid Unicode: " + shown};
        }
        out.items.push_back(std::move(item));
        if (out.items.back().error) break;  // the work ends at this item
    }
    ::closedir(d);
    return out;
}

enum class Added { yes, no, end };

// Takes the pieces of file f, begins its entry and writes them as they come, logging each step
// with `what` ("scenario file", "save data file"). `no`: the entry is not in the archive (a
// write fails after a failed start too); `end`: the file could not be read and the work ends
// (the read failure is logged, and an entry begun is dropped).
Added add_file(zip::Writer& writer, Pieces& pieces, std::size_t f, const std::string& name,
               const std::string& what) {
    Piece first = pieces.take();
    if (first.error) {
        log_read_failure(*first.error);
        return Added::end;
    }
    if (auto e = writer.start_file(name); !e) {
        logging::info(target,
                      "Error while creating " + what + " in zip archive: \n -> " + e.error().text);
    } else {
        logging::info(target, "Creating " + what + " in zip archive successfully");
    }
    const std::size_t n = pieces.count(f);
    zip::Status st = writer.write_deflated(first.data, n > 1);
    for (std::size_t k = 1; k < n; ++k) {
        Piece next = pieces.take();
        if (next.error) {
            writer.drop_entry();
            log_read_failure(*next.error);
            return Added::end;
        }
        if (st) st = writer.write_deflated(next.data, k + 1 < n);
    }
    if (!st) {
        logging::info(
            target, "Error while writing to " + what + " in zip archive: \n -> " + st.error().text);
        return Added::no;
    }
    logging::info(target, "Writing to " + what + " in zip archive successfully");
    return Added::yes;
}

// Packs what it can; false when the work ended early (nothing more is logged then).
bool pack(zip::Writer& writer, const fs::path& folder, const std::string& scenario_file_name,
          bool with_save_data) {
    fs::path scenario_path = folder / scenario_file_name;
    logging::info(target, "scenario_path " + scenario_path.string());
    if (auto e = nul_error(folder.string())) {
        log_read_failure(*e);
        return false;
    }

    zip::BufferReuse reuse;
    {
        // The scenario entry comes first, on its own: no save data is read unless it was
        // written. An archive without its scenario is no scenario archive: the work ends as for
        // an unreadable scenario file. Save-data entries that fail are left out and the work
        // goes on.
        Pieces scenario({scenario_path});
        if (add_file(writer, scenario, 0, scenario_file_name, "scenario file") != Added::yes) {
            return false;
        }
    }
    if (!with_save_data) return true;

    fs::path save_dir = folder / std::string(save_data);
    Listing listing = list_folder(save_dir);
    std::vector<fs::path> files;
    for (const Item& item : listing.items) {
        if (item.error) break;
        files.push_back(save_dir / item.name);
    }
    Pieces pieces(std::move(files));
    if (listing.error) {
        logging::error(target,
                       "Error while creating path for save data: \n -> " + listing.error->text);
        return false;
    }
    for (std::size_t f = 0; f < listing.items.size(); ++f) {
        const Item& item = listing.items[f];
        if (item.error) {
            logging::error(target, item.error->text);
            return false;
        }
        if (add_file(writer, pieces, f, std::string(save_data) + "/" + item.name,
                     "save data file") == Added::end) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Unpacking

bool is_save_data(const std::string& name) {
    return name.find(save_data) != std::string::npos;
}

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The scenario folder's name: the last component of the path the entry names (its "." and ".."
// parts resolved), with every trailing ".json" removed. None when what is left could not name a
// folder below `target` ("", "." or "..", which would lead out of it).
std::optional<std::string> base_name(const std::vector<std::string>& components) {
    if (components.empty()) return std::nullopt;
    std::string last = components.back();
    while (ends_with(last, ".json")) last.resize(last.size() - 5);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last;
}

void log_unzip_failure(const std::string& text) {
    logging::error(target, "Failed extracting scenario file! \n -> " + text);
}

// The archive is opened, not read whole: each entry's data is read as it is unpacked.
zip::Expected<zip::InputFile> open_archive(const std::string& source) {
    if (auto e = nul_error(source)) return unexpected(*e);
    return zip::InputFile::open(source);
}

bool something_at(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

void zip_checked(const std::string& file_path, const std::string& scenario_file_name,
                 const std::string& target_dir, bool with_save_data,
                 const std::string& scenario_name) {
    logging::info(target, "zip from path: " + file_path + " to path: " + target_dir +
                              ", withSaveData: " + (with_save_data ? "true" : "false"));
    for (const std::string* name : {&scenario_name, &scenario_file_name}) {
        if (auto e = plain_name_error(*name)) {
            logging::error(target, e->text);
            return;
        }
    }
    if (auto e = nul_error(target_dir)) {
        logging::error(target, e->text);
        return;
    }
    auto writer = zip::Writer::create(fs::path(target_dir) / (scenario_name + ".orvex"));
    if (!writer) {
        logging::error(target, writer.error().text);
        return;
    }
    if (!pack(*writer, file_path, scenario_file_name, with_save_data)) {
        // Ending early: the archive is finished with what it holds, silently.
        (void)writer->finish();
        return;
    }
    if (auto e = writer->finish(); !e) {
        logging::info(target, "Error while creating zip file: \n -> " + e.error().text);
    } else {
        logging::info(target, "Creating zip successfully");
    }
}

void unzip_checked(shell::AppHandle& app, const std::string& window, const std::string& source,
                   const std::string& target_dir, bool replace) {
    logging::info(target, "unzip file: " + source + " | to: " + target_dir);
    zip::BufferReuse reuse;
    auto file = open_archive(source);
    if (!file) {
        log_read_failure(file.error());
        return;
    }
    if (auto e = nul_error(target_dir)) {
        log_unzip_failure(e->text);
        return;
    }
    auto archive = zip::Archive::open(*file);
    if (!archive) {
        log_unzip_failure(archive.error().text);
        return;
    }
    if (auto e = archive->check_layout(); !e) {
        log_unzip_failure(e.error().text);
        return;
    }

    // Checking pass: nothing is written.
    fs::path folder = target_dir;
    bool have_folder = false;
    for (std::size_t i = 0; i < archive->size(); ++i) {
        if (auto e = archive->check_entry(i); !e) {
            log_unzip_failure(e.error().text);
            return;
        }
        const zip::Entry& entry = archive->entry(i);
        const std::string& name = entry.name;
        if (auto e = zip::check_name(entry); !e) {
            log_unzip_failure(e.error().text);
            return;
        }
        const std::vector<std::string> components = *zip::enclosed_components(name);
        // A file named like the save-data folder would take that folder's place.
        if (!entry.is_dir() && components == std::vector<std::string>{std::string(save_data)}) {
            log_unzip_failure(zip::place_of_folder(entry).text);
            return;
        }
        if (is_save_data(name)) {
            bool dir =
                ends_with(name, "ScenarioSaveData/") || ends_with(name, "ScenarioSaveData\\");
            logging::info(target, (dir ? "save data directory: " : "save data file: ") + name);
            continue;
        }
        logging::info(target, "scenario file: " + name);
        // A folder entry that names the folder it is unpacked into ("./", as bsdtar writes it)
        // places nothing.
        if (entry.is_dir() && components.empty()) continue;
        auto base = base_name(components);
        if (!base) {
            log_unzip_failure(
                zip::Error::invalid("the scenario entry names no scenario folder: " + name).text);
            return;
        }
        // Further scenario entries (never written by our packer) land in the first one's folder,
        // so that each is tested where it will be written.
        if (!have_folder) {
            folder /= *base;
            have_folder = true;
        }
        if (replace) continue;
        if (something_at(*zip::enclosed_path(folder, name))) {
            logging::warn(target, "file already exists..");
            nlohmann::json payload = {{"source", source}, {"target", target_dir}};
            try {
                if (!app.emit_to(window, events::file_already_exists, payload)) {
                    logging::error(target, "no window labelled " + window +
                                               " to tell of the existing scenario");
                }
            } catch (const std::exception& e) {
                logging::error(target, e.what());
            }
            logging::info(target, "after event");
            return;
        }
    }

    // Save data alone would land in the scenario root itself, beside the scenarios.
    if (!have_folder) {
        log_unzip_failure(zip::Error::invalid("the archive holds no scenario file").text);
        return;
    }
    if (auto e = zip::extract_entries(*archive, folder); !e) {
        log_unzip_failure(e.error().text);
        return;
    }
    logging::info(target, "Extracting file successfully!");
}

}  // namespace

// Memory running out anywhere ends the command with a log line; it answers null all the same.
void zip_directory(const std::string& file_path, const std::string& scenario_file_name,
                   const std::string& target_dir, bool with_save_data,
                   const std::string& scenario_name) {
    zip::ThreadScope codecs;  // the compressors and buffers go with the command
    try {
        zip_checked(file_path, scenario_file_name, target_dir, with_save_data, scenario_name);
    } catch (const std::bad_alloc&) {
        logging::error(target,
                       "Error while creating zip file: \n -> " + platform::os_error_text(ENOMEM));
    }
}

void unzip_directory(shell::AppHandle& app, const std::string& window, const std::string& source,
                     const std::string& target_dir, bool replace) {
    zip::ThreadScope codecs;
    try {
        unzip_checked(app, window, source, target_dir, replace);
    } catch (const std::bad_alloc&) {
        log_unzip_failure(platform::os_error_text(ENOMEM));
    }
}

}  // namespace orvex::os_operations
