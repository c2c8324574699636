// Our ZIP container: a writer for the archives we make (Deflate, no data descriptors, ZIP64 end
// records only when needed) and a reader for archives made by any well-behaved ZIP tool (ZIP64;
// stored, Deflate, bzip2 and Zstandard entries), with the rules that keep extraction inside its
// folder. The codecs come from libdeflate, zlib, libbz2 and libzstd.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result/expected.hpp"

namespace orvex::zip {

// ---------------------------------------------------------------------------------------------
// Errors

enum class ErrorKind {
    Io,           // the file system refused (sys_errno holds the errno)
    Invalid,      // a damaged archive: "invalid Zip archive: " and the reason
    Unsupported,  // a feature we do not read: "unsupported Zip archive: " and the reason
    Checksum,     // "Invalid checksum"
    Writer,  // a writer rule ("No file has been started", "Large file option has not been set")
};

struct Error {
    ErrorKind kind = ErrorKind::Io;
    int sys_errno = 0;
    std::string text;  // the whole text, as it is logged

    static Error from_errno(int errnum);
    static Error invalid(std::string_view reason);
    static Error unsupported(std::string_view reason);
    static Error writer(std::string_view text);
    static Error not_regular();  // a FIFO, device or socket where a file is read or written
    static Error changed();      // a file cut short or written to while it was read
    // Permission refused, or a folder read as a file (reading a folder is refused on Windows too).
    bool access_denied() const;
};

template <typename T>
using Expected = orvex::Expected<T, Error>;
using Status = Expected<void>;  // success, or the error

// ---------------------------------------------------------------------------------------------
// Bytes

// A heap buffer that is not zero-filled first (large files pass through these). Large ones
// are mapped with transparent huge pages and, while a BufferReuse scope is open, kept for the
// next large buffer: faulting fresh memory in for every file costs more than the codecs on
// some machines.
class Buffer {
  public:
    Buffer() = default;
    explicit Buffer(std::size_t size);
    Buffer(Buffer&& o) noexcept;
    Buffer& operator=(Buffer&& o) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();
    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // Keeps the first `size` bytes (at most the capacity); grows the capacity when asked for more.
    void resize(std::size_t size);
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Keeps freed large buffers for reuse while it lives (scopes nest; the last one to end gives the
// memory back).
class BufferReuse {
  public:
    BufferReuse();
    ~BufferReuse();
    BufferReuse(const BufferReuse&) = delete;
    BufferReuse& operator=(const BufferReuse&) = delete;
};

// What a whole read may take (InputFile::read_all).
struct ReadLimits {
    const std::atomic<bool>* cancel = nullptr;
    std::uint64_t max_size = UINT64_MAX;
};

// A regular file opened once for reading: every read goes through this one descriptor, never a
// mapping, so a file that changes while it is read can only fail a read, never end the process
// with a signal. A file replaced by rename meanwhile is read whole as it was; one that is cut
// short, or written to, is noticed (Error::changed). A folder fails with EISDIR, other files that
// are not regular files (a FIFO would block forever) with "not a regular file".
class InputFile {
  public:
    static Expected<InputFile> open(const std::filesystem::path& path);
    // The same over a descriptor opened elsewhere; it is closed with the object.
    static Expected<InputFile> adopt(int fd);
    InputFile(InputFile&& o) noexcept;
    InputFile& operator=(InputFile&& o) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // The size when the file was opened.
    std::uint64_t size() const { return size_; }
    // Fills `to` from `offset` on; a file that ends sooner fails with Error::changed. Thread-safe.
    Status read(std::uint64_t offset, std::span<std::uint8_t> to) const;
    // The whole file as it is now, however its size changed since it was opened; more than
    // `max_size` bytes fail with EFBIG, once `cancel` is set the reading stops with ECANCELED, and
    // a file cut short or written to while it is read fails with Error::changed.
    Expected<Buffer> read_all(ReadLimits limits = {}) const;
    // Asks for these bytes to be read from the disk ahead of their use.
    void read_ahead(std::uint64_t offset, std::uint64_t size) const;
    // Error::changed once the file is no longer as it was opened: another size, or written to.
    Status unchanged() const;

  private:
    InputFile() = default;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::int64_t mtime_sec_ = 0, mtime_nsec_ = 0;
};

// The codecs keep compressors and scratch buffers per thread from their first use until the
// outermost scope on that thread ends (the commands, the reader's extraction calls and the
// read-ahead's workers open one); without any scope they stay until the process ends.
class ThreadScope {
  public:
    ThreadScope();
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
};

// The standard ZIP CRC-32.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

// An entry's data compressed with Deflate at level 6, with what its headers need: one stream,
// held in parts that follow one another.
struct Deflated {
    std::uint32_t crc32 = 0;
    std::uint64_t size = 0;  // uncompressed
    std::vector<Buffer> parts;
    std::uint64_t compressed_size() const;
};
// Thread-safe; each thread keeps its own compressor.
Deflated deflate(std::span<const std::uint8_t> data);

// Large data is deflated in pieces, each on a thread of its own, that are joined into one
// stream: every piece but the last ends on a byte boundary without the final block's bit.
// The number of pieces for data of this size (1: deflate it whole).
std::size_t deflate_pieces(std::uint64_t size);
// Piece k of the n pieces of `data`.
Deflated deflate_piece(std::span<const std::uint8_t> data, std::size_t k, std::size_t n);
// Where piece k of the n pieces of data of this size begins and ends.
struct PieceRange {
    std::uint64_t begin = 0, end = 0;
};
PieceRange piece_range(std::uint64_t size, std::size_t k, std::size_t n);
// One piece on its own (the bytes of a piece's range, read by themselves): `last` is the last
// piece, the one that ends the stream.
Deflated deflate_part(std::span<const std::uint8_t> piece, bool last);
// The pieces, in order, as the one stream of the whole data.
Deflated join_pieces(std::vector<Deflated> pieces);

// ---------------------------------------------------------------------------------------------
// Writer

struct WriterOptions {
    // Test seams: the archive begins this many bytes into the file (the bytes before it stay a
    // hole), and the size limits see each entry as already holding these many bytes.
    std::uint64_t start_offset = 0;
    std::uint64_t uncompressed_bias = 0;
    std::uint64_t compressed_bias = 0;
};

// MS-DOS date and time of a UTC moment; 1980-01-01 00:00:00 outside the years 1980 to 2107.
struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = 0x0021;
};
DosTime dos_time(std::chrono::system_clock::time_point utc);

// Writes an archive entry by entry. Each entry's local header is written first with CRC-32 and
// sizes 0 and completed by seeking back once the entry's data is complete (the next entry is
// begun or the archive is finished), so the file must be seekable.
class Writer {
  public:
    // Creates (or truncates) the file.
    static Expected<Writer> create(const std::filesystem::path& path, WriterOptions options = {});
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();  // closes the file as it stands; only finish() writes the central directory

    // Completes the previous entry and begins a new one, dated `now`.
    Status start_file(std::string_view name,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    // The entry's whole data, compressed here. Once per entry.
    Status write(std::span<const std::uint8_t> data);
    // The same with data compressed beforehand (on another thread, say). With `more`, it is one
    // piece of the entry's stream (deflate_part) and the next pieces follow in further calls;
    // each goes to the file at once. Once the entry holds more than 0xFFFFFFFF bytes the write
    // fails with "Large file option has not been set" and the file is closed at once.
    Status write_deflated(const Deflated& data, bool more = false);
    // Drops the entry begun last, with whatever of it was written (its file could not be read to
    // its end, say).
    void drop_entry();
    // Completes the last entry, writes the central directory and the end records, closes.
    Status finish();

    std::size_t entry_count() const;

    struct State;

  private:
    explicit Writer(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------------
// Reader

inline constexpr std::uint16_t method_stored = 0;
inline constexpr std::uint16_t method_deflate = 8;
inline constexpr std::uint16_t method_bzip2 = 12;
inline constexpr std::uint16_t method_zstd = 93;

struct Entry {
    std::string name;      // UTF-8: as stored with flag 0x0800, else decoded from code page 437
    std::string raw_name;  // the bytes as stored
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t header_offset = 0;  // as stored (before any shift for data before the archive)
    std::uint32_t external_attributes = 0;

    bool encrypted() const { return (flags & 0x0001) != 0; }
    // A folder: the name ends with "/" or "\".
    bool is_dir() const;
};

namespace codec {
struct Input;
}

// An archive read from memory or from its file.
class Archive {
  public:
    // Reads the end records and the central directory; a damaged one fails "invalid Zip archive".
    // The bytes are borrowed: they must outlive the archive.
    static Expected<Archive> open(std::span<const std::uint8_t> bytes);
    // The same from a file, which must outlive the archive. Only the records are held; each
    // entry's data is read when it is extracted, in blocks for a large one, so the archive is
    // never held whole. A file that is cut short or fails to read meanwhile fails the entry that
    // needs the bytes.
    static Expected<Archive> open(const InputFile& file);

    std::size_t size() const { return entries_.size(); }
    const Entry& entry(std::size_t i) const { return entries_.at(i); }
    const std::vector<Entry>& entries() const { return entries_; }

    // Reads the entry's local header and refuses what we cannot extract: a header that cannot be
    // read, data outside the archive, encryption, a method other than stored, Deflate, bzip2
    // and Zstandard.
    Status check_entry(std::size_t i) const;
    // Refuses entries whose local headers and data overlap one another or the central directory
    // (a small archive could otherwise write many times its size from one stream). Entries
    // whose data lie outside the file are left to check_entry.
    Status check_layout() const;
    // Where the entry's compressed bytes lie (after check_entry's checks).
    struct Range {
        std::uint64_t offset = 0, size = 0;
    };
    Expected<Range> data_range(std::size_t i) const;
    // Asks for the archive's bytes in [offset, offset + size) to be read ahead of their use.
    void read_ahead(std::uint64_t offset, std::uint64_t size) const;

    // Decompresses the entry, handing the data to `sink` in pieces; checks the size and, once
    // the data has been read to its end, the CRC-32 ("Invalid checksum"). A sink's failure ends
    // it with that failure.
    using Sink = std::function<Status(std::span<const std::uint8_t>)>;
    Status extract(std::size_t i, const Sink& sink) const;
    // Whether the entry's data is decompressed into memory whole by extract_whole (it is small
    // enough; stored entries need no decompressing and never are).
    bool fits_in_memory(std::size_t i) const;
    // The same checks as extract(), the data into `out`; after "Invalid checksum" `out` holds
    // the data as read.
    Status extract_whole(std::size_t i, Buffer& out) const;

  private:
    Archive() = default;
    Status parse();
    // Reads bytes that lie inside the archive's size.
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> to) const;
    // Bytes that lie inside the archive's size: in place, or read into `keep`.
    Expected<std::span<const std::uint8_t>> view(std::uint64_t offset, std::uint64_t size,
                                                 Buffer& keep) const;
    codec::Input input(std::size_t i) const;
    std::span<const std::uint8_t> bytes_;  // in memory
    const InputFile* file_ = nullptr;      // or from this file
    std::uint64_t size_ = 0;
    std::uint64_t shift_ = 0;     // bytes before the archive proper (a self-extractor's stub)
    std::uint64_t cd_start_ = 0;  // where the central directory begins in the bytes
    std::vector<Entry> entries_;
    // Per entry: where its data begins, or why its local header cannot be used.
    struct Located {
        std::uint64_t start = 0;
        const char* fault = nullptr;
    };
    std::vector<Located> located_;
};

// ---------------------------------------------------------------------------------------------
// Entry names and extraction

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view text);

// The path components an entry name stands for below its folder, "/" and "\" both separating,
// empty and "." components dropped, each ".." undoing the component before it. None when the
// name is unsafe: it holds a NUL, begins at a root, with a drive ("C:") or a network prefix, or
// climbs above its folder through "..".
std::optional<std::vector<std::string>> enclosed_components(std::string_view name);
// Whether the name's last component (before any trailing separators) is "." or "..": it names
// a folder by the way it came there, never a file.
bool ends_in_dots(std::string_view name);
inline bool is_safe_name(std::string_view name) {
    return enclosed_components(name).has_value();
}
// `dir` joined with the components of a safe name; none when the name is unsafe.
std::optional<std::filesystem::path> enclosed_path(const std::filesystem::path& dir,
                                                   std::string_view name);

// A safe name ("Invalid file path" otherwise; so is a file entry whose name ends in "." or
// ".."), and for a file entry one that names something below the folder, not the folder itself.
Status check_name(const Entry& entry);
// The refusal of a file entry whose path is a folder that the extraction needs.
Error place_of_folder(const Entry& entry);
// Checks the archive (check_layout) and every entry (check_entry, check_name) without writing
// anything.
Status check_all(const Archive& archive);
// Writes the entries into `dir` in central-directory order: a name ending in a separator makes
// a folder, any other a file (parents created, an existing file truncated). The first failure
// ends the work; what was written before it stays. Names are checked again on the way.
Status extract_entries(const Archive& archive, const std::filesystem::path& dir);
// Reads the archive file and extracts it safely into `dir`: nothing is written unless every
// entry passed check_all.
Status extract_file(const std::filesystem::path& archive, const std::filesystem::path& dir);

}  // namespace orvex::zip
