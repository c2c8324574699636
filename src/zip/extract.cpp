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
constexpr std::size_t map_step = std::size_t{32} << 20;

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
    // A mapped archive is mapped in ahead of the entries that are read and given back behind
    // them, in steps large enough to be worth the calls (each release makes every thread's view
    // of the mapping be flushed). Entries read in a stream map their own data in and out.
    const std::span<const std::uint8_t> bytes = archive.bytes();
    std::size_t released = 0, mapped = 0;
    auto end_of = [&](std::size_t i) -> std::size_t {
        auto data = archive.raw_data(i);
        return data ? static_cast<std::size_t>(data->data() + data->size() - bytes.data()) : 0;
    };
    for (std::size_t i = 0; i < archive.size(); ++i) {
        if (i > 0) {
            std::size_t end = end_of(i - 1);
            if (end >= released + map_step) {
                archive.release(bytes.subspan(released, end - released));
                released = end;
            }
        }
        if (ahead_of_time[i] && end_of(i) > mapped) {
            std::size_t from = std::max(mapped, released);
            mapped = std::min(bytes.size(), std::max(end_of(i), from + map_step));
            archive.prefetch(bytes.subspan(from, mapped - from));
        }
        Unpacked u = ahead.take();
        if (u.out_of_memory) u.status = unexpected(Error::from_errno(ENOMEM));
        const Entry& en = archive.entry(i);
        if (auto e = check_name(en); !e) return e;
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
    auto mapped = MappedFile::open(archive);
    if (!mapped) return unexpected(mapped.error());
    auto a = Archive::open(*mapped);
    if (!a) return unexpected(a.error());
    if (auto e = check_all(*a); !e) return e;
    return extract_entries(*a, dir);
}

}  // namespace orvex::zip
