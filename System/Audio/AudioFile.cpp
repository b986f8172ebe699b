/*
 * Opens audio through libsndfile's virtual I/O, reading either from a descriptor opened by path or
 * from a span of memory, and delivers float planes. open and openMemory build a Handle that owns
 * the library handle and the source whose callbacks the library calls, and the constructor then
 * reads the format and length from it. FileSource keeps the errno of a failed system read, so read
 * and setFramePosition can throw readFailed rather than take a failing disk for the end of the
 * data. When the library fails after frames were given, damage_ holds its message and later reads
 * return no frames until setFramePosition clears it. Every FileSource reads through the one
 * fileRead pointer.
 */
#include "System/Audio/AudioFile.h"

#include <sndfile.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <system_error>

namespace System::Audio {

namespace {

// Trailing dots and spaces are trimmed from the detail so the sentence ends in exactly one dot: a
// detail of "Bad format. " gives "...can't be read: Bad format.", and an empty detail gives the
// bare sentence with a dot.
std::string describe(AudioFileError::Code code, const std::string& file, const std::string& detail) {
    std::string text;
    switch (code) {
    case AudioFileError::Code::notFound:
        text = "The audio file \"" + file + "\" does not exist";
        break;
    case AudioFileError::Code::unreadable:
        text = "The audio file \"" + file + "\" can't be read";
        break;
    case AudioFileError::Code::readFailed:
        text = "The audio in \"" + file + "\" can't be read";
        break;
    case AudioFileError::Code::badPosition:
        text = "The read position is outside the audio file \"" + file + "\"";
        break;
    }
    std::string reason = detail;
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) {
        reason.pop_back();
    }
    return reason.empty() ? text + "." : text + ": " + reason + ".";
}

// Where a seek from `position` in a source of `size` bytes lands; -1 where no position can be.
sf_count_t seekTarget(sf_count_t position, sf_count_t size, sf_count_t offset, int whence) {
    sf_count_t base = 0;
    if (whence == SEEK_CUR) {
        base = position;
    } else if (whence == SEEK_END) {
        base = size;
    }
    // The first test keeps base + offset from overflowing. Traces: SEEK_END with size 100 and
    // offset -10 gives 90; SEEK_CUR at 5 with offset -6 gives -1, and the caller leaves its
    // position unchanged.
    if ((offset > 0 && base > std::numeric_limits<sf_count_t>::max() - offset) || base + offset < 0) {
        return -1;
    }
    return base + offset;
}

// The library's virtual I/O over a block of memory.
struct MemorySource {
    std::span<const std::uint8_t> bytes;
    sf_count_t position = 0;

    static sf_count_t length(void* self) {
        return sf_count_t(static_cast<MemorySource*>(self)->bytes.size());
    }
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        auto* source = static_cast<MemorySource*>(self);
        const sf_count_t target = seekTarget(source->position, length(self), offset, whence);
        if (target >= 0) {
            source->position = target;
        }
        return target;
    }
    static sf_count_t read(void* target, sf_count_t count, void* self) {
        auto* source = static_cast<MemorySource*>(self);
        const sf_count_t size = sf_count_t(source->bytes.size());
        // A zero-byte result is what the library takes for the end of the data.
        if (count <= 0 || source->position >= size) {
            return 0;
        }
        // Clamps to what remains: with 100 bytes, position 90 and count 20, 10 bytes are copied
        // and position becomes 100.
        const sf_count_t n = std::min(count, size - source->position);
        std::memcpy(target, source->bytes.data() + source->position, std::size_t(n));
        source->position += n;
        return n;
    }
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* self) { return static_cast<MemorySource*>(self)->position; }
};

// Atomic so that setFileReadForTesting may swap it while files are read. Each read call loads it
// once, so a swap takes effect at the next read.
std::atomic<FileReadFunction> fileRead{&::pread};

// The library's virtual I/O over a file opened by path. The library takes a short read for the end of the
// data, whether the data ended or the system failed to read it; the source keeps the system's error, so
// that a failing disk is not mistaken for a file cut short.
struct FileSource {
    int descriptor = -1;
    sf_count_t position = 0;
    int readError = 0; // errno of the read that failed; no more is read until the position is set again

    static sf_count_t length(void* self) {
        // Asks fstat on every call, so the current size is used. Failure gives -1, which seek then
        // uses as the SEEK_END base.
        struct stat status {};
        return ::fstat(static_cast<FileSource*>(self)->descriptor, &status) == 0 ? sf_count_t(status.st_size)
                                                                                 : -1;
    }
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        auto* source = static_cast<FileSource*>(self);
        // The size is fetched only for SEEK_END, which spares an fstat on other seeks. seekTarget
        // ignores the 0 passed for SEEK_SET and SEEK_CUR.
        const sf_count_t target =
            seekTarget(source->position, whence == SEEK_END ? length(self) : 0, offset, whence);
        if (target >= 0) {
            source->position = target;
        }
        return target;
    }
    static sf_count_t read(void* target, sf_count_t count, void* self) {
        auto* source = static_cast<FileSource*>(self);
        const FileReadFunction readFile = fileRead.load(std::memory_order_relaxed);
        sf_count_t done = 0;
        // Stops when count is filled, at end of file, or once readError is set. A set readError
        // also makes later calls return 0 at once, until setFramePosition clears it.
        while (done < count && source->readError == 0) {
            const ssize_t n = readFile(source->descriptor, static_cast<char*>(target) + done,
                                       std::size_t(count - done), off_t(source->position));
            if (n > 0) {
                done += n;
                source->position += n;
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                source->readError = errno;
            }
        }
        return done;
    }
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* self) { return static_cast<FileSource*>(self)->position; }
};

} // namespace

// The base is built before the members, so describe sees file and detail before they are moved
// into file_ and detail_.
AudioFileError::AudioFileError(Code code, std::string file, std::string detail)
    : DescribedError(describe(code, file, detail))
    , code_(code)
    , file_(std::move(file))
    , detail_(std::move(detail)) {}

void setFileReadForTesting(FileReadFunction read) {
    fileRead.store(read ? read : &::pread, std::memory_order_relaxed);
}

// Heap-allocated and owned through a unique_ptr, so the io table and the source the library points
// at keep their addresses when an AudioFile is moved.
struct AudioFile::Handle {
    SNDFILE* file = nullptr;
    std::unique_ptr<FileSource> disk; // of a file opened by path, whose descriptor is closed with the handle
    std::unique_ptr<MemorySource> memory;
    SF_VIRTUAL_IO io{};
    // The library handle is closed first; the descriptor is closed only after it.
    ~Handle() {
        if (file) {
            sf_close(file);
        }
        if (disk && disk->descriptor >= 0) {
            ::close(disk->descriptor);
        }
    }
    // Memory sources have no system reads, so they never report an error.
    int readError() const { return disk ? disk->readError : 0; }
};

// If the constructor throws, handle_ is already constructed, so its destructor still closes the
// library handle and the descriptor.
AudioFile::AudioFile(std::unique_ptr<Handle> handle, std::string name, std::int64_t byteSize)
    : handle_(std::move(handle))
    , name_(std::move(name))
    , byteSize_(byteSize) {
    SF_INFO info{};
    sf_command(handle_->file, SFC_GET_CURRENT_SF_INFO, &info, sizeof(info));
    // A channel count of 0 or less is passed as 0. When make refuses the format, the error reads,
    // for example, "it has 0 channels at 44100 Hz".
    const auto format =
        AudioFormat::make(double(info.samplerate), info.channels > 0 ? std::uint32_t(info.channels) : 0);
    if (!format) {
        throw AudioFileError(AudioFileError::Code::unreadable, name_,
                             "it has " + std::to_string(info.channels) + " channels at " +
                                 std::to_string(info.samplerate) + " Hz");
    }
    format_ = *format;
    // The library reports a length it does not know as its largest count.
    if (info.frames >= 0 && info.frames != SF_COUNT_MAX) {
        // A negative or unknown count leaves length_ empty.
        length_ = info.frames;
    }
}

// Runs stat, then a non-blocking open, then fstat on the descriptor, then the library open. A
// throw after the open closes the descriptor through the handle's destructor.
AudioFile AudioFile::open(const std::filesystem::path& path) {
    const auto notRegular = [&] {
        return AudioFileError(AudioFileError::Code::unreadable, path.string(), "it is not a regular file");
    };
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // A missing file and a missing folder on the way both count as notFound; any other stat
        // failure is unreadable, with the system's message.
        if (errno == ENOENT || errno == ENOTDIR) {
            throw AudioFileError(AudioFileError::Code::notFound, path.string(), {});
        }
        throw AudioFileError(AudioFileError::Code::unreadable, path.string(), std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        throw notRegular();
    }
    auto handle = std::make_unique<Handle>();
    handle->disk = std::make_unique<FileSource>();
    // Without waiting, and checked again once open: the path may have been replaced since.
    handle->disk->descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (handle->disk->descriptor < 0) {
        throw AudioFileError(AudioFileError::Code::unreadable, path.string(), std::strerror(errno));
    }
    // Also refreshes status from the opened file, so byteSize is the size of what was opened, not
    // of what the path showed earlier.
    if (::fstat(handle->disk->descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw notRegular();
    }
    handle->io = SF_VIRTUAL_IO{&FileSource::length, &FileSource::seek, &FileSource::read, &FileSource::write,
                               &FileSource::tell};
    SF_INFO info{};
    handle->file = sf_open_virtual(&handle->io, SFM_READ, &info, handle->disk.get());
    if (!handle->file) {
        // A system read failure explains a failed open better than the library's message, so it is
        // named first.
        const int readError = handle->readError();
        throw AudioFileError(AudioFileError::Code::unreadable, path.string(),
                             readError ? std::generic_category().message(readError) : sf_strerror(nullptr));
    }
    return AudioFile(std::move(handle), path.string(), std::int64_t(status.st_size));
}

// The bytes are not copied. No system read happens here, so only the library's message can explain
// a failure.
AudioFile AudioFile::openMemory(std::span<const std::uint8_t> bytes, std::string name) {
    auto handle = std::make_unique<Handle>();
    handle->memory = std::make_unique<MemorySource>(MemorySource{bytes});
    handle->io = SF_VIRTUAL_IO{&MemorySource::length, &MemorySource::seek, &MemorySource::read,
                               &MemorySource::write, &MemorySource::tell};
    SF_INFO info{};
    handle->file = sf_open_virtual(&handle->io, SFM_READ, &info, handle->memory.get());
    if (!handle->file) {
        throw AudioFileError(AudioFileError::Code::unreadable, name, sf_strerror(nullptr));
    }
    const auto size = std::int64_t(bytes.size());
    return AudioFile(std::move(handle), std::move(name), size);
}

AudioFile::AudioFile(AudioFile&& other) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&& other) noexcept = default;
AudioFile::~AudioFile() = default;

// The valid range is 0 to length inclusive, so seeking to the end is allowed. With an unknown
// length, any non-negative frame goes to the library. A refusal reads, for example, "frame 12 of
// 10".
void AudioFile::setFramePosition(std::int64_t frame) {
    if (frame < 0 || (length_ && frame > *length_)) {
        throw AudioFileError(AudioFileError::Code::badPosition, name_,
                             "frame " + std::to_string(frame) + " of " +
                                 (length_ ? std::to_string(*length_) : std::string("an unknown number")));
    }
    // Returning here skips the seek, so neither a read error nor damage is cleared.
    if (frame == position_) {
        return;
    }
    if (handle_->disk) {
        // Cleared before the seek so the library can read again, and so that any failure seen
        // afterwards belongs to this seek.
        handle_->disk->readError = 0;
    }
    const bool moved = sf_seek(handle_->file, frame, SEEK_SET) >= 0;
    // A system failure during the seek is reported as readFailed, ahead of the library's own seek
    // error.
    throwIfTheSystemFailedToRead();
    if (!moved) {
        throw AudioFileError(AudioFileError::Code::badPosition, name_, sf_strerror(handle_->file));
    }
    position_ = frame;
    // Position and damage change only after a successful seek; clearing damage lets reads give
    // frames again.
    damage_.reset();
}

void AudioFile::throwIfTheSystemFailedToRead() {
    if (const int error = handle_->readError()) {
        throw AudioFileError(AudioFileError::Code::readFailed, name_, std::generic_category().message(error));
    }
}

// Mono reads straight into channel 0. Other counts read interleaved and then split into planes:
// with 2 channels and 3 frames, L0 R0 L1 R1 L2 R2 puts R0, R1 and R2 into plane 1 through the
// stride of 2 from offset 1.
std::uint32_t AudioFile::read(AudioPCMBuffer& buffer, std::uint32_t frames) {
    if (buffer.format().channelCount != format_.channelCount) {
        throw AudioFileError(AudioFileError::Code::readFailed, name_,
                             "the buffer does not have the file's channel count");
    }
    frames = std::min(frames, buffer.frameCapacity());
    // Once damage is recorded, every read gives 0 frames until a seek clears it.
    if (damage_) {
        buffer.setFrameLength(0);
        return 0;
    }
    const std::uint32_t channels = format_.channelCount;
    std::uint32_t done = 0;
    if (channels == 1) {
        // A negative count from the library is clamped to 0 frames.
        done = std::uint32_t(
            std::max<sf_count_t>(0, sf_readf_float(handle_->file, buffer.channelData(0), frames)));
    } else {
        // Resizing reuses the vector's capacity from earlier reads.
        interleaved_.resize(std::size_t(frames) * channels);
        done = std::uint32_t(
            std::max<sf_count_t>(0, sf_readf_float(handle_->file, interleaved_.data(), frames)));
        for (std::uint32_t c = 0; c < channels; ++c) {
            float* plane = buffer.channelData(c);
            const float* source = interleaved_.data() + c;
            for (std::uint32_t i = 0; i < done; ++i) {
                plane[i] = source[std::size_t(i) * channels];
            }
        }
    }
    // On a system failure the buffer is emptied and the call throws, so position_ and gaveFrames_
    // do not advance.
    if (handle_->readError()) {
        buffer.setFrameLength(0);
        throwIfTheSystemFailedToRead();
    }
    // A short read is the end of the file unless the library says something went wrong. What it decoded
    // before it went wrong is the file's data, as with a file cut at a frame's end.
    if (done < frames) {
        const int status = sf_error(handle_->file);
        if (status != SF_ERR_NO_ERROR) {
            // Fails outright only when no frame was ever given and this read gave none. Otherwise
            // the frames decoded are returned and the library's message becomes damage_.
            if (!gaveFrames_ && done == 0) {
                buffer.setFrameLength(0);
                throw AudioFileError(AudioFileError::Code::readFailed, name_, sf_error_number(status));
            }
            damage_ = sf_error_number(status);
        }
    }
    // Counts frames given across the file's whole life; a later seek does not reset it.
    gaveFrames_ = gaveFrames_ || done > 0;
    buffer.setFrameLength(done);
    position_ += done;
    return done;
}

} // namespace System::Audio
