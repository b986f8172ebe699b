/*
 * Tests HubApi's snapshot of a repository against the fixture's local hub, which SnapshotTest
 * seeds with three files and which logs every request it receives. Most tests run a snapshot to
 * completion on the calling thread through blockingRun. Tests that need two runs to overlap, or
 * need one run to be cancelled, spawn them on a RunLoop or SerialQueue instead.
 * SnapshotFileDecisionTest can place bytes in the cache beforehand, to check when a cached copy is
 * kept, fetched again or refused. OfflineSnapshotTest builds clients that must serve from the
 * cache alone. The checks look at the repository folder, the per-file metadata records, and the
 * hub's request log and download count.
 */
#include "HubTestSupport.h"

#include "System/Concurrency/SerialQueue.h"
#include "System/Crypto/Sha256.h"
#include "VuzadoDudi/External/Hub/HubFileDownloader.h"
#include "VuzadoDudi/External/Hub/Progress.h"

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

namespace VuzadoDudi::HubTests {
namespace {

namespace fs = std::filesystem;
using HubTesting::FileBehaviour;
using System::Concurrency::Task;

// Every file below a folder with its modification time, records included: what "writes nothing" compares.
std::map<std::string, std::int64_t> modificationTimes(const fs::path& folder) {
    // Keys are full path strings in an ordered map. Two results are equal only when the same paths
    // exist with the same times, whatever order the directory walk took.
    std::map<std::string, std::int64_t> times;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        // stat follows links, so an entry that is a link is keyed by the time of whatever it leads
        // to.
        stat(entry.path().c_str(), &info);
        // Seconds and nanoseconds are folded into one count, e.g. 5 s and 7 ns give 5000000007. A
        // rewrite within the same second still shows, where the file system keeps sub-second
        // times.
        times[entry.path().string()] = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    }
    return times;
}

class SnapshotTest : public HubFixture {
protected:
    // The weights file sits in a subfolder, so the snapshot must create a nested directory. It is
    // also larger than the two JSON files.
    SnapshotTest() {
        addRemoteFile("config.json", R"({"model_type": "whisper"})");
        addRemoteFile("weights/model.bin", std::string(300000, 'w'));
        addRemoteFile("tokenizer.json", "{}");
    }

    // Runs the snapshot of revision "main" to completion. With no globs, every listed file is
    // fetched (see the first test). An empty handler asks for no progress reports.
    fs::path snapshot(const HubApi& api, std::vector<std::string> globs = {},
                      HubApi::ProgressHandler handler = {}) const {
        return blockingRun(api.snapshot(repo, "main", std::move(globs), std::move(handler)));
    }

    // Where the fixture's repository must land. The snapshot's returned path is compared with
    // this.
    fs::path repoFolder() const { return cache / "models" / "owner" / "model"; }
    // A file's record mirrors its relative path with ".metadata" added, e.g. weights/model.bin
    // becomes .cache/modelhub/download/weights/model.bin.metadata.
    fs::path record(const std::string& name) const {
        return repoFolder() / ".cache" / "modelhub" / "download" / (name + ".metadata");
    }
};

TEST_F(SnapshotTest, DownloadsEveryListedFileWithItsRecord) {
    const auto folder = snapshot(client());

    EXPECT_EQ(folder, repoFolder());
    for (const auto name : {"config.json", "weights/model.bin", "tokenizer.json"}) {
        EXPECT_EQ(readAll(folder / name), readAll(remote / name)) << name;
        const auto written = HubApi::readDownloadMetadata(record(name));
        ASSERT_TRUE(written) << name;
        EXPECT_EQ(written->commitHash, hub.commit(repoId));
        // By default the test hub's etag is the SHA-256 of the content, so each stored etag must
        // equal that digest.
        EXPECT_EQ(written->etag, System::Crypto::Sha256::hexDigest(readAll(remote / name)));
    }
    // Only GETs are checked for the bearer token here. The empty-token test checks every method
    // for its absence.
    for (const auto& request : hub.requests("GET")) {
        EXPECT_EQ(request.header("Authorization"), "Bearer secret-token") << request.target;
    }
}

TEST_F(SnapshotTest, ASecondSnapshotAtTheSameCommitOnlyAsksAndWritesNothing) {
    snapshot(client());
    // Taken after the first run, so any rewrite of a file or a record by the second run changes at
    // least one time.
    const auto before = modificationTimes(repoFolder());
    const auto requestsBefore = hub.requests().size();

    snapshot(client());

    const auto all = hub.requests();
    std::vector<std::string> methods;
    for (std::size_t i = requestsBefore; i < all.size(); ++i) {
        // Requests under /api/ are tagged as the listing, so the log reads as one listing GET
        // followed by one request per file.
        methods.push_back(all[i].method + (all[i].target.starts_with("/api/") ? " listing" : ""));
    }
    // One HEAD per file and no file GET: the commit is unchanged, so each cached file is confirmed
    // without transferring bytes.
    EXPECT_EQ(methods, (std::vector<std::string>{"GET listing", "HEAD", "HEAD", "HEAD"}));
    EXPECT_EQ(modificationTimes(repoFolder()), before);
}

TEST_F(SnapshotTest, PatternsNarrowWhatIsFetched) {
    snapshot(client(), {"*.json"});
    EXPECT_TRUE(fs::exists(repoFolder() / "config.json"));
    EXPECT_TRUE(fs::exists(repoFolder() / "tokenizer.json"));
    // The weights subfolder must not even be created when no file in it matches.
    EXPECT_FALSE(fs::exists(repoFolder() / "weights"));
}

TEST_F(SnapshotTest, ProgressIsTheMeanOfTheFilesAndEndsComplete) {
    std::vector<std::pair<double, std::int64_t>> reports;
    snapshot(client(), {}, [&](const Progress& total) {
        // Every report has three units, one per file, including reports made in the middle of a
        // file's transfer.
        EXPECT_EQ(total.totalUnitCount(), 3);
        reports.emplace_back(total.fractionCompleted(), total.completedUnitCount());
    });
    ASSERT_FALSE(reports.empty());
    EXPECT_DOUBLE_EQ(reports.back().first, 1.0);
    EXPECT_EQ(reports.back().second, 3);
    // No report before the last may reach 1.0. Completion may only show once the third file is in,
    // e.g. two of three files done gives about 0.667.
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
        EXPECT_LT(reports[i].first, 1.0) << "complete before the last file was in";
    }
}

TEST_F(SnapshotTest, AnEmptySelectionReportsOnceAndTouchesNothing) {
    int reports = 0;
    snapshot(client(), {"nothing*"}, [&](const Progress& total) {
        ++reports;
        // Zero units: a selection matching nothing still reports once, so a caller waiting for
        // progress sees the end.
        EXPECT_EQ(total.totalUnitCount(), 0);
    });
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(fs::exists(repoFolder()));
}

TEST_F(SnapshotTest, AnEmptyTokenSendsNoAuthorizationAnywhere) {
    // An explicitly empty token must not produce even an empty Authorization header. headerCount
    // also catches a duplicated header.
    snapshot(HubApi(cache.path(), std::string(""), hub.endpoint(), false, false));
    for (const auto& request : hub.requests()) {
        EXPECT_EQ(request.headerCount("Authorization"), 0u) << request.method << " " << request.target;
    }
}

TEST_F(SnapshotTest, AFailingFileStopsTheSnapshot) {
    FileBehaviour refused;
    // tokenizer.json is refused with 403, which the client reports as authorizationRequired.
    refused.refuseWith = 403;
    hub.setBehaviour(repoId, "tokenizer.json", refused);
    const auto error = hubErrorOf([&] { snapshot(client()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HubClientError::Kind::authorizationRequired);
    EXPECT_TRUE(fs::exists(repoFolder() / "config.json"));        // before it in the listing
    EXPECT_FALSE(fs::exists(repoFolder() / "weights/model.bin")); // after it: never tried
}

TEST_F(SnapshotTest, TwoSnapshotsOfOneRepositoryAtOnceBothSucceed) {
    // A GET of the large file waits for a second one (for a while at most), so that two transfers of it
    // surely overlap wherever they can.
    struct Meeting {
        std::mutex mutex;
        std::condition_variable arrived;
        int count = 0;
    };
    // The callback captures a copy of the shared pointer, so it owns the meeting state for as long
    // as the hub keeps the callback.
    const auto meeting = std::make_shared<Meeting>();
    FileBehaviour behaviour;
    behaviour.onGet = [meeting] {
        std::unique_lock lock(meeting->mutex);
        ++meeting->count;
        meeting->arrived.notify_all();
        // The first GET waits until a second one arrives, and the second finds the count at 2 and
        // passes at once. If no second GET ever comes, the first continues after two seconds, so
        // the test cannot hang.
        meeting->arrived.wait_for(lock, std::chrono::seconds(2), [&] { return meeting->count >= 2; });
    };
    hub.setBehaviour(repoId, "weights/model.bin", behaviour);
    System::Concurrency::RunLoop loop;
    const auto api = client();

    // Both snapshots share one client and one loop. runUntil drives the loop until both tasks have
    // finished.
    const auto first = System::Concurrency::spawn(loop, api.snapshot(repo, "main"));
    const auto second = System::Concurrency::spawn(loop, api.snapshot(repo, "main"));
    loop.runUntil([&] { return first.isDone() && second.isDone(); });

    for (const auto* snapshot : {&first, &second}) {
        try {
            // result() rethrows a task's error. Catching it reports the failure and still lets the
            // other snapshot be checked.
            EXPECT_EQ(snapshot->result(), repoFolder());
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }
    for (const auto name : {"config.json", "weights/model.bin", "tokenizer.json"}) {
        EXPECT_EQ(readAll(repoFolder() / name), readAll(remote / name)) << name;
    }
    EXPECT_EQ(hub.fileDownloads(), 3u); // one waited for the other and found each file current
}

TEST_F(SnapshotTest, ACancelledSnapshotEndsWithACancellationError) {
    System::Concurrency::RunLoop loop;
    const auto api = client();
    // The handle lives in a shared pointer, so the progress callback, built before spawn returns,
    // can reach the handle assigned afterwards. The first report cancels the run.
    auto handle = std::make_shared<System::Concurrency::TaskHandle<fs::path>>();
    *handle = System::Concurrency::spawn(
        loop, api.snapshot(repo, "main", {}, [handle](const Progress&) { handle->cancel(); }));
    loop.runUntil([&] { return handle->isDone(); });

    EXPECT_THROW(handle->result(), System::Concurrency::CancellationError);
    EXPECT_FALSE(fs::exists(repoFolder() / "weights/model.bin")); // the files after it are not fetched
}

class SnapshotFileDecisionTest : public SnapshotTest {
protected:
    // Writes bytes straight into the repository folder, creating parent folders, without writing
    // any record.
    void cacheFile(const std::string& name, const std::string& contents) {
        fs::create_directories((repoFolder() / name).parent_path());
        writeFile(repoFolder() / name, contents);
    }
};

// Each case sets a record (or none), the hub's etag and the cached bytes, then checks three
// things: whether bytes were fetched, which content remains, and whether the record changed. In
// the first case a record at the current commit keeps the local bytes despite a stale etag, and
// the record is left unchanged.
TEST_F(SnapshotFileDecisionTest, TheCachedCopyIsKeptWhenItIsTheHubsVersion) {
    const std::string config = readAll(remote / "config.json");
    const struct {
        std::string name;
        std::optional<std::string> recordCommit;
        std::optional<std::string> recordEtag;
        std::optional<std::string> hubEtag; // the content hash when absent
        std::string cachedBytes;
        bool fetched;
        bool recordWritten;
    } cases[] = {
        {"record at the current commit", hub.commit(repoId), "stale", std::nullopt, "local bytes", false,
         false},
        {"record etag matches", std::string(40, '0'), "short-etag", "short-etag", "local bytes", false, true},
        {"no record, bytes hash to the etag", std::nullopt, std::nullopt, std::nullopt, config, false, true},
        {"no record, etag is no hash", std::nullopt, std::nullopt, "short-etag", config, true, true},
        {"record etag differs, bytes differ", std::string(40, '0'), "old", std::nullopt, "old bytes", true,
         true},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty repository folder, so no file or record carries over from
        // the case before.
        fs::remove_all(repoFolder());
        cacheFile("config.json", c.cachedBytes);
        if (c.recordCommit) {
            // Every case with a record commit also has a record etag, so the dereference holds.
            HubApi::writeDownloadMetadata(*c.recordCommit, *c.recordEtag, record("config.json"));
        }
        // An empty string when there is no record, so creating one counts as a change after the
        // snapshot.
        const auto recordBefore = fs::exists(record("config.json")) ? readAll(record("config.json")) : "";
        FileBehaviour behaviour;
        behaviour.etag = c.hubEtag;
        hub.setBehaviour(repoId, "config.json", behaviour);
        const auto downloadsBefore = hub.fileDownloads();

        snapshot(client(), {"config.json"});

        // Uses the difference in the hub's download count, since earlier cases already added to
        // it.
        EXPECT_EQ(hub.fileDownloads() - downloadsBefore, c.fetched ? 1u : 0u) << c.name;
        // A kept copy stays exactly as cached; even "local bytes" survives when the record or etag
        // vouches for it.
        EXPECT_EQ(readAll(repoFolder() / "config.json"), c.fetched ? config : c.cachedBytes) << c.name;
        EXPECT_EQ(readAll(record("config.json")) != recordBefore, c.recordWritten) << c.name;
    }
}

// The hub replaces a file (same size) while it is being fetched, between a cut and the resume: the rest of
// the new version must never be appended to the start of the old one.
TEST_F(SnapshotFileDecisionTest, AFileReplacedOnTheHubDuringItsDownloadIsNeverSavedAsAMix) {
    constexpr std::size_t kSize = 10 * 1024 * 1024 + 300000; // more than one 10 MiB chunk, so the cut resumes
    const std::string oldBytes(kSize, 'o');
    const std::string newBytes(kSize, 'n');
    const std::string oldHash = System::Crypto::Sha256::hexDigest(oldBytes);
    const struct {
        std::string name;
        std::optional<std::string> etag; // the content hash when absent
        std::optional<std::string> newEtag;
        bool succeeds;
    } cases[] = {
        {"opaque etag", "v1", "v2", true},
        {"content-hash etag", std::nullopt, std::nullopt, false},
    };
    const fs::path model = repoFolder() / "weights/model.bin";
    for (const auto& c : cases) {
        fs::remove_all(repoFolder());
        addRemoteFile("weights/model.bin", oldBytes);
        FileBehaviour behaviour;
        behaviour.etag = c.etag;
        // The first transfer breaks 200000 bytes before the end. The hub then swaps in new bytes
        // of the same size, with a new etag where the case gives one.
        behaviour.cuts = {kSize - 200000};
        behaviour.replaceAfterCut = FileBehaviour::Replacement{newBytes, c.newEtag};
        hub.setBehaviour(repoId, "weights/model.bin", behaviour);
        const auto getsBefore = hub.requests("GET").size();

        if (c.succeeds) {
            // With an opaque etag the result must be the new version in full, never old bytes
            // followed by new ones.
            snapshot(client(), {"weights/*"});
            EXPECT_EQ(System::Crypto::Sha256::hexDigest(readAll(model)),
                      System::Crypto::Sha256::hexDigest(newBytes))
                << c.name;
        } else {
            // With content-hash etags the download ends in an integrity error. Neither the file
            // nor its record may remain.
            const auto error = environmentErrorOf([&] { snapshot(client(), {"weights/*"}); });
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->kind(), HubApi::EnvironmentError::Kind::fileIntegrityError)
                << error->description();
            EXPECT_FALSE(fs::exists(model)) << c.name;
            EXPECT_FALSE(fs::exists(record("weights/model.bin"))) << c.name;
        }
        // The resume named the version it continues; nothing partial is left over.
        const auto gets = hub.requests("GET");
        // Exactly three GETs, whatever the outcome.
        ASSERT_EQ(gets.size() - getsBefore, 3u) << c.name; // the listing, the cut transfer, the resume
        // The resume's If-Range carries the quoted etag of the version that was cut. For the
        // content-hash case that is the SHA-256 of the old bytes.
        EXPECT_EQ(gets.back().header("If-Range"), "\"" + c.etag.value_or(oldHash) + "\"") << c.name;
        // No leftover ".incomplete" file may remain anywhere in the repository folder.
        for (const auto& entry : fs::recursive_directory_iterator(repoFolder())) {
            EXPECT_FALSE(entry.path().string().ends_with(".incomplete")) << entry.path();
        }
    }
}

// A download waiting for another of the same file can be cancelled while the other goes on; the file's turn
// is then free for later downloads.
TEST_F(SnapshotFileDecisionTest, ADownloadWaitingForAnotherOfTheSameFileCanBeCancelled) {
    System::Net::Testing::Gate& gate = hub.server().gate();
    FileBehaviour held;
    // Each GET of the weights file blocks at the hub's gate until the gate is opened.
    held.onGet = [&gate] { gate.wait(); };
    hub.setBehaviour(repoId, "weights/model.bin", held);
    // One downloader for weights/model.bin, given the repository folder, the record folder, the
    // token and the endpoint. Both downloads below run on it.
    const HubApi::HubFileDownloader downloader{client(),
                                               repo,
                                               "main",
                                               repoFolder(),
                                               repoFolder() / ".cache/modelhub/download",
                                               "weights/model.bin",
                                               std::string("secret-token"),
                                               hub.endpoint(),
                                               false};
    System::Concurrency::SerialQueue firstQueue("hub-test-first");
    System::Concurrency::SerialQueue secondQueue("hub-test-second");

    const auto first = System::Concurrency::spawn(firstQueue, downloader.download());
    // Waits until the first transfer is held at the gate, so the first download has taken the
    // file's turn.
    gate.awaitWaiting(1); // the first holds the file's turn, its transfer held at the hub
    const auto second = System::Concurrency::spawn(secondQueue, downloader.download());
    // The queue runs in order, so the second has reached its wait once this has run there.
    blockingRun(System::Concurrency::runOn(secondQueue, [] { return 0; }));
    // The second is cancelled while it waits for the turn, before any transfer of its own.
    second.cancel();

    EXPECT_THROW(blockingRun(second.value()), System::Concurrency::CancellationError);
    // Opening the gate only after the cancellation shows the cancelled wait did not depend on the
    // first finishing.
    gate.open();
    EXPECT_EQ(blockingRun(first.value()), repoFolder() / "weights/model.bin");
    // A third download after both finds the file current. One transfer in total proves the turn
    // was released and nothing was fetched again.
    EXPECT_EQ(blockingRun(downloader.download()), repoFolder() / "weights/model.bin");
    EXPECT_EQ(hub.fileDownloads(), 1u);
}

TEST_F(SnapshotFileDecisionTest, AnIncompleteHubAnswerFailsWithoutWritingAnything) {
    // Each of the three headers is omitted in turn, and each omission must give the same error and
    // leave neither file nor record.
    for (const std::string header : {"X-Repo-Commit", "ETag", "Content-Length"}) {
        fs::remove_all(repoFolder());
        FileBehaviour behaviour;
        behaviour.omitHeaders = {header};
        hub.setBehaviour(repoId, "config.json", behaviour);
        const auto error = environmentErrorOf([&] { snapshot(client(), {"config.json"}); });
        ASSERT_TRUE(error) << header;
        EXPECT_EQ(error->message(), "File metadata must have been retrieved from server") << header;
        EXPECT_FALSE(fs::exists(repoFolder() / "config.json")) << header;
        EXPECT_FALSE(fs::exists(record("config.json"))) << header;
    }
}

TEST_F(SnapshotFileDecisionTest, AnEtagThatWouldBecomeAPathIsRefused) {
    FileBehaviour behaviour;
    // An etag made of parent-directory steps. The snapshot must fail before any transfer, and
    // nothing may appear at a path outside the cache.
    behaviour.etag = "../../../../escape";
    hub.setBehaviour(repoId, "config.json", behaviour);
    EXPECT_TRUE(environmentErrorOf([&] { snapshot(client(), {"config.json"}); }));
    EXPECT_FALSE(fs::exists(cache / "escape.incomplete"));
    EXPECT_EQ(hub.fileDownloads(), 0u);
}

TEST_F(SnapshotFileDecisionTest, ARedirectToAnotherHostIsFollowedForTheBytes) {
    FileBehaviour elsewhere;
    // The file's bytes are served from a different host than the hub. The content must still
    // match.
    elsewhere.redirect = FileBehaviour::Redirect::anotherHost;
    hub.setBehaviour(repoId, "weights/model.bin", elsewhere);
    snapshot(client(), {"weights/*"});
    EXPECT_EQ(readAll(repoFolder() / "weights/model.bin"), readAll(remote / "weights/model.bin"));
}

// A model file far larger than any listing, served by the hub itself: HEAD answers 200 with its length and no
// redirect, and GET sends its bytes. The bytes differ from block to block, so a lost, repeated or misplaced
// block shows; they are written and compared a block at a time.
TEST_F(SnapshotFileDecisionTest, AModelFileLargerThanAnyListingServedByTheHubItselfDownloads) {
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    // 80 blocks of 1 MiB, i.e. 83886080 bytes.
    constexpr std::size_t kSize = 80 * kBlock;
    fs::create_directories(remote / "large");
    {
        std::ofstream out(remote / "large/model.bin", std::ios::binary);
        std::string block(kBlock, '\0');
        // The state advances by one multiply-add, wrapping at 64 bits, per 8 bytes. It carries
        // over between blocks, so later blocks continue the sequence instead of repeating the
        // first.
        std::uint64_t state = 1;
        for (std::size_t written = 0; written < kSize; written += kBlock) {
            // kBlock is a multiple of 8, so each 8-byte copy stays inside the block.
            for (std::size_t at = 0; at < kBlock; at += sizeof state) {
                state = state * 6364136223846793005u + 1442695040888963407u;
                std::memcpy(block.data() + at, &state, sizeof state);
            }
            out.write(block.data(), static_cast<std::streamsize>(kBlock));
        }
    }

    snapshot(client(), {"large/*"});

    ASSERT_EQ(fs::file_size(repoFolder() / "large/model.bin"), kSize);
    std::ifstream downloaded(repoFolder() / "large/model.bin", std::ios::binary);
    std::ifstream served(remote / "large/model.bin", std::ios::binary);
    std::string got(kBlock, '\0');
    std::string want(kBlock, '\0');
    for (std::size_t offset = 0; offset < kSize; offset += kBlock) {
        downloaded.read(got.data(), static_cast<std::streamsize>(kBlock));
        served.read(want.data(), static_cast<std::streamsize>(kBlock));
        // The stream states are part of the check, so a short file fails here instead of comparing
        // stale buffers.
        ASSERT_TRUE(downloaded && served && got == want) << "the block at " << offset << " differs";
    }
    const auto heads = hub.requests("HEAD");
    // A single HEAD to the hub's own resolve path, and a single download, for the whole 80 MiB
    // file.
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].target, "/owner/model/resolve/main/large/model.bin");
    EXPECT_EQ(hub.fileDownloads(), 1u);
}

TEST_F(SnapshotFileDecisionTest, TheSourceNamesTheTypeOnlyForDatasetsAndSpaces) {
    const HubApi api(cache.path(), std::string(""), std::string("http://h:1/base"), false, false);
    // Fields in order: client, repository id and type, revision, two empty folders, file path, no
    // token, endpoint, false.
    HubApi::HubFileDownloader downloader{
        api,          {"O/N", HubApi::RepoType::models}, "refs/pr/1", {}, {}, "sub dir/f.bin",
        std::nullopt, std::string("http://h:1/base"),    false};
    // The revision is percent-encoded, slashes included. In the file path only the space is
    // encoded and the slash is kept. A model repository gets no type prefix.
    EXPECT_EQ(downloader.source(), "http://h:1/base/O/N/resolve/refs%2Fpr%2F1/sub%20dir/f.bin");
    downloader.repo.type = HubApi::RepoType::datasets;
    EXPECT_EQ(downloader.source(), "http://h:1/base/datasets/O/N/resolve/refs%2Fpr%2F1/sub%20dir/f.bin");
    downloader.endpoint = "";
    // With an empty endpoint no source can be built, and a hub error is thrown.
    EXPECT_TRUE(hubErrorOf([&] { (void)downloader.source(); }));
}

// What someone else who shares the cache could put where a file of it is, whose record is current.
enum class PutInPlace { fifo, linkToACopy };

// A FIFO there would make every later read of the file wait for a writer forever; a link would make the
// model whatever it leads to. Neither is taken for the file: the snapshot downloads a regular file in its
// place, without waiting on the FIFO.
TEST_F(SnapshotTest, OnlyARegularFileCountsAsACurrentCachedFile) {
    const fs::path model = repoFolder() / "weights/model.bin";
    for (const auto what : {PutInPlace::fifo, PutInPlace::linkToACopy}) {
        // Each round starts with a full snapshot, so the file's record is current before something
        // else takes its place.
        snapshot(client());
        const TemporaryFolder elsewhere("hub-elsewhere");
        // The file is removed first, since mkfifo fails on an existing path.
        fs::remove(model);
        if (what == PutInPlace::fifo) {
            ASSERT_EQ(mkfifo(model.c_str(), 0666), 0);
        } else {
            writeFile(elsewhere / "copy", readAll(remote / "weights/model.bin"));
            fs::create_symlink(elsewhere / "copy", model);
        }
        {
            // The second snapshot must return the folder with the watchdog unfired, i.e. without
            // blocking on the path.
            const FifoWatchdog watchdog({model});
            EXPECT_EQ(snapshot(client()), repoFolder());
            EXPECT_FALSE(watchdog.fired());
        }
        // symlink_status does not follow links, so the path itself must now be a regular file, not
        // a link to one.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(model)));
        EXPECT_EQ(readAll(model), readAll(remote / "weights/model.bin"));
    }
}

class OfflineSnapshotTest : public SnapshotTest {
protected:
    HubApi offlineClient() const {
        // Differs from the online clients only in its last argument.
        return HubApi(cache.path(), std::string("t"), hub.endpoint(), false, true);
    }
    std::optional<HubApi::EnvironmentError> offlineError(std::vector<std::string> globs = {}) const {
        return environmentErrorOf([&] { snapshot(offlineClient(), std::move(globs)); });
    }
};

// A complete cache answers offline snapshots, with or without patterns, without a single request.
TEST_F(OfflineSnapshotTest, ACompleteCacheIsServedWithoutAnyRequest) {
    snapshot(client());
    const auto before = hub.requests().size();
    EXPECT_EQ(snapshot(offlineClient()), repoFolder());
    EXPECT_EQ(snapshot(offlineClient(), {"*.json"}), repoFolder());
    EXPECT_EQ(hub.requests().size(), before);
}

TEST_F(OfflineSnapshotTest, MissingOrIncompleteCachesSayWhatIsMissing) {
    // The errors build up step by step: no repository folder, then a folder with no files, then
    // files that match none of the patterns, then a file without its record.
    auto error = offlineError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Offline mode error: Repository not available locally");

    fs::create_directories(repoFolder() / ".cache");
    error = offlineError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "No files available locally for this repository");

    snapshot(client(), {"*.json"});
    error = offlineError({"weights/*"});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "No files matching the requested patterns are available locally");

    // The file is still present, but without its record the error names it.
    fs::remove(record("tokenizer.json"));
    error = offlineError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Metadata not available for tokenizer.json");
}

TEST_F(OfflineSnapshotTest, ATamperedFileFailsItsHashCheck) {
    snapshot(client());
    writeFile(repoFolder() / "weights/model.bin", "tampered");
    const auto error = offlineError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HubApi::EnvironmentError::Kind::fileIntegrityError);
    // The description names the file by its last component only.
    EXPECT_EQ(error->description(), "File integrity check failed: Hash mismatch for model.bin");

    // An etag that is no content hash is not checked.
    HubApi::writeDownloadMetadata("c", "ABCDEF", record("weights/model.bin"));
    // The tampered bytes are returned, because the new record's etag is not a content hash.
    EXPECT_EQ(snapshot(offlineClient()), repoFolder());
}

TEST_F(OfflineSnapshotTest, ALinkOutOfTheRepositoryIsDroppedByPatternsAndRefusedWithout) {
    snapshot(client());
    TemporaryFolder elsewhere("hub-elsewhere");
    writeFile(elsewhere / "outside.json", "{}");
    // A link inside the repository folder leading outside it.
    fs::create_symlink(elsewhere / "outside.json", repoFolder() / "link.json");

    // *.json matches link.json, yet the snapshot succeeds: with patterns, the link is left out.
    EXPECT_EQ(snapshot(offlineClient(), {"*.json"}), repoFolder());
    const auto error = offlineError();
    ASSERT_TRUE(error);
    // Without patterns, the link counts as a cached file that lacks a record.
    EXPECT_EQ(error->message(), "Metadata not available for link.json");
}

// Offline the cache's own layout may lead through links, but nothing that is not a regular file is read: a
// FIFO, there or where a link leads, is an error naming it at once, to the snapshot's check as to every
// reader of a cached file.
TEST_F(OfflineSnapshotTest, AFifoInTheCacheIsAnErrorNamingItAndNeverWaitedOn) {
    snapshot(client());
    const fs::path tokenizer = repoFolder() / "tokenizer.json";
    // Where a link of the cache's layout leads, with a record of its own.
    const fs::path blob = repoFolder() / "blobs" / "tokenizer";
    fs::create_directories(blob.parent_path());
    fs::create_directories(record("blobs/tokenizer").parent_path());
    // The blob gets a copy of the tokenizer's record, so it passes the record check and reaches
    // the file check itself.
    fs::copy_file(record("tokenizer.json"), record("blobs/tokenizer"));
    for (const bool throughALink : {false, true}) {
        fs::remove(tokenizer);
        fs::remove(blob);
        const fs::path fifo = throughALink ? blob : tokenizer;
        // One round places the FIFO at the tokenizer's own path; the other places it at the blob,
        // behind a link.
        ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
        if (throughALink) {
            fs::create_symlink(blob, tokenizer);
        }
        const FifoWatchdog watchdog({fifo});
        const std::string name = throughALink ? "through a link" : "in place";
        std::string failure;
        try {
            snapshot(offlineClient());
        } catch (...) {
            failure = System::Log::errorDescription(std::current_exception());
        }
        // The listing has the link and the FIFO it leads to: either may be checked first.
        EXPECT_TRUE(failure.find(tokenizer.string()) != std::string::npos ||
                    failure.find(fifo.string()) != std::string::npos)
            << name << ": " << failure;
        // The message must say the path is not a regular file, and name either the link or the
        // FIFO.
        EXPECT_NE(failure.find("not a regular file"), std::string::npos) << name << ": " << failure;
        // Reading the configuration and hashing the file both refuse the FIFO too, and the hash
        // error names the path asked for.
        EXPECT_ANY_THROW(HubApi::configuration(tokenizer)) << name;
        const auto hashError = hubErrorOf([&] { HubApi::computeFileHash(tokenizer); });
        ASSERT_TRUE(hashError) << name;
        EXPECT_NE(hashError->description().find(tokenizer.string()), std::string::npos)
            << name << ": " << hashError->description();
        EXPECT_FALSE(watchdog.fired()) << name;
    }
}

TEST_F(OfflineSnapshotTest, WithoutAFlagTheNetworkMonitorDecides) {
    struct Offline : NetworkPathSource {
        // Reports "no network" as soon as it starts.
        void start(std::function<void(NetworkPath)> report) override { report(NetworkPath{false}); }
    };
    ScopedEnvironment environment;
    // The variable is unset, so the network monitor is consulted.
    environment.set("CI_DISABLE_NETWORK_MONITOR", std::nullopt);
    const auto original = NetworkMonitor::shared();
    NetworkMonitor::setShared(std::make_shared<NetworkMonitor>(std::make_unique<Offline>()));
    // A client built without the two flags follows the monitor, so it fails as offline.
    const HubApi undecided(cache.path(), std::string("t"), hub.endpoint());
    const auto error = environmentErrorOf([&] { snapshot(undecided); });
    // Passing the flags explicitly overrides the monitor, and the snapshot succeeds.
    const HubApi forcedOnline(cache.path(), std::string("t"), hub.endpoint(), false, false);
    const auto folder = snapshot(forcedOnline);
    // The shared monitor is restored before any ASSERT, since a failing ASSERT returns early and
    // would leave the replacement in place for later tests.
    NetworkMonitor::setShared(original);

    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HubApi::EnvironmentError::Kind::offlineModeError);
    EXPECT_EQ(folder, repoFolder());
}

} // namespace
} // namespace VuzadoDudi::HubTests
