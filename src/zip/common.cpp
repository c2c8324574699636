// Errors, buffers, whole-file reads and the checksum shared by the writer and the reader.
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zip/io.hpp"
#include "zip/zip.hpp"

namespace orvex::zip {

std::string os_error_text(int errnum) {
    char buf[256];
    const char* text = ::strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error Error::from_errno(int errnum) {
    return {ErrorKind::Io, errnum, os_error_text(errnum)};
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

bool Error::access_denied() const {
    return kind == ErrorKind::Io &&
           (sys_errno == EACCES || sys_errno == EPERM || sys_errno == EISDIR);
}

Buffer::Buffer(std::size_t size) {
    resize(size);
}

void Buffer::resize(std::size_t size) {
    if (size > capacity_) {
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = size;
    }
    size_ = size;
}

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
    return libdeflate_crc32(crc, data.data(), data.size());
}

namespace io {

Fd::~Fd() {
    reset();
}
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}
int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

Status write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

Status pwrite_all(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

}  // namespace io

Expected<Buffer> read_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return Error::from_errno(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return Error{ErrorKind::Io, 0, "not a regular file"};
    // One byte more than the size so that a file that grew meanwhile is noticed and read whole.
    Buffer buf(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == buf.size()) buf.resize(buf.size() * 2);
        ssize_t n = ::read(fd.get(), buf.data() + used, buf.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    buf.resize(used);
    return buf;
}

}  // namespace orvex::zip
