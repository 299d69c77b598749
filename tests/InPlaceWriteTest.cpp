// The road in place: the old contents stay until the new ones are sure to fit, on full file
// systems, under file-size limits, where no room can be reserved, and when the writer is killed.

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FileEngineTests.h"
#include "FileReplacement.h"
#include "TestSupport.h"

namespace {

using InPlaceWriteTest = TempDirTest;

}  // namespace

// Each pass puts the file where a rename cannot do the job: a second hard link would be split from
// the first, and a mount point cannot be renamed over. With the blocks used up, 400 KiB cannot fit
// over the old 300 KiB and must fail without loss, while 100 KiB fits in the blocks the file
// already owns.
TEST_F(InPlaceWriteTest, FullFileSystemKeepsAHardLinkedOrBindMountedFileWhole) {
    using adminkit_internal::WriteStatus;
    const std::string oldText = text('o', 300 << 10);
    const std::string newText = text('n', 400 << 10);
    const std::string shorter = text('s', 100 << 10);
    for (const bool bindMounted : {false, true}) {
        SCOPED_TRACE(bindMounted ? "bind-mounted from a full file system" : "hard-linked");
        TempDir scratchDir;
        ScratchMount full(scratchDir.file("full"), "size=1m,nr_inodes=64");
        SKIP_UNLESS_MOUNTED(full);
        // This second file system has free space, so a copy staged beside the bind-mounted target
        // would fit there. Only the file system behind the mount is full.
        ScratchMount other(scratchDir.file("other"), "size=4m");
        SKIP_UNLESS_MOUNTED(other);
        const std::string original = full.file("f");
        spit(original, oldText);
        std::string target = full.file("link");
        if (bindMounted) {
            target = other.file("f");
            // A file can be bind-mounted only over an existing file, so an empty one serves as the
            // mount point.
            spit(target, "");
            ASSERT_EQ(mount(original.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
        } else {
            ASSERT_EQ(link(original.c_str(), target.c_str()), 0);
        }
        const ino_t inode = statOf(original).st_ino;
        // The space is used up only after the file and its link exist, because the 300 KiB of old
        // text need free blocks themselves.
        full.useUp(ScratchMount::kBlocks);
        // The directory where a staged file would show up: on the full file system for the hard
        // link, on the other one for the bind mount.
        const std::string place = std::filesystem::path(target).parent_path().string();
        const std::vector<std::string> before = listing(place);

        adminkit_internal::WriteResult result;
        const auto events = eventsDuring(place, [&] { result = writeWith(target, newText); });

        expectResult(result, WriteStatus::kFailed, ENOSPC);
        EXPECT_TRUE(slurp(original) == oldText) << "the old contents were lost";
        EXPECT_TRUE(slurp(target) == oldText) << "the old contents were lost";
        EXPECT_EQ(listing(place), before);
        // Where no rename can ever succeed, nothing is staged beside the file to find that out.
        EXPECT_EQ(countEvents(events, IN_CREATE), 0u);

        // What fits is written in place, through every name of the file.
        expectResult(writeWith(target, shorter), WriteStatus::kWrittenInPlace, 0);
        EXPECT_TRUE(slurp(original) == shorter);
        EXPECT_TRUE(slurp(target) == shorter);
        // An unchanged inode number shows that the file itself was rewritten. A new file under one
        // name would have left the other name with the old text.
        EXPECT_EQ(statOf(original).st_ino, inode);
        if (bindMounted) {
            // The bind mount stands on one scratch file system and keeps the other in use, so it
            // is detached before both go out of scope.
            EXPECT_EQ(umount2(target.c_str(), MNT_DETACH), 0);
        }
    }
}

// The limit of 100 KiB lies below the old 300 KiB as well as the new 400 KiB. The write must
// report EFBIG on both roads, with the old text and the directory unchanged.
TEST_F(InPlaceWriteTest, FileSizeLimitIsRefusedBeforeAnythingIsWritten) {
    using adminkit_internal::WriteStatus;
    const std::string path = dir.file("f");
    const std::string oldText = text('o', 300 << 10);
    // The unlinked pass has to come first: the link made in the second pass is not removed, and it
    // would turn a later replacing pass into an in-place one.
    for (const bool hardLinked : {false, true}) {
        SCOPED_TRACE(hardLinked ? "hard-linked: written in place" : "replaced");
        spit(path, oldText);
        if (hardLinked) {
            ASSERT_EQ(link(path.c_str(), dir.file("link").c_str()), 0);
        }
        const std::vector<std::string> before = listing(dir.path());
        // SIGXFSZ keeps its default action: a write past the limit would end the process.
        EXPECT_TRUE(runInChild([&] {
            // The soft and the hard limit are both lowered, which an unprivileged process cannot
            // undo. Doing it in the child leaves the parent free to write files of any size.
            const struct rlimit limit = {100 << 10, 100 << 10};
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
            expectResult(writeWith(path, text('n', 400 << 10)), WriteStatus::kFailed, EFBIG);
        }));
        EXPECT_TRUE(slurp(path) == oldText) << "the old contents were lost";
        EXPECT_EQ(listing(dir.path()), before);
    }
}

// Each trial kills a writer after a random pause and then accepts just three whole texts. They
// differ in letter and in length (4, 6 and 2 MiB), so a cut or mixed file matches none of them.
TEST_F(InPlaceWriteTest, KilledInPlaceWritersLeaveTheOldTextOrTheNew) {
    TempDir scratchDir;
    ScratchMount scratch(scratchDir.file("mnt"), "size=64m");
    // Without the right to mount, the trials run in the test's own directory instead of being
    // skipped.
    const std::string place = scratch.mounted() ? scratch.file("") : dir.path();
    const std::string path = place + "/f";
    const std::string oldText = text('o', 4 << 20);
    // One text is longer than the old 4 MiB and one is shorter, so the kills can fall in a write
    // that grows the file and in one that shrinks it.
    const std::string texts[] = {text('a', 6 << 20), text('b', 2 << 20)};
    std::mt19937 random(54321);
    // The pause is in microseconds, so a kill comes between 0 and 20 ms after the start. The fixed
    // seed above makes the sequence of pauses repeat from run to run.
    std::uniform_int_distribution<int> pause(0, 20000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    int trials = 0;
    for (; trials < 40 && std::chrono::steady_clock::now() < deadline; ++trials) {
        spit(path, oldText);
        // The second name is what sends the write down the in-place road. It is removed at the end
        // of each trial, since link() fails with EEXIST on a name that is taken.
        ASSERT_EQ(link(path.c_str(), (place + "/link").c_str()), 0);
        // One writer: two writing one inode in place at once would mix their texts.
        int next = 0;
        // Successive calls alternate between the texts: index 0 gives 6 MiB, 1 gives 2 MiB, 2
        // gives 6 MiB again. SIGTERM, unlike SIGKILL, is a signal that a process can hold back.
        ASSERT_NO_FATAL_FAILURE(killAfter({[&] { writeFile(texts[next++ % 2], path); }}, SIGTERM,
                                          std::chrono::microseconds(pause(random))));

        const std::string now = slurp(path);
        ASSERT_TRUE(now == oldText || now == texts[0] || now == texts[1])
            << "trial " << trials << ": " << now.size() << " bytes, neither old nor new";
        ASSERT_EQ(listing(place), (std::vector<std::string>{"f", "link"}));
        ASSERT_EQ(unlink((place + "/link").c_str()), 0);
    }
    // The loop may stop at its deadline before 40 trials. Fewer than 10 count as a failure, so
    // that a slow run does not pass having shown next to nothing.
    EXPECT_GE(trials, 10);
}

// The child is refused fallocate(), so lack of space shows only when bytes are written. Of the 400
// KiB, the last 100 KiB lie past the old end; trying them first meets ENOSPC while the old 300 KiB
// are still untouched.
TEST_F(InPlaceWriteTest, WhereNoRoomCanBeReservedThePartPastTheOldEndIsWrittenFirst) {
    using adminkit_internal::WriteStatus;
    TempDir scratchDir;
    ScratchMount full(scratchDir.file("mnt"), "size=1m,nr_inodes=64");
    SKIP_UNLESS_MOUNTED(full);
    const std::string path = full.file("f");
    const std::string oldText = text('o', 300 << 10);
    spit(path, oldText);
    ASSERT_EQ(link(path.c_str(), full.file("link").c_str()), 0);
    full.useUp(ScratchMount::kBlocks);
    const std::vector<std::string> before = listing(full.file(""));
    EXPECT_TRUE(runInChild([&] {
        // As on a file system that cannot reserve room for a file.
        refuseCalls({{__NR_fallocate, EOPNOTSUPP}});
        // The probe checks that the refusal is in force. Byte 0 already has its block, so on a
        // full file system too the call would otherwise succeed, and the rest would test the wrong
        // road.
        const int probe = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_NE(fallocate(probe, FALLOC_FL_KEEP_SIZE, 0, 1), 0);
        close(probe);

        expectResult(writeWith(path, text('n', 400 << 10)), WriteStatus::kFailed, ENOSPC);
        EXPECT_TRUE(slurp(path) == oldText) << "the old contents were lost";
        // A partly written extension that was not cut off again would leave a size between 300 and
        // 400 KiB.
        EXPECT_EQ(statOf(path).st_size, 300 << 10);

        const std::string shorter = text('s', 100 << 10);
        // The shorter text needs no block beyond those the file has, so it succeeds with the file
        // system still full and fallocate() still refused.
        expectResult(writeWith(path, shorter), WriteStatus::kWrittenInPlace, 0);
        EXPECT_TRUE(slurp(full.file("link")) == shorter);
    }));
    EXPECT_EQ(listing(full.file("")), before);
}

// When fdatasync() fails, the result must differ from a plain failure: the new text is in the
// file, but nothing tells whether it reached the disk. The error of the flush, EIO, is passed on
// with that status.
TEST_F(InPlaceWriteTest, AFailedFinalFlushIsNotKnownToBeOnDisk) {
    using adminkit_internal::WriteStatus;
    TempDir scratchDir;
    ScratchMount scratch(scratchDir.file("mnt"), "size=4m");
    SKIP_UNLESS_MOUNTED(scratch);
    const std::string path = scratch.file("f");
    spit(path, "old contents");
    ASSERT_EQ(link(path.c_str(), scratch.file("link").c_str()), 0);
    const ino_t inode = statOf(path).st_ino;
    EXPECT_TRUE(runInChild([&] {
        refuseCalls({{__NR_fdatasync, EIO}});
        // Every byte is written before the flush: the old contents are not what is left.
        expectResult(writeWith(path, "new contents, a little longer"), WriteStatus::kNotKnownOnDisk,
                     EIO);
    }));
    // The file grows from 12 to 29 bytes. Reading it back shows what the system holds for the
    // file, not what a disk would hold after a crash.
    EXPECT_EQ(slurp(path), "new contents, a little longer");
    EXPECT_EQ(statOf(path).st_ino, inode);
    EXPECT_EQ(listing(scratch.file("")), (std::vector<std::string>{"f", "link"}));
}

// ---------------------------------------------------------------------------------------------
// Roads that only a refusing kernel or a full disk makes the engine take

TEST_F(InPlaceWriteTest, WhereNoRoomCanBeReservedButThereIsRoomTheNewTextIsWhole) {
    using adminkit_internal::WriteStatus;
    // The counterpart of the test on a full file system: fallocate() is refused again, but the 100
    // KiB past the old end can be written, so the write must go through.
    const std::string path = dir.file("f");
    const std::string newText = text('n', 400 << 10);
    // ENOSYS, from a kernel without fallocate(), means the same as EOPNOTSUPP.
    for (const int refusal : {EOPNOTSUPP, ENOSYS}) {
        SCOPED_TRACE(std::strerror(refusal));
        // Each pass starts again from 300 KiB; otherwise the second would find the 400 KiB of the
        // first and have nothing to extend.
        spit(path, text('o', 300 << 10));
        ASSERT_EQ(link(path.c_str(), dir.file("link").c_str()), 0);
        const ino_t inode = statOf(path).st_ino;
        EXPECT_TRUE(runInChild([&] {
            refuseCalls({{__NR_fallocate, refusal}});
            expectResult(writeWith(path, newText), WriteStatus::kWrittenInPlace, 0);
        }));
        EXPECT_TRUE(slurp(path) == newText) << slurp(path).size() << " bytes";
        EXPECT_EQ(statOf(path).st_ino, inode);
        EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"f", "link"}));
        // The next pass makes this link again, and link() does not overwrite an existing name.
        ASSERT_EQ(unlink(dir.file("link").c_str()), 0);
    }
}

// Checks the boundary on both roads: with a limit of 1000 bytes, 1001 must be refused and 1000
// accepted. An off-by-one in the check would fail one of the two writes.
TEST_F(InPlaceWriteTest, AFileSizeLimitIsReachedExactly) {
    using adminkit_internal::WriteStatus;
    const std::string path = dir.file("f");
    for (const bool hardLinked : {false, true}) {
        SCOPED_TRACE(hardLinked ? "hard-linked: written in place" : "replaced");
        spit(path, "old");
        if (hardLinked) {
            ASSERT_EQ(link(path.c_str(), dir.file("link").c_str()), 0);
        }
        EXPECT_TRUE(runInChild([&] {
            const struct rlimit limit = {1000, 1000};
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
            // The refused write comes first, in the same child, so the write after it also shows
            // that the refusal left the file and the process usable.
            expectResult(writeWith(path, text('n', 1001)), WriteStatus::kFailed, EFBIG);
            expectResult(writeWith(path, text('n', 1000)),
                         hardLinked ? WriteStatus::kWrittenInPlace : WriteStatus::kReplaced, 0);
        }));
        EXPECT_EQ(slurp(path), text('n', 1000));
        // The first pass has no link to remove; std::filesystem::remove() then returns false
        // instead of throwing.
        std::filesystem::remove(dir.file("link"));
    }
}

// All nine bytes reach the reader, and still the write must count as failed, because close()
// reported an error.
TEST_F(InPlaceWriteTest, AFailedCloseAfterWritingThroughAFifoIsAFailure) {
    using adminkit_internal::WriteStatus;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(runInChild([&] {
        // The reader takes the text it expects and stops: the writer's descriptor stays open
        // when its close is refused, so no end of the stream ever comes.
        std::string got(9, '\0');
        // Opening a FIFO for writing waits until someone opens it for reading, so the reader needs
        // a thread of its own beside the writer.
        std::thread reader([&] {
            const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            size_t at = 0;
            // A read from a FIFO may return fewer bytes than asked for, so the loop goes on from
            // where the last one ended. After an error the rest of the buffer stays zero and the
            // comparison below fails.
            while (fd >= 0 && at < got.size()) {
                const ssize_t n = read(fd, &got[at], got.size() - at);
                if (n <= 0) {
                    break;
                }
                at += static_cast<size_t>(n);
            }
        });
        refuseCalls({{__NR_close, EIO}});
        expectResult(writeWith(fifo, "fifo text"), WriteStatus::kFailed, EIO);
        // The join must come before the buffer is compared, since the thread writes into it.
        reader.join();
        EXPECT_EQ(got, "fifo text");
    }));
}

// With contents marked as able to change, the text is first held in a copy and then read back into
// the file. Both children make that reading fail, once with EIO and once with ENOMEM, and the old
// 12 bytes must survive.
TEST_F(InPlaceWriteTest, AHeldCopyThatCannotBeReadBackKeepsTheOldContents) {
    using adminkit_internal::Contents;
    using adminkit_internal::ContentSink;
    using adminkit_internal::WriteStatus;
    const std::string path = dir.file("f");
    spit(path, "old contents");
    ASSERT_EQ(link(path.c_str(), dir.file("link").c_str()), 0);
    const std::string newText = text('n', 100 << 10);
    // The copy is read back with pread(), which fails; or there is no memory for its slices.
    EXPECT_TRUE(runInChild([&] {
        refuseCalls({{__NR_pread64, EIO}});
        const auto result = adminkit_internal::replaceContents(
            path.c_str(), [&](ContentSink& sink) { sink.write(newText); }, Contents::kMayChange);
        expectResult(result, WriteStatus::kFailed, EIO);
    }));
    EXPECT_EQ(slurp(path), "old contents");
    if (kSanitizerAllocator) {
        return;  // the sanitizer's allocator does not fail under an address-space limit
    }
    EXPECT_TRUE(runInChild([&] {
        limitAddressSpace();
        // The blocks are kept outside the callback so that memory stays exhausted after it
        // returns, while the copy is being read back.
        std::vector<void*> hoard;
        const auto result = adminkit_internal::replaceContents(
            path.c_str(),
            [&](ContentSink& sink) {
                sink.write(newText);
                // Once the copy is made, nothing is left for the slices it is read back in.
                while (void* block = std::malloc(16 << 10)) {
                    hoard.push_back(block);
                }
            },
            Contents::kMayChange);
        // The memory is given back before the result is checked, because reporting a mismatch
        // needs some itself.
        for (void* block : hoard) {
            std::free(block);
        }
        expectResult(result, WriteStatus::kFailed, ENOMEM);
    }));
    EXPECT_EQ(slurp(path), "old contents");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"f", "link"}));
}

// The mount point and the mounted file lie in one directory, so comparing device numbers finds no
// difference. The absence of IN_CREATE shows that the mount was noticed before anything was
// staged.
TEST_F(InPlaceWriteTest, ABindMountedFileOnTheSameFileSystemIsWrittenWithNothingStaged) {
    using adminkit_internal::WriteStatus;
    TempDir scratchDir;
    ScratchMount full(scratchDir.file("mnt"), "size=1m,nr_inodes=64");
    SKIP_UNLESS_MOUNTED(full);
    const std::string original = full.file("f");
    spit(original, text('o', 300 << 10));
    const std::string target = full.file("mounted");
    spit(target, "");
    ASSERT_EQ(mount(original.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    full.useUp(ScratchMount::kBlocks);
    const std::vector<std::string> before = listing(full.file(""));
    const std::string shorter = text('s', 100 << 10);

    adminkit_internal::WriteResult result;
    const auto events = eventsDuring(full.file(""), [&] { result = writeWith(target, shorter); });

    // The same device as its directory: only the mount says that no rename can succeed.
    expectResult(result, WriteStatus::kWrittenInPlace, 0);
    EXPECT_TRUE(slurp(original) == shorter);
    EXPECT_EQ(countEvents(events, IN_CREATE), 0u);
    EXPECT_EQ(listing(full.file("")), before);
    EXPECT_EQ(umount2(target.c_str(), MNT_DETACH), 0);
}

// With statx() refused, a mount or an append-only directory has to be recognised by other means.
// Neither file has a second hard link, so an in-place result can come only from those means.
TEST_F(InPlaceWriteTest, WhereStatxSaysNothingTheFallbacksDecide) {
    using adminkit_internal::WriteStatus;
    TempDir scratchDir;
    ScratchMount scratch(scratchDir.file("mnt"), "size=4m");
    SKIP_UNLESS_MOUNTED(scratch);
    // A file mounted from another file system (the test's directory's), found by its other
    // device.
    const std::string original = dir.file("f");
    spit(original, "old");
    const std::string mounted = scratch.file("mounted");
    spit(mounted, "");
    ASSERT_EQ(mount(original.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    std::vector<std::string> paths = {mounted};
    // An append-only directory, found by its inode flags, where the kernel lets the test set
    // them.
    const std::string sub = scratch.file("append-only");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    spit(sub + "/f", "old");
    // An append-only directory accepts new names but lets none be removed or renamed, so a staged
    // file could neither replace the target nor be cleaned up. This object is declared after the
    // scratch mount and is therefore destroyed before it.
    const InodeFlagsSet flagged(sub, FS_APPEND_FL);
    if (flagged.error() == 0) {
        paths.push_back(sub + "/f");
    } else {
        std::cerr << "not checked: an append-only directory: " << std::strerror(flagged.error())
                  << "\n";
    }
    EXPECT_TRUE(runInChild([&] {
        refuseCalls({{__NR_statx, ENOSYS}});
        for (const std::string& path : paths) {
            SCOPED_TRACE(path);
            const std::string place = std::filesystem::path(path).parent_path().string();
            adminkit_internal::WriteResult result;
            const auto events = eventsDuring(place, [&] { result = writeWith(path, "new"); });
            expectResult(result, WriteStatus::kWrittenInPlace, 0);
            EXPECT_EQ(countEvents(events, IN_CREATE), 0u);
        }
    }));
    for (const std::string& path : paths) {
        EXPECT_EQ(slurp(path), "new") << path;
    }
    // The text written through the mount must have arrived in the file behind it, on the other
    // file system.
    EXPECT_EQ(slurp(original), "new");
    EXPECT_EQ(umount2(mounted.c_str(), MNT_DETACH), 0);
}

// The child looks at its own open descriptors while the contents are being made, when the held
// copy is already open. The copy is expected in TMPDIR when that is set and in /tmp otherwise.
TEST_F(InPlaceWriteTest, TheHeldCopyGoesToTheTemporaryDirectoryFirst) {
    using adminkit_internal::Contents;
    using adminkit_internal::ContentSink;
    const std::string path = dir.file("f");
    spit(path, "old");
    ASSERT_EQ(link(path.c_str(), dir.file("link").c_str()), 0);
    const std::string tmpdir = dir.file("tmp");
    ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
    // Where the held copy is: the directory of the unnamed file open when the contents are made.
    const auto heldIn = [] {
        std::string place;
        for (const std::string& fd : listing("/proc/self/fd")) {
            char target[4096];
            const ssize_t length =
                readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
            const std::string link(target, length > 0 ? static_cast<size_t>(length) : 0);
            const size_t name = link.find("/#");
            if (name != std::string::npos && link.find("(deleted)") != std::string::npos) {
                // For a link text such as "/tmp/#123 (deleted)", the match is at index 4, and what
                // stands before it, "/tmp", is the directory.
                place = link.substr(0, name);
            }
        }
        return place;
    };
    for (const bool tmpdirSet : {false, true}) {
        SCOPED_TRACE(tmpdirSet ? "TMPDIR set" : "TMPDIR unset");
        EXPECT_TRUE(runInChild([&] {
            if (tmpdirSet) {
                ASSERT_EQ(setenv("TMPDIR", tmpdir.c_str(), 1), 0);
            } else {
                ASSERT_EQ(unsetenv("TMPDIR"), 0);
            }
            std::string place;
            const auto result = adminkit_internal::replaceContents(
                path.c_str(),
                [&](ContentSink& sink) {
                    // A place once found is kept, should the callback be run again.
                    place = place.empty() ? heldIn() : place;
                    sink.write("new");
                },
                Contents::kMayChange);
            expectResult(result, adminkit_internal::WriteStatus::kWrittenInPlace, 0);
            EXPECT_EQ(place, tmpdirSet ? tmpdir : "/tmp");
        }));
        EXPECT_EQ(slurp(path), "new");
    }
}
