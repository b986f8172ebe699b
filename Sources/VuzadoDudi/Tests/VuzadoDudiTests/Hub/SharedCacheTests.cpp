// Downloads of one file by separate processes that share one cache: each process is FetchFromHub, started by
// the test, against the stand-in hub that the test runs.

#include "HubTestSupport.h"
#include "System/Tests/FileTesting/Eventually.h"

#include "System/Concurrency/SerialQueue.h"
#include "System/Crypto/Sha256.h"
#include "VuzadoDudi/External/Hub/HubFileDownloader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace VuzadoDudi::HubTests {
namespace {

namespace fs = std::filesystem;
using HubTesting::FileBehaviour;
using System::FileTesting::modeOf;

// A user of a group that shares a cache, as such a group works: the user's own group is not the shared one,
// and the umask normally leaves the group write access.
struct GroupMember {
    uid_t uid;
    gid_t gid;
    gid_t sharedGroup;
    mode_t umask = 002;
};

// Makes this process, the child of a fork, `member`; false when it cannot. Raw calls: they change this
// thread, all the child has, and take none of the C library's locks.
bool switchTo(const GroupMember& member) {
    return syscall(SYS_setgroups, 1, &member.sharedGroup) == 0 &&
           syscall(SYS_setresgid, member.gid, member.gid, member.gid) == 0 &&
           syscall(SYS_setresuid, member.uid, member.uid, member.uid) == 0;
}

// Runs `work` in a child process as `member` (switching to its ids when they are not this process's own,
// which takes root); whether it returned true. `work` makes only async-signal-safe calls: another thread
// may have held a lock at the fork.
template <class Work>
bool runAs(const GroupMember& member, Work work) {
    const bool switching = member.uid != geteuid();
    const pid_t pid = fork();
    if (pid == 0) {
        _exit((switching && !switchTo(member)) || !work() ? 1 : 0);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One FetchFromHub process; its standard error goes to a file. Killed if it is still running when the
// object goes.
class FetchProcess {
public:
    // With a `member`, it runs as that user (switching to its ids when they are not this process's own, which
    // takes root) with its umask. The program is opened before any switch, so that the member need not
    // reach the build folder.
    FetchProcess(const std::vector<std::string>& arguments, const fs::path& errorFile,
                 std::optional<GroupMember> member = std::nullopt)
        : errorFile_(errorFile) {
        std::vector<std::string> all{FETCH_FROM_HUB_PROGRAM};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int program = open(FETCH_FROM_HUB_PROGRAM, O_RDONLY | O_CLOEXEC);
        if (program < 0) {
            throw std::system_error(errno, std::generic_category(), "Couldn't open FetchFromHub");
        }
        const bool switching = member && member->uid != geteuid();
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on: another thread may have held a lock at the fork.
            const auto fail = [](const char* message) {
                [[maybe_unused]] const auto ignored = write(STDERR_FILENO, message, std::strlen(message));
                _exit(126);
            };
            const int errors = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (errors < 0 || dup2(errors, STDERR_FILENO) < 0) {
                _exit(125);
            }
            if (switching && !switchTo(*member)) {
                fail("Couldn't switch to the group member\n");
            }
            if (member) {
                umask(member->umask);
            }
            fexecve(program, argv.data(), environ);
            fail("Couldn't start FetchFromHub\n");
        }
        const int forkError = errno;
        close(program);
        if (pid_ < 0) {
            throw std::system_error(forkError, std::generic_category(), "Couldn't start FetchFromHub");
        }
    }
    FetchProcess(const FetchProcess&) = delete;
    FetchProcess& operator=(const FetchProcess&) = delete;
    ~FetchProcess() {
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // Its exit status and what it wrote to standard error. A process still running after `limit` (a safety
    // net, far beyond what the work takes) is killed and reported so.
    std::pair<int, std::string> result(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            const pid_t ended = waitpid(pid_, &status, WNOHANG);
            if (ended == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                status_ = -1;
                return {-1, "still running after " + std::to_string(limit.count()) + " s"};
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return {*status_, readAll(errorFile_)};
    }

private:
    fs::path errorFile_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Whether one of `processes` waits for a file lock that another process holds: the kernel lists such a wait
// in /proc/locks as "<n>: -> <kind> <mode> <access> <pid> ...".
bool waitsForAFileLock(const std::vector<pid_t>& processes) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, mode, access;
        pid_t pid = 0;
        if (fields >> number >> arrow >> kind >> mode >> access >> pid && arrow == "->" &&
            std::find(processes.begin(), processes.end(), pid) != processes.end()) {
            return true;
        }
    }
    return false;
}

// Whether one of `processes` (children of this one) has ended; none is reaped.
bool anyHasEnded(const std::vector<pid_t>& processes) {
    return std::any_of(processes.begin(), processes.end(), [](pid_t pid) {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    });
}

// The hub holds the first transfer of the file until the other process is surely in its way: until that one
// asks for the file's bytes too, waits for a file lock, or has ended. A minute at most, as a safety net.
struct Overlap {
    std::mutex mutex;
    std::condition_variable changed;
    int transfers = 0;
    bool held = false;
    bool holding = false;
    std::vector<pid_t> processes;

    void transferBegins() {
        std::lock_guard lock(mutex);
        ++transfers;
        changed.notify_all();
    }
    void setProcesses(std::vector<pid_t> pids) {
        std::lock_guard lock(mutex);
        processes = std::move(pids);
    }
    // Holds only the first transfer that gets here.
    void holdFirst() {
        std::unique_lock lock(mutex);
        if (std::exchange(held, true)) {
            return;
        }
        holding = true;
        changed.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (transfers < 2 && !waitsForAFileLock(processes) && !anyHasEnded(processes) &&
               std::chrono::steady_clock::now() < deadline) {
            // /proc/locks tells nobody of a change: look again now and then.
            changed.wait_for(lock, std::chrono::milliseconds(5));
        }
        holding = false;
        changed.notify_all();
    }
    // Waits until the first transfer is held; false when it is not within a minute (a safety net).
    bool awaitHolding() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(1), [this] { return holding; });
    }
    // Waits until the held transfer goes on; false when it does not within a minute (a safety net).
    bool awaitReleased() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(1), [this] { return held && !holding; });
    }
};

// Bytes that differ from place to place, so that a shifted or misplaced piece shows.
std::string patternedBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 4096) % 251);
    }
    return bytes;
}

// Waits until a partial file below `folder` holds `size` bytes; false when none does within a minute (a
// safety net).
bool awaitPartialOfSize(const fs::path& folder, std::uintmax_t size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code sizeError;
            if (it->path().string().ends_with(".incomplete") &&
                fs::file_size(it->path(), sizeError) == size) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class SharedCacheTest : public HubFixture {
protected:
    // A download of model.bin into the repository's folder below `cacheFolder`.
    HubApi::HubFileDownloader modelDownloader(const fs::path& cacheFolder) const {
        const fs::path repoFolder = cacheFolder / "models" / "owner" / "model";
        return {client(),
                repo,
                "main",
                repoFolder,
                repoFolder / ".cache/modelhub/download",
                "model.bin",
                std::string("secret-token"),
                hub.endpoint(),
                false};
    }

    // Puts model.bin of `size` patterned bytes on the hub; returns the bytes.
    std::string servingModel(std::size_t size) {
        std::string bytes = patternedBytes(size);
        addRemoteFile("model.bin", bytes);
        return bytes;
    }

    // Has the hub hold the first transfer of model.bin as Overlap tells.
    std::shared_ptr<Overlap> holdingTheFirstTransfer() {
        auto overlap = std::make_shared<Overlap>();
        FileBehaviour behaviour;
        behaviour.onGet = [overlap] {
            overlap->transferBegins();
            overlap->holdFirst();
        };
        hub.setBehaviour(repoId, "model.bin", behaviour);
        return overlap;
    }
};

TEST_F(SharedCacheTest, TwoProcessesFetchingOneFileBothSucceedAndTheHubSendsItOnce) {
    const struct {
        std::string name;
        std::size_t size;
        // Held after its last byte rather than before its first. At exactly one 10 MiB chunk every byte is in
        // the partial file while the transfer is held, so the other would find it complete, ask for the rest,
        // be refused (416) and empty it.
        bool holdTheEnd;
        std::optional<std::string> etag; // the content hash when absent
    } cases[] = {
        {"held before its first byte", 300000, false, std::nullopt},
        {"held after its last byte", 10 * 1024 * 1024, true, std::nullopt},
        // Nothing checks the bytes against an opaque etag: an emptied partial file would be taken for the
        // file.
        {"held after its last byte, opaque etag", 10 * 1024 * 1024, true, "v1"},
    };
    for (const auto& c : cases) {
        const std::string bytes = servingModel(c.size);
        const auto overlap = std::make_shared<Overlap>();
        FileBehaviour behaviour;
        behaviour.etag = c.etag;
        if (c.holdTheEnd) {
            behaviour.onGet = [overlap] { overlap->transferBegins(); };
            behaviour.beforeEnd = [overlap] { overlap->holdFirst(); };
        } else {
            behaviour.onGet = [overlap] {
                overlap->transferBegins();
                overlap->holdFirst();
            };
        }
        hub.setBehaviour(repoId, "model.bin", behaviour);
        const TemporaryFolder sharedCache("hub-shared-cache");
        const TemporaryFolder logs("hub-fetch-logs");
        const auto transfersBefore = hub.fileDownloads();

        const std::vector<std::string> arguments{hub.endpoint(), sharedCache.path().string(), repoId,
                                                 "model.bin"};
        // The second starts once the first's transfer is held (and, held at its end, has written every byte).
        FetchProcess first(arguments, logs / "first");
        ASSERT_TRUE(overlap->awaitHolding()) << c.name;
        if (c.holdTheEnd) {
            ASSERT_TRUE(awaitPartialOfSize(sharedCache.path(), c.size)) << c.name;
        }
        FetchProcess second(arguments, logs / "second");
        overlap->setProcesses({second.pid()});

        for (auto* process : {&first, &second}) {
            const auto [status, errors] = process->result(std::chrono::seconds(120));
            EXPECT_EQ(status, 0) << c.name << ": " << errors;
        }
        const fs::path repoFolder = sharedCache / "models" / "owner" / "model";
        EXPECT_EQ(System::Crypto::Sha256::hexDigest(readAll(repoFolder / "model.bin")),
                  System::Crypto::Sha256::hexDigest(bytes))
            << c.name;
        EXPECT_EQ(hub.fileDownloads() - transfersBefore, 1u) << c.name; // the later found the file current
        for (const auto& entry : fs::recursive_directory_iterator(repoFolder)) {
            EXPECT_FALSE(entry.path().string().ends_with(".incomplete")) << c.name << ": " << entry.path();
        }
    }
}

// Makes `folder` as the group that shares a cache keeps it: a setgid folder of that group, open to it.
void makeSharedFolder(const fs::path& folder, uid_t owner, gid_t group) {
    fs::create_directory(folder);
    if (chown(folder.c_str(), owner, group) != 0 || chmod(folder.c_str(), 02775) != 0) {
        throw std::system_error(errno, std::generic_category(), "Couldn't share " + folder.string());
    }
}

// Makes a cache that `group` shares in `top`, and lets the group's users reach it.
fs::path makeGroupCache(const fs::path& top, gid_t group) {
    if (chmod(top.c_str(), 0755) != 0) {
        throw std::system_error(errno, std::generic_category(), "Couldn't open " + top.string());
    }
    const fs::path sharedCache = top / "cache";
    makeSharedFolder(sharedCache, geteuid(), group);
    return sharedCache;
}

// Makes the folders of the repository owner/model below `sharedCache` as earlier downloads of `owner` left
// them in a cache that a group shares; returns the folder of its partial, lock and metadata files.
fs::path makeSharedRepositoryFolders(const fs::path& sharedCache, uid_t owner, gid_t group) {
    fs::path folder = sharedCache;
    for (const char* part : {"models", "owner", "model", ".cache", "modelhub", "download"}) {
        folder /= part;
        makeSharedFolder(folder, owner, group);
    }
    return folder;
}

// Two users of a group download one file into the cache that the group shares, the second while the first's
// transfer is under way: the second waits for the first's lock and then finds the file current. Run as root,
// the two are unprivileged users of their own; otherwise both are this user.
TEST_F(SharedCacheTest, TwoUsersOfAGroupTakeTurnsInTheCacheTheyShare) {
    const bool root = geteuid() == 0;
    const GroupMember firstUser =
        root ? GroupMember{65534, 65534, 65532} : GroupMember{getuid(), getgid(), getgid()};
    const GroupMember secondUser = root ? GroupMember{65533, 65533, 65532} : firstUser;
    const struct {
        std::string name;
        // Left by an earlier download of the first user, with the folders it is in, and writable by nobody
        // (as a lock file made before the umask was honoured is for every other user).
        bool readOnlyLockFile;
    } cases[] = {{"a fresh cache", false}, {"a lock file that nobody may write", true}};
    const std::string bytes = servingModel(300000);
    for (const auto& c : cases) {
        const auto overlap = holdingTheFirstTransfer();
        const TemporaryFolder top("hub-group-cache");
        const fs::path sharedCache = makeGroupCache(top.path(), firstUser.sharedGroup);
        const fs::path repoFolder = sharedCache / "models" / "owner" / "model";
        if (c.readOnlyLockFile) {
            const fs::path folder =
                makeSharedRepositoryFolders(sharedCache, firstUser.uid, firstUser.sharedGroup);
            const fs::path lockFile = folder / "model.bin.lock";
            writeFile(lockFile, "");
            ASSERT_EQ(chown(lockFile.c_str(), firstUser.uid, firstUser.sharedGroup), 0);
            ASSERT_EQ(chmod(lockFile.c_str(), 0444), 0);
        }
        const TemporaryFolder logs("hub-fetch-logs");
        const auto transfersBefore = hub.fileDownloads();

        const std::vector<std::string> arguments{hub.endpoint(), sharedCache.string(), repoId, "model.bin"};
        FetchProcess first(arguments, logs / "first", firstUser);
        ASSERT_TRUE(overlap->awaitHolding()) << c.name;
        FetchProcess second(arguments, logs / "second", secondUser);
        overlap->setProcesses({second.pid()});

        for (auto* process : {&first, &second}) {
            const auto [status, errors] = process->result(std::chrono::seconds(120));
            EXPECT_EQ(status, 0) << c.name << ": " << errors;
        }
        EXPECT_EQ(System::Crypto::Sha256::hexDigest(readAll(repoFolder / "model.bin")),
                  System::Crypto::Sha256::hexDigest(bytes))
            << c.name;
        EXPECT_EQ(hub.fileDownloads() - transfersBefore, 1u) << c.name; // the later found the file current
        struct stat info {};
        ASSERT_EQ(stat((repoFolder / "model.bin").c_str(), &info), 0) << c.name;
        EXPECT_EQ(info.st_uid, firstUser.uid) << c.name;
        EXPECT_EQ(info.st_gid, firstUser.sharedGroup) << c.name;
        for (const auto& entry : fs::recursive_directory_iterator(repoFolder)) {
            EXPECT_FALSE(entry.path().string().ends_with(".incomplete")) << c.name << ": " << entry.path();
        }
    }
}

// A user of the group whose umask keeps the group from writing (022, or a version that wrote 0644 files)
// leaves a partial download behind: its download is cut off while the transfer runs. The next user's
// download replaces it with a fresh one, losing only the resume, and finishes; where that user may not
// replace it either, the download fails naming the file and why. Run as root, the two are unprivileged users
// of their own; otherwise both are this user, and the partial file is made read-only (to its owner as to
// anyone else).
TEST_F(SharedCacheTest, APartialDownloadThisUserMayNotWriteIsReplacedWithAFreshOne) {
    const bool root = geteuid() == 0;
    const GroupMember firstUser =
        root ? GroupMember{65534, 65534, 65532, 022} : GroupMember{getuid(), getgid(), getgid(), 022};
    const GroupMember secondUser =
        root ? GroupMember{65533, 65533, 65532} : GroupMember{getuid(), getgid(), getgid()};
    const struct {
        std::string name;
        bool folderWritable; // by the second user: the group's folder, or one that only the first may write
    } cases[] = {{"in a folder the group may write", true},
                 {"in a folder the second user may not write", false}};
    const std::string bytes = servingModel(300000);
    for (const auto& c : cases) {
        const auto overlap = holdingTheFirstTransfer();
        const TemporaryFolder top("hub-group-cache");
        const fs::path sharedCache = makeGroupCache(top.path(), firstUser.sharedGroup);
        const fs::path folder =
            makeSharedRepositoryFolders(sharedCache, firstUser.uid, firstUser.sharedGroup);
        const fs::path partial =
            folder / ("model.bin." + System::Crypto::Sha256::hexDigest(bytes) + ".incomplete");
        const fs::path model = sharedCache / "models" / "owner" / "model" / "model.bin";
        const TemporaryFolder logs("hub-fetch-logs");
        const std::vector<std::string> arguments{hub.endpoint(), sharedCache.string(), repoId, "model.bin"};

        {
            FetchProcess first(arguments, logs / "first", firstUser);
            overlap->setProcesses({first.pid()});
            ASSERT_TRUE(overlap->awaitHolding()) << c.name;
            ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
            // Reaped only once the hold has seen it end.
            ASSERT_TRUE(overlap->awaitReleased()) << c.name;
            EXPECT_EQ(first.result(std::chrono::seconds(120)).first, 128 + SIGKILL) << c.name;
        }
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(partial))) << c.name;
        if (root) {
            EXPECT_EQ(modeOf(partial), 0644u) << c.name;
        } else {
            ASSERT_EQ(chmod(partial.c_str(), 0444), 0);
        }
        if (!c.folderWritable) {
            ASSERT_EQ(chmod(folder.c_str(), root ? 02755 : 0555), 0);
        }
        FetchProcess second(arguments, logs / "second", secondUser);
        const auto [status, errors] = second.result(std::chrono::seconds(120));
        chmod(folder.c_str(), 02775); // for the clean-up

        if (!c.folderWritable) {
            EXPECT_EQ(status, 1) << c.name << ": " << errors;
            EXPECT_NE(errors.find(partial.string()), std::string::npos) << c.name << ": " << errors;
            EXPECT_NE(errors.find("Permission denied"), std::string::npos) << c.name << ": " << errors;
            EXPECT_FALSE(fs::exists(model)) << c.name;
            continue;
        }
        EXPECT_EQ(status, 0) << c.name << ": " << errors;
        EXPECT_EQ(System::Crypto::Sha256::hexDigest(readAll(model)), System::Crypto::Sha256::hexDigest(bytes))
            << c.name;
        struct stat info {};
        ASSERT_EQ(lstat(model.c_str(), &info), 0) << c.name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
        EXPECT_EQ(info.st_uid, secondUser.uid) << c.name; // the fresh partial file, renamed
        EXPECT_FALSE(fs::exists(fs::symlink_status(partial))) << c.name;
    }
}

// Where the cache keeps one of a download's files, and what someone else who shares the cache put there.
enum class CacheFile { partial, lock, metadata, model };
enum class Planted { linkToTheirFile, linkToNothing, otherNameOfTheirFile, fifo };

// Whoever may write a cache that a group shares may put a link (or a FIFO) where the cache keeps a download's
// files, to make the next download of another user write into, empty or create a file of that user's. The
// download never reads, writes, empties or creates what such a link leads to. It sets the thing aside and
// leaves a regular file of the announced bytes as the model file; only a lock file, which cannot be replaced
// safely while others may be locking it, stops the download, with an error naming it.
TEST_F(SharedCacheTest, ALinkPlantedInTheCacheIsNeverFollowed) {
    const std::string bytes = servingModel(300000);
    const struct {
        std::string name;
        CacheFile where;
        Planted what;
        std::optional<std::string> etag; // the content hash when absent
        // The download fails with an error that names the planted file and says this.
        std::optional<std::string> failsSaying;
    } cases[] = {
        {"partial: link to their file", CacheFile::partial, Planted::linkToTheirFile, {}, {}},
        // Nothing checks the bytes against an opaque etag: the link itself would become the model file.
        {"partial: link to their file, opaque etag", CacheFile::partial, Planted::linkToTheirFile, "v1", {}},
        {"partial: link to where no file is", CacheFile::partial, Planted::linkToNothing, {}, {}},
        {"partial: another name of their file", CacheFile::partial, Planted::otherNameOfTheirFile, {}, {}},
        {"lock: link to where no file is", CacheFile::lock, Planted::linkToNothing, {}, "is a symbolic link"},
        {"lock: link to their file", CacheFile::lock, Planted::linkToTheirFile, {}, "is a symbolic link"},
        {"lock: FIFO", CacheFile::lock, Planted::fifo, {}, "is not a regular file"},
        // Their file is a record of this very version: followed, it would pass an older model file for
        // current.
        {"metadata: link to their record", CacheFile::metadata, Planted::linkToTheirFile, {}, {}},
        {"metadata: link to where no file is", CacheFile::metadata, Planted::linkToNothing, {}, {}},
        // Their file holds the model's bytes: followed, the model file would stay a link to it.
        {"model: link to their copy", CacheFile::model, Planted::linkToTheirFile, {}, {}},
        // Opening a FIFO to write waits for a reader that never comes.
        {"partial: FIFO", CacheFile::partial, Planted::fifo, {}, {}},
    };
    for (const auto& c : cases) {
        FileBehaviour behaviour;
        behaviour.etag = c.etag;
        hub.setBehaviour(repoId, "model.bin", behaviour);
        const std::string etag = c.etag.value_or(System::Crypto::Sha256::hexDigest(bytes));
        const TemporaryFolder top("hub-planted");
        const auto downloader = modelDownloader(top / "cache");
        // Another user's file, and a path where nothing is, outside the cache.
        const fs::path theirs = top / "theirs";
        const fs::path nowhere = top / "nothing-here";
        writeFile(theirs, c.where == CacheFile::metadata
                              ? hub.commit(repoId) + "\n" + etag + "\n1700000000.0\n"
                          : c.where == CacheFile::model ? bytes
                                                        : std::string("their own bytes"));
        fs::create_directories(downloader.lockPath().parent_path());
        if (c.where != CacheFile::model) {
            writeFile(downloader.destination(), "an older version");
        }
        const fs::path planted = c.where == CacheFile::partial    ? downloader.incompletePath(etag)
                                 : c.where == CacheFile::lock     ? downloader.lockPath()
                                 : c.where == CacheFile::metadata ? downloader.metadataPath()
                                                                  : downloader.destination();
        switch (c.what) {
        case Planted::linkToTheirFile:
            fs::create_symlink(theirs, planted);
            break;
        case Planted::linkToNothing:
            fs::create_symlink(nowhere, planted);
            break;
        case Planted::otherNameOfTheirFile:
            fs::create_hard_link(theirs, planted);
            break;
        case Planted::fifo:
            ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0) << c.name;
            break;
        }
        const std::string theirBytes = readAll(theirs);
        struct stat before {};
        ASSERT_EQ(stat(theirs.c_str(), &before), 0);
        const auto transfersBefore = hub.fileDownloads();

        std::string failure;
        try {
            blockingRun(downloader.download());
        } catch (const std::exception& error) {
            failure = error.what();
        }

        struct stat after {};
        ASSERT_EQ(stat(theirs.c_str(), &after), 0) << c.name;
        EXPECT_TRUE(readAll(theirs) == theirBytes) << c.name;
        EXPECT_EQ(after.st_size, before.st_size) << c.name;
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.name;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere))) << c.name;
        if (c.failsSaying) {
            EXPECT_NE(failure.find(planted.string()), std::string::npos) << c.name << ": " << failure;
            EXPECT_NE(failure.find(*c.failsSaying), std::string::npos) << c.name << ": " << failure;
            EXPECT_EQ(hub.fileDownloads(), transfersBefore) << c.name;
            continue;
        }
        EXPECT_EQ(failure, "") << c.name;
        for (const auto& file : {downloader.destination(), downloader.metadataPath()}) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.name << ": " << file;
        }
        EXPECT_EQ(System::Crypto::Sha256::hexDigest(readAll(downloader.destination())),
                  System::Crypto::Sha256::hexDigest(bytes))
            << c.name;
    }
}

// Someone else who shares the cache watches its folder and, the moment a download has made its partial file,
// puts another name of a file of their own in its place (fs.protected_hardlinks lets them link their own
// files). The download writes only into the file it made or checked: the linked file keeps its bytes, and
// the model file is never it, but a file of one name with the announced bytes, or the download fails naming
// the partial file. Run as root, the other is an unprivileged user; otherwise this user.
TEST_F(SharedCacheTest, AFileLinkedInPlaceOfThePreparedPartialFileIsNeverWrittenNorMovedIntoPlace) {
    const bool root = geteuid() == 0;
    const GroupMember other =
        root ? GroupMember{65534, 65534, 65532} : GroupMember{getuid(), getgid(), getgid()};
    const struct {
        std::string name;
        std::optional<std::string> etag; // the content hash when absent
        bool resumed;                    // a partial file of an earlier download is there, not a fresh one
    } cases[] = {
        {"a fresh partial file", {}, false},
        // Nothing checks the bytes against an opaque etag.
        {"a fresh partial file, opaque etag", "v1", false},
        {"a partial file kept for a resume, opaque etag", "v1", true},
    };
    const std::string bytes = servingModel(300000);
    struct Unhook {
        ~Unhook() { HubApi::HubFileDownloader::setAfterPreparingForTesting({}); }
    } unhook;
    for (const auto& c : cases) {
        FileBehaviour behaviour;
        behaviour.etag = c.etag;
        hub.setBehaviour(repoId, "model.bin", behaviour);
        const TemporaryFolder top("hub-linked-partial");
        const fs::path sharedCache = makeGroupCache(top.path(), other.sharedGroup);
        makeSharedRepositoryFolders(sharedCache, geteuid(), other.sharedGroup);
        const auto downloader = modelDownloader(sharedCache);
        const fs::path partial =
            downloader.incompletePath(c.etag.value_or(System::Crypto::Sha256::hexDigest(bytes)));
        const fs::path theirs = sharedCache / "theirs";
        writeFile(theirs, "their own bytes");
        ASSERT_EQ(chown(theirs.c_str(), other.uid, other.sharedGroup), 0);
        if (c.resumed) {
            writeFile(partial, bytes.substr(0, 1000));
        }
        struct stat before {};
        ASSERT_EQ(stat(theirs.c_str(), &before), 0);
        // Made before the fork: the child only calls the kernel.
        const std::string theirName = theirs.string();
        const std::string newName = (partial.parent_path() / "planted").string();
        const std::string partialName = partial.string();
        bool planted = false;
        HubApi::HubFileDownloader::setAfterPreparingForTesting([&](const fs::path&) {
            planted = runAs(other, [&] {
                return link(theirName.c_str(), newName.c_str()) == 0 &&
                       rename(newName.c_str(), partialName.c_str()) == 0;
            });
        });

        std::string failure;
        try {
            blockingRun(downloader.download());
        } catch (const std::exception& error) {
            failure = error.what();
        }

        ASSERT_TRUE(planted) << c.name;
        struct stat after {};
        ASSERT_EQ(stat(theirs.c_str(), &after), 0) << c.name;
        EXPECT_TRUE(readAll(theirs) == "their own bytes") << c.name;
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.name;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.name;
        struct stat model {};
        if (!failure.empty()) {
            EXPECT_NE(failure.find(partial.string()), std::string::npos) << c.name << ": " << failure;
            EXPECT_NE(lstat(downloader.destination().c_str(), &model), 0) << c.name;
            continue;
        }
        ASSERT_EQ(lstat(downloader.destination().c_str(), &model), 0) << c.name;
        EXPECT_TRUE(S_ISREG(model.st_mode)) << c.name;
        EXPECT_EQ(model.st_nlink, 1u) << c.name;
        EXPECT_NE(model.st_ino, after.st_ino) << c.name;
        EXPECT_EQ(System::Crypto::Sha256::hexDigest(readAll(downloader.destination())),
                  System::Crypto::Sha256::hexDigest(bytes))
            << c.name;
    }
}

// Another member's download of a file, as far as its lock goes: a process that holds the lock file's lock
// and, as the file's owner may, a lease on it. It lets go of the lease, then of the lock, each when told.
// Killed if it still runs when the object goes.
class LockAndLeaseHolder {
public:
    LockAndLeaseHolder(const fs::path& lockFile, const GroupMember& member) {
        if (pipe2(toHolder_, O_CLOEXEC) != 0 || pipe2(fromHolder_, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "Couldn't make a pipe");
        }
        const std::string path = lockFile.string();
        const bool switching = member.uid != geteuid();
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on: another thread may have held a lock at the fork.
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            int fd = -1;
            // The kernel tells the lease's holder of a break with SIGIO, which would end it.
            const bool holds = sigaction(SIGIO, &ignore, nullptr) == 0 && (!switching || switchTo(member)) &&
                               (fd = open(path.c_str(), O_RDONLY)) >= 0 && flock(fd, LOCK_EX) == 0 &&
                               fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
            char step = holds ? 'h' : 'x';
            if (write(fromHolder_[1], &step, 1) != 1 || !holds || read(toHolder_[0], &step, 1) != 1 ||
                fcntl(fd, F_SETLEASE, F_UNLCK) != 0 || write(fromHolder_[1], &step, 1) != 1) {
                _exit(1);
            }
            _exit(read(toHolder_[0], &step, 1) == 1 ? 0 : 1); // exiting lets go of the lock
        }
        close(toHolder_[0]);
        close(fromHolder_[1]);
        if (pid_ < 0) {
            throw std::system_error(errno, std::generic_category(), "Couldn't start the lease's holder");
        }
    }
    LockAndLeaseHolder(const LockAndLeaseHolder&) = delete;
    LockAndLeaseHolder& operator=(const LockAndLeaseHolder&) = delete;
    ~LockAndLeaseHolder() {
        close(toHolder_[1]);
        close(fromHolder_[0]);
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    // Whether it holds the lock and the lease.
    bool holds() { return answer() == 'h'; }
    // Whether it let go of the lease.
    bool dropLease() { return tell() && answer() == 'l'; }
    // Whether it let go of the lock, ending.
    bool letGo() {
        int status = 0;
        reaped_ = tell() && waitpid(pid_, &status, 0) == pid_;
        return reaped_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    bool tell() {
        const char step = 'l';
        return write(toHolder_[1], &step, 1) == 1;
    }
    // Its answer; nothing once it has ended.
    char answer() {
        char step = 0;
        return read(fromHolder_[0], &step, 1) == 1 ? step : 0;
    }

    int toHolder_[2] = {-1, -1};
    int fromHolder_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Whether a lease that `holder` holds is being broken, because another process opened its file in a way the
// lease forbids: the kernel lists such a lease in /proc/locks as "<n>: LEASE BREAKING <access> <pid> ...".
bool leaseIsBreaking(pid_t holder) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access;
        pid_t pid = 0;
        if (fields >> number >> kind >> mode >> access >> pid && kind == "LEASE" && mode == "BREAKING" &&
            pid == holder) {
            return true;
        }
    }
    return false;
}

// The owner of a lock file can hold a lease on it, which makes every other open of it wait (or, without
// waiting, fail) until the lease is let go of or the kernel breaks it. A download waits for that as for the
// lock itself, and never goes on beside the lock's holder's download. Run as root, the lease's holder is an
// unprivileged user who owns the lock file; otherwise this user.
TEST_F(SharedCacheTest, ALeaseOnTheLockFileNeverLetsTwoDownloadsOfOneFileRunAtOnce) {
    const bool root = geteuid() == 0;
    const GroupMember other =
        root ? GroupMember{65534, 65534, 65532} : GroupMember{getuid(), getgid(), getgid()};
    const std::string bytes = servingModel(300000);
    const TemporaryFolder top("hub-leased-lock");
    const fs::path sharedCache = makeGroupCache(top.path(), other.sharedGroup);
    makeSharedRepositoryFolders(sharedCache, other.uid, other.sharedGroup);
    const auto downloader = modelDownloader(sharedCache);
    writeFile(downloader.lockPath(), "");
    ASSERT_EQ(chown(downloader.lockPath().c_str(), other.uid, other.sharedGroup), 0);
    ASSERT_EQ(chmod(downloader.lockPath().c_str(), 0664), 0);
    LockAndLeaseHolder holder(downloader.lockPath(), other);
    ASSERT_TRUE(holder.holds());

    System::Concurrency::SerialQueue queue("hub-test-leased");
    const auto download = System::Concurrency::spawn(queue, downloader.download());
    struct Ending {
        System::Concurrency::TaskHandle<fs::path> download;
        ~Ending() {
            download.cancel();
            try {
                blockingRun(download.value());
            } catch (const std::exception&) {
            }
        }
    } ending{download};

    // Its open of the lock file starts the lease's break; once the lease is gone, it waits for the lock.
    ASSERT_TRUE(eventually([&] { return leaseIsBreaking(holder.pid()) || hub.fileDownloads() > 0; },
                           std::chrono::minutes(1)));
    EXPECT_EQ(hub.fileDownloads(), 0u);
    ASSERT_TRUE(holder.dropLease());
    ASSERT_TRUE(eventually([&] { return waitsForAFileLock({getpid()}) || hub.fileDownloads() > 0; },
                           std::chrono::minutes(1)));
    EXPECT_EQ(hub.fileDownloads(), 0u);
    ASSERT_TRUE(holder.letGo());

    EXPECT_EQ(blockingRun(download.value()), downloader.destination());
    EXPECT_EQ(System::Crypto::Sha256::hexDigest(readAll(downloader.destination())),
              System::Crypto::Sha256::hexDigest(bytes));
    EXPECT_EQ(hub.fileDownloads(), 1u);
}

// Where no lock can be had (a file system without locks), another process may be downloading into the
// partial file: the preparation replaces nothing there. A partial file it can go on with is used; anything
// else stays as it is, and the error names it.
TEST_F(SharedCacheTest, WithoutTheCachesLockThePreparationReplacesNothing) {
    const fs::path folder = cache / "partial";
    fs::create_directories(folder);
    const fs::path theirs = cache / "theirs";
    writeFile(theirs, "their own bytes");
    const fs::path usable = folder / "usable.incomplete";
    writeFile(usable, "kept");
    EXPECT_EQ(System::Paths::readContents(HubApi::HubFileDownloader::prepareCacheDestination(usable, false)),
              "kept");
    EXPECT_EQ(readAll(usable), "kept");

    const fs::path link = folder / "link.incomplete";
    const fs::path otherName = folder / "other-name.incomplete";
    fs::create_symlink(theirs, link);
    fs::create_hard_link(theirs, otherName);
    for (const auto& planted : {link, otherName}) {
        const auto error = environmentErrorOf(
            [&] { (void)HubApi::HubFileDownloader::prepareCacheDestination(planted, false); });
        ASSERT_TRUE(error) << planted;
        EXPECT_NE(error->description().find(planted.string()), std::string::npos) << error->description();
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::hard_link_count(theirs), 2u);
    EXPECT_EQ(readAll(theirs), "their own bytes");
}

// What a download makes in the cache has what the umask leaves of 0666 (files) and 0777 (folders): a group
// that shares the cache (umask 002) can go on with each other's downloads, and a private cache (umask 077)
// stays private.
TEST_F(SharedCacheTest, TheCacheMakesItsFilesAndFoldersWithWhatTheUmaskLeaves) {
    addRemoteFile("model.bin", "weights");
    for (const mode_t mask : {mode_t{002}, mode_t{022}, mode_t{077}}) {
        const TemporaryFolder top("hub-umask-cache");
        const auto downloader = modelDownloader(top.path());
        // The partial file is renamed at the end: its mode is read while its bytes are on their way.
        const auto partialMode = std::make_shared<std::atomic<mode_t>>(0);
        FileBehaviour behaviour;
        behaviour.etag = "v1";
        behaviour.onGet = [partialMode, partial = downloader.incompletePath("v1")] {
            *partialMode = modeOf(partial);
        };
        hub.setBehaviour(repoId, "model.bin", behaviour);
        {
            struct Umask {
                mode_t old;
                ~Umask() { umask(old); }
            } scoped{umask(mask)};
            ASSERT_EQ(blockingRun(downloader.download()), downloader.destination());
        }

        const mode_t file = 0666 & ~mask;
        EXPECT_EQ(*partialMode, file) << "umask " << std::oct << mask << std::dec << ": the partial download";
        for (const auto& made :
             {downloader.lockPath(), downloader.metadataPath(), downloader.destination()}) {
            EXPECT_EQ(modeOf(made), file) << "umask " << std::oct << mask << std::dec << ": " << made;
        }
        for (fs::path folder = downloader.lockPath().parent_path(); folder != top.path();
             folder = folder.parent_path()) {
            EXPECT_EQ(modeOf(folder), 0777 & ~mask)
                << "umask " << std::oct << mask << std::dec << ": " << folder;
        }
    }
}

// A download waiting for another process's download of the same file can be cancelled. The lock it waited
// for is let go as soon as it comes, so later downloads are not shut out.
TEST_F(SharedCacheTest, ADownloadWaitingForAnotherProcessCanBeCancelled) {
    addRemoteFile("model.bin", "weights");
    const fs::path repoFolder = cache / "models" / "owner" / "model";
    const auto downloader = modelDownloader(cache.path());
    // What another process downloading the file holds.
    fs::create_directories(downloader.lockPath().parent_path());
    const int other = open(downloader.lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    System::Concurrency::SerialQueue queue("hub-test-waiting");

    const auto waiting = System::Concurrency::spawn(queue, downloader.download());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1); // a safety net
    while (!waitsForAFileLock({getpid()}) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiting.cancel();

    EXPECT_THROW(blockingRun(waiting.value()), System::Concurrency::CancellationError);
    EXPECT_EQ(hub.fileDownloads(), 0u);
    close(other);
    EXPECT_EQ(blockingRun(downloader.download()), repoFolder / "model.bin");
    EXPECT_EQ(readAll(repoFolder / "model.bin"), "weights");
    EXPECT_EQ(hub.fileDownloads(), 1u);
}

} // namespace
} // namespace VuzadoDudi::HubTests
