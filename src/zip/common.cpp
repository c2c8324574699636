// Errors, buffers, file reads and the checksum shared by the writer and the reader.
#include <fcntl.h>
#include <libdeflate.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "platform/os_error.hpp"
#include "zip/ahead.hpp"
#include "zip/io.hpp"
#include "zip/zip.hpp"

namespace orvex::zip {

// Keeps the raw errno beside its text, so access_denied and callers can still test the code.
Error Error::from_errno(int errnum) {
    return {ErrorKind::Io, errnum, platform::os_error_text(errnum)};
}
Error Error::invalid(std::string_view reason) {
    return {ErrorKind::Invalid, 0, "invalid Zip archive: " + std::string(reason)};
}
Error Error::unsupported(std::string_view reason) {
    return {ErrorKind::Unsupported, 0, "unsupported Zip archive: " + std::string(reason)};
}
Error Error::writer(std::string_view text) {
    return {ErrorKind::Writer, 0, std::string(text)};
}

Error Error::not_regular() {
    return {ErrorKind::Io, 0, "not a regular file"};
}

Error Error::changed() {
    return {ErrorKind::Io, 0, "the file changed while it was read"};
}

// EISDIR counts as denied along with EACCES and EPERM, so a directory standing where a file was
// expected reports the same way.
bool Error::access_denied() const {
    return kind == ErrorKind::Io &&
           (sys_errno == EACCES || sys_errno == EPERM || sys_errno == EISDIR);
}

namespace {

// Blocks of at least `large` (1 MiB) are mapped with mmap, rounded up to whole multiples of
// `huge_page`, and may be kept for reuse; smaller ones come from new[].
constexpr std::size_t large = std::size_t{1} << 20;
constexpr std::size_t huge_page = std::size_t{2} << 20;
// Bounds the memory kept beside what is in use (the reading and compressing ahead has its own
// budget).
constexpr std::size_t keep_limit = std::size_t{128} << 20;

// A process-wide pool of freed large blocks, keyed by capacity. It takes blocks only while
// `scopes` is above zero, that is while at least one BufferReuse is alive. `kept` is the total
// bytes held, bounded by keep_limit.
struct Reuse {
    std::mutex m;
    int scopes = 0;
    std::multimap<std::size_t, std::uint8_t*> free;  // by capacity
    std::size_t kept = 0;
};
Reuse& reuse() {
    static Reuse r;
    return r;
}

// For example, 3 MiB plus one byte becomes 4 MiB, while 500 KiB is left as it is. Because small
// sizes keep their value, release can tell new[] memory from mapped memory by capacity alone.
std::size_t rounded(std::size_t n) {
    return n < large ? n : (n + huge_page - 1) / huge_page * huge_page;
}

// At least `capacity` bytes; `capacity` becomes what was given.
std::uint8_t* allocate(std::size_t& capacity) {
    if (capacity < large) return new std::uint8_t[capacity];
    {
        Reuse& r = reuse();
        std::lock_guard lock(r.m);
        // A kept block up to twice the size will do; a larger one is left for a larger request.
        auto it = r.free.lower_bound(capacity);
        // For example, a 4 MiB request takes a kept 6 MiB block but not a kept 10 MiB one; it then
        // reports 6 MiB as its capacity.
        if (it != r.free.end() && it->first <= 2 * capacity) {
            std::uint8_t* p = it->second;
            capacity = it->first;
            r.kept -= it->first;
            r.free.erase(it);
            return p;
        }
    }
    // The huge-page advice is only a hint and its result is ignored; the mapping works either way.
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, capacity, MADV_HUGEPAGE);
    return static_cast<std::uint8_t*>(p);
}

// Must be given the capacity that allocate reported, because that value alone decides between
// delete[], keeping the block, and munmap.
void release(std::uint8_t* p, std::size_t capacity) {
    if (!p) return;
    if (capacity < large) {
        delete[] p;
        return;
    }
    {
        Reuse& r = reuse();
        std::lock_guard lock(r.m);
        // A block is kept only inside a scope and only while the pool stays within keep_limit;
        // otherwise it goes back to the system at once.
        if (r.scopes > 0 && r.kept + capacity <= keep_limit) {
            // Called from destructors: keeping it must not throw when memory has run out.
            try {
                r.free.emplace(capacity, p);
                r.kept += capacity;
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    ::munmap(p, capacity);
}

}  // namespace

// Scopes nest and may overlap across threads; only the count matters.
BufferReuse::BufferReuse() {
    std::lock_guard lock(reuse().m);
    ++reuse().scopes;
}

// Only the last scope to end empties the pool. The blocks are unmapped after the lock is dropped,
// so other threads do not wait on munmap.
BufferReuse::~BufferReuse() {
    Reuse& r = reuse();
    std::multimap<std::size_t, std::uint8_t*> drop;
    {
        std::lock_guard lock(r.m);
        if (--r.scopes > 0) return;
        drop.swap(r.free);
        r.kept = 0;
    }
    for (auto& [capacity, p] : drop) ::munmap(p, capacity);
}

Buffer::Buffer(std::size_t size) {
    resize(size);
}
Buffer::Buffer(Buffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}
// The old memory is released before the other's is taken, and the source is left empty but usable.
Buffer& Buffer::operator=(Buffer&& o) noexcept {
    if (this != &o) {
        release(data_, capacity_);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
}
Buffer::~Buffer() {
    release(data_, capacity_);
}

// Only grows the capacity; shrinking just lowers `size_`. On growth the first `size_` bytes are
// copied and the rest are left uninitialised. For example, resizing an empty buffer to 3 MiB
// allocates 4 MiB.
void Buffer::resize(std::size_t size) {
    if (size > capacity_) {
        std::size_t capacity = rounded(size);
        std::uint8_t* grown = allocate(capacity);
        if (size_ > 0) std::memcpy(grown, data_, size_);
        release(data_, capacity_);
        data_ = grown;
        capacity_ = capacity;
    }
    size_ = size;
}

// Pass the previous result as `crc` to continue a running checksum over several pieces; start with
// 0.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
    return libdeflate_crc32(crc, data.data(), data.size());
}

// Counts the CPUs this thread may run on, which can be fewer than the machine has. If the affinity
// cannot be read, one CPU is assumed.
unsigned usable_cpus() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

namespace io {

Fd::~Fd() {
    reset();
}
// Any descriptor already held is closed before the new one is adopted.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}
// Hands the descriptor to the caller without closing it.
int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

Expected<Fd> open_output(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a reader.
    const int open_flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
    // The 0666 mode is further reduced by the process umask.
    Fd fd(::open(path.c_str(), open_flags, 0666));
    // With O_NOFOLLOW, ELOOP means the last component of the path is a symbolic link.
    if (!fd && errno == ELOOP) {
        // A link in the file's place is replaced, not written through: what it points at may be
        // anyone's file, anywhere.
        if (::unlink(path.c_str()) != 0) return unexpected(Error::from_errno(errno));
        // O_EXCL makes the open fail if something reappears at the path between the unlink and
        // this call, instead of following it.
        fd.reset(::open(path.c_str(), open_flags | O_EXCL, 0666));
    }
    if (!fd) {
        // A FIFO without a reader, a socket, a device without its driver.
        if (errno == ENXIO) return unexpected(Error::not_regular());
        return unexpected(Error::from_errno(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(Error::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return unexpected(Error::not_regular());
    // Truncation waits until the file is known to be regular, and it is skipped when the file is
    // already empty.
    if (st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0)
        return unexpected(Error::from_errno(errno));
    // O_NONBLOCK is cleared so that later writes block normally rather than failing with EAGAIN.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return unexpected(Error::from_errno(errno));
    return fd;
}

// Loops over partial writes and retries on EINTR. A write that fails for any other reason returns
// its errno, with some of the data possibly already written.
Status write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(Error::from_errno(errno));
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Same as write_all, but at explicit offsets, so the descriptor's file position is never moved.
Status pwrite_all(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(Error::from_errno(errno));
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace io

namespace {

// A regular file opened for reading, with its status.
Expected<io::Fd> open_input(const std::filesystem::path& path, struct stat& st) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return unexpected(Error::from_errno(errno));
    if (::fstat(fd.get(), &st) != 0) return unexpected(Error::from_errno(errno));
    if (S_ISDIR(st.st_mode)) return unexpected(Error::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return unexpected(Error::not_regular());
    return fd;
}

// One read (at `offset` when given), repeated when interrupted: the bytes read.
Expected<std::size_t> read_once(int fd, std::uint8_t* to, std::size_t size,
                                const std::uint64_t* offset = nullptr) {
    // A return of zero bytes means end of file; the callers give it their own meaning.
    for (;;) {
        ssize_t n =
            offset ? ::pread(fd, to, size, static_cast<off_t>(*offset)) : ::read(fd, to, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return unexpected(Error::from_errno(errno));
    }
}

}  // namespace

InputFile::InputFile(InputFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      size_(o.size_),
      mtime_sec_(o.mtime_sec_),
      mtime_nsec_(o.mtime_nsec_) {}
InputFile& InputFile::operator=(InputFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        size_ = o.size_;
        mtime_sec_ = o.mtime_sec_;
        mtime_nsec_ = o.mtime_nsec_;
    }
    return *this;
}
InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The descriptor is owned from the first line on, so it is closed on every failure path. The size
// and modification time recorded here are what unchanged and read_all later compare against.
Expected<InputFile> InputFile::adopt(int fd) {
    io::Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(Error::from_errno(errno));
    if (S_ISDIR(st.st_mode)) return unexpected(Error::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return unexpected(Error::not_regular());
    InputFile f;
    f.fd_ = owned.release();
    f.size_ = static_cast<std::uint64_t>(st.st_size);
    f.mtime_sec_ = st.st_mtim.tv_sec;
    f.mtime_nsec_ = st.st_mtim.tv_nsec;
    // Read front to back: the kernel may read ahead widely.
    (void)::posix_fadvise(f.fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return f;
}

// The descriptor from open_input is handed over to adopt, which takes ownership of it.
Expected<InputFile> InputFile::open(const std::filesystem::path& path) {
    struct stat st {};
    auto fd = open_input(path, st);
    if (!fd) return unexpected(fd.error());
    return adopt(fd->release());
}

// Fills `to` completely. A zero-byte read before that point means the file has become shorter than
// expected, which is reported as changed.
Status InputFile::read(std::uint64_t offset, std::span<std::uint8_t> to) const {
    std::size_t used = 0;
    while (used < to.size()) {
        const std::uint64_t at = offset + used;
        auto n = read_once(fd_, to.data() + used, to.size() - used, &at);
        if (!n) return unexpected(n.error());
        if (*n == 0) return unexpected(Error::changed());
        used += *n;
    }
    return {};
}

// Reads from offset 0 until end of file, regardless of the size recorded at open.
Expected<Buffer> InputFile::read_all(ReadLimits limits) const {
    if (size_ > limits.max_size) return unexpected(Error::from_errno(EFBIG));
    // Pieces small enough that a cancelled read ends soon.
    constexpr std::size_t piece = std::size_t{8} << 20;
    try {
        // One byte more than the size so that a file that grew meanwhile is noticed and read whole.
        Buffer buf(static_cast<std::size_t>(size_) + 1);
        std::size_t used = 0;
        for (;;) {
            // Growth is tested before each read, so the buffer always has room for the next piece.
            if (used == buf.size()) buf.resize(buf.size() * 2);
            if (limits.cancel && limits.cancel->load())
                return unexpected(Error::from_errno(ECANCELED));
            const std::uint64_t at = used;
            auto n = read_once(fd_, buf.data() + used, std::min(buf.size() - used, piece), &at);
            if (!n) return unexpected(n.error());
            if (*n == 0) break;
            used += *n;
            // The limit is checked again here because the file may grow past max_size while it is
            // being read.
            if (used > limits.max_size) return unexpected(Error::from_errno(EFBIG));
        }
        buf.resize(used);
        // Cut short or written to while it was read: the bytes may come from two versions.
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return unexpected(Error::from_errno(errno));
        // Compares the bytes actually read with the current status and with the modification time
        // from adopt. A file that shrank, grew, or was rewritten with the same size is caught.
        if (static_cast<std::uint64_t>(st.st_size) != used || st.st_mtim.tv_sec != mtime_sec_ ||
            st.st_mtim.tv_nsec != mtime_nsec_) {
            return unexpected(Error::changed());
        }
        return buf;
    } catch (const std::bad_alloc&) {
        return unexpected(Error::from_errno(ENOMEM));
    }
}

// Only a hint to the kernel; a failure is ignored.
void InputFile::read_ahead(std::uint64_t offset, std::uint64_t size) const {
    (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(size),
                          POSIX_FADV_WILLNEED);
}

// Compares the current size and modification time with those recorded when the file was opened.
Status InputFile::unchanged() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return unexpected(Error::from_errno(errno));
    if (static_cast<std::uint64_t>(st.st_size) != size_ || st.st_mtim.tv_sec != mtime_sec_ ||
        st.st_mtim.tv_nsec != mtime_nsec_) {
        return unexpected(Error::changed());
    }
    return {};
}

}  // namespace orvex::zip
