/*
 * Provides the file-system steps declared in Files.h on top of POSIX calls, turning each failing
 * call into a std::system_error that carries errno and the path. writeFileAtomically writes
 * through a TemporaryFile, which removes itself unless commit() is called after the rename.
 * OpenAttempt opens without waiting and records either a RegularFile or an errno and file-type
 * pair. problem() and failure() turn that pair into text or an error code through
 * FileKindCategory. readRegularFile and readContents both end in readAll, which stops before
 * holding more than maxSize bytes.
 */
#include "System/Paths/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace System::Paths {

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Closes the descriptor and removes the temporary file unless the rename took it over.
class TemporaryFile {
public:
    // Mode 0600 from the start, whatever the umask.
    explicit TemporaryFile(const fs::path& target)
        : path_(target.parent_path() / ("." + target.filename().string() + ".XXXXXX")) {
        // mkstemp replaces the trailing XXXXXX in place, so it gets a writable copy and path_
        // takes the chosen name afterwards; the file starts with mode 0600.
        std::string pattern = path_.string();
        fd_ = mkstemp(pattern.data());
        if (fd_ < 0) {
            throwErrno(errno, "Couldn't create a temporary file for", target);
        }
        path_ = pattern;
    }
    // What the umask leaves of `mode` from the start: mkstemp has a fixed mode, so the name is drawn here.
    TemporaryFile(const fs::path& target, mode_t mode) {
        // sizeof counts the terminating NUL: 62 letters plus NUL give 63, so the highest index
        // drawn is 63 - 2 = 61.
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::random_device random;
        std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
        // Only EEXIST, a name already taken, leads to another name; after 100 taken names errno is
        // still EEXIST when the error is thrown.
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            std::string name = "." + target.filename().string() + ".";
            for (int i = 0; i < 6; ++i) {
                name += kLetters[letter(random)];
            }
            path_ = target.parent_path() / name;
            // O_EXCL never opens an existing entry, not even a symbolic link, and passing `mode`
            // to open lets the umask apply.
            fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd_ < 0 && errno != EEXIST) {
                break;
            }
        }
        if (fd_ < 0) {
            throwErrno(errno, "Couldn't create a temporary file for", target);
        }
    }
    // A throwing constructor never reaches here, so only a created file is ever unlinked.
    ~TemporaryFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (!committed_) {
            unlink(path_.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    // Resetting fd_ keeps the destructor from closing the descriptor a second time; the result is
    // returned because close can report a write that failed late.
    int closeNow() {
        const int result = close(fd_);
        fd_ = -1;
        return result;
    }
    // After the rename the temporary name is gone, so the destructor must not unlink it.
    void commit() { committed_ = true; }

private:
    fs::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

// The reasons why a path is no regular file, as error codes whose message says it once; each compares
// equal to the errno that open() gives for it.
class FileKindCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "file kind"; }
    // `kind` holds the S_IFMT bits that OpenAttempt stored in kind_.
    std::string message(int kind) const override {
        switch (static_cast<mode_t>(kind)) {
        case S_IFLNK:
            return "it is a symbolic link, not a regular file";
        case S_IFDIR:
            return "it is a folder, not a regular file";
        default:
            return "it is not a regular file";
        }
    }
    // This mapping makes a code of this category compare equal to std::errc values: a link matches
    // ELOOP, a folder EISDIR, any other kind ENXIO.
    std::error_condition default_error_condition(int kind) const noexcept override {
        return std::make_error_condition(
            static_cast<mode_t>(kind) == S_IFLNK   ? std::errc::too_many_symbolic_link_levels
            : static_cast<mode_t>(kind) == S_IFDIR ? std::errc::is_a_directory
                                                   : std::errc::no_such_device_or_address);
    }
};

// A single instance, since error categories compare by address.
const FileKindCategory& fileKindCategory() {
    static const FileKindCategory category;
    return category;
}

// The rest of what the open `fd` reads; see readFile.
std::string readAll(int fd, const fs::path& file, std::size_t maxSize) {
    std::string contents;
    char buffer[16384];
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throwErrno(errno, "Couldn't read", file);
        }
        if (n == 0) {
            break;
        }
        // contents never exceeds maxSize, so the subtraction cannot wrap; with maxSize 10, 8 bytes
        // held and 5 read, 5 > 2 throws EFBIG before appending.
        if (static_cast<std::size_t>(n) > maxSize - contents.size()) {
            throwErrno(EFBIG, "Couldn't read", file);
        }
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    return contents;
}

void syncFolder(const fs::path& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // Flushing the folder makes the renamed entry itself durable.
        fsync(fd); // best effort: the rename itself has already happened
        close(fd);
    }
}

} // namespace

void createDirectories(const fs::path& folder, mode_t mode) {
    fs::path current;
    bool created = false;
    // Each prefix is made in turn; EEXIST is accepted, so `created` ends up describing only the
    // last part.
    for (const auto& part : folder) {
        current /= part;
        created = mkdir(current.c_str(), mode) == 0;
        if (!created && errno != EEXIST) {
            throwErrno(errno, "Couldn't create the folder", current);
        }
    }
    struct stat info {};
    // EEXIST also comes from a file of another kind, so the final path is checked to be a folder.
    if (stat(folder.c_str(), &info) != 0) {
        throwErrno(errno, "Couldn't read the folder", folder);
    }
    if (!S_ISDIR(info.st_mode)) {
        throwErrno(ENOTDIR, "Couldn't create the folder", folder);
    }
    // The umask may have taken bits from a folder made here; one that was there is the user's to set.
    if (created && (info.st_mode & 07777) != mode && chmod(folder.c_str(), mode) != 0) {
        throwErrno(errno, "Couldn't set the permissions of the folder", folder);
    }
}

std::optional<std::string> readFile(const fs::path& file, std::size_t maxSize) {
    return readRegularFile(file, maxSize, Links::followed);
}

// The source is left at -1, so only one object ever closes the descriptor.
FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this check, a self-move would close the descriptor and then keep the closed number.
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

struct stat RegularFile::status() const {
    struct stat info {};
    if (fstat(fd(), &info) != 0) {
        throwError("Couldn't read the status of", errno);
    }
    return info;
}

bool RegularFile::isNamedByItsPath() const {
    struct stat named {};
    const struct stat opened = status();
    // lstat compares a link at the path as itself; the same device and inode mean the path names
    // the opened file.
    return lstat(path_.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

void RegularFile::throwError(const std::string& what, int error) const {
    throwErrno(error, what, path_);
}

OpenAttempt::OpenAttempt(fs::path path, int flags, mode_t mode, Links links)
    : path_(std::move(path)) {
    const int nofollow = links == Links::notFollowed ? O_NOFOLLOW : 0;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer or reader.
    FileDescriptor fd(open(path_.c_str(), flags | nofollow | O_NONBLOCK | O_CLOEXEC, mode));
    struct stat info {};
    if (!fd.isOpen()) {
        // errno is saved before stat or lstat can overwrite it.
        error_ = errno;
        // What stands there decides whether the failure is the file's kind; a link fails with ELOOP, a
        // folder opened for writing with EISDIR, a FIFO without a reader with ENXIO.
        const int found =
            links == Links::notFollowed ? lstat(path_.c_str(), &info) : stat(path_.c_str(), &info);
        // A missing path leaves kind_ at 0, so error() stays ENOENT.
        if (found == 0 && !S_ISREG(info.st_mode)) {
            kind_ = info.st_mode & S_IFMT;
        }
        return;
    }
    if (fstat(fd.get(), &info) != 0) {
        error_ = errno;
    } else if (!S_ISREG(info.st_mode)) {
        kind_ = info.st_mode & S_IFMT;
        // The descriptor opened something irregular, such as a FIFO opened for reading; it closes
        // when `fd` goes out of scope, and error_ gets what open() reports for that kind.
        error_ = S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
    } else {
        // O_NONBLOCK only kept the open from waiting; reads and writes of the file go as usual.
        fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        // OpenAttempt is the only friend that can build a RegularFile.
        file_.emplace(RegularFile(path_, std::move(fd)));
    }
}

RegularFile OpenAttempt::take(const std::string& what) && {
    if (!file_) {
        throwError(what);
    }
    // Only on an rvalue, since the attempt keeps a moved-from file afterwards.
    return std::move(*file_);
}

std::string OpenAttempt::problem() const {
    // The file kind wins over errno, so a link yields the kind's message instead of
    // strerror(ELOOP).
    return kind_ != 0 ? fileKindCategory().message(static_cast<int>(kind_)) : std::strerror(error_);
}

std::system_error OpenAttempt::failure(const std::string& what) const {
    const std::error_code code = kind_ != 0 ? std::error_code(static_cast<int>(kind_), fileKindCategory())
                                            : std::error_code(error_, std::generic_category());
    return std::system_error(code, what + " " + path_.string());
}

std::string readContents(const RegularFile& file, std::size_t maxSize) {
    return readAll(file.fd(), file.path(), maxSize);
}

// Only a missing file gives nothing; every other failure throws through take().
std::optional<std::string> readRegularFile(const fs::path& file, std::size_t maxSize, Links links) {
    OpenAttempt opened(file, O_RDONLY, 0, links);
    if (!opened.isOpen() && opened.error() == ENOENT) {
        return std::nullopt;
    }
    return readContents(std::move(opened).take("Couldn't read"), maxSize);
}

void writeFileAtomically(const fs::path& file, std::string_view contents, mode_t mode, Umask umask) {
    // Umask::ignored starts at 0600 from mkstemp and fchmod, which the umask does not touch, then
    // sets `mode` exactly.
    TemporaryFile temporary = umask == Umask::applied ? TemporaryFile(file, mode) : TemporaryFile(file);
    if (umask == Umask::ignored && fchmod(temporary.fd(), mode) != 0) {
        throwErrno(errno, "Couldn't set the permissions of", file);
    }
    std::size_t written = 0;
    // write may take only part of the bytes, so the loop goes on from where it stopped, and
    // retries after EINTR.
    while (written < contents.size()) {
        const ssize_t n = write(temporary.fd(), contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(errno, "Couldn't write", file);
        }
        written += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename, so `file` never names unflushed contents.
    if (fsync(temporary.fd()) != 0) {
        throwErrno(errno, "Couldn't flush", file);
    }
    if (temporary.closeNow() != 0) {
        throwErrno(errno, "Couldn't write", file);
    }
    // Any throw before this point leaves `file` untouched and lets the destructor remove the
    // temporary file.
    if (rename(temporary.path().c_str(), file.c_str()) != 0) {
        throwErrno(errno, "Couldn't replace", file);
    }
    temporary.commit();
    syncFolder(file.parent_path());
}

} // namespace System::Paths
