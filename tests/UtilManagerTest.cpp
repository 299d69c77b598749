/*
 * Exercises UtilManager's file access, upper-casing and calendar functions against real files,
 * links, pipes, resource limits, time zones and locales. readWith() and writeWith() make one call
 * each and capture standard error, so a test can compare result, message and the state of the
 * directory afterwards. Changes that would outlast a test, such as resource limits, dropped
 * privileges and a new locale, are made inside runInChild() or runAsUnprivileged(), while the
 * umask, clock and TZ are put back by scope objects. The binary also defines time() itself, so
 * that `fixedClock` can decide what today is.
 */
#include "UtilManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

// What readFile handed back, copied out so that the block can be released at once.
struct ReadOutcome {
    // Length without the added zero byte, or -1 after a failure.
    int size = 0;
    // Whether readFile() left a null pointer in the caller's variable.
    bool null = true;
    std::string data;  // the block up to and including the zero byte after the contents
    std::string err;   // standard error meanwhile
};

// Makes one readFile() call on a fresh UtilManager. A null `path` is passed on as null; any other
// is copied, because readFile() wants mutable characters.
ReadOutcome readWith(const char* path) {
    ReadOutcome out;
    std::string copy = path != nullptr ? path : "";
    // Starts as a non-null value that points nowhere, so `null` becomes true only if readFile()
    // itself stores a null pointer. A call that left it untouched would hand this value to free()
    // below.
    unsigned char* buffer = reinterpret_cast<unsigned char*>(1);
    out.err = stderrOf([&] {
        out.size = UtilManager().readFile(path != nullptr ? copy.data() : nullptr, &buffer);
    });
    out.null = buffer == nullptr;
    // Copies one byte more than the size, so an empty file yields a single zero byte in `data`,
    // while a failure leaves `data` empty.
    if (buffer != nullptr && out.size >= 0) {
        out.data.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(out.size) + 1);
    }
    std::free(buffer);
    return out;
}

// Gives only what was printed on standard error; whether the write worked is judged by the tests
// from the file itself.
std::string writeWith(const char* content, const std::string& path) {
    return stderrOf([&] { UtilManager().writeFile(content, path.c_str()); });
}

// Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file type.
mode_t modeOf(const std::string& path) {
    return statOf(path).st_mode & 07777;
}

// Sets the umask of the whole process for one scope. umask() returns the old mask as it sets the
// new one, and the destructor puts that back even when a failed ASSERT leaves the test early.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
    ~ScopedUmask() { umask(saved_); }

  private:
    mode_t saved_;
};

bool isRoot() {
    return geteuid() == 0;
}

}  // namespace

TEST(UtilManagerToUpperCase, ChangesOnlyAsciiLetters) {
    UtilManager util;
    EXPECT_EQ(util.toUpperCase("15-mar-2022"), "15-MAR-2022");
    EXPECT_EQ(util.toUpperCase(std::string("caf\xc3\xa9\x80\xff", 6)),
              std::string("CAF\xc3\xa9\x80\xff", 6));
    // The explicit length of 3 is needed, as a string built from the literal alone would end at
    // the zero byte.
    EXPECT_EQ(util.toUpperCase(std::string("a\0b", 3)), std::string("A\0B", 3));
    EXPECT_EQ(util.toUpperCase(""), "");
}

// ---------------------------------------------------------------------------------------------
// isFileExists and readFile

using UtilManagerFileTest = TempDirTest;

TEST_F(UtilManagerFileTest, IsFileExistsFollowsLinks) {
    spit(dir.file("file"), "x");
    // A relative target is resolved from the directory of the link, not from the working
    // directory.
    ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink("missing", dir.file("dangling").c_str()), 0);
    const struct {
        std::string path;
        bool exists;
    } cases[] = {
        {dir.file("file"), true},      {dir.path(), true},           {dir.file("link"), true},
        {dir.file("dangling"), false}, {dir.file("missing"), false}, {"", false},
        {dir.file("file/x"), false},
    };
    UtilManager util;
    // A dangling link counts as missing because its target is what is looked for, and so does a
    // path that goes through a regular file as if it were a directory.
    for (const auto& c : cases) {
        EXPECT_EQ(util.isFileExists(c.path.c_str()), c.exists) << c.path;
    }
    EXPECT_FALSE(util.isFileExists(nullptr));
}

TEST_F(UtilManagerFileTest, ReadsWholeFilesFollowedByAZeroByte) {
    std::string binary;
    for (int i = 0; i < 100000; ++i) {
        // 7 has no factor in common with 256, so any 256 bytes in a row hold each byte value once,
        // zero bytes included.
        binary += static_cast<char>(i * 7);
    }
    // The third text ends in zero bytes of its own, which must be counted and kept apart from the
    // one that readFile() adds.
    const std::string cases[] = {"", "hello\n", std::string("a\0b\0\0", 5), binary};
    for (const auto& contents : cases) {
        spit(dir.file("f"), contents);
        const ReadOutcome got = readWith(dir.file("f").c_str());
        EXPECT_EQ(got.size, static_cast<int>(contents.size()));
        EXPECT_EQ(got.data, contents + '\0') << "size " << contents.size();
        EXPECT_EQ(got.err, "");
    }
}

TEST_F(UtilManagerFileTest, ReadFailuresReportTheirMessage) {
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    // A directory can be opened for reading but not read, so it fails one step later than a
    // missing file and with a different message.
    const struct {
        std::string path;
        std::string err;
    } cases[] = {
        {dir.file("missing"), "Failed to open file: No such file or directory\n"},
        {"", "Failed to open file: No such file or directory\n"},
        {dir.file("sub"), "Error reading file\n"},
    };
    for (const auto& c : cases) {
        const ReadOutcome got = readWith(c.path.c_str());
        EXPECT_EQ(got.size, -1) << c.path;
        EXPECT_EQ(got.err, c.err) << c.path;
    }
    EXPECT_TRUE(readWith(dir.file("missing").c_str()).null);
    // A null path gives the same message as a missing file.
    EXPECT_EQ(readWith(nullptr).err, "Failed to open file: No such file or directory\n");
    EXPECT_EQ(UtilManager().readFile(nullptr, nullptr), -1);
}

TEST_F(UtilManagerFileTest, ReadReportsAFailedAllocation) {
    if (kSanitizerAllocator) {
        GTEST_SKIP() << "the sanitizer's allocator does not fail under an address-space limit";
    }
    const std::string path = dir.file("big");
    spit(path, "");
    // Extends the file to 1 GiB without writing data. That size still fits in an int, so it is
    // memory that runs out and not the range of the result.
    ASSERT_EQ(truncate(path.c_str(), 1LL << 30), 0);
    EXPECT_TRUE(runInChild([&] {
        // 256 MiB of address space cannot hold a block for the 1 GiB file.
        const struct rlimit limit = {256u << 20, 256u << 20};
        ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
        const ReadOutcome got = readWith(path.c_str());
        EXPECT_EQ(got.size, -1);
        EXPECT_TRUE(got.null);
        EXPECT_EQ(got.err, "Failed to allocate memory\n");
    }));
}

TEST_F(UtilManagerFileTest, ReadOfAnUnreadableFileFails) {
    // Opens the directory to other users, so that the refusal comes from the file's own mode of 0
    // and not from the path to it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    spit(dir.file("secret"), "x");
    ASSERT_EQ(chmod(dir.file("secret").c_str(), 0), 0);
    // Root may read a file whatever its mode, so the read has to be made as another user.
    EXPECT_TRUE(runAsUnprivileged([&] {
        const ReadOutcome got = readWith(dir.file("secret").c_str());
        EXPECT_EQ(got.size, -1);
        EXPECT_TRUE(got.null);
        EXPECT_EQ(got.err, "Failed to open file: Permission denied\n");
    }));
}

TEST_F(UtilManagerFileTest, ReadsFilesWithoutAKnownSizeToTheirEnd) {
    // /proc files claim a size of 0.
    const std::string cmdline = slurp("/proc/self/cmdline");
    ASSERT_FALSE(cmdline.empty());
    const ReadOutcome proc = readWith("/proc/self/cmdline");
    EXPECT_EQ(proc.size, static_cast<int>(cmdline.size()));
    EXPECT_EQ(proc.data, cmdline + '\0');

    // sysfs files claim a size of one page whatever they hold.
    const char* const sysfsFile = "/sys/devices/system/cpu/possible";
    // Where this file does not exist or cannot be read, this part is passed over and the rest of
    // the test goes on.
    if (access(sysfsFile, R_OK) == 0) {
        const std::string cpus = slurp(sysfsFile);
        ASSERT_FALSE(cpus.empty());
        const ReadOutcome sysfs = readWith(sysfsFile);
        EXPECT_EQ(sysfs.size, static_cast<int>(cpus.size()));
        EXPECT_EQ(sysfs.data, cpus + '\0');
        EXPECT_EQ(sysfs.err, "");
    }

    // A pipe, with more than fits in the pipe's buffer or the first block.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string contents(300000, 'p');
    // The contents exceed what a pipe holds by default on Linux, 65536 bytes, so the writer needs
    // a thread of its own: it can finish only while readWith() drains the other end.
    std::thread writer = feedFifo(fifo, contents);
    const ReadOutcome piped = readWith(fifo.c_str());
    writer.join();
    EXPECT_EQ(piped.size, static_cast<int>(contents.size()));
    EXPECT_EQ(piped.data, contents + '\0');
    EXPECT_EQ(piped.err, "");
}

// ---------------------------------------------------------------------------------------------
// writeFile

TEST_F(UtilManagerFileTest, WriteCreatesAFileWithTheUmaskApplied) {
    // A new file asks for 0666, and the mask 027 takes away group write and everything for others,
    // which leaves 0640.
    ScopedUmask mask(027);
    EXPECT_EQ(writeWith("new contents", dir.file("f")), "");
    EXPECT_EQ(slurp(dir.file("f")), "new contents");
    EXPECT_EQ(modeOf(dir.file("f")), 0640u);
    // The file is alone in its directory, so no temporary file was left beside it.
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(UtilManagerFileTest, WriteReplacesContentsAndKeepsPermissions) {
    // With this mask a newly made file would get 0600, so finding 0604 below shows that the old
    // permissions were carried over.
    ScopedUmask mask(077);
    const std::string path = dir.file("f");
    spit(path, "the old contents, longer than the new");
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    // The shorter text would show a tail of the old contents if the file were not cut. The empty
    // text is written too and leaves an empty file, unlike a null one, which changes nothing.
    for (const char* contents : {"shorter", "a good deal longer than anything before it", ""}) {
        EXPECT_EQ(writeWith(contents, path), "");
        EXPECT_EQ(slurp(path), contents);
        EXPECT_EQ(modeOf(path), 0604u);
    }
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(UtilManagerFileTest, WriteKeepsOwnerAndGroup) {
    if (!isRoot()) {
        GTEST_SKIP() << "only root may give a file to another owner";
    }
    const std::string path = dir.file("f");
    spit(path, "old");
    // The ids need no account behind them, and they differ so that a swap of owner and group would
    // show.
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
    // Comes after chown(), which may clear the set-ID bits of a file.
    ASSERT_EQ(chmod(path.c_str(), 02640), 0);
    writeWith("new", path);
    const struct stat info = statOf(path);
    EXPECT_EQ(slurp(path), "new");
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
    EXPECT_EQ(info.st_mode & 07777, 02640u);
}

TEST_F(UtilManagerFileTest, WriteThroughALinkKeepsTheLink) {
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    spit(dir.file("real/target"), "old");
    ASSERT_EQ(symlink("real/target", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink("link", dir.file("link2").c_str()), 0);
    // The directory exists but `created` does not, so the write has to make the target and leave
    // the link in place.
    ASSERT_EQ(symlink("real/created", dir.file("dangling").c_str()), 0);

    EXPECT_EQ(writeWith("through two links", dir.file("link2")), "");
    EXPECT_EQ(writeWith("made through a dangling link", dir.file("dangling")), "");

    for (const char* name : {"link", "link2", "dangling"}) {
        EXPECT_TRUE(S_ISLNK(statOf(dir.file(name)).st_mode)) << name;
    }
    EXPECT_EQ(slurp(dir.file("real/target")), "through two links");
    EXPECT_EQ(slurp(dir.file("real/created")), "made through a dangling link");
    // Only the two targets are there, so nothing temporary stayed behind in the directory the
    // links lead to.
    EXPECT_EQ(listing(dir.file("real")), (std::vector<std::string>{"created", "target"}));
}

TEST_F(UtilManagerFileTest, WriteKeepsHardLinksTogether) {
    spit(dir.file("a"), "old");
    ASSERT_EQ(link(dir.file("a").c_str(), dir.file("b").c_str()), 0);
    writeWith("shared", dir.file("a"));
    // Had a new file been renamed over `a`, `b` would still hold the old text under the old inode.
    EXPECT_EQ(slurp(dir.file("b")), "shared");
    EXPECT_EQ(statOf(dir.file("a")).st_ino, statOf(dir.file("b")).st_ino);
}

TEST_F(UtilManagerFileTest, WriteToADeviceOrFifoWritesThrough) {
    const struct stat null = statOf("/dev/null");
    ASSERT_TRUE(S_ISCHR(null.st_mode));
    EXPECT_EQ(writeWith("discarded", "/dev/null"), "");
    const struct stat after = statOf("/dev/null");
    // If the write replaced the path instead of writing to it, /dev/null would now be a regular
    // file, at least when the test runs as root.
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, null.st_rdev);
    EXPECT_EQ(after.st_ino, null.st_ino);

    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader that is already there lets the write open the FIFO without waiting.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(writeWith("down the pipe", fifo), "");
    char got[64] = {};
    // 13 is the length of the text alone: no zero byte goes down the pipe. `got` starts zeroed,
    // which ends the string for the comparison below.
    EXPECT_EQ(read(reader, got, sizeof got), 13);
    close(reader);
    EXPECT_STREQ(got, "down the pipe");
    EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"fifo"});
}

TEST_F(UtilManagerFileTest, WriteInPlaceWhereNoFileCanBeMadeBesideIt) {
    // No file can be created under /proc, but this one may be written.
    const std::string comm = "/proc/self/comm";
    const std::string saved = slurp(comm);
    // Renames this very process. The name has 13 characters, within the 15 that Linux keeps, and
    // the kernel adds the newline when it is read back.
    EXPECT_EQ(writeWith("adminkit-comm", comm), "");
    EXPECT_EQ(slurp(comm), "adminkit-comm\n");
    // The old name is put back without the newline that reading added.
    writeWith(saved.substr(0, saved.find('\n')).c_str(), comm);
    EXPECT_EQ(slurp(comm), saved);

    // A directory that the writer may not write, holding a file that it may.
    const std::string path = dir.file("f");
    spit(path, "old");
    // The inode is remembered because an unchanged one shows that the file was rewritten in place.
    const ino_t inode = statOf(path).st_ino;
    // The file is writable by others while the directory is writable by nobody, so an unprivileged
    // writer can change the contents but cannot make or rename anything here.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    EXPECT_TRUE(runAsUnprivileged([&] { writeWith("new", path); }));
    // Gives the owner back the right to change the directory, which removing the file needs.
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(slurp(path), "new");
    EXPECT_EQ(statOf(path).st_ino, inode);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(UtilManagerFileTest, WriteDoesNotReplaceAFileTheCallerMayNotWrite) {
    // Anyone may create and rename files in this directory, so replacing `f` would be possible;
    // only the file's own mode of 0444 speaks against it. The write gives up without a message.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    spit(dir.file("f"), "old");
    ASSERT_EQ(chmod(dir.file("f").c_str(), 0444), 0);
    EXPECT_TRUE(runAsUnprivileged([&] { EXPECT_EQ(writeWith("new", dir.file("f")), ""); }));
    EXPECT_EQ(slurp(dir.file("f")), "old");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(UtilManagerFileTest, WriteCreatesOneMissingDirectoryLevel) {
    ScopedUmask mask(022);
    EXPECT_EQ(writeWith("inside", dir.file("sub/f")), "");
    EXPECT_EQ(slurp(dir.file("sub/f")), "inside");
    // The directory has 0750 although the mask 022 alone would have allowed 0755, so others get no
    // access to it.
    EXPECT_EQ(modeOf(dir.file("sub")), 0750u);

    // Two levels are missing here, so nothing is made, not even the first level, and nothing is
    // printed.
    EXPECT_EQ(writeWith("too deep", dir.file("a/b/f")), "");
    EXPECT_FALSE(UtilManager().isFileExists(dir.file("a").c_str()));
}

TEST_F(UtilManagerFileTest, FailedOrInterruptedWriteKeepsTheOldFile) {
    const std::string path = dir.file("f");
    const std::string big(65536, 'n');
    // Ignored or left to its default, which would end the process, SIGXFSZ is never raised: the
    // write is refused before it passes the limit.
    for (const bool ignored : {true, false}) {
        spit(path, "old contents");
        EXPECT_TRUE(runInChild([&] {
            // The text of 65536 bytes is sixteen times the limit. The limit is set inside the
            // child because a lowered hard limit cannot be raised again without privilege.
            const struct rlimit limit = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, ignored ? SIG_IGN : SIG_DFL);
            UtilManager().writeFile(big.c_str(), path.c_str());
            UtilManager().writeFile(big.c_str(), dir.file("new").c_str());
        }));
        EXPECT_EQ(slurp(path), "old contents") << "ignored " << ignored;
        // `new` is missing as well: a write that fails leaves neither a partial file nor a
        // temporary one.
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"}) << "ignored " << ignored;
    }
}

TEST_F(UtilManagerFileTest, WriteThatRunsOutOfMemoryReportsNothing) {
    if (kSanitizerAllocator) {
        GTEST_SKIP() << "the sanitizer's allocator does not fail under an address-space limit";
    }
    // A path too long to copy once the address space is nearly used up.
    const std::string path = dir.file(std::string(64 << 20, 'p'));
    EXPECT_TRUE(runInChild([&] {
        const std::string err = stderrOf([&] {
            // Called inside stderrOf(), so that the capture is set up while memory is still
            // plentiful.
            limitAddressSpace();
            UtilManager().writeFile("x", path.c_str());
        });
        EXPECT_EQ(err, "");
    }));
    EXPECT_TRUE(listing(dir.path()).empty());
}

TEST_F(UtilManagerFileTest, WriteIgnoresMissingArguments) {
    spit(dir.file("f"), "old");
    UtilManager util;
    // Null contents leave the file as it was, and a null or empty path is passed over without a
    // crash.
    util.writeFile(nullptr, dir.file("f").c_str());
    util.writeFile("x", nullptr);
    util.writeFile("x", "");
    EXPECT_EQ(slurp(dir.file("f")), "old");
}

// ---------------------------------------------------------------------------------------------
// Calendar quarters

TEST(UtilManagerCalendar, DatesToQuarters) {
    // Quarters count from the first of 2019: four for each year since then, plus the quarter
    // within the year. 20220315 gives 3 * 4 + 1 = 13 and 99991231 gives 7980 * 4 + 4 = 31924.
    // Dates before 2019 are valid and give 0, while text that is not a date gives -1.
    const struct {
        const char* text;
        int quarter;  // -1: not a date
    } cases[] = {
        {"20181231", 0},
        {"00000101", 0},
        {"20190101", 1},
        {"20190331", 1},
        {"20190401", 2},
        {"20220315", 13},
        {"20220231", 13},  // the day is not compared with the month's length
        {"20220315T1200 and more", 13},
        {"99991231", 31924},
        {"31-Dec-2019", 4},
        {"29-Feb-2020", 5},
        {"15-mar-2022", 13},
        {"15-MAR-2022 12:00", 13},
        {"01-Jan-2018", 0},
        {"2022-03-15", -1},
        {"20221315", -1},
        {"20220332", -1},
        {"32-Mar-2022", -1},
        {"15-Xyz-2022", -1},
        {"15 Mar 2022", -1},
        {"", -1},
        {"not a date", -1},
    };
    UtilManager util;
    for (const auto& c : cases) {
        // Quarter 0 counts as valid, so the two functions must agree on where dates end and errors
        // begin. Text after a complete date does no harm.
        EXPECT_EQ(util.isValidStr(c.text), c.quarter >= 0) << c.text;
        EXPECT_EQ(util.convertDateToQuarter(c.text), c.quarter) << c.text;
    }
    EXPECT_FALSE(util.isValidStr(nullptr));
    EXPECT_EQ(util.convertDateToQuarter(nullptr), -1);
}

TEST(UtilManagerCalendar, LastDatesOfQuarters) {
    // The reverse of the count above: quarter n lies (n - 1) / 4 years after 2019, and the
    // remainder picks the quarter. INT_MAX gives 536870911 years and remainder 2, hence September
    // of 536872930. Numbers below 1 have no date and give N/A.
    const struct {
        int quarter;
        const char* digits;
        // The month is not padded here, so March is 3, whereas the digits form writes 03.
        const char* slashed;
        const char* named;
    } cases[] = {
        {1, "20190331", "2019/3/31", "31-MAR-2019"},
        {2, "20190630", "2019/6/30", "30-JUN-2019"},
        {3, "20190930", "2019/9/30", "30-SEP-2019"},
        {4, "20191231", "2019/12/31", "31-DEC-2019"},
        {5, "20200331", "2020/3/31", "31-MAR-2020"},
        {8, "20201231", "2020/12/31", "31-DEC-2020"},
        {13, "20220331", "2022/3/31", "31-MAR-2022"},
        {31924, "99991231", "9999/12/31", "31-DEC-9999"},
        {31925, "100000331", "10000/3/31", "31-MAR-10000"},
        {INT_MAX - 2, "5368729300331", "536872930/3/31", "31-MAR-536872930"},
        {INT_MAX - 1, "5368729300630", "536872930/6/30", "30-JUN-536872930"},
        {INT_MAX, "5368729300930", "536872930/9/30", "30-SEP-536872930"},
        {0, "N/A", "N/A", "N/A"},
        {-1, "N/A", "N/A", "N/A"},
        {INT_MIN, "N/A", "N/A", "N/A"},
    };
    UtilManager util;
    for (const auto& c : cases) {
        EXPECT_EQ(util.getLastDateOfQuarterUnformatted(c.quarter), c.digits) << c.quarter;
        EXPECT_EQ(util.getLastDateOfQuarter(c.quarter), c.slashed) << c.quarter;
        EXPECT_EQ(util.getLastDateOfQuarterformatted(c.quarter), c.named) << c.quarter;
    }
}

TEST(UtilManagerCalendar, LastDateReadsBackAsItsQuarter) {
    // The date forms take four-digit years, so the round trip holds up to the end of 9999.
    UtilManager util;
    // Takes each of the first hundred quarters, then steps of 37. As 37 is one more than a
    // multiple of four, the steps go through the four quarters of a year in turn.
    for (int quarter = 1; quarter <= 31924; quarter += quarter < 100 ? 1 : 37) {
        const std::string last = util.getLastDateOfQuarterUnformatted(quarter);
        EXPECT_EQ(util.convertDateToQuarter(last.c_str()), quarter) << last;
    }
    // The steps end at 31920, so the last quarter of 9999 is checked by itself.
    EXPECT_EQ(util.convertDateToQuarter(util.getLastDateOfQuarterUnformatted(31924).c_str()),
              31924);
}

TEST(UtilManagerCalendar, NumberOfDays) {
    // A month outside 1 to 12 gives 30. The leap rule holds for extreme years too: INT_MIN is
    // divisible by 4 but not by 100, so its February has 29 days, while INT_MAX is odd and gives
    // 28.
    const struct {
        int month;
        int year;
        int days;
    } cases[] = {
        {1, 2022, 31},  {2, 2022, 28},  {2, 2024, 29},    {2, 2000, 29},    {2, 1900, 28},
        {2, 2100, 28},  {2, -4, 29},    {2, INT_MAX, 28}, {2, INT_MIN, 29}, {3, 2022, 31},
        {4, 2022, 30},  {6, 2022, 30},  {7, 2022, 31},    {8, 2022, 31},    {9, 2022, 30},
        {11, 2022, 30}, {12, 2022, 31}, {13, 2022, 30},   {0, 2022, 30},    {-1, 2022, 30},
    };
    UtilManager util;
    for (const auto& c : cases) {
        EXPECT_EQ(util.getNumberOfDays(c.month, c.year), c.days) << c.month << "/" << c.year;
    }

    // Every month of common and leap years, centuries among them.
    const struct {
        int year;
        bool leap;
    } years[] = {{2022, false}, {2024, true}, {1900, false}, {2000, true},
                 {2100, false}, {2400, true}, {2019, false}, {1996, true}};
    const int commonYear[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (const auto& y : years) {
        for (int month = 1; month <= 12; ++month) {
            // Only February depends on the year; the array starts at 0, hence `month - 1`.
            const int days = month == 2 && y.leap ? 29 : commonYear[month - 1];
            EXPECT_EQ(util.getNumberOfDays(month, y.year), days) << month << "/" << y.year;
        }
    }
}

TEST(UtilManagerCalendar, CurrentQuarterIsTodaysDate) {
    UtilManager util;
    // Today as a first-form date, taken on either side of the call in case a quarter ends.
    auto today = [&] {
        const time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        char text[16];
        strftime(text, sizeof text, "%Y%m%d", &local);
        return util.convertDateToQuarter(text);
    };
    const int before = today();
    const int current = util.CalCurrentSmaQuarter();
    const int after = today();
    // If a quarter ends between the calls, `before` and `after` differ and the result may be
    // either of them.
    EXPECT_TRUE(current == before || current == after) << current;
    EXPECT_GT(current, 27);  // no earlier than 2026
}

// The calendar time that time() gives in this test binary while it is not -1; the real clock
// otherwise.
static time_t fixedClock = -1;

// Takes the place of the C library's time() for code linked into this binary, so UtilManager sees
// the fixed clock without knowing of it. C linkage and noexcept match the library's declaration.
extern "C" time_t time(time_t* out) noexcept {
    time_t now = fixedClock;
    if (now == -1) {
        // The real time has to come from another function, because a call to time() here would
        // call itself.
        struct timespec real {};
        clock_gettime(CLOCK_REALTIME, &real);
        now = real.tv_sec;
    }
    // Callers may pass null when they want only the return value, as with the standard function.
    if (out != nullptr) {
        *out = now;
    }
    return now;
}

namespace {

// Holds the clock still for one scope. The destructor returns to the real clock and not to an
// earlier fixed time, so two of these must not be nested.
struct FixedClock {
    explicit FixedClock(time_t at) { fixedClock = at; }
    ~FixedClock() { fixedClock = -1; }
};

// Sets TZ for the time of one test and puts the previous setting back.
class ZoneSetting {
  public:
    // Remembers whether TZ was set at all, since an unset TZ means the system's zone and an empty
    // one means UTC. The text is copied because a later setenv() may invalidate what getenv()
    // returned.
    ZoneSetting() {
        const char* previous = std::getenv("TZ");
        hadZone_ = previous != nullptr;
        previous_ = hadZone_ ? previous : "";
    }
    ~ZoneSetting() {
        if (hadZone_) {
            setenv("TZ", previous_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Makes the C library take up the restored zone at once, so that later tests do not run in
        // this test's zone.
        tzset();
    }

  private:
    bool hadZone_ = false;
    std::string previous_;
};

}  // namespace

TEST(UtilManagerCalendar, CurrentQuarterFollowsAZoneSetAtRunTime) {
    const ZoneSetting restore;
    const FixedClock clock(1648769400);  // 2022-03-31 23:30 UTC, 2022-04-01 08:30 in Tokyo
    UtilManager util;
    // Zones written out as rules, so that no time-zone database is needed.
    setenv("TZ", "UTC0", 1);
    // The only tzset() between the zone changes: after the next two, CalCurrentSmaQuarter() has to
    // notice the new TZ by itself.
    tzset();
    EXPECT_EQ(util.CalCurrentSmaQuarter(), 13);
    // In this notation the sign is reversed: -9 means nine hours ahead of UTC. It is already 1
    // April there, so the second quarter has begun.
    setenv("TZ", "JST-9", 1);
    EXPECT_EQ(util.CalCurrentSmaQuarter(), 14);
    // Ten hours behind UTC it is 13:30 on 31 March, so the result must go back to the first
    // quarter.
    setenv("TZ", "HST10", 1);
    EXPECT_EQ(util.CalCurrentSmaQuarter(), 13);
}

// ---------------------------------------------------------------------------------------------
// The C locale's results whatever locale the caller has set

namespace {

// Locales whose month names, upper case or case-blind comparison differ from the C locale's:
// de_DE names months Mai, M\xc3\xa4r and Dez (M\xe4r in ISO-8859-1, where \xe9 upper-cases to
// \xc9), tr_TR names them Ara, Haz and Eyl, and in it I is not the upper case of i. Each comes
// with a date text that the C library's own strptime() takes in that locale and not in the C
// locale, or the other way round: proof that the locale is in effect.
const struct {
    const char* name;
    // A date text whose acceptance by strptime() differs between this locale and the C locale.
    const char* witness;
    // True if strptime() takes the witness in this locale, false if it takes it only in the C
    // locale.
    bool witnessIsDate;
} kOtherLocales[] = {
    {"de_DE.UTF-8", "15-Mai-2022", true},
    {"de_DE.ISO-8859-1", "15-Dez-2022", true},
    {"tr_TR.UTF-8", "15-APRIL-2022", false},
    {"tr_TR.ISO-8859-9", "15-Ara-2022", true},
};

std::vector<std::string> otherLocaleNames() {
    std::vector<std::string> names;
    for (const auto& locale : kOtherLocales) {
        names.emplace_back(locale.name);
    }
    return names;
}

}  // namespace

TEST(UtilManagerLocale, CalendarAndUpperCaseAreTheCLocalesInAnyLocale) {
    const TestLocales locales(otherLocaleNames());
    SKIP_UNLESS_LOCALES(locales);
    // German and Turkish month names must be refused even while such a locale is set, and English
    // ones taken in any case of letters. April and May 2022 give 3 * 4 + 2 = 14.
    const struct {
        const char* text;
        int quarter;
    } dates[] = {
        {"15-Mai-2022", -1}, {"15-Dez-2022", -1},   {"15-m\xc3\xa4r-2022", -1}, {"15-Ara-2022", -1},
        {"15-Haz-2022", -1}, {"15-APRIL-2022", 14}, {"15-april-2022", 14},      {"15-May-2022", 14},
        {"31-dec-2019", 4},  {"20220315", 13},
    };
    const struct {
        int quarter;
        const char* named;
    } lastDays[] = {
        {1, "31-MAR-2019"}, {2, "30-JUN-2019"},  {3, "30-SEP-2019"},
        {4, "31-DEC-2019"}, {13, "31-MAR-2022"},
    };
    // The reference: toupper() of the C library in the C locale, byte by byte.
    const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    ASSERT_NE(c, static_cast<locale_t>(0));
    std::string allBytes;
    std::string allBytesInC;
    for (int byte = 0; byte < 256; ++byte) {
        allBytes += static_cast<char>(byte);
        allBytesInC += static_cast<char>(toupper_l(byte, c));
    }
    freelocale(c);

    for (const auto& locale : kOtherLocales) {
        // A locale can be set for the whole process or for one thread, and code that guards
        // against only one of these would fail in the other round.
        for (const bool perThread : {false, true}) {
            SCOPED_TRACE(std::string(locale.name) +
                         (perThread ? " with uselocale" : " with setlocale"));
            const auto check = [&] {
                locales.use(locale.name, perThread);
                struct tm date {};
                // Without this check, a locale that did not take effect would let everything below
                // pass while proving nothing.
                ASSERT_EQ(strptime(locale.witness, "%d-%b-%Y", &date) != nullptr,
                          locale.witnessIsDate)
                    << "the locale is not in effect";
                // A zero argument asks for the thread's current locale without changing it.
                const locale_t before = uselocale(static_cast<locale_t>(0));

                UtilManager util;
                for (const auto& d : dates) {
                    EXPECT_EQ(util.convertDateToQuarter(d.text), d.quarter) << d.text;
                    EXPECT_EQ(util.isValidStr(d.text), d.quarter >= 0) << d.text;
                }
                for (const auto& l : lastDays) {
                    EXPECT_EQ(util.getLastDateOfQuarterformatted(l.quarter), l.named);
                }
                EXPECT_TRUE(util.toUpperCase(allBytes) == allBytesInC);
                // In ISO-8859-1 the byte \xe9 has an upper case and in Turkish the capital of i is
                // not I; here the byte must stay and i must become I.
                EXPECT_EQ(util.toUpperCase("\xe9t\xe9 idle"), "\xe9T\xe9 IDLE");

                // The caller's locale is as it was.
                EXPECT_EQ(uselocale(static_cast<locale_t>(0)), before);
                // With setlocale() the thread's handle stands for the global locale whatever that
                // is, so a changed global locale would show only in its name.
                if (!perThread) {
                    EXPECT_STREQ(setlocale(LC_ALL, nullptr), locale.name);
                }
            };
            // A child for each combination keeps the locale set in one round from reaching the
            // next.
            EXPECT_TRUE(runInChild(check));
        }
    }
}
