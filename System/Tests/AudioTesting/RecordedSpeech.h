#pragma once

// Recorded speech for recognition tests and benchmarks: read sentences in Recordings/ with what was said in
// them. Real voices in a real room, which synthetic speech does not stand in for.

#include "System/Tests/FileTesting/Sox.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace System::AudioTesting {

struct Recording {
    std::string name;           // "n800_440c0201"
    std::string said;           // lower-cased words, dots dropped
    std::vector<float> samples; // 16 kHz mono
};

inline std::filesystem::path recordingsFolder() {
    return std::filesystem::path(__FILE__).parent_path() / "Recordings";
}

// Lower case, without the dots of spelled letters ("N. E. C." -> "n e c"), so that a recognizer's words and
// the transcription compare word for word.
inline std::string comparableWords(const std::string& text) {
    std::string words;
    for (char c : text) {
        if (c != '.') {
            words += char(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return words;
}

// Every recording, in the transcription's order.
inline std::vector<Recording> recordings() {
    std::ifstream file(recordingsFolder() / "transcription");
    if (!file) {
        throw std::runtime_error("no transcription in " + recordingsFolder().string());
    }
    std::vector<Recording> all;
    for (std::string line; std::getline(file, line);) {
        const std::size_t open = line.find("<s>");
        const std::size_t close = line.find("</s>");
        const std::size_t name = line.rfind('(');
        if (open == std::string::npos || close == std::string::npos || name == std::string::npos) {
            continue;
        }
        Recording recording;
        recording.name = line.substr(name + 1, line.rfind(')') - name - 1);
        recording.said = comparableWords(line.substr(open + 3, close - open - 3));
        recording.samples = FileTesting::soxSamples(recordingsFolder() / (recording.name + ".wav"));
        all.push_back(std::move(recording));
    }
    if (all.empty()) {
        throw std::runtime_error("no recordings in " + recordingsFolder().string());
    }
    return all;
}

// A recording without the quiet before its first and after its last word, but for 0.1 s on each side: the
// 10-ms stretches within 30 dB of its loudest.
inline std::vector<float> spokenPart(const std::vector<float>& samples) {
    constexpr std::size_t stretch = 160;
    std::vector<double> levels;
    for (std::size_t at = 0; at + stretch <= samples.size(); at += stretch) {
        double sum = 0;
        for (std::size_t i = at; i < at + stretch; ++i) {
            sum += double(samples[i]) * samples[i];
        }
        levels.push_back(sum / stretch);
    }
    if (levels.empty()) {
        return samples;
    }
    const double loudest = *std::max_element(levels.begin(), levels.end());
    std::size_t first = 0;
    while (first < levels.size() && levels[first] < loudest * 1e-3) {
        ++first;
    }
    std::size_t last = levels.size();
    while (last > first && levels[last - 1] < loudest * 1e-3) {
        --last;
    }
    const std::size_t begin = std::max<std::size_t>(first, 10) - 10;
    const std::size_t end = std::min(levels.size(), last + 10);
    return {samples.begin() + std::ptrdiff_t(begin * stretch),
            samples.begin() + std::ptrdiff_t(end * stretch)};
}

// `seconds` of flowing speech at 16 kHz: the recordings' spoken parts one after another, as someone who
// dictates without stopping speaks, with no pause long enough for a voice detector to end an utterance.
inline std::vector<float> flowingSpeech(const std::vector<Recording>& recorded, double seconds) {
    const auto count = std::size_t(seconds * 16'000);
    std::vector<float> flowing;
    for (std::size_t i = 0; flowing.size() < count; ++i) {
        const auto part = spokenPart(recorded[i % recorded.size()].samples);
        flowing.insert(flowing.end(), part.begin(), part.end());
    }
    flowing.resize(count);
    return flowing;
}

} // namespace System::AudioTesting
