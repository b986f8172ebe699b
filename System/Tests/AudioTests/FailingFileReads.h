#pragma once

// Test support: a disk that fails under audio files opened by path, as a failing disk or a dropped network
// mount does, for the tests of every layer that reads them.

#include "System/Audio/AudioFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace System::Audio::Testing {

// While it lives, files opened by path give their bytes before `byte` and fail with EIO from there on: a
// read reaching it stops short, as the system's does, and the next read fails.
class FailingReadsFrom {
public:
    explicit FailingReadsFrom(off_t byte) {
        limit_ = byte;
        setFileReadForTesting(&read);
    }
    ~FailingReadsFrom() { setFileReadForTesting(nullptr); }
    FailingReadsFrom(const FailingReadsFrom&) = delete;
    FailingReadsFrom& operator=(const FailingReadsFrom&) = delete;

private:
    static ssize_t read(int descriptor, void* buffer, std::size_t count, off_t offset) {
        const off_t limit = limit_;
        if (offset >= limit) {
            errno = EIO;
            return -1;
        }
        return ::pread(descriptor, buffer, std::min(count, std::size_t(limit - offset)), offset);
    }

    static inline std::atomic<off_t> limit_{0};
};

} // namespace System::Audio::Testing
