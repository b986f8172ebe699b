// The real recognizer on Debian's English model, fed with espeak-ng's speech as a microphone delivers it: in
// blocks, with digital silence or a quiet room's noise around it.
#include "System/Speech/PocketSphinxBackend.h"
#include "System/Tests/AudioTesting/FedRecognizer.h"
#include "System/Tests/AudioTesting/RecordedSpeech.h"
#include "System/Tests/AudioTesting/SpokenSentence.h"
#include "System/Tests/FileTesting/FileTesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace System::Speech;
using System::AudioTesting::wordErrorRate;
namespace fs = std::filesystem;

namespace {

// Whether AddressSanitizer (and with it UndefinedBehaviorSanitizer) watches this build: gcc's macro, clang's
// feature test.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_SANITIZERS
#endif
#endif
#if defined(UNDER_SANITIZERS) || defined(__SANITIZE_ADDRESS__)
constexpr bool underSanitizers = true;
#else
constexpr bool underSanitizers = false;
#endif

const std::string fox = "the quick brown fox jumps over the lazy dog";

// `sentences` spoken one after another with `pause` seconds of digital silence around each, as 16 kHz
// samples, with a noise floor at `noiseFloor` dBFS over all of it when one is given.
std::vector<float> speech(const fs::path& folder, const std::vector<std::string>& sentences, double pause,
                          std::optional<double> noiseFloor) {
    using namespace System::AudioTesting;
    const auto gap = digitalSilence(std::size_t(pause * 16'000));
    std::vector<std::int16_t> samples = gap;
    for (const auto& sentence : sentences) {
        const auto spoken = spokenSentence(folder, sentence, 16'000, 1);
        samples.insert(samples.end(), spoken.begin(), spoken.end());
        samples.insert(samples.end(), gap.begin(), gap.end());
    }
    if (noiseFloor) {
        addNoiseFloor(samples, *noiseFloor);
    }
    std::vector<float> floats(samples.size());
    std::transform(samples.begin(), samples.end(), floats.begin(), [](auto s) { return float(s) / 32'768.0f; });
    return floats;
}

struct Pass {
    std::string whileSpoken; // the texts that came before the pass ended
    std::string atEnd;       // the texts that the pass's end gave
    std::string all() const { return whileSpoken.empty() ? atEnd : whileSpoken + " " + atEnd; }
};

// One pass over `samples`, handed over in blocks of `block` samples as a microphone delivers them.
Pass recognize(Recognizer& recognizer, const std::vector<float>& samples, std::size_t block = 1600) {
    Pass pass;
    recognizer.begin();
    System::AudioTesting::feedInBlocks(recognizer, samples, block, pass.whileSpoken);
    System::AudioTesting::appendTexts(pass.atEnd, recognizer.finish());
    return pass;
}

class PocketSphinxBackendTest : public testing::TestWithParam<std::optional<double>> {
protected:
    void SetUp() override {
        ASSERT_FALSE(backend.supportedLocales(ModuleKind::transcription).empty())
            << "no PocketSphinx model installed (scripts/setup installs pocketsphinx-en-us)";
    }
    Locale english() { return backend.supportedLocales(ModuleKind::transcription).front(); }

    PocketSphinxBackend backend;
    System::FileTesting::TemporaryFolder folder{"pocketsphinx-test"};
};

// The first pass of a freshly loaded model used to start from the model's stock normalisation and heard other
// words than later passes; then a whole-pass normalisation over dithered samples heard wrong words on clean
// input every time. Every pass hears the words, and the same speech gives the same text whatever came before.
TEST_P(PocketSphinxBackendTest, EveryPassHearsTheWordsWhatEverCameBefore) {
    const auto sentence = speech(folder.path(), {fox}, 0.3, GetParam());
    const auto other = speech(folder.path(), {"please send the report to the office before noon"}, 0.3, GetParam());

    auto recognizer = backend.makeRecognizer(english());
    const std::string first = recognize(*recognizer, sentence).all();
    const std::string between = recognize(*recognizer, other).all();
    const std::string later = recognize(*recognizer, sentence).all();

    RecordProperty("heard", first + " / " + between);
    EXPECT_LE(wordErrorRate(fox, first), 0.5) << first;
    EXPECT_FALSE(between.empty());
    EXPECT_EQ(first, later);
    // A recognizer handed back and taken again is the same model, with nothing left over from its passes.
    backend.keep(english(), std::move(recognizer));
    EXPECT_EQ(recognize(*backend.makeRecognizer(english()), other).all(), between);
}

// Speech is recognized while it comes: what a pause ended is text before the pass ends, so the end only has
// the speech after the last pause left to finish (here none: the speech ends in a pause).
TEST_P(PocketSphinxBackendTest, SpeechBeforeAPauseIsRecognizedBeforeThePassEnds) {
    const auto samples = speech(folder.path(), {fox, fox, fox}, 0.6, GetParam());
    auto recognizer = backend.makeRecognizer(english());
    const Pass pass = recognize(*recognizer, samples);

    RecordProperty("heard", pass.whileSpoken + " / " + pass.atEnd);
    EXPECT_LE(wordErrorRate(fox + " " + fox + " " + fox, pass.whileSpoken), 0.5) << pass.whileSpoken;
    EXPECT_EQ(pass.atEnd, "");
}

// A pass given up in the middle of an utterance leaves nothing behind for the next one.
TEST_P(PocketSphinxBackendTest, APassGivenUpHalfwayLeavesTheNextOneAsItWouldBe) {
    const auto sentence = speech(folder.path(), {fox}, 0.3, GetParam());
    auto recognizer = backend.makeRecognizer(english());
    const std::string whole = recognize(*recognizer, sentence).all();

    recognizer->begin();
    auto buffer = System::Audio::AudioPCMBuffer::make({16'000, 1}, std::uint32_t(sentence.size())).value();
    std::copy(sentence.begin(), sentence.end(), buffer.channelData(0));
    buffer.setFrameLength(std::uint32_t(sentence.size()));
    recognizer->process(buffer); // no finish(): the dictation was cancelled
    EXPECT_EQ(recognize(*recognizer, sentence).all(), whole);
}

// Where a pause ended an utterance, and how the next one was framed, depended on the sizes of the buffers the
// audio came in: the same recorded sentences gave other words in the program's own ~341-sample blocks than in
// 1,600-sample ones or in one piece. Every block size gives the words of the whole clip in one buffer.
TEST(PocketSphinxRecordedSpeechTest, TheWordsDoNotDependOnTheBlocksTheAudioComesIn) {
    PocketSphinxBackend backend;
    const auto locales = backend.supportedLocales(ModuleKind::transcription);
    ASSERT_FALSE(locales.empty()) << "no PocketSphinx model installed (scripts/setup installs pocketsphinx-en-us)";
    const auto recorded = System::AudioTesting::recordings();
    // Read sentences with the pauses between them that end an utterance.
    std::vector<float> samples;
    std::string said;
    for (const std::size_t i : {2, 4, 0}) {
        samples.insert(samples.end(), recorded[i].samples.begin(), recorded[i].samples.end());
        samples.insert(samples.end(), std::size_t(0.7 * 16'000), 0.0f);
        said += (said.empty() ? "" : " ") + recorded[i].said;
    }

    auto recognizer = backend.makeRecognizer(locales.front());
    const Pass whole = recognize(*recognizer, samples, samples.size());
    RecordProperty("heard", whole.all());
    EXPECT_LE(wordErrorRate(said, System::AudioTesting::comparableWords(whole.all())), 0.5) << whole.all();
    EXPECT_FALSE(whole.whileSpoken.empty()) << "no pause ended an utterance, so none was cut by a block";
    // 341: what PulseAudio hands the program; the others cut the audio anywhere in a frame or a pause.
    for (const std::size_t block : {341, 160, 1'000, 4'000}) {
        EXPECT_EQ(recognize(*recognizer, samples, block).all(), whole.all()) << block << "-sample blocks";
    }
}

// The pass's mean was measured with the decoder's own front end, whose noise tracking then went into decoding
// from wherever the measuring had stopped: a batch of frames begun at some buffer's start. One recording came
// out as other words in 1,600-sample blocks than in 341-sample ones, another three ways. Every recording
// alone gives the words it gives in one piece, in any blocks, from a fresh recognizer and after another pass.
class PocketSphinxRecordingTest : public testing::TestWithParam<std::size_t> {
protected:
    static const std::vector<System::AudioTesting::Recording>& recorded() {
        static const auto all = System::AudioTesting::recordings();
        return all;
    }
};

// The whole clip in one buffer.
constexpr std::size_t oneBuffer = std::numeric_limits<std::size_t>::max();

// The block sizes a recording is fed in: on a newly loaded recognizer, and after a pass over another
// recording in the same blocks.
struct Sweep {
    std::vector<std::size_t> fresh;
    std::vector<std::size_t> afterAnother;
};

// 7 cuts the audio inside nearly every frame; 341 is what PulseAudio hands the program.
const std::vector<std::size_t> cutBlocks = {7, 160, 341, 1'000, 1'600, 4'000};

// Every recording in every block size, fresh and after another pass; the fresh pass in one buffer gives the
// text that all the others must give. The sanitizers are there to find memory faults and undefined behaviour,
// which a second recording seldom reaches in code that the first did not, and each recording costs the same
// decoding again: under them, only n800_440c0202, the one recording that gave other words before the front
// end measured a frame at a time (in 1,600- and 4,000-sample blocks, fresh and after another pass), goes
// through every block size, fresh and after another pass; every other recording is decoded whole, fresh and
// after another pass.
Sweep sweep(const std::string& recording) {
    if (!underSanitizers || recording == "n800_440c0202") {
        std::vector<std::size_t> all = cutBlocks;
        all.push_back(oneBuffer);
        return {cutBlocks, all};
    }
    return {{}, {oneBuffer}};
}

std::string blocksName(std::size_t block) {
    return block == oneBuffer ? "one buffer" : std::to_string(block) + "-sample blocks";
}

TEST_P(PocketSphinxRecordingTest, GivesOneTextWhateverTheBlocksAndWhateverCameBefore) {
    PocketSphinxBackend backend;
    const auto locales = backend.supportedLocales(ModuleKind::transcription);
    ASSERT_FALSE(locales.empty()) << "no PocketSphinx model installed (scripts/setup installs pocketsphinx-en-us)";
    ASSERT_LT(GetParam(), recorded().size());
    const auto& recording = recorded()[GetParam()];
    const auto& other = recorded()[(GetParam() + 1) % recorded().size()];
    const auto& samples = recording.samples;
    const Sweep blocks = sweep(recording.name);

    auto recognizer = backend.makeRecognizer(locales.front());
    const std::string whole = recognize(*recognizer, samples, oneBuffer).all();
    RecordProperty("heard", whole);
    for (const std::size_t block : blocks.fresh) {
        EXPECT_EQ(recognize(*backend.makeRecognizer(locales.front()), samples, block).all(), whole)
            << recording.name << " in " << blocksName(block) << ", fresh";
    }
    // The first recognizer goes on from pass to pass.
    for (const std::size_t block : blocks.afterAnother) {
        recognize(*recognizer, other.samples, block);
        EXPECT_EQ(recognize(*recognizer, samples, block).all(), whole)
            << recording.name << " in " << blocksName(block) << ", after " << other.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, PocketSphinxRecordingTest, testing::Range(std::size_t(0), std::size_t(10)));

INSTANTIATE_TEST_SUITE_P(Microphones, PocketSphinxBackendTest, testing::Values(std::nullopt, -60.0),
                         [](const auto& info) { return info.param ? "NoiseFloor" : "DigitalSilence"; });

TEST(WordErrorRateTest, CountsTheFewestEditsOverTheReferencesWords) {
    struct Case {
        const char* reference;
        const char* heard;
        double rate;
    };
    const Case cases[] = {
        {"the lazy dog", "the lazy dog", 0.0},      {"the lazy dog", "the dog", 1.0 / 3},
        {"the lazy dog", "a lazy big dog", 2.0 / 3}, {"the lazy dog", "", 1.0},
        {"a b c d", "b c d e", 0.5},                 {"the  lazy\tdog", "the lazy dog", 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(wordErrorRate(c.reference, c.heard), c.rate) << c.reference << " / " << c.heard;
    }
}

} // namespace
