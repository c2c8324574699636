// File-descriptor helpers of the ZIP code (internal).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "zip/zip.hpp"

namespace orvex::zip::io {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);
    int release();

  private:
    int fd_ = -1;
};

// Opens a file for writing, created when missing and emptied once it proved to be a regular file:
// a FIFO or a device at the path fails at once with "not a regular file" (a FIFO would block the
// open or the writes for ever); a link at the path is replaced by the new file.
Expected<Fd> open_output(const std::filesystem::path& path);

Status write_all(int fd, std::span<const std::uint8_t> data);
Status pwrite_all(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

// Record signatures and the limits of the 16- and 32-bit fields.
inline constexpr std::uint32_t sig_local = 0x04034B50;
inline constexpr std::uint32_t sig_central = 0x02014B50;
inline constexpr std::uint32_t sig_end = 0x06054B50;
inline constexpr std::uint32_t sig_end64 = 0x06064B50;
inline constexpr std::uint32_t sig_locator64 = 0x07064B50;
inline constexpr std::uint64_t max16 = 0xFFFF;
inline constexpr std::uint64_t max32 = 0xFFFFFFFF;

// Little-endian field access.
inline std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

}  // namespace orvex::zip::io
