// The on-device recognizer on recorded speech, fed as the program feeds it: 341-sample blocks (what
// PulseAudio delivers) while the key is held, then the pass's end at release.
//
// - ReleaseToText/<seconds>: flowing speech (read sentences one after another, without the half-second
//   pauses that end an utterance), the time the pass's end takes after it was all fed. That is the engine's
//   share of what a user waits for after releasing the key; it must not grow with the length of the speech.
//   The "live" counter is the CPU time the blocks took while spoken, per second of speech.
// - RecordedWords: every recording alone, then the first five joined by 0.7-s pauses; the "wer" counter is
//   the word error rate over all of them (words lower-cased, dots dropped), "wer_joined" that of the joined
//   ones alone, "wer_alone" that of the recordings alone.
// - BatchDecoderWords/<second passes>: the reference, PocketSphinx's own batch decoder (pocketsphinx_batch,
//   from Debian's pocketsphinx package) on the recordings alone with the same model, with its default
//   second passes (1) and without them (0); "wer" as above.
#include "System/Speech/PocketSphinxBackend.h"
#include "System/Tests/AudioTesting/FedRecognizer.h"
#include "System/Tests/AudioTesting/RecordedSpeech.h"
#include "System/Tests/AudioTesting/SpokenSentence.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

using namespace System::Speech;
using System::AudioTesting::appendTexts;
using System::AudioTesting::feedInBlocks;
using System::AudioTesting::Recording;

constexpr std::size_t programBlock = 341;

std::unique_ptr<Recognizer> makeRecognizer(PocketSphinxBackend& backend) {
    const auto locales = backend.supportedLocales(ModuleKind::transcription);
    if (locales.empty()) {
        throw std::runtime_error(
            "no PocketSphinx model installed (scripts/setup installs pocketsphinx-en-us)");
    }
    return backend.makeRecognizer(locales.front());
}

const std::vector<Recording>& recorded() {
    static const auto all = System::AudioTesting::recordings();
    return all;
}

void ReleaseToText(benchmark::State& state) {
    const auto seconds = std::size_t(state.range(0));
    const auto flowing = System::AudioTesting::flowingSpeech(recorded(), double(seconds));

    PocketSphinxBackend backend;
    auto recognizer = makeRecognizer(backend);
    double liveSeconds = 0;
    std::size_t passes = 0;
    std::size_t textsWhileSpoken = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string text;
        const auto cpuStart = std::clock();
        recognizer->begin();
        feedInBlocks(*recognizer, flowing, programBlock, text);
        liveSeconds += double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        textsWhileSpoken += text.empty() ? 0 : 1;
        ++passes;
        state.ResumeTiming();
        benchmark::DoNotOptimize(recognizer->finish());
    }
    state.counters["live"] = liveSeconds / double(passes) / double(seconds);
    state.counters["ended_early"] = double(textsWhileSpoken) / double(passes);
}
BENCHMARK(ReleaseToText)
    ->Arg(3)
    ->Arg(15)
    ->Arg(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void RecordedWords(benchmark::State& state) {
    using System::AudioTesting::comparableWords;
    using System::AudioTesting::wordErrorRate;
    PocketSphinxBackend backend;
    auto recognizer = makeRecognizer(backend);
    std::vector<float> joined;
    std::string joinedSaid;
    const std::vector<float> pause(std::size_t(0.7 * 16'000), 0.0f);
    for (std::size_t i = 0; i < 5; ++i) {
        joined.insert(joined.end(), recorded()[i].samples.begin(), recorded()[i].samples.end());
        joined.insert(joined.end(), pause.begin(), pause.end());
        joinedSaid += (i ? " " : "") + recorded()[i].said;
    }
    double errors = 0;
    double words = 0;
    double joinedErrors = 0;
    double aloneErrorRate = 0;
    for (auto _ : state) {
        errors = words = 0;
        const auto heard = [&](const std::vector<float>& samples) {
            std::string text;
            recognizer->begin();
            feedInBlocks(*recognizer, samples, programBlock, text);
            appendTexts(text, recognizer->finish());
            return comparableWords(text);
        };
        for (const auto& recording : recorded()) {
            const std::string text = heard(recording.samples);
            const double count = double(System::AudioTesting::words(recording.said).size());
            errors += wordErrorRate(recording.said, text) * count;
            words += count;
            if (state.iterations() == 0) {
                std::fprintf(stderr, "%s: %s\n", recording.name.c_str(), text.c_str());
            }
        }
        aloneErrorRate = errors / words;
        const std::string text = heard(joined);
        const double count = double(System::AudioTesting::words(joinedSaid).size());
        joinedErrors = wordErrorRate(joinedSaid, text);
        errors += joinedErrors * count;
        words += count;
        if (state.iterations() == 0) {
            std::fprintf(stderr, "joined: %s\n", text.c_str());
        }
    }
    state.counters["wer"] = errors / words;
    state.counters["wer_joined"] = joinedErrors;
    state.counters["wer_alone"] = aloneErrorRate;
}
BENCHMARK(RecordedWords)->Unit(benchmark::kMillisecond)->Iterations(1);

void BatchDecoderWords(benchmark::State& state) {
    namespace fs = std::filesystem;
    using System::FileTesting::quoted;
    const fs::path folder = fs::temp_directory_path() / "parlindo-batch-decoder";
    fs::create_directories(folder);
    std::string control;
    for (const auto& recording : recorded()) {
        std::ofstream raw(folder / (recording.name + ".raw"), std::ios::binary);
        for (const float sample : recording.samples) {
            const auto value = std::int16_t(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32'767.0f));
            raw.write(reinterpret_cast<const char*>(&value), sizeof value);
        }
        control += recording.name + "\n";
    }
    std::ofstream(folder / "control") << control;
    const fs::path model = fs::path(PocketSphinxBackend::defaultModelFolder) / "en-us";
    const std::string command = "pocketsphinx_batch -adcin yes -cepext .raw -cepdir " + quoted(folder) +
                                " -ctl " + quoted(folder / "control") + " -hyp " + quoted(folder / "heard") +
                                " -hmm " + quoted(model / "en-us") + " -lm " +
                                quoted(model / "en-us.lm.bin") + " -dict " +
                                quoted(model / "cmudict-en-us.dict") + " -logfn /dev/null" +
                                (state.range(0) ? "" : " -fwdflat no -bestpath no");
    double errors = 0;
    double words = 0;
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError(
                "pocketsphinx_batch failed (scripts/setup installs the pocketsphinx package)");
            return;
        }
        errors = words = 0;
        std::ifstream heard(folder / "heard");
        std::size_t index = 0;
        // One line per recording, in the control file's order: "<words> (<name> <score>)".
        for (std::string line; std::getline(heard, line) && index < recorded().size(); ++index) {
            const std::string text = System::AudioTesting::comparableWords(line.substr(0, line.rfind(" (")));
            const auto& said = recorded()[index].said;
            const double count = double(System::AudioTesting::words(said).size());
            errors += System::AudioTesting::wordErrorRate(said, text) * count;
            words += count;
        }
        if (index != recorded().size()) {
            state.SkipWithError("pocketsphinx_batch heard fewer recordings than it was given");
            return;
        }
    }
    state.counters["wer"] = errors / words;
    fs::remove_all(folder);
}
BENCHMARK(BatchDecoderWords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
