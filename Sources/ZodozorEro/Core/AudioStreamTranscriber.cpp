/*
 * Runs a live microphone transcription loop and publishes its progress as a series of state
 * changes. A start stores isRecording, starts the recording and then loops: whenever more than a
 * second of new audio is buffered (and, with VAD, voice is heard), the whole buffer is transcribed
 * from the last confirmed end and the segments are split into confirmed and unconfirmed ones.
 * Every state change is stored under mutex_ and queued, and the queued reports are delivered
 * outside the lock by one thread at a time. The audio thread only posts energy updates to the
 * loop's executor, through a relay that the loop closes when it exits.
 */
#include "ZodozorEro/Core/AudioStreamTranscriber.h"

#include <algorithm>
#include <utility>

#include "System/Concurrency/Duration.h"
#include "System/Log/ErrorDescription.h"
#include "VuzadoDudi/Logging.h"
#include "VuzadoDudi/Unicode.h"
#include "ZodozorEro/Core/Audio/AudioProcessor.h"
#include "ZodozorEro/Utilities/TextUtilities.h"

namespace ZodozorEro {

using VuzadoDudi::Logging;

namespace {

// Converts buffered sample counts into seconds: 16000 new samples make one second.
constexpr double sampleRate = 16000;
// Compared against currentText in onProgressCallback, so it must never be taken for a decoded
// window's text.
constexpr const char* waitingText = "Waiting for speech...";

// Whether `run` stands in `segments` as one contiguous run of equal segments.
bool containsRun(const std::vector<TranscriptionSegment>& segments,
                 const std::vector<TranscriptionSegment>& run) {
    // With a nonempty run, [a,b,c] contains [b,c] but not [c,b]; with an empty run std::search
    // returns begin and the answer is true.
    return std::search(segments.begin(), segments.end(), run.begin(), run.end()) != segments.end();
}

} // namespace

AudioStreamTranscriber::AudioStreamTranscriber(
    std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<const WhisperTokenizer> tokenizer, std::shared_ptr<AudioProcessing> audioProcessor,
    DecodingOptions decodingOptions, int requiredSegmentsForConfirmation, float silenceThreshold,
    int compressionCheckWindow, bool useVAD, StateChangeCallback stateChangeCallback,
    PermissionRequest requestRecordPermission)
    : stateChangeCallback_(std::move(stateChangeCallback))
    , requiredSegmentsForConfirmation_(std::max(requiredSegmentsForConfirmation, 0))
    , useVAD_(useVAD)
    , silenceThreshold_(silenceThreshold)
    , compressionCheckWindow_(std::max(compressionCheckWindow, 0))
    , transcribeTask_(std::make_shared<TranscribeTask>(TranscriptionTimings(), nullptr, audioProcessor,
                                                       std::move(audioEncoder), std::move(featureExtractor),
                                                       std::move(segmentSeeker), std::move(textDecoder),
                                                       std::move(tokenizer)))
    , audioProcessor_(std::move(audioProcessor))
    , decodingOptions_(std::move(decodingOptions))
    , requestRecordPermission_(requestRecordPermission
                                   ? std::move(requestRecordPermission)
                                   : PermissionRequest(&AudioProcessor::requestRecordPermission)) {}

AudioStreamTranscriber::State AudioStreamTranscriber::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void AudioStreamTranscriber::modifyState(const std::function<void(State&)>& change) {
    modifyStateIf([&](State& state) {
        change(state);
        return true;
    });
}

bool AudioStreamTranscriber::modifyStateIf(const std::function<bool(State&)>& change) {
    // The store happens even when deliverReports returns at once because another thread is already
    // delivering; that thread then carries this report.
    const bool stored = storeIf(change);
    deliverReports();
    return stored;
}

bool AudioStreamTranscriber::storeIf(const std::function<bool(State&)>& change) {
    std::lock_guard lock(mutex_);
    // Without a callback there is no report, so the state is not copied and nothing is queued.
    if (!stateChangeCallback_) {
        return change(state_);
    }
    // The copy is taken under the lock, so before and after in each report are consecutive states
    // in store order.
    State before = state_;
    if (!change(state_)) {
        return false;
    }
    pendingReports_.emplace_back(std::move(before), state_);
    return true;
}

void AudioStreamTranscriber::deliverReports() {
    std::unique_lock lock(mutex_);
    // One thread delivers at a time, in store order; the others leave their report to it rather than wait,
    // since it may be busy stopping the recording and so waiting for them.
    if (reporting_ || !stateChangeCallback_) {
        return;
    }
    reporting_ = true;
    while (!pendingReports_.empty()) {
        const auto report = std::move(pendingReports_.front());
        pendingReports_.pop_front();
        // The lock is released while the callback runs, so the callback can read the state or call
        // stopStreamTranscription. Reports stored meanwhile land in the queue, and this loop picks
        // them up.
        lock.unlock();
        std::exception_ptr error;
        try {
            stateChangeCallback_(report.first, report.second);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error) {
            // Runs with mutex_ held again; delivery then goes on with the remaining reports.
            callbackFailedLocked(error);
        }
    }
    reporting_ = false;
}

void AudioStreamTranscriber::callbackFailedLocked(std::exception_ptr error) {
    // Only the first error while a loop runs is kept: continuesRecording then ends the loop, which
    // stops and rethrows. Later errors, or errors with no loop running, are only logged.
    if (runningLoops_ > 0 && !callbackError_) {
        callbackError_ = std::move(error);
        return;
    }
    Logging::error("The state-change callback failed: " + System::Log::errorDescription(error));
}

namespace {

// Where the audio thread sends captured blocks' energy: the loop's executor, while the loop runs. The loop
// closes it on the way out, since the executor may not outlive the loop.
struct EnergyRelay {
    std::mutex mutex;
    System::Concurrency::Executor* executor = nullptr;
};

struct EnergyRelayClosing {
    std::shared_ptr<EnergyRelay> relay;
    ~EnergyRelayClosing() {
        std::lock_guard lock(relay->mutex);
        relay->executor = nullptr;
    }
};

} // namespace

System::Concurrency::Task<void> AudioStreamTranscriber::startStreamTranscription() {
    if (state().isRecording) {
        co_return;
    }
    if (!requestRecordPermission_()) {
        Logging::error("Microphone access was not granted.");
        co_return;
    }
    auto relay = std::make_shared<EnergyRelay>();
    // The loop's executor; closing clears it on every exit path, co_return and throw included, so
    // no block is posted to it after the loop ends.
    relay->executor = co_await System::Concurrency::currentExecutor();
    const EnergyRelayClosing closing{relay};
    // The audio thread only hands the block over: it must never wait for the transcriber, whose report
    // handler may be stopping the recording and so waiting for the audio thread.
    auto handOver = [relay, weakSelf = weak_from_this()](const std::vector<float>&) {
        std::lock_guard lock(relay->mutex);
        if (relay->executor) {
            relay->executor->post([weakSelf] {
                if (auto self = weakSelf.lock()) {
                    self->updateBufferEnergy();
                }
            });
        }
    };
    std::uint64_t thisRecording = 0;
    {
        // The report of isRecording goes out once the recording runs (or failed to start): a stop made from
        // it, or anywhere meanwhile, then finds a recording to stop.
        std::unique_lock recording(recordingMutex_);
        // Another start may have won while the permission was asked. The number is stored with isRecording
        // (storeIf holds mutex_), so no loop sees the one without the other.
        if (!storeIf([&](State& state) {
                // A previous true means a concurrent start already records, so nothing is stored
                // and this start returns.
                if (std::exchange(state.isRecording, true)) {
                    return false;
                }
                thisRecording = ++recording_;
                return true;
            })) {
            co_return;
        }
        try {
            // Still under recordingMutex_, so a concurrent stop waits until the recording has
            // actually started, and then stops it.
            audioProcessor_->startRecordingLive(std::nullopt, std::move(handOver));
        } catch (...) {
            storeIf([](State& state) {
                state.isRecording = false;
                return true;
            });
            // recordingMutex_ is released before delivering, since the callback may call stop,
            // which takes it.
            recording.unlock();
            deliverReports();
            throw;
        }
        std::lock_guard lock(mutex_);
        // Counted before the isRecording report goes out, so a callback that throws on that report
        // is kept as callbackError_ and ends this loop before its first run.
        ++runningLoops_;
    }
    Logging::info("Realtime transcription has started");
    deliverReports();

    while (continuesRecording(thisRecording)) {
        try {
            co_await transcribeCurrentBuffer();
        } catch (const std::exception& error) {
            Logging::error(std::string("Error: ") + error.what());
            // The loop ends, but isRecording and the recording stay as they are.
            break;
        }
    }
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        --runningLoops_;
        // Taken together with the decrement, so an error arriving after this point is logged
        // rather than lost.
        failure = std::exchange(callbackError_, nullptr);
    }
    if (failure) {
        // Stops the recording before the kept error propagates to the caller.
        stopStreamTranscription();
        std::rethrow_exception(failure);
    }
}

bool AudioStreamTranscriber::continuesRecording(std::uint64_t recording) const {
    std::lock_guard lock(mutex_);
    // recording_ differs once a later start has taken over, so an older loop ends even though
    // isRecording is set again.
    return state_.isRecording && recording_ == recording && !callbackError_;
}

void AudioStreamTranscriber::updateBufferEnergy() {
    // Read on the executor that the relay posted to, never on the audio thread.
    auto energy = audioProcessor_->relativeEnergy();
    modifyState([&](State& state) { state.bufferEnergy = std::move(energy); });
}

void AudioStreamTranscriber::stopStreamTranscription() {
    {
        // Waiting here for a start that is under way means the stop always comes after that
        // start's startRecordingLive.
        std::lock_guard recording(recordingMutex_);
        storeIf([](State& state) {
            state.isRecording = false;
            return true;
        });
        audioProcessor_->stopRecording();
    }
    Logging::info("Realtime transcription has ended");
    deliverReports();
}

System::Concurrency::Task<void> AudioStreamTranscriber::waitForAudio() {
    modifyState([](State& state) {
        if (state.currentText.empty()) {
            state.currentText = waitingText;
        }
    });
    co_await System::Concurrency::sleep(System::Concurrency::Duration::milliseconds(100));
}

System::Concurrency::Task<void> AudioStreamTranscriber::transcribeCurrentBuffer() {
    auto samples = audioProcessor_->audioSamples();
    // If the buffer held fewer samples than lastBufferSize, newSamples is negative and the call
    // just waits.
    const auto newSamples = std::int64_t(samples.size()) - state().lastBufferSize;
    const float newSeconds = float(newSamples) / float(sampleRate);
    // More than a second of new audio is worth a run.
    if (newSeconds <= 1.0f) {
        co_await waitForAudio();
        co_return;
    }
    if (useVAD_) {
        const auto energy = audioProcessor_->relativeEnergy();
        if (!AudioProcessor::isVoiceDetected(energy, newSeconds, silenceThreshold_)) {
            Logging::debug("No voice detected, skipping transcribe");
            // The silent audio stays new, so it counts towards the next test.
            co_await waitForAudio();
            co_return;
        }
    }
    const auto bufferSize = std::int64_t(samples.size());
    // Stored before decoding, so the next call measures new audio from this buffer size.
    modifyState([&](State& state) { state.lastBufferSize = bufferSize; });

    const auto result = co_await transcribeAudioSamples(std::move(samples));

    modifyState([](State& state) { state.currentText.clear(); });
    modifyState([](State& state) { state.unconfirmedText.clear(); });

    const auto segments = result.segments();
    const auto required = std::size_t(requiredSegmentsForConfirmation_);
    // With required 2 and 5 segments, the first 3 are confirmed and the last 2 stay unconfirmed;
    // with 2 or fewer segments, all of them stay unconfirmed.
    if (segments.size() > required) {
        const std::vector<TranscriptionSegment> toConfirm(segments.begin(),
                                                          segments.end() - std::ptrdiff_t(required));
        const std::vector<TranscriptionSegment> remaining(segments.end() - std::ptrdiff_t(required),
                                                          segments.end());
        // Confirmation only moves forward: a run whose confirmed part ends no later than before
        // only replaces the unconfirmed segments.
        if (toConfirm.back().end > state().lastConfirmedSegmentEndSeconds) {
            modifyState([&](State& state) { state.lastConfirmedSegmentEndSeconds = toConfirm.back().end; });
            // A run already present in confirmedSegments is not appended a second time.
            if (!containsRun(state().confirmedSegments, toConfirm)) {
                modifyState([&](State& state) {
                    state.confirmedSegments.insert(state.confirmedSegments.end(), toConfirm.begin(),
                                                   toConfirm.end());
                });
            }
        }
        modifyState([&](State& state) { state.unconfirmedSegments = remaining; });
    } else {
        modifyState([&](State& state) { state.unconfirmedSegments = segments; });
    }
}

System::Concurrency::Task<TranscriptionResult>
AudioStreamTranscriber::transcribeAudioSamples(std::vector<float> samples) {
    auto options = decodingOptions_;
    // Decoding starts at the end of the last confirmed segment, so confirmed audio is not decoded
    // again.
    options.clipTimestamps = {state().lastConfirmedSegmentEndSeconds};
    std::weak_ptr<AudioStreamTranscriber> weakSelf = weak_from_this();
    auto handler = [weakSelf, options,
                    window = compressionCheckWindow_](const TranscriptionProgress& progress) {
        if (auto self = weakSelf.lock()) {
            self->onProgressCallback(progress);
        }
        // The early-stop answer is given even after the transcriber is gone.
        return shouldStopEarly(progress, options, window);
    };
    co_return co_await transcribeTask_->run(std::move(samples), options, handler);
}

void AudioStreamTranscriber::onProgressCallback(const TranscriptionProgress& progress) {
    const int fallbacks = int(progress.timings.totalDecodingFallbacks);
    const auto reportedLength = VuzadoDudi::Unicode::characterCount(progress.text);
    bool fallbackSeen = false;
    // A shorter text starts a new window, or a new attempt at the same window after a fallback, whose
    // rejected text is dropped.
    // The waiting notice is no window's text.
    modifyStateIf([&](State& state) {
        // With currentText "hello world" (11 characters) and a report of "hi" (2) at the same
        // fallback count, "hello world" is pushed as a finished window. An equal or longer text
        // continues the same window and pushes nothing.
        if (state.currentText == waitingText ||
            reportedLength >= VuzadoDudi::Unicode::characterCount(state.currentText)) {
            return false;
        }
        // A shorter text with a changed fallback count is a retry of the same window, so its
        // rejected text is not kept.
        if (fallbacks != state.currentFallbacks) {
            fallbackSeen = true;
            return false;
        }
        state.unconfirmedText.push_back(state.currentText);
        return true;
    });
    if (fallbackSeen) {
        Logging::info("Fallback occured: " + std::to_string(fallbacks));
    }
    // Always taken from the report, the waiting notice included.
    modifyState([&](State& state) { state.currentText = progress.text; });
    modifyState([&](State& state) { state.currentFallbacks = fallbacks; });
}

std::optional<bool> AudioStreamTranscriber::shouldStopEarly(const TranscriptionProgress& progress,
                                                            const DecodingOptions& options,
                                                            int compressionCheckWindow) {
    if (options.compressionRatioThreshold && compressionCheckWindow >= 0 &&
        progress.tokens.size() > std::size_t(compressionCheckWindow)) {
        // With a window of 10 and 25 tokens, only the last 10 tokens are measured.
        const std::vector<int> newest(progress.tokens.end() - compressionCheckWindow, progress.tokens.end());
        if (TextUtilities::compressionRatio(newest) > *options.compressionRatioThreshold) {
            return false;
        }
    }
    if (progress.avgLogprob && options.logProbThreshold && *progress.avgLogprob < *options.logProbThreshold) {
        return false;
    }
    // No opinion: decoding of the window goes on.
    return std::nullopt;
}

} // namespace ZodozorEro
