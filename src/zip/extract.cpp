// Safe extraction into a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zip/ahead.hpp"
#include "zip/io.hpp"
#include "zip/zip.hpp"

namespace orvex::zip {

namespace {

// Decompressing is much faster than writing, so little needs to wait; a small budget lets the
// buffers be reused while they are still in the cache.
constexpr std::uint64_t unpack_budget = std::uint64_t{32} << 20;
// How far beyond the entry in hand the archive is asked to be read from the disk.
constexpr std::uint64_t read_ahead_step = std::uint64_t{32} << 20;

// mkdir -p: the folder and every missing parent; an existing non-folder fails.
Status make_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto e = make_dirs(dir.parent_path()); !e) return e;
        if (::mkdir(dir.c_str(), 0777) == 0) return {};
        err = errno;
    }
    struct stat st {};
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return unexpected(Error::from_errno(err));
}

}  // namespace

Status check_all(const Archive& archive) {
    if (auto e = archive.check_layout(); !e) return e;
    for (std::size_t i = 0; i < archive.size(); ++i) {
        if (auto e = archive.check_entry(i); !e) return e;
        if (auto e = check_name(archive.entry(i)); !e) return e;
    }
    return {};
}

Status check_name(const Entry& entry) {
    auto parts = enclosed_components(entry.name);
    if (!parts || (!entry.is_dir() && ends_in_dots(entry.name))) {
        return unexpected(Error::invalid("Invalid file path"));
    }
    // A file that comes down to the folder itself would take the folder's place.
    if (parts->empty() && !entry.is_dir()) return unexpected(place_of_folder(entry));
    return {};
}

Error place_of_folder(const Entry& entry) {
    return Error::invalid("a file entry takes the place of a folder: " + entry.name);
}

Status extract_entries(const Archive& archive, const std::filesystem::path& dir) {
    // Entries that fit in memory are decompressed ahead on worker threads; the files are created
    // and written here, in order, so the first failure still ends the work where it stands.
    struct Unpacked {
        Status status;
        bool out_of_memory = false;  // its error is made here (that may need memory too)
        Buffer data;
    };
    BufferReuse reuse;
    ThreadScope codecs;
    std::vector<std::uint64_t> costs(archive.size());
    std::vector<bool> ahead_of_time(archive.size());
    for (std::size_t i = 0; i < archive.size(); ++i) {
        ahead_of_time[i] = !archive.entry(i).is_dir() && archive.fits_in_memory(i);
        costs[i] = ahead_of_time[i] ? archive.entry(i).uncompressed_size : 0;
    }
    Ahead<Unpacked> ahead(
        std::move(costs),
        [&](std::size_t i, const std::atomic<bool>&, Team&) {
            Unpacked u;
            if (!ahead_of_time[i]) return u;
            try {
                u.status = archive.extract_whole(i, u.data);
            } catch (const std::bad_alloc&) {
                u.status = {};
                u.out_of_memory = true;
            }
            return u;
        },
        unpack_budget);

    std::filesystem::path made;  // the last folder known to exist: most entries share it
    // The disk reads the archive a step ahead of the entries in hand (the workers read the data
    // of the entries ahead of those; a streamed entry reads its own data ahead).
    std::uint64_t hinted = 0;
    for (std::size_t i = 0; i < archive.size(); ++i) {
        if (auto r = archive.data_range(i); r && r->offset + r->size > hinted) {
            const std::uint64_t from = std::max(hinted, r->offset);
            hinted = from + read_ahead_step;
            archive.read_ahead(from, read_ahead_step);
        }
        Unpacked u = ahead.take();
        if (u.out_of_memory) u.status = unexpected(Error::from_errno(ENOMEM));
        const Entry& en = archive.entry(i);
        if (auto e = check_name(en); !e) return e;
        // Data that could not be read (the archive changed or failed to read, memory ran out)
        // leaves a file of that name as it was.
        if (!u.status && u.status.error().kind == ErrorKind::Io) return u.status;
        auto path = enclosed_path(dir, en.name);
        if (en.is_dir()) {
            if (auto e = make_dirs(*path); !e) return e;
            made = *path;
            continue;
        }
        std::filesystem::path parent = path->parent_path();
        if (parent != made) {
            if (auto e = make_dirs(parent); !e) return e;
            made = parent;
        }
        auto opened = io::open_output(*path);
        if (!opened) return unexpected(opened.error());
        io::Fd fd = std::move(*opened);
        int out = fd.get();
        Status st;
        if (ahead_of_time[i]) {
            // The data is written even when its checksum failed: the file stays as read.
            st = io::write_all(out, u.data.bytes());
            if (st) st = u.status;
        } else {
            st = archive.extract(
                i, [out](std::span<const std::uint8_t> data) { return io::write_all(out, data); });
        }
        if (::close(fd.release()) != 0 && st) st = unexpected(Error::from_errno(errno));
        if (!st) return st;
    }
    return {};
}

Status extract_file(const std::filesystem::path& archive, const std::filesystem::path& dir) {
    BufferReuse reuse;
    auto file = InputFile::open(archive);
    if (!file) return unexpected(file.error());
    auto a = Archive::open(*file);
    if (!a) return unexpected(a.error());
    if (auto e = check_all(*a); !e) return e;
    return extract_entries(*a, dir);
}

}  // namespace orvex::zip
