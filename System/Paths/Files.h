#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// File-system steps that must not leave a half-written or over-exposed file behind.
namespace System::Paths {

// Creates `folder` and any missing parents with `mode` (`folder` itself gets exactly that mode, whatever the
// umask); a folder that already exists keeps the permissions it has. Throws std::system_error naming the
// folder.
void createDirectories(const std::filesystem::path& folder, mode_t mode);

// The whole contents of `file`; nothing when it does not exist. Throws std::system_error naming the file when
// it exists but cannot be read, and (file_too_large) when it holds more than `maxSize` bytes, before reading
// more than that.
std::optional<std::string> readFile(const std::filesystem::path& file,
                                    std::size_t maxSize = std::numeric_limits<std::size_t>::max());

// A file in a folder that others may write to, opened only as the regular file that its path itself names.
// Whoever may write the folder may put a symbolic link in a file's place, to make the next opener read,
// write or create a file of their choosing, or a FIFO, to make it wait forever: a link is never followed,
// and a FIFO, socket, device or folder is given up at once without being waited on or used. The descriptor
// closes on exec, and when the object goes unless it was released.
class RegularFile {
public:
    // Opens `path` with `flags` (O_RDONLY, O_RDWR, O_CREAT, O_EXCL, ...); a file it creates gets what the
    // umask leaves of `mode`. Never throws: `isOpen`, `error` and `problem` tell how it went.
    RegularFile(std::filesystem::path path, int flags, mode_t mode = 0);
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    ~RegularFile();

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Hands the descriptor over to the caller, who closes it.
    int release();

    // Why it did not open: errno as open() gives it for what is there (ELOOP for a symbolic link, EISDIR for
    // a folder, ENXIO for a FIFO, socket or device), 0 when it is open.
    int error() const { return error_; }
    // Whether the path names something other than a regular file, a symbolic link included: no other way of
    // opening it makes it one.
    bool isIrregular() const { return kind_ != 0; }
    // Why it did not open, to follow "which": "is a symbolic link, not a regular file", "is a folder, not a
    // regular file", "is not a regular file", or open()'s own reason.
    std::string problem() const;
    // Throws std::system_error: `what`, the path, and why it did not open.
    [[noreturn]] void throwError(const std::string& what) const;

private:
    std::filesystem::path path_;
    int fd_ = -1;
    int error_ = 0;
    mode_t kind_ = 0; // the file type bits of what is there when it is no regular file
};

// readFile for a file in a folder that others may write to: the contents of the regular file that `file`
// itself names (see RegularFile); nothing when nothing is there. Throws std::system_error naming the file
// when it is anything else (a symbolic link included) or cannot be read, and as readFile does for `maxSize`.
std::optional<std::string> readRegularFile(const std::filesystem::path& file,
                                           std::size_t maxSize = std::numeric_limits<std::size_t>::max());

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
