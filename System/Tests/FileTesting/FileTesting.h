#pragma once

// Temporary folders and file inspection for tests. Link System::FileTesting to use it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace System::FileTesting {

// A fresh, empty folder of its own under the temporary folder, removed with everything in it at the end.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& name)
        : path_(std::filesystem::temp_directory_path() /
                (name + "-" + std::to_string(getpid()) + "-" + std::to_string(counter()++))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    static int& counter() {
        static int next = 0;
        return next;
    }
    std::filesystem::path path_;
};

// The permission bits of a file or folder.
inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

inline void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

// How many entries a folder holds.
inline long entryCount(const std::filesystem::path& folder) {
    return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
}

// A safety net for tests of code that must never wait on a FIFO: when the test still runs after a minute, it
// opens the other end of each FIFO, again and again, so that an open or read waiting for a writer (or reader)
// ends and the test goes on to fail instead of hanging. `fired` tells whether it had to.
class FifoWatchdog {
public:
    explicit FifoWatchdog(std::vector<std::filesystem::path> fifos)
        : fifos_(std::move(fifos))
        , thread_([this] { watch(); }) {}
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;
    ~FifoWatchdog() {
        {
            std::lock_guard lock(mutex_);
            dismissed_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    bool fired() const { return fired_; }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::minutes(1), [this] { return dismissed_; })) {
            return;
        }
        fired_ = true;
        while (!changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return dismissed_; })) {
            for (const auto& fifo : fifos_) {
                for (const int flags : {O_WRONLY, O_RDONLY}) {
                    const int fd = open(fifo.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) {
                        close(fd);
                    }
                }
            }
        }
    }

    std::vector<std::filesystem::path> fifos_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool dismissed_ = false;
    std::atomic<bool> fired_ = false;
    std::thread thread_;
};

} // namespace System::FileTesting
