// The staged road: attributes, owners and set-id bits carried over, renames refused by the
// directory's rules, file systems without unnamed files or attributes, long names, and staged
// files that cannot be linked or removed.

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

using StagedReplacementTest = TempDirTest;

}  // namespace

namespace {

// An access ACL as the kernel stores it: the owner rw-, user 4321 r--, the group r--, mask r--,
// others ---.
std::string accessAcl() {
    struct Entry {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    const Entry entries[] = {
        {0x01, 6, 0xffffffff}, {0x02, 4, 4321},       {0x04, 4, 0xffffffff},
        {0x10, 4, 0xffffffff}, {0x20, 0, 0xffffffff},
    };
    std::string acl(4, '\0');
    acl[0] = 2;  // version
    acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return acl;
}

}  // namespace

TEST_F(StagedReplacementTest, ExtendedAttributesAndAclsAreKept) {
    const std::string path = dir.file("f");
    spit(path, "old");
    if (setxattr(path.c_str(), "user.origin", "kept", 4, 0) != 0) {
        GTEST_SKIP() << "the temporary directory keeps no user attributes: "
                     << std::strerror(errno);
    }
    std::vector<std::pair<const char*, std::string>> expected = {{"user.origin", "kept"}};
    // The ACL, and the namespaces that only privileged processes may write (labels live in
    // security.), where this file system and this process have them.
    const std::pair<const char*, std::string> optional[] = {
        {"system.posix_acl_access", accessAcl()},
        {"trusted.origin", "root"},
        {"security.label", "label"},
    };
    for (const auto& [name, value] : optional) {
        if (setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) {
            expected.emplace_back(name, value);
        } else {
            std::cerr << "not checked: " << name << ": " << std::strerror(errno) << "\n";
        }
    }
    const ino_t inode = statOf(path).st_ino;

    writeFile("new", path);

    EXPECT_EQ(slurp(path), "new");
    EXPECT_NE(statOf(path).st_ino, inode) << "not replaced";
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(attribute(path, name), value) << name;
    }
    if (expected.size() > 1 && std::strcmp(expected[1].first, "system.posix_acl_access") == 0) {
        EXPECT_EQ(statOf(path).st_mode & 0777, 0640u);  // what the ACL gives
    }
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(StagedReplacementTest, NoAclIsInheritedThatTheOldFileDidNotHave) {
    // A directory whose default ACL grants user 4321 access to new files.
    const std::string sub = dir.file("shared");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string acl = accessAcl();
    if (setxattr(sub.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "the temporary directory keeps no ACLs: " << std::strerror(errno);
    }
    const std::string path = sub + "/f";
    spit(path, "old");
    ASSERT_EQ(removexattr(path.c_str(), "system.posix_acl_access"), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);

    writeFile("new", path);

    EXPECT_EQ(slurp(path), "new");
    EXPECT_EQ(attribute(path, "system.posix_acl_access"), "<No data available>");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
}

TEST_F(StagedReplacementTest, AnAttributeThatCannotBeCopiedIsKeptByWritingInPlace) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to leave the file to another user";
    }
    // The writer may write the file but not read it, so it cannot read its user attribute.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir.file("f");
    spit(path, "old");
    if (setxattr(path.c_str(), "user.origin", "kept", 4, 0) != 0) {
        GTEST_SKIP() << "the temporary directory keeps no user attributes: "
                     << std::strerror(errno);
    }
    ASSERT_EQ(chmod(path.c_str(), 0662), 0);
    const ino_t inode = statOf(path).st_ino;

    EXPECT_TRUE(runAsUnprivileged([&] { writeFile("new", path); }));

    EXPECT_EQ(slurp(path), "new");
    EXPECT_EQ(statOf(path).st_ino, inode);
    EXPECT_EQ(attribute(path, "user.origin"), "kept");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(StagedReplacementTest, SetIdBitsFollowTheOwnerAndGroupThatAreKept) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to give files to other users";
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    constexpr unsigned kOther = 4321;
    constexpr unsigned kNobody = kUnprivilegedId;
    const struct {
        const char* what;
        bool unprivileged;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        // after the write
        uid_t newUid;
        gid_t newGid;
        mode_t newMode;
    } cases[] = {
        {"root keeps owner, group and both bits", false, kOther, kOther + 1, 06755, kOther,
         kOther + 1, 06755},
        {"neither owner nor group can be kept", true, kOther, kOther + 1, 06777, kNobody, kNobody,
         0777},
        // The group is kept, but a write by anyone unprivileged clears set-group-id on a file
        // that its group may run, as it does on any file written in place.
        {"neither kept, not runnable by the group", true, kOther, kOther + 1, 06767, kNobody,
         kNobody, 0767},
        {"the group is kept, runnable by it", true, kOther, kNobody, 06777, kNobody, kNobody, 0777},
        {"the group is kept, not runnable by it", true, kOther, kNobody, 06767, kNobody, kNobody,
         02767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("f");
        spit(path, "old");
        ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.unprivileged) {
            EXPECT_TRUE(runAsUnprivileged([&] { writeFile("new", path); }));
        } else {
            writeFile("new", path);
        }
        const struct stat info = statOf(path);
        EXPECT_EQ(slurp(path), "new");
        EXPECT_EQ(info.st_uid, c.newUid);
        EXPECT_EQ(info.st_gid, c.newGid);
        EXPECT_EQ(info.st_mode & 07777, c.newMode) << std::oct << (info.st_mode & 07777);
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

TEST_F(StagedReplacementTest, RefusedRenameWritesInPlaceWithoutStagingAgain) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to give the file to another user";
    }
    // In a sticky directory only a file's owner may rename over it, but anyone may write it.
    const std::string sticky = dir.file("sticky");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(sticky.c_str(), 0), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string path = sticky + "/shared";
    spit(path, "old");
    ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    const ino_t inode = statOf(path).st_ino;

    const auto events = eventsDuring(sticky, [&] {
        EXPECT_TRUE(runAsUnprivileged([&] { writeFile("written by another user", path); }));
    });

    EXPECT_EQ(slurp(path), "written by another user");
    EXPECT_EQ(statOf(path).st_ino, inode);
    // One staged file, named for the rename that was refused; no second one.
    EXPECT_EQ(countEvents(events, IN_CREATE), 1u);
    EXPECT_EQ(listing(sticky), std::vector<std::string>{"shared"});
}

TEST_F(StagedReplacementTest, NothingIsWrittenToTheFileAfterItsRename) {
    const std::string path = dir.file("f");
    spit(path, "old");
    const int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    const ino_t inode = statOf(path).st_ino;

    const auto events = eventsDuring(dir.path(), [&] { writeFile("new", path); });

    EXPECT_EQ(slurp(path), "new");
    EXPECT_NE(statOf(path).st_ino, inode);
    char held[16] = {};
    EXPECT_EQ(pread(reader, held, sizeof held, 0), 3);
    EXPECT_STREQ(held, "old");
    close(reader);
    const auto renamed = std::find_if(events.begin(), events.end(), [](const NameEvent& e) {
        return (e.mask & IN_MOVED_TO) != 0 && e.name == "f";
    });
    ASSERT_NE(renamed, events.end());
    for (auto it = renamed + 1; it != events.end(); ++it) {
        EXPECT_FALSE(it->name == "f" && (it->mask & (IN_OPEN | IN_MODIFY)) != 0)
            << "event " << std::hex << it->mask << " on f after the rename";
    }
}

TEST_F(StagedReplacementTest, StagesInANamedFileWithoutUnnamedFiles) {
    const std::string path = dir.file("f");
    spit(path, "old contents");
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    const ino_t inode = statOf(path).st_ino;
    const std::string big = text('n', 65536);
    EXPECT_TRUE(runInChild([&] {
        refuseUnnamedFiles(false);
        // A write that fails half way, with SIGXFSZ ignored so that it fails with EFBIG.
        const struct rlimit limit = {4096, 4096};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        signal(SIGXFSZ, SIG_IGN);
        writeFile(big, path);
        writeFile(big, dir.file("new"));
        EXPECT_EQ(slurp(path), "old contents");
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});

        writeFile("replaced", path);
        writeFile("created", dir.file("new"));
    }));
    EXPECT_EQ(slurp(path), "replaced");
    EXPECT_NE(statOf(path).st_ino, inode);
    EXPECT_EQ(statOf(path).st_mode & 07777, 0604u);
    EXPECT_EQ(slurp(dir.file("new")), "created");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"f", "new"}));
}

TEST_F(StagedReplacementTest, NewFileIsCreatedInPlaceWhereNothingCanBeStaged) {
    const std::string path = dir.file("f");
    EXPECT_TRUE(runInChild([&] {
        refuseUnnamedFiles(true);
        umask(027);
        writeFile("created in place", path);
    }));
    EXPECT_EQ(slurp(path), "created in place");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(StagedReplacementTest, FileSystemWithoutAttributesStillReplacesByRename) {
    const std::string path = dir.file("f");
    spit(path, "old");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const ino_t inode = statOf(path).st_ino;
    EXPECT_TRUE(runInChild([&] {
        refuseCalls({{__NR_flistxattr, ENOTSUP}});
        writeFile("new", path);
    }));
    EXPECT_EQ(slurp(path), "new");
    EXPECT_NE(statOf(path).st_ino, inode) << "written in place";
    EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(StagedReplacementTest, NoSpaceForAnAttributeKeepsTheOldFileAndItsAttribute) {
    const std::string path = dir.file("f");
    spit(path, "old");
    if (setxattr(path.c_str(), "user.origin", "kept", 4, 0) != 0) {
        GTEST_SKIP() << "the temporary directory keeps no user attributes: "
                     << std::strerror(errno);
    }
    const ino_t inode = statOf(path).st_ino;
    EXPECT_TRUE(runInChild([&] {
        refuseCalls({{__NR_fsetxattr, ENOSPC}});
        const adminkit_internal::WriteResult result = adminkit_internal::replaceContents(
            path.c_str(), [](adminkit_internal::ContentSink& sink) { sink.write("new"); });
        EXPECT_EQ(result.status, adminkit_internal::WriteStatus::kFailed);
        EXPECT_EQ(result.error, ENOSPC);
    }));
    EXPECT_EQ(slurp(path), "old");
    EXPECT_EQ(statOf(path).st_ino, inode);
    EXPECT_EQ(attribute(path, "user.origin"), "kept");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(StagedReplacementTest, StagedFileThatCannotBeLinkedIsStagedUnderAName) {
    const std::string path = dir.file("f");
    spit(path, "old");
    const ino_t inode = statOf(path).st_ino;
    EXPECT_TRUE(runInChild([&] {
        // Neither way of giving an unnamed file a name is open.
        refuseCalls({{__NR_linkat, ENOENT}, {__NR_link, ENOENT}});
        const auto events = eventsDuring(dir.path(), [&] {
            writeFile("replaced", path);
            writeFile("created", dir.file("new"));
        });
        // Each write made one named file and renamed it into place.
        EXPECT_EQ(countEvents(events, IN_CREATE), 2u);
        EXPECT_EQ(countEvents(events, IN_MOVED_TO), 2u);
    }));
    EXPECT_EQ(slurp(path), "replaced");
    EXPECT_NE(statOf(path).st_ino, inode) << "written in place";
    EXPECT_EQ(slurp(dir.file("new")), "created");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"f", "new"}));
}

TEST_F(StagedReplacementTest, FilesWithNamesUpToTheLongestAreReplaced) {
    // The temporary name beside the file is shortened to fit; with unnamed files the name is
    // only given at the end, otherwise the file is staged under it.
    for (const bool unnamed : {true, false}) {
        for (const size_t length : {size_t{245}, size_t{246}, size_t{250}, size_t{255}}) {
            SCOPED_TRACE(std::to_string(length) + (unnamed ? " bytes, unnamed" : " bytes, named"));
            const std::string path = dir.file(std::string(length, 'n'));
            spit(path, "old");
            const ino_t inode = statOf(path).st_ino;
            EXPECT_TRUE(runInChild([&] {
                if (!unnamed) {
                    refuseUnnamedFiles(false);
                }
                writeFile("new", path);
            }));
            EXPECT_EQ(slurp(path), "new");
            EXPECT_NE(statOf(path).st_ino, inode) << "not replaced";
            EXPECT_EQ(listing(dir.path()), std::vector<std::string>{std::string(length, 'n')});
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
    }
}

TEST_F(StagedReplacementTest, AppendOnlyOrImmutableDirectoryIsWrittenInPlaceWithoutStaging) {
    using adminkit_internal::WriteStatus;
    TempDir scratchDir;
    ScratchMount scratch(scratchDir.file("mnt"), "size=4m");
    SKIP_UNLESS_MOUNTED(scratch);
    const struct {
        const char* what;
        int flag;
    } cases[] = {{"append-only", FS_APPEND_FL}, {"immutable", FS_IMMUTABLE_FL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sub = scratch.file(c.what);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        const std::string path = sub + "/f";
        spit(path, "old contents");
        const ino_t inode = statOf(path).st_ino;
        const InodeFlagsSet flagged(sub, c.flag);
        if (flagged.error() != 0) {
            GTEST_SKIP() << "the kernel refuses the " << c.what
                         << " flag on a tmpfs directory: " << std::strerror(flagged.error());
        }

        adminkit_internal::WriteResult result;
        const auto events = eventsDuring(sub, [&] { result = writeWith(path, "new"); });

        expectResult(result, WriteStatus::kWrittenInPlace, 0);
        EXPECT_EQ(slurp(path), "new");
        EXPECT_EQ(statOf(path).st_ino, inode);
        EXPECT_EQ(listing(sub), std::vector<std::string>{"f"});
        EXPECT_EQ(countEvents(events, IN_CREATE), 0u);
    }
}

TEST_F(StagedReplacementTest, AStagedFileThatCannotBeRemovedIsAFailure) {
    using adminkit_internal::ContentSink;
    using adminkit_internal::WriteStatus;
    TempDir scratchDir;
    ScratchMount scratch(scratchDir.file("mnt"), "size=4m");
    SKIP_UNLESS_MOUNTED(scratch);
    const std::string sub = scratch.file("d");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string path = sub + "/f";
    spit(path, "old contents");
    // The directory turns append-only while the new contents are staged: the staged file may
    // then be given a name but neither renamed over the file nor removed.
    std::unique_ptr<InodeFlagsSet> flagged;
    const auto result = adminkit_internal::replaceContents(path.c_str(), [&](ContentSink& sink) {
        if (!flagged) {
            flagged = std::make_unique<InodeFlagsSet>(sub, FS_APPEND_FL);
        }
        sink.write("secret new contents");
    });
    if (flagged->error() != 0) {
        GTEST_SKIP() << "the kernel refuses the append-only flag on a tmpfs directory: "
                     << std::strerror(flagged->error());
    }
    expectResult(result, WriteStatus::kFailed, EPERM);
    EXPECT_EQ(slurp(path), "old contents");
    const std::vector<std::string> names = listing(sub);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(".f.", 0), 0u) << names[0];
    EXPECT_EQ(slurp(sub + "/" + names[0]), "") << "the new contents were left beside the file";
}

// ---------------------------------------------------------------------------------------------
// Success means on disk: every entry made is flushed in its directory, and a flush refused is
// no success

TEST_F(StagedReplacementTest, EveryEntryMadeIsFlushedInItsDirectory) {
    spit(dir.file("f"), "old");
    const struct stat top = statOf(dir.path());
    EXPECT_TRUE(runInChild([&] {
        const DirectoryFlushes flushes(0);
        ASSERT_TRUE(flushes.watching()) << std::strerror(flushes.error());

        writeFile("replaced", dir.file("f"));
        EXPECT_EQ(flushes.count(), 1u);
        EXPECT_TRUE(flushes.flushed(top.st_dev, top.st_ino)) << "the replaced file's entry";

        // The directory that writeFile makes, in its parent, and the file's entry in it.
        writeFile("made", dir.file("sub/f"));
        const struct stat sub = statOf(dir.file("sub"));
        EXPECT_TRUE(flushes.flushed(sub.st_dev, sub.st_ino)) << "the new file's entry";
        EXPECT_EQ(flushes.count(), 3u) << "the new directory's entry in its parent";
    }));
    EXPECT_EQ(slurp(dir.file("f")), "replaced");
    EXPECT_EQ(slurp(dir.file("sub/f")), "made");
}

TEST_F(StagedReplacementTest, ARefusedFlushOfTheDirectoryIsNoSuccess) {
    using adminkit_internal::WriteStatus;
    const std::string path = dir.file("f");
    spit(path, "old");
    const ino_t inode = statOf(path).st_ino;
    EXPECT_TRUE(runInChild([&] {
        // An I/O error on every flush of a directory, and on nothing else.
        const DirectoryFlushes flushes(EIO);
        ASSERT_TRUE(flushes.watching()) << std::strerror(flushes.error());

        expectResult(writeWith(path, "replaced"), WriteStatus::kNotKnownOnDisk, EIO);
        expectResult(writeWith(dir.file("new"), "created"), WriteStatus::kNotKnownOnDisk, EIO);
        expectResult(adminkit_internal::writeTextFile("made", dir.file("sub/f").c_str()),
                     WriteStatus::kNotKnownOnDisk, EIO);
        EXPECT_GE(flushes.count(), 3u);
    }));
    // The new contents are in place all the same, and nothing is left beside them.
    EXPECT_EQ(slurp(path), "replaced");
    EXPECT_NE(statOf(path).st_ino, inode);
    EXPECT_EQ(slurp(dir.file("new")), "created");
    EXPECT_EQ(slurp(dir.file("sub/f")), "made");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"f", "new", "sub"}));
}

TEST_F(StagedReplacementTest, ADirectoryThatCannotBeReadIsFlushedWithItsFileSystem) {
    using adminkit_internal::WriteStatus;
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to give the directory to another user";
    }
    // A drop box, which its owner can open only O_PATH, which cannot be flushed.
    const std::string box = makeDropBox(dir);
    const std::string path = box + "/f";
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the file system's flush refused" : "the file system flushed");
        const std::string created = box + (refused ? "/new-refused" : "/new");
        EXPECT_TRUE(runAsUnprivileged([&] {
            if (refused) {
                refuseCalls({{__NR_syncfs, EIO}});
            }
            const WriteStatus status =
                refused ? WriteStatus::kNotKnownOnDisk : WriteStatus::kReplaced;
            expectResult(writeWith(path, refused ? "replaced again" : "created, then replaced"),
                         status, refused ? EIO : 0);
            expectResult(writeWith(created, "created"), status, refused ? EIO : 0);
        }));
        EXPECT_EQ(slurp(path), refused ? "replaced again" : "created, then replaced");
        EXPECT_EQ(slurp(created), "created");
    }
    EXPECT_EQ(listing(box), (std::vector<std::string>{"f", "new", "new-refused"}));
}

TEST_F(StagedReplacementTest, ARenameFailingWithAnIoErrorKeepsTheOldContents) {
    using adminkit_internal::WriteStatus;
    const std::string path = dir.file("f");
    spit(path, "old contents");
    const ino_t inode = statOf(path).st_ino;
    EXPECT_TRUE(runInChild([&] {
        refuseCalls({{__NR_rename, EIO}, {__NR_renameat, EIO}, {__NR_renameat2, EIO}});
        expectResult(writeWith(path, "new contents"), WriteStatus::kFailed, EIO);
    }));
    EXPECT_EQ(slurp(path), "old contents");
    EXPECT_EQ(statOf(path).st_ino, inode);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}
