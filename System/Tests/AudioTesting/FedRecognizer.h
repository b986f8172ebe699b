#pragma once

// A recognizer fed as a microphone feeds it, for the speech tests and benchmarks. Whoever includes this links
// System::Speech.

#include "System/Speech/RecognitionBackend.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace System::AudioTesting {

// Adds `parts` to `text`, a space between each.
inline void appendTexts(std::string& text, const std::vector<std::string>& parts) {
    for (const auto& part : parts) {
        text += (text.empty() ? "" : " ") + part;
    }
}

// Hands `samples` (16 kHz mono) to `recognizer` in blocks of `block` samples; the texts of the utterances that
// pauses ended go to `text`.
inline void feedInBlocks(Speech::Recognizer& recognizer, const std::vector<float>& samples, std::size_t block,
                         std::string& text) {
    for (std::size_t offset = 0; offset < samples.size(); offset += block) {
        const auto count = std::uint32_t(std::min(block, samples.size() - offset));
        auto buffer = Audio::AudioPCMBuffer::make({16'000, 1}, count).value();
        std::copy_n(samples.begin() + std::ptrdiff_t(offset), count, buffer.channelData(0));
        buffer.setFrameLength(count);
        appendTexts(text, recognizer.process(buffer));
    }
}

} // namespace System::AudioTesting
