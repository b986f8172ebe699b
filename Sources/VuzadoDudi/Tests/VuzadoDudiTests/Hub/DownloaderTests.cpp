#include "HubTestSupport.h"

#include "System/Crypto/Sha256.h"
#include "System/Net/NetErrors.h"
#include "VuzadoDudi/External/Hub/Downloader.h"

namespace VuzadoDudi::HubTests {
namespace {

namespace fs = std::filesystem;
using HubTesting::FileBehaviour;
using State = Downloader::DownloadState;
using System::Concurrency::Duration;
using System::Concurrency::Task;

// Default chunk size given to each Downloader; several tests expect resume offsets and progress
// counts in whole multiples of it.
constexpr std::size_t kChunk = 64 * 1024;

// Gives deterministic pseudo-random bytes, so the same size and seed always give the same body and
// a resume at the wrong offset shows up as a digest mismatch. The seed only sets the starting
// value; each byte is the top 8 bits of the next step of a fixed 32-bit recurrence, whose
// wrap-around is defined for unsigned arithmetic.
std::string patternedBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Reads a download's states up to and including the first final one.
Task<std::vector<State>> statesUntilFinal(Downloader::StateStream stream) {
    std::vector<State> states;
    // next() yields an empty optional once the stream ends, which also stops the loop, so a stream
    // that ends without a final state returns what was read, possibly nothing.
    while (auto state = co_await stream.next()) {
        states.push_back(*state);
        // Stops at the first final state rather than draining the stream, since a stream can
        // publish more than one failure (the cancellation test waits for two).
        if (state->kind == State::Kind::completed || state->kind == State::Kind::failed) {
            break;
        }
    }
    co_return states;
}

class DownloaderTest : public HubFixture {
protected:
    // The body is 1,048,699 bytes: 16 full 64 KiB chunks plus 123, so the last chunk is always
    // short.
    DownloaderTest() {
        body = patternedBytes(1024 * 1024 + 123, 7);
        addRemoteFile("model.bin", body);
        fs::create_directories(partial.parent_path());
    }

    std::shared_ptr<Downloader> downloader(std::size_t chunk = kChunk) const {
        return std::make_shared<Downloader>(destination, partial, false, chunk, Duration::zero());
    }

    // Downloads model.bin with a 30-second Duration and the given retry count, token, extra
    // headers and expected digest, and returns the states up to the first final one. A missing
    // partial file is created empty first, so each download finds a file at that path; an existing
    // one is left in place to be resumed.
    std::vector<State> run(const std::shared_ptr<Downloader>& engine, std::optional<std::int64_t> expected,
                           int retries = 5, std::optional<std::string> token = std::nullopt,
                           System::Net::HttpHeaders headers = {},
                           std::optional<std::string> expectedSha256 = std::nullopt) {
        if (!fs::exists(partial)) {
            writeFile(partial, "");
        }
        // The lambda takes engine, headers and the rest by reference; they outlive the task
        // because blockingRun returns the task's result, so the task has finished by then.
        return blockingRun([&]() -> Task<std::vector<State>> {
            auto stream =
                co_await engine->download(resolveUrl("model.bin"), token, headers, expected,
                                          Duration::seconds(std::int64_t{30}), retries, expectedSha256);
            co_return co_await statesUntilFinal(std::move(stream));
        }());
    }

    std::int64_t size() const { return static_cast<std::int64_t>(body.size()); }

    // One entry per GET the fixture's hub recorded, in order, with "none" where the request
    // carried no Range header, so it can be compared with "bytes=N-" strings.
    std::vector<std::string> rangesAsked() const {
        std::vector<std::string> ranges;
        for (const auto& request : hub.requests("GET")) {
            ranges.push_back(request.header("Range").value_or("none"));
        }
        return ranges;
    }

    std::string body;
    const fs::path destination = cache / "final" / "model.bin";
    // The partial file lives in its own folder apart from the destination, so finishing always
    // moves the file from one folder to another inside the cache.
    const fs::path partial = cache / "partial" / "model.bin.etag.incomplete";
};

// Null when there are no states or the last one is not a failure, so the result can be tested as a
// bool and streamed into assertion messages.
std::exception_ptr failureOf(const std::vector<State>& states) {
    return !states.empty() && states.back().kind == State::Kind::failed ? states.back().error : nullptr;
}

// Four cuts are listed, so five GETs are expected: the first without a Range and four resumes,
// each starting no earlier than the one before and within the file.
TEST_F(DownloaderTest, ACutTransferResumesFromWhatWasWrittenToTheRightBytes) {
    FileBehaviour cuts;
    cuts.cuts = {200000, 300000, 150000, 10};
    hub.setBehaviour(repoId, "model.bin", cuts);

    const auto states = run(downloader(), size());

    ASSERT_EQ(states.back().kind, State::Kind::completed) << System::Log::errorDescription(failureOf(states));
    EXPECT_EQ(states.back().location, destination);
    EXPECT_EQ(System::Crypto::Sha256::hexDigest(readAll(destination)),
              System::Crypto::Sha256::hexDigest(body));
    EXPECT_FALSE(fs::exists(partial));
    const auto ranges = rangesAsked();
    ASSERT_EQ(ranges.size(), 5u);
    EXPECT_EQ(ranges[0], "none");
    std::int64_t previous = 0;
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        // substr(6) drops the "bytes=" prefix, and stoll stops at the trailing '-', leaving the
        // start offset.
        const auto offset = std::stoll(ranges[i].substr(6));
        EXPECT_GE(offset, previous) << ranges[i]; // a resume never goes back before what was written
        EXPECT_LE(offset, size());
        previous = offset;
    }
    // At least one resume kept bytes, so the downloader did not start over from zero after every
    // cut.
    EXPECT_GT(previous, 0);
    // The states: a start, progress that only grows, then the end.
    EXPECT_EQ(states.front().kind, State::Kind::notStarted);
    double fraction = 0;
    for (const auto& state : states) {
        if (state.kind == State::Kind::downloading) {
            EXPECT_GE(state.fraction, fraction);
            fraction = state.fraction;
        }
    }
}

// A partial file of 262144 bytes, exactly four 64 KiB chunks, needs one ranged GET. The second
// state reports that start as 262144 / 1048699, about 0.25, with no rate because nothing has been
// transferred yet.
TEST_F(DownloaderTest, AResumeAsksForTheRestAndReportsWhereItStarts) {
    writeFile(partial, body.substr(0, 262144));

    const auto states = run(downloader(), size());

    ASSERT_EQ(states.back().kind, State::Kind::completed);
    EXPECT_EQ(readAll(destination), body);
    EXPECT_EQ(rangesAsked(), std::vector<std::string>{"bytes=262144-"});
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[1].kind, State::Kind::downloading);
    EXPECT_DOUBLE_EQ(states[1].fraction, 262144.0 / static_cast<double>(size()));
    EXPECT_FALSE(states[1].rate);
}

// Answers that make the partial file useless: it is dropped and the file fetched whole, never appended to.
TEST_F(DownloaderTest, APartialFileTheServerCannotContinueIsStartedOver) {
    // Each case gives the partial bytes, the hub's behaviour and the exact GETs expected. When the
    // range is ignored, the one ranged GET returns the whole body, which replaces the 8 garbage
    // bytes. When ranges are refused, an unranged GET follows. A partial already as long as the
    // file still asks from its end and then refetches whole. A longer partial skips the ranged
    // request.
    const struct {
        std::string name;
        std::string partialBytes;
        FileBehaviour behaviour;
        std::vector<std::string> ranges;
    } cases[] = {
        {"range ignored",
         "garbage!",
         [] {
             FileBehaviour b;
             b.ignoreRange = true;
             return b;
         }(),
         {"bytes=8-"}},
        {"range refused",
         "garbage!",
         [] {
             FileBehaviour b;
             b.refuseRanges = true;
             return b;
         }(),
         {"bytes=8-", "none"}},
        {"partial already whole",
         std::string(body.size(), 'x'),
         {},
         {"bytes=" + std::to_string(body.size()) + "-", "none"}},
        {"partial larger than the file", std::string(body.size() + 5, 'x'), {}, {"none"}},
    };
    for (const auto& c : cases) {
        // A new hub for each case keeps its recorded requests and behaviour apart from the other
        // cases and from the fixture's hub; it serves the same remote folder.
        HubTesting::StandInHub fresh;
        fresh.serve(repoId, remote.path());
        fresh.setBehaviour(repoId, "model.bin", c.behaviour);
        writeFile(partial, c.partialBytes);
        // Removing the destination means each case's result is judged only on the bytes that case
        // wrote.
        fs::remove(destination);
        auto engine = downloader();
        const auto states = blockingRun([&]() -> Task<std::vector<State>> {
            auto stream =
                co_await engine->download(fresh.endpoint() + "/" + repoId + "/resolve/main/model.bin",
                                          std::nullopt, {}, size(), Duration::seconds(std::int64_t{30}), 5);
            co_return co_await statesUntilFinal(std::move(stream));
        }());
        ASSERT_EQ(states.back().kind, State::Kind::completed)
            << c.name << ": " << System::Log::errorDescription(failureOf(states));
        EXPECT_EQ(readAll(destination), body) << c.name;
        std::vector<std::string> ranges;
        for (const auto& request : fresh.requests("GET")) {
            ranges.push_back(request.header("Range").value_or("none"));
        }
        EXPECT_EQ(ranges, c.ranges) << c.name;
    }
}

// If-Range has a meaning only beside a Range, so a request for the whole file goes without it.
TEST_F(DownloaderTest, AnIfRangeValidatorGoesOnlyWithARange) {
    // One cut at kChunk + 1000 bytes: the second GET must ask from exactly 65536, not 66536, and
    // only that resume may carry the If-Range validator, which is the quoted SHA-256 of the body.
    FileBehaviour cut;
    cut.cuts = {kChunk + 1000};
    hub.setBehaviour(repoId, "model.bin", cut);
    const std::string validator = "\"" + System::Crypto::Sha256::hexDigest(body) + "\"";

    const auto states = run(downloader(), size(), 5, std::nullopt, {{"If-Range", validator}});

    ASSERT_EQ(states.back().kind, State::Kind::completed) << System::Log::errorDescription(failureOf(states));
    const auto gets = hub.requests("GET");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].headerCount("Range"), 0u);
    EXPECT_EQ(gets[0].headerCount("If-Range"), 0u);
    EXPECT_EQ(gets[1].header("Range"), "bytes=" + std::to_string(kChunk) + "-");
    EXPECT_EQ(gets[1].header("If-Range"), validator);
    EXPECT_EQ(readAll(destination), body);
}

// The digest is checked before the move, so bytes that are not the announced version never replace anything.
TEST_F(DownloaderTest, AFinishedFileIsMovedOnlyWhenItHasTheExpectedDigest) {
    // A digest of the body with "!" appended cannot match the body. So the second case must fail
    // with a file-integrity error naming model.bin, and its old destination must survive. In both
    // cases the partial file must be gone afterwards.
    const struct {
        std::string name;
        std::string digest;
        bool completes;
    } cases[] = {
        {"digest of the bytes", System::Crypto::Sha256::hexDigest(body), true},
        {"digest of another version", System::Crypto::Sha256::hexDigest(body + "!"), false},
    };
    for (const auto& c : cases) {
        fs::create_directories(destination.parent_path());
        writeFile(destination, "old");

        const auto states = run(downloader(), size(), 5, std::nullopt, {}, c.digest);

        EXPECT_FALSE(fs::exists(partial)) << c.name;
        if (c.completes) {
            ASSERT_EQ(states.back().kind, State::Kind::completed) << c.name;
            EXPECT_TRUE(readAll(destination) == body) << c.name;
            continue;
        }
        ASSERT_TRUE(failureOf(states)) << c.name;
        // Any other exception type escapes this catch, and Google Test then reports the test as
        // failed.
        try {
            std::rethrow_exception(failureOf(states));
        } catch (const HubApi::EnvironmentError& error) {
            EXPECT_EQ(error.kind(), HubApi::EnvironmentError::Kind::fileIntegrityError) << c.name;
            EXPECT_NE(error.description().find("model.bin"), std::string::npos) << error.description();
        }
        EXPECT_EQ(readAll(destination), "old") << c.name;
    }
}

// Whoever shares the cache could put a link to a file of theirs in the partial file's place, before the
// transfer or while it runs. The transfer never writes into, empties or hashes what the link leads to, and
// only the file it wrote may take the destination's place: otherwise it fails, naming the partial file, and
// the old file stays.
TEST_F(DownloaderTest, APartialFileReplacedByALinkIsNeitherFollowedNorMovedIntoPlace) {
    // theirs stands for another user's file in the cache; every case checks that it still holds
    // its own bytes afterwards.
    const fs::path theirs = cache / "theirs";
    const std::string digest = System::Crypto::Sha256::hexDigest(body);
    // Three substitutions: a symlink to their file at the partial path, a hard link to their file
    // at that path, or a second hard link added to the partial file itself.
    enum class Link { symbolic, theirFilesOtherName, aSecondNameOfIt };
    const struct {
        std::string name;
        Link link;
        bool duringTheTransfer;
        std::optional<std::string> expectedSha256;
        std::string says;
    } cases[] = {
        {"a link before the transfer", Link::symbolic, false, std::nullopt, "is a symbolic link"},
        {"a link before the transfer, digest expected", Link::symbolic, false, digest, "is a symbolic link"},
        {"a link put in place during the transfer", Link::symbolic, true, std::nullopt,
         "was replaced during the transfer"},
        {"a link put in place during the transfer, digest expected", Link::symbolic, true, digest,
         "was replaced during the transfer"},
        // Whoever has another name of the model file could change it through that name.
        {"another name of their file before the transfer", Link::theirFilesOtherName, false, std::nullopt,
         "has other names too"},
        {"a second name given to it during the transfer", Link::aSecondNameOfIt, true, std::nullopt,
         "has other names too"},
    };
    for (const auto& c : cases) {
        writeFile(theirs, "their own bytes");
        fs::create_directories(destination.parent_path());
        writeFile(destination, "old");
        fs::remove(partial);
        fs::remove(cache / "second-name");
        // With aSecondNameOfIt the partial file stays and only gains a hard link named
        // second-name. Otherwise the partial file is removed and a symlink or hard link to theirs
        // takes its path. The paths are copied into the lambda because it may run later, from the
        // hub's GET handler.
        const auto put = [&c, partial = partial, theirs, second = cache / "second-name"] {
            if (c.link == Link::aSecondNameOfIt) {
                fs::create_hard_link(partial, second);
                return;
            }
            fs::remove(partial);
            if (c.link == Link::symbolic) {
                fs::create_symlink(theirs, partial);
            } else {
                fs::create_hard_link(theirs, partial);
            }
        };
        FileBehaviour behaviour;
        // In-transfer cases start from an empty regular partial file and substitute from the hub's
        // GET callback, while the request is being served. The other cases substitute before the
        // download starts.
        if (c.duringTheTransfer) {
            writeFile(partial, "");
            behaviour.onGet = put;
        } else {
            put();
        }
        hub.setBehaviour(repoId, "model.bin", behaviour);

        const auto states = run(downloader(), size(), 5, std::nullopt, {}, c.expectedSha256);

        ASSERT_TRUE(failureOf(states)) << c.name;
        const auto description = System::Log::errorDescription(failureOf(states));
        // The failure must name the partial path and contain the reason text expected for the
        // case.
        EXPECT_NE(description.find(partial.string()), std::string::npos) << c.name << ": " << description;
        EXPECT_NE(description.find(c.says), std::string::npos) << c.name << ": " << description;
        EXPECT_EQ(readAll(theirs), "their own bytes") << c.name;
        // symlink_status does not follow links, so this checks that the destination itself is
        // still a regular file and not a link moved into place.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(destination))) << c.name;
        EXPECT_EQ(readAll(destination), "old") << c.name;
    }
}

// Five 1000-byte cuts with a chunk of 64 * kChunk (4 MiB, larger than the whole body) and two
// retries: all three GETs break off. The download fails with the transport error, and the partial
// file stays for a later resume.
TEST_F(DownloaderTest, RetriesRunOutOnATransferThatKeepsBreakingOff) {
    FileBehaviour cuts;
    cuts.cuts = {1000, 1000, 1000, 1000, 1000};
    hub.setBehaviour(repoId, "model.bin", cuts);

    const auto states = run(downloader(kChunk * 64), size(), 2);

    ASSERT_TRUE(failureOf(states));
    EXPECT_THROW(std::rethrow_exception(failureOf(states)), System::Net::TransportError);
    EXPECT_EQ(hub.fileDownloads(), 3u); // the first attempt and two retries
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(destination));
}

// Announcing one byte more than the hub sends makes the finished length wrong. The test expects an
// unexpectedError kind, the empty partial file that run() created removed, and no destination.
TEST_F(DownloaderTest, AWrongFinalLengthFailsAndDropsThePartialFile) {
    const auto states = run(downloader(), size() + 1);
    ASSERT_TRUE(failureOf(states));
    try {
        std::rethrow_exception(failureOf(states));
    } catch (const Downloader::DownloadError& error) {
        EXPECT_EQ(error.kind(), Downloader::DownloadError::Kind::unexpectedError);
    }
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(destination));
}

// A 404 is not retried, so only one file download is recorded, and the partial file's contents are
// left untouched.
TEST_F(DownloaderTest, ARefusalFailsAtOnceWithoutRetrying) {
    FileBehaviour refused;
    refused.refuseWith = 404;
    hub.setBehaviour(repoId, "model.bin", refused);
    writeFile(partial, "kept");

    const auto states = run(downloader(), size());

    ASSERT_TRUE(failureOf(states));
    EXPECT_THROW(std::rethrow_exception(failureOf(states)), Downloader::DownloadError);
    EXPECT_EQ(hub.fileDownloads(), 1u);
    EXPECT_EQ(readAll(partial), "kept");
}

// Both runs go to the fixture's hub, so its GETs are in call order: the empty token sends no
// Authorization header, and "tok" sends "Bearer tok".
TEST_F(DownloaderTest, TheTokenIsSentOnlyWhenThereIsOne) {
    run(downloader(), size(), 5, std::string(""));
    run(downloader(), size(), 5, std::string("tok"));
    const auto gets = hub.requests("GET");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].headerCount("Authorization"), 0u);
    EXPECT_EQ(gets[1].header("Authorization"), "Bearer tok");
}

TEST_F(DownloaderTest, AnExistingDestinationIsReplaced) {
    fs::create_directories(destination.parent_path());
    writeFile(destination, "old");
    const auto states = run(downloader(), size());
    ASSERT_EQ(states.back().kind, State::Kind::completed);
    EXPECT_EQ(readAll(destination), body);
}

// A move that cannot happen leaves the old file where it was and the new bytes in the partial file.
TEST_F(DownloaderTest, AFailedMoveKeepsTheOldFile) {
    // A non-empty folder at the destination path makes the final move fail; the full downloaded
    // body must remain in the partial file.
    fs::create_directories(destination);
    writeFile(destination / "inside", "old");
    const auto states = run(downloader(), size());
    ASSERT_TRUE(failureOf(states));
    EXPECT_EQ(readAll(destination / "inside"), "old");
    EXPECT_EQ(readAll(partial), body);
}

// The /slow handler writes whole 64 KiB chunks until offset 3 * kChunk and then blocks on the
// gate. The transfer stalls with three chunks sent, so cancel() lands while it is still running.
TEST_F(DownloaderTest, CancellingKeepsThePartialFileAndALaterDownloadResumesIt) {
    const auto gate = std::make_shared<System::Net::Testing::Gate>();
    const std::string slowBody = body;
    hub.server().on("GET", "/slow", [gate, slowBody](const httplib::Request&, httplib::Response& response) {
        response.status = 200;
        response.set_content_provider(
            slowBody.size(), "application/octet-stream",
            [gate, slowBody](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset >= 3 * kChunk) {
                    gate->wait();
                    return false;
                }
                // Offsets here stay below 3 * kChunk, and each write is kChunk bytes, so no write
                // runs past the body.
                return sink.write(slowBody.data() + offset, kChunk);
            });
    });
    writeFile(partial, "");
    auto engine = downloader();
    const auto states = blockingRun([&]() -> Task<std::vector<State>> {
        auto stream = co_await engine->download(hub.endpoint() + "/slow", std::nullopt, {}, size(),
                                                Duration::seconds(std::int64_t{30}), 5);
        // Two failures: the one cancel() publishes, then the transfer's own once it has let go of the file.
        std::vector<State> seen;
        int failures = 0;
        bool cancelled = false;
        while (auto state = co_await stream.next()) {
            seen.push_back(*state);
            // Cancels only once, on the first progress report with a fraction above zero, so at
            // least one chunk has reached the partial file.
            if (state->kind == State::Kind::downloading && state->fraction > 0 && !cancelled) {
                cancelled = true;
                engine->cancel();
            }
            failures += state->kind == State::Kind::failed ? 1 : 0;
            if (failures == 2 || state->kind == State::Kind::completed) {
                break;
            }
        }
        co_return seen;
    }());
    // The gate opens only after the stream loop is done; the blocked provider then returns false
    // and the stalled response ends.
    gate->open();

    ASSERT_TRUE(failureOf(states));
    EXPECT_THROW(std::rethrow_exception(failureOf(states)), System::Concurrency::CancellationError);
    // The kept prefix must be at least one chunk and match the body's start byte for byte; the
    // later download must then ask from exactly that length.
    const auto kept = static_cast<std::int64_t>(fs::file_size(partial));
    EXPECT_GE(kept, static_cast<std::int64_t>(kChunk));
    EXPECT_EQ(readAll(partial), body.substr(0, static_cast<std::size_t>(kept)));

    const auto resumed = run(downloader(), size());
    ASSERT_EQ(resumed.back().kind, State::Kind::completed);
    EXPECT_EQ(readAll(destination), body);
    EXPECT_EQ(rangesAsked().back(), "bytes=" + std::to_string(kept) + "-");
}

// With 256 KiB chunks the 1,048,699-byte body has four full chunks (4 × 262144 = 1048576) and a
// 123-byte tail. A known size gives the start report plus one per full chunk, five downloading
// states, and an unknown size gives only the start report.
TEST_F(DownloaderTest, ProgressIsReportedPerChunkOnlyWhenTheSizeIsKnown) {
    const auto known = run(downloader(256 * 1024), size());
    const auto unknown = run(downloader(256 * 1024), std::nullopt);
    const auto progress = [](const std::vector<State>& states) {
        return std::count_if(states.begin(), states.end(),
                             [](const State& s) { return s.kind == State::Kind::downloading; });
    };
    EXPECT_EQ(progress(known), 1 + 4); // the start and one per full chunk
    EXPECT_EQ(progress(unknown), 1);
    EXPECT_EQ(unknown.back().kind, State::Kind::completed);
}

} // namespace
} // namespace VuzadoDudi::HubTests
