#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <utility>

// File-system steps that must not leave a half-written or over-exposed file behind.
namespace System::Paths {

// Creates `folder` and any missing parents with `mode` (`folder` itself gets exactly that mode, whatever the
// umask); a folder that already exists keeps the permissions it has. Throws std::system_error naming the
// folder.
void createDirectories(const std::filesystem::path& folder, mode_t mode);

// The whole contents of the regular file `file` names, through links; nothing when it does not exist. Throws
// std::system_error naming the file when it exists but cannot be read or is no regular file (a FIFO is given up
// at once, never waited on), and (file_too_large) when it holds more than `maxSize` bytes, before reading more
// than that.
std::optional<std::string> readFile(const std::filesystem::path& file,
                                    std::size_t maxSize = std::numeric_limits<std::size_t>::max());

// An open file descriptor, closed when the object goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    ~FileDescriptor();

    bool isOpen() const { return fd_ >= 0; }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Whether opening a path goes on where a symbolic link at its end leads.
enum class Links { notFollowed, followed };

// A regular file, open through a descriptor of its own, and the path it was opened by, which names it in
// errors. What its descriptor reads and writes stays that file whatever its path names later.
class RegularFile {
public:
    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    // fstat of the descriptor. Throws std::system_error naming the path.
    struct stat status() const;
    // Whether its path still names this very file (without following a link): what a rename of the path
    // would move.
    bool isNamedByItsPath() const;
    // Throws std::system_error: `what`, the path, and errno's `error`.
    [[noreturn]] void throwError(const std::string& what, int error) const;

private:
    friend class OpenAttempt;
    RegularFile(std::filesystem::path path, FileDescriptor fd)
        : path_(std::move(path))
        , fd_(std::move(fd)) {}

    std::filesystem::path path_;
    FileDescriptor fd_;
};

// Opening a file in a folder that others may write to, where it must be the regular file that its path
// names. Whoever may write the folder may put a symbolic link in a file's place, to make the next opener
// read, write or create a file of their choosing, or a FIFO, to make it wait forever. The open never waits:
// a FIFO, socket, device or folder is given up at once without being waited on or used, and a link is not
// followed unless `links` says so (then what it leads to must be a regular file). The descriptor closes on
// exec. An open that a lease of another process forbids fails with EWOULDBLOCK instead of waiting for it.
class OpenAttempt {
public:
    // Opens `path` with `flags` (O_RDONLY, O_RDWR, O_CREAT, O_EXCL, ...); a file it creates gets what the
    // umask leaves of `mode`. Never throws: `isOpen`, `error` and `problem` tell how it went.
    OpenAttempt(std::filesystem::path path, int flags, mode_t mode = 0, Links links = Links::notFollowed);

    bool isOpen() const { return file_.has_value(); }
    // The open file; only when it is open.
    const RegularFile& file() const { return *file_; }
    // The open file, handed over; throws `failure(what)` when it did not open.
    RegularFile take(const std::string& what) &&;

    // Why it did not open: errno as open() gives it for what is there (ELOOP for a symbolic link, EISDIR for
    // a folder, ENXIO for a FIFO, socket or device), 0 when it is open.
    int error() const { return error_; }
    // Whether the path names something other than a regular file, a symbolic link included (unless links
    // are followed): no other way of opening it makes it one.
    bool isIrregular() const { return kind_ != 0; }
    // Why it did not open: "it is a symbolic link, not a regular file", "it is a folder, not a regular
    // file", "it is not a regular file", or open()'s own reason.
    std::string problem() const;
    // The error to throw: `what`, the path, and why it did not open, said once.
    std::system_error failure(const std::string& what) const;
    [[noreturn]] void throwError(const std::string& what) const { throw failure(what); }

private:
    std::filesystem::path path_;
    std::optional<RegularFile> file_;
    int error_ = 0;
    mode_t kind_ = 0; // the file type bits of what is there when it is no regular file
};

// The contents of `file` that its descriptor reads: the whole, just opened. Throws std::system_error naming
// it when it cannot be read, and (file_too_large) when it holds more than `maxSize` bytes, before reading
// more than that.
std::string readContents(const RegularFile& file,
                         std::size_t maxSize = std::numeric_limits<std::size_t>::max());

// readFile for a file in a folder that others may write to: the contents of the regular file that `file`
// names (see OpenAttempt); nothing when nothing is there. Throws std::system_error naming the file when it
// is anything else (a symbolic link included, unless `links` are followed) or cannot be read, and as
// readFile does for `maxSize`.
std::optional<std::string> readRegularFile(const std::filesystem::path& file,
                                           std::size_t maxSize = std::numeric_limits<std::size_t>::max(),
                                           Links links = Links::notFollowed);

// Whether a written file gets exactly the mode asked for, or what the umask (or a default ACL of its folder)
// leaves of it, as open() gives it: files that people of one group share are written with 0666 and the umask
// of whoever writes them.
enum class Umask { ignored, applied };

// Replaces `file` with `contents` so that a reader sees the old or the new contents, never a part: the bytes
// go to a temporary file in the same folder that has its final mode (`mode`, or what `umask` leaves of it)
// from its creation on, are flushed to the disk, and the temporary file is then renamed over `file`. On
// failure the temporary file is removed, `file` is left as it was, and std::system_error naming the file is
// thrown. Nothing is written through a symbolic link: the temporary file is always a new one (O_EXCL), and
// the rename replaces whatever `file` is, a link included, not what the link leads to.
void writeFileAtomically(const std::filesystem::path& file, std::string_view contents, mode_t mode,
                         Umask umask = Umask::ignored);

} // namespace System::Paths
