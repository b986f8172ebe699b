/*
 * Tests the System::Paths file helpers inside a temporary folder. The helpers under test create
 * folders with an exact mode, write files atomically with or without the umask, and open only
 * regular files. They also read files while refusing links, FIFOs, folders and files past a size
 * bound. Because umask is process-wide, each test sets it just around the call under test and
 * restores it straight after. entryCount on the folder shows that no temporary file was left
 * behind.
 */
#include "System/Paths/Files.h"
#include "System/Tests/FileTesting/FileTesting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace System::Paths;

namespace {

using namespace System::FileTesting;

class FilesTest : public testing::Test {
protected:
    TemporaryFolder folder_{"files-test"};
    // Declared after folder_, so it binds to a folder that is already constructed.
    const fs::path& root_ = folder_.path();
};

TEST_F(FilesTest, CreatesMissingFoldersWithTheModeAndLeavesExistingOnesAsTheUserSetThem) {
    // With umask 0, a wrong mode could not be hidden by the mask.
    const mode_t oldMask = umask(0);
    createDirectories(root_ / "a" / "b", 0700);
    umask(oldMask);
    EXPECT_EQ(modeOf(root_ / "a"), 0700u);
    EXPECT_EQ(modeOf(root_ / "a" / "b"), 0700u);

    // Mask 0077 would turn 0750 into 0700, so getting 0750 shows the mode is set regardless of the
    // umask.
    const mode_t strictMask = umask(0077);
    createDirectories(root_ / "c", 0750);
    umask(strictMask);
    EXPECT_EQ(modeOf(root_ / "c"), 0750u);

    // A folder the user made read-only, or open to others, stays so.
    for (const mode_t mode : {0500u, 0755u}) {
        const fs::path existing = root_ / ("existing-" + std::to_string(mode));
        fs::create_directories(existing);
        // The user's mode is in place before the call, which must leave it untouched.
        chmod(existing.c_str(), mode);
        createDirectories(existing, 0700);
        EXPECT_EQ(modeOf(existing), mode);
    }

    std::ofstream(root_ / "plain") << "x";
    // A regular file where a folder should be throws, both as the target and as a parent.
    EXPECT_THROW(createDirectories(root_ / "plain", 0700), std::system_error);
    EXPECT_THROW(createDirectories(root_ / "plain" / "below", 0700), std::system_error);
}

TEST_F(FilesTest, WritesReplaceTheFileWithTheGivenModeAndLeaveNoTemporaryFile) {
    const fs::path file = root_ / "secret";
    const mode_t oldMask = umask(0); // the mode must not depend on a permissive umask
    writeFileAtomically(file, std::string("a\0b", 3), 0600);
    umask(oldMask);
    EXPECT_EQ(readFile(file), std::string("a\0b", 3));
    EXPECT_EQ(modeOf(file), 0600u);

    // The old file's 0644 must not survive the rewrite; the replacement gets 0600 again.
    chmod(file.c_str(), 0644);
    writeFileAtomically(file, "", 0600);
    EXPECT_EQ(readFile(file), "");
    EXPECT_EQ(modeOf(file), 0600u);

    // Only "secret" is left, so no temporary file remains.
    EXPECT_EQ(entryCount(root_), 1);
}

TEST_F(FilesTest, AWriteThatAppliesTheUmaskGivesWhatItLeavesOfTheMode) {
    const fs::path file = root_ / "shared";
    for (const mode_t mask : {mode_t{002}, mode_t{077}}) {
        const mode_t oldMask = umask(mask);
        writeFileAtomically(file, "data", 0666, Umask::applied);
        umask(oldMask);
        EXPECT_EQ(readFile(file), "data");
        // Mask 002 gives 0666 & ~002 = 0664; mask 077 gives 0600.
        EXPECT_EQ(modeOf(file), 0666 & ~mask) << "umask " << std::oct << mask;
    }
    EXPECT_EQ(entryCount(root_), 1);
    EXPECT_THROW(writeFileAtomically(root_ / "missing-folder" / "file", "x", 0666, Umask::applied),
                 std::system_error);
}

TEST_F(FilesTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    const fs::path target = root_ / "folder-in-the-way";
    fs::create_directories(target / "inside");
    // A nonempty folder in the way makes the replacement fail, and the folder and its contents
    // remain.
    EXPECT_THROW(writeFileAtomically(target, "new", 0600), std::system_error);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    // The single entry is the folder itself, with no temporary file beside it.
    EXPECT_EQ(entryCount(root_), 1);

    EXPECT_THROW(writeFileAtomically(root_ / "missing-folder" / "file", "x", 0600), std::system_error);
}

// Only the regular file that the path itself names opens: a link is never followed, not even to create a
// file where it leads, and a FIFO is given up at once instead of waited on (a read-only or write-only open of
// one would wait for the other end).
TEST_F(FilesTest, ARegularFileOpensOnlyWhenThePathItselfNamesOne) {
    writeFile(root_ / "plain", "data");
    fs::create_symlink(root_ / "plain", root_ / "link");
    fs::create_symlink(root_ / "nothing-here", root_ / "dangling");
    ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0666), 0);
    fs::create_symlink(root_ / "fifo", root_ / "link-to-fifo");
    fs::create_directory(root_ / "folder");
    const struct {
        std::string name;
        int flags;
        bool opens;
        std::string problem; // what `problem` says when it does not open
        // Cases that omit it refuse links.
        Links links = Links::notFollowed;
    } cases[] = {
        {"plain", O_RDWR, true, ""},
        {"link", O_RDONLY, false, "it is a symbolic link, not a regular file"},
        {"dangling", O_RDWR | O_CREAT, false, "it is a symbolic link, not a regular file"},
        {"fifo", O_RDONLY, false, "it is not a regular file"},
        {"fifo", O_WRONLY, false, "it is not a regular file"},
        {"folder", O_RDONLY, false, "it is a folder, not a regular file"},
        {"missing", O_RDONLY, false, std::strerror(ENOENT)},
        // Where links may be followed, what they lead to must still be a regular file.
        {"link", O_RDONLY, true, "", Links::followed},
        {"link-to-fifo", O_RDONLY, false, "it is not a regular file", Links::followed},
        {"link-to-fifo", O_WRONLY, false, "it is not a regular file", Links::followed},
    };
    for (const auto& c : cases) {
        // The mode 0666 matters only when O_CREAT creates a file.
        const OpenAttempt file(root_ / c.name, c.flags, 0666, c.links);
        EXPECT_EQ(file.isOpen(), c.opens) << c.name;
        // Every refusal except the missing file is irregular; the missing one fails with ENOENT
        // instead.
        EXPECT_EQ(file.isIrregular(), !c.opens && c.name != "missing") << c.name;
        if (!c.opens) {
            EXPECT_EQ(file.problem(), c.problem) << c.name;
            EXPECT_NE(file.error(), 0) << c.name;
        }
    }
    // Opening the dangling link with O_CREAT created nothing where it points.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "nothing-here")));

    EXPECT_EQ(readRegularFile(root_ / "plain"), "data");
    EXPECT_EQ(readRegularFile(root_ / "missing"), std::nullopt);
    // The 100 is the size bound; with links followed, the link reads as its target.
    EXPECT_EQ(readRegularFile(root_ / "link", 100, Links::followed), "data");
    // The error names the file and says why once.
    const struct {
        std::string name;
        Links links;
        std::string says;
    } unread[] = {
        {"link", Links::notFollowed, "it is a symbolic link, not a regular file"},
        {"fifo", Links::notFollowed, "it is not a regular file"},
        {"link-to-fifo", Links::followed, "it is not a regular file"},
    };
    for (const auto& c : unread) {
        try {
            readRegularFile(root_ / c.name, 100, c.links);
            ADD_FAILURE() << c.name << " was read";
        } catch (const std::system_error& error) {
            // The message is the file's path and the reason, each given once.
            EXPECT_EQ(std::string(error.what()),
                      "Couldn't read " + (root_ / c.name).string() + ": " + c.says);
        }
    }
}

} // namespace

namespace {

TEST(ReadFileTest, ReadsWholeFilesAndTellsMissingFromUnreadable) {
    System::FileTesting::TemporaryFolder folder("read-file-test");
    System::FileTesting::writeFile(folder / "data", std::string("a\0b", 3));
    fs::create_directories(folder / "a-folder");

    EXPECT_EQ(readFile(folder / "data"), std::string("a\0b", 3));
    EXPECT_EQ(readFile(folder / "missing"), std::nullopt);
    // A folder throws, while a missing file only gives nullopt.
    EXPECT_THROW(readFile(folder / "a-folder"), std::system_error);
    // A settings file may well be a link to where the user keeps it.
    fs::create_symlink(folder / "data", folder / "linked");
    // readFile follows links, unlike readRegularFile by default.
    EXPECT_EQ(readFile(folder / "linked"), std::string("a\0b", 3));
}

TEST(ReadFileTest, AFifoIsRefusedAtOnceInsteadOfWaitedOn) {
    System::FileTesting::TemporaryFolder folder("read-file-fifo-test");
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0) << std::strerror(errno);
    fs::create_symlink(folder / "fifo", folder / "link");
    const System::FileTesting::FifoWatchdog watchdog({folder / "fifo"});
    for (const char* name : {"fifo", "link"}) {
        try {
            readFile(folder / name);
            ADD_FAILURE() << name << " was read as a file";
        } catch (const std::system_error& error) {
            // Whichever path was read, the error names it.
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
    }
    EXPECT_FALSE(watchdog.fired()) << "the read waited for a writer";
}

TEST(ReadFileTest, AFileLongerThanTheBoundIsRefused) {
    System::FileTesting::TemporaryFolder folder("read-file-bound-test");
    System::FileTesting::writeFile(folder / "data", std::string(100000, 'x'));

    // The bound is inclusive: 100000 bytes read under a bound of 100000, and one less throws
    // file_too_large.
    EXPECT_EQ(readFile(folder / "data", 100000)->size(), 100000u);
    try {
        readFile(folder / "data", 99999);
        ADD_FAILURE() << "a file past the bound was read";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_too_large);
        EXPECT_NE(std::string(error.what()).find("data"), std::string::npos) << error.what();
    }
}

} // namespace
