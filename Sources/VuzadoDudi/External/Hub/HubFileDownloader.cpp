#include "VuzadoDudi/External/Hub/HubFileDownloader.h"

#include "System/Concurrency/WorkerThreads.h"
#include "System/Net/Url.h"
#include "System/Paths/Files.h"
#include "VuzadoDudi/External/Hub/Downloader.h"
#include "VuzadoDudi/Logging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;
using System::Concurrency::Task;
using VuzadoDudi::Hub::HubClientError;

namespace VuzadoDudi {

namespace {

constexpr std::size_t kChunkSize = 10 * 1024 * 1024;
const auto kTransferTimeout = System::Concurrency::Duration::seconds(std::int64_t{10});
constexpr int kRetries = 5;

// Downloads of one destination take turns in this process: two at once would write one partial file, and the
// later would find the earlier's finished file moved away from under it. The one that waited then finds the
// file current and fetches nothing.
class DestinationTurns {
public:
    static DestinationTurns& shared() {
        static DestinationTurns turns;
        return turns;
    }

    // Waits until no other download of `key` runs; cancelling the waiting task ends the wait with
    // CancellationError. Every wait that returns must be followed by one `release`.
    Task<void> acquire(std::string key) {
        auto waiter = std::make_shared<Waiter>();
        auto cancellation = co_await System::Concurrency::currentCancellation();
        struct Registration {
            std::shared_ptr<System::Concurrency::CancellationState> cancellation;
            System::Concurrency::CancellationState::CallbackId id;
            ~Registration() { cancellation->removeCallback(id); }
        } registration{cancellation,
                       cancellation->onCancel([this, key, waiter] { stopWaiting(key, waiter); })};
        co_await System::Concurrency::withContinuation<void>(
            [this, &key, waiter](System::Concurrency::Continuation<void> continuation) {
                std::unique_lock lock(mutex_);
                if (waiter->cancelled) {
                    lock.unlock();
                    continuation.resumeThrowing(
                        std::make_exception_ptr(System::Concurrency::CancellationError()));
                    return;
                }
                auto [turn, isFree] = turns_.try_emplace(key);
                if (isFree) {
                    lock.unlock();
                    continuation.resume();
                    return;
                }
                waiter->continuation.emplace(std::move(continuation));
                turn->second.push_back(waiter);
            });
    }

    // Hands the turn to the longest waiting download, if any.
    void release(const std::string& key) {
        std::optional<System::Concurrency::Continuation<void>> next;
        {
            std::lock_guard lock(mutex_);
            const auto turn = turns_.find(key);
            if (turn == turns_.end()) {
                return;
            }
            if (turn->second.empty()) {
                turns_.erase(turn);
            } else {
                next = turn->second.front()->continuation;
                turn->second.pop_front();
            }
        }
        if (next) {
            next->resume();
        }
    }

private:
    struct Waiter {
        std::optional<System::Concurrency::Continuation<void>> continuation; // while it waits in a queue
        bool cancelled = false;
    };

    void stopWaiting(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
        std::optional<System::Concurrency::Continuation<void>> stopped;
        {
            std::lock_guard lock(mutex_);
            waiter->cancelled = true;
            if (const auto turn = turns_.find(key); turn != turns_.end()) {
                auto& queue = turn->second;
                if (const auto found = std::find(queue.begin(), queue.end(), waiter); found != queue.end()) {
                    queue.erase(found);
                    stopped = waiter->continuation;
                }
            }
        }
        if (stopped) {
            stopped->resumeThrowing(std::make_exception_ptr(System::Concurrency::CancellationError()));
        }
    }

    std::mutex mutex_;
    // A key is present while a download of it runs; its queue holds the downloads waiting for their turn.
    std::map<std::string, std::deque<std::shared_ptr<Waiter>>> turns_;
};

// Downloads of one destination by processes that share the cache take turns too: each holds an exclusive
// lock on a file beside the partial ones for its whole download, so that no process writes, empties or moves
// the partial file while another transfers into it, and the one that waited finds the file current. The
// lock file stays: removing it would let a newcomer lock a fresh file while another process still waits on
// the old one. A lock file that this user may only read (another user's, in a cache that a group shares)
// still locks: flock needs no write access. Only where no lock can be had (a read-only cache, a file system
// without locks) does the download go on without one: one that writes nothing needs none, and one that must
// write fails on its own. A lock file that is no regular file (a link that someone else who shares the
// cache put in its place, say) is neither followed nor replaced: replacing it is not safe while other
// processes may be locking it, as two could end up locking different files. The download fails, naming it.
class ProcessLock {
public:
    ProcessLock() = default;

    bool isHeld() const { return file_ != nullptr; }

    // Waits until no other process holds the lock of `file`, on a worker thread, so that no executor is held
    // up meanwhile. Cancelling the waiting task ends the wait with CancellationError; the worker lets the
    // lock go as soon as it gets it.
    static Task<ProcessLock> acquire(fs::path file) {
        std::error_code ignored;
        fs::create_directories(file.parent_path(), ignored);
        const auto lockFile = co_await open(file);
        if (!lockFile) {
            co_return ProcessLock();
        }
        if (lock(*lockFile, LOCK_NB) == 0) {
            co_return ProcessLock(lockFile);
        }
        if (errno != EWOULDBLOCK) {
            co_return withoutLockOrFailing(*lockFile, errno);
        }

        struct Wait {
            std::mutex mutex;
            std::optional<System::Concurrency::Continuation<int>> continuation;
            bool over = false; // granted, failed or abandoned
        };
        const auto wait = std::make_shared<Wait>();
        const auto abandon = [wait] {
            std::optional<System::Concurrency::Continuation<int>> waiting;
            {
                std::lock_guard guard(wait->mutex);
                if (std::exchange(wait->over, true)) {
                    return;
                }
                waiting = wait->continuation;
            }
            if (waiting) {
                waiting->resumeThrowing(std::make_exception_ptr(System::Concurrency::CancellationError()));
            }
        };
        auto cancellation = co_await System::Concurrency::currentCancellation();
        struct Registration {
            std::shared_ptr<System::Concurrency::CancellationState> cancellation;
            System::Concurrency::CancellationState::CallbackId id;
            ~Registration() { cancellation->removeCallback(id); }
        } registration{cancellation, cancellation->onCancel(abandon)};
        // The worker shares the descriptor: abandoned, it closes the file, letting the lock go, once it has
        // it.
        const int error = co_await System::Concurrency::withContinuation<int>(
            [wait, lockFile](System::Concurrency::Continuation<int> continuation) {
                {
                    std::lock_guard guard(wait->mutex);
                    if (wait->over) {
                        continuation.resumeThrowing(
                            std::make_exception_ptr(System::Concurrency::CancellationError()));
                        return;
                    }
                    wait->continuation.emplace(continuation);
                }
                System::Concurrency::runOnWorkerThread([wait, lockFile] {
                    const int error = lock(*lockFile, 0) == 0 ? 0 : errno;
                    std::lock_guard guard(wait->mutex);
                    if (!std::exchange(wait->over, true)) {
                        wait->continuation->resume(error);
                    }
                });
            });
        if (error != 0) {
            co_return withoutLockOrFailing(*lockFile, error);
        }
        co_return ProcessLock(lockFile);
    }

private:
    using LockFile = std::shared_ptr<const System::Paths::RegularFile>;

    explicit ProcessLock(LockFile file)
        : file_(std::move(file)) {}

    // The lock file, open; nothing where no lock can be had. The owner of the file may hold a lease on it,
    // which makes every open fail (O_NONBLOCK) until it lets go or the kernel breaks it (lease-break-time,
    // 45 s by default), as the first failed open asked it to: the open is tried again meanwhile.
    static Task<LockFile> open(const fs::path& file) {
        bool told = false;
        while (true) {
            // What the umask leaves of 0666, as for every file of the cache: a group that shares the cache
            // shares its lock files too.
            System::Paths::OpenAttempt lockFile(file, O_RDWR | O_CREAT, 0666);
            if (lockFile.error() == EACCES) {
                lockFile = System::Paths::OpenAttempt(file, O_RDONLY);
            }
            if (lockFile.isOpen()) {
                co_return std::make_shared<const System::Paths::RegularFile>(
                    std::move(lockFile).take("Couldn't lock"));
            }
            const int error = lockFile.error();
            if (lockFile.isIrregular() || (error != EWOULDBLOCK && !isReadOnly(error))) {
                lockFile.throwError("Couldn't lock");
            }
            if (error == EWOULDBLOCK) {
                if (!std::exchange(told, true)) {
                    Logging::info("Waiting for another process's lease on " + file.string() + " to end");
                }
                co_await System::Concurrency::sleep(kLeaseRetryDelay);
                continue;
            }
            Logging::debug("Downloading without the lock " + file.string() + ": " + std::strerror(error));
            co_return nullptr;
        }
    }

    // Whether `error`, of opening a lock file, means a cache where no lock file can be opened.
    static bool isReadOnly(int error) {
        return error == EROFS || error == EACCES || error == EPERM || error == ENOENT;
    }

    // Without a lock where the file system has none; else the error, naming the lock file.
    static ProcessLock withoutLockOrFailing(const System::Paths::RegularFile& file, int error) {
        if (error != ENOLCK && error != EOPNOTSUPP && error != EINVAL) {
            file.throwError("Couldn't lock", error);
        }
        Logging::debug("Downloading without the lock " + file.path().string() + ": " + std::strerror(error));
        return ProcessLock();
    }

    static int lock(const System::Paths::RegularFile& file, int flags) {
        int result;
        do {
            result = flock(file.fd(), LOCK_EX | flags);
        } while (result != 0 && errno == EINTR);
        return result;
    }

    static constexpr auto kLeaseRetryDelay = System::Concurrency::Duration::milliseconds(100);

    LockFile file_; // held open for the lock's sake
};

std::function<void(const fs::path&)>& afterPreparing() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

// Whether `file` itself (not what a link there leads to) is a regular file: only such a file of the cache
// counts as the downloaded one. Anything else is downloaded again, into a regular file that takes its place.
bool isRegularFile(const fs::path& file) {
    struct stat info {};
    return lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The SHA-256 of the regular file that `file` itself names. Nothing for a link or any other kind of file,
// which is not read: the download then puts a regular file in its place.
std::optional<std::string> regularFileHash(const fs::path& file) {
    const System::Paths::OpenAttempt opened(file, O_RDONLY);
    if (!opened.isOpen()) {
        return std::nullopt;
    }
    return HubApi::computeFileHash(opened.file());
}

} // namespace

std::string HubApi::HubFileDownloader::source() const {
    const std::string base = endpoint.value_or(HubApi::defaultEndpoint());
    std::string path;
    if (repo.type != RepoType::models) {
        path = std::string(rawValue(repo.type)) + "/";
    }
    path += encodedPath(repo.id) + "/resolve/" + System::Net::percentEncode(revision) + "/" +
            encodedPath(relativeFilename);
    const auto url = System::Net::appendingPath(base, path);
    if (!url) {
        throw HubClientError::downloadError("the hub address \"" + base + "\" is not an absolute URL");
    }
    return *url;
}

fs::path HubApi::HubFileDownloader::destination() const {
    return repoDestination / relativeFilename;
}

fs::path HubApi::HubFileDownloader::metadataPath() const {
    return repoMetadataDestination / (relativeFilename + ".metadata");
}

fs::path HubApi::HubFileDownloader::incompletePath(const std::string& etag) const {
    return repoMetadataDestination / (relativeFilename + "." + etag + ".incomplete");
}

fs::path HubApi::HubFileDownloader::lockPath() const {
    return repoMetadataDestination / (relativeFilename + ".lock");
}

System::Paths::RegularFile HubApi::HubFileDownloader::prepareCacheDestination(const fs::path& incompleteFile,
                                                                              bool underTheLock) {
    fs::create_directories(incompleteFile.parent_path());
    // An existing partial file is kept for a resume when this download can go on with it: a regular file of
    // one name (not a link to, nor another name of, a file elsewhere) that this user may read and write.
    // Anything else was put there by someone else who shares the cache, or left by another user whose umask
    // kept it from the group: under the cache's lock no download of the file uses it, so it is removed,
    // which never touches what a link leads to, and a new one made, costing the resume alone.
    {
        System::Paths::OpenAttempt existing(incompleteFile, O_RDWR);
        if (existing.isOpen() && existing.file().status().st_nlink == 1) {
            return std::move(existing).take("Couldn't open the partial download");
        }
        if (existing.error() != ENOENT) {
            const std::string why =
                existing.isOpen() ? "it has other names too"
                : existing.isIrregular()
                    ? existing.problem()
                    : "it could not be opened for reading and writing (" + existing.problem() + ")";
            if (!underTheLock) {
                // Another process may be downloading into it.
                throw EnvironmentError::fileWriteError("the partial download " + incompleteFile.string() +
                                                       " cannot be gone on with (" + why +
                                                       "), and is not replaced without the cache's lock");
            }
            Logging::info("Replacing the partial download " + incompleteFile.string() + ": " + why);
            if (unlink(incompleteFile.c_str()) != 0 && errno != ENOENT) {
                throw std::system_error(errno, std::generic_category(),
                                        "Couldn't replace the partial download " + incompleteFile.string() +
                                            " (" + why + ")");
            }
        }
    }
    // The umask decides who else may go on with a new one, and so who may use the file it becomes.
    return System::Paths::OpenAttempt(incompleteFile, O_RDWR | O_CREAT | O_EXCL, 0666)
        .take("Couldn't create the partial download");
}

void HubApi::HubFileDownloader::setAfterPreparingForTesting(std::function<void(const fs::path&)> hook) {
    afterPreparing() = std::move(hook);
}

Task<fs::path> HubApi::HubFileDownloader::download(ProgressHandler progressHandler) const {
    // The name and the etag become paths: neither may lead out of the repository folder.
    HubApi::checkRelativeName(relativeFilename);
    const std::string turnKey = fs::absolute(destination()).lexically_normal().string();
    co_await DestinationTurns::shared().acquire(turnKey);
    struct Turn {
        std::string key;
        ~Turn() { DestinationTurns::shared().release(key); }
    } turn{turnKey};
    const auto processLock = co_await ProcessLock::acquire(lockPath());
    co_return co_await downloadInTurn(std::move(progressHandler), processLock.isHeld());
}

Task<fs::path> HubApi::HubFileDownloader::downloadInTurn(ProgressHandler progressHandler,
                                                         bool underTheLock) const {
    const auto local = HubApi::readDownloadMetadata(metadataPath());
    const auto remote = co_await hub.getFileMetadata(source());
    const fs::path destination = this->destination();

    const std::string remoteCommit = remote.commitHash.value_or("");
    if (HubApi::isCommitHash(remoteCommit) && isRegularFile(destination) && local &&
        local->commitHash == remoteCommit) {
        co_return destination;
    }
    if (!remote.commitHash || !remote.etag || !remote.size || remote.location.empty()) {
        throw EnvironmentError::invalidMetadataError("File metadata must have been retrieved from server");
    }
    const std::string& etag = *remote.etag;
    HubApi::checkEtag(etag, relativeFilename);

    if (isRegularFile(destination)) {
        if ((local && local->etag == etag) ||
            (HubApi::isSha256(etag) && regularFileHash(destination) == etag)) {
            HubApi::writeDownloadMetadata(*remote.commitHash, etag, metadataPath());
            co_return destination;
        }
    }

    const fs::path incomplete = incompletePath(etag);
    auto partial = prepareCacheDestination(incomplete, underTheLock);
    if (afterPreparing()) {
        afterPreparing()(incomplete);
    }
    auto downloader =
        std::make_shared<Downloader>(destination, std::move(partial), backgroundSession, kChunkSize);

    auto cancellation = co_await System::Concurrency::currentCancellation();
    struct CancelRegistration {
        std::shared_ptr<System::Concurrency::CancellationState> cancellation;
        System::Concurrency::CancellationState::CallbackId id = 0;
        ~CancelRegistration() { cancellation->removeCallback(id); }
    } registration{cancellation, cancellation->onCancel([downloader] { downloader->cancel(); })};

    co_await System::Concurrency::checkCancellation();
    // The partial file is named by the etag, so its bytes are of that version: a resume asks for the rest of
    // that version only, and a content-hash etag is checked before the file takes its place.
    auto states = co_await downloader->download(source(), hubToken, {{"If-Range", "\"" + etag + "\""}},
                                                remote.size, kTransferTimeout, kRetries,
                                                HubApi::isSha256(etag) ? std::optional(etag) : std::nullopt);
    while (true) {
        const auto state = co_await states.next();
        if (!state) {
            downloader->cancel(); // the task was cancelled while it waited
            throw System::Concurrency::CancellationError();
        }
        if (state->kind == Downloader::DownloadState::Kind::downloading) {
            if (progressHandler) {
                progressHandler(state->fraction, state->rate);
            }
        } else if (state->kind == Downloader::DownloadState::Kind::completed) {
            break;
        } else if (state->kind == Downloader::DownloadState::Kind::failed) {
            std::rethrow_exception(state->error);
        }
    }
    HubApi::writeDownloadMetadata(*remote.commitHash, etag, metadataPath());
    co_return destination;
}

} // namespace VuzadoDudi
