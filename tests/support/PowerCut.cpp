/*
 * Builds an ext4 or XFS file system in an image file, mounts it through a loop device and puts a
 * write through simulated power cuts. Construction stops at the first step that fails, leaving the
 * reason in error_ and mounted_ false. cutPowerAround() then repeats one round: prepare, flush,
 * fork the writer, cut, reap the child, remount, check. The order matters: the first round times
 * the write, which bounds the random delays of the later ones, and the remount can only succeed
 * once the child has let go of its files.
 */
#include "PowerCut.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace {

// The shutdown call of ext4 (EXT4_IOC_SHUTDOWN) and XFS (XFS_IOC_GOINGDOWN), and its flag for
// leaving the log as it is on the disk (EXT4_GOING_FLAGS_NOLOGFLUSH,
// XFS_FSOP_GOING_FLAGS_NOLOGFLUSH).
constexpr unsigned long kShutDown = _IOR('X', 125, uint32_t);
constexpr uint32_t kNoLogFlush = 2;

// How to make one kind of file system. mkfs[0] is the bare program name; the constructor works on
// a copy, in which it puts the full path there and appends the image as the last argument.
struct FileSystemType {
    const char* name;
    off_t mebibytes;  // the size of the image; XFS takes no less than 300 MiB
    std::vector<std::string> mkfs;
    const char* package;  // the Debian package of mkfs
};

// The result points into a static table, so it stays valid for the rest of the process; an unknown
// name gives nullptr.
const FileSystemType* typeNamed(const std::string& name) {
    static const FileSystemType types[] = {
        // Everything made at once, so that nothing is written in the background after mounting.
        {"ext4",
         64,
         {"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0,nodiscard"},
         "e2fsprogs"},
        {"xfs", 300, {"mkfs.xfs", "-q", "-f", "-K"}, "xfsprogs"},
    };
    for (const FileSystemType& type : types) {
        if (name == type.name) {
            return &type;
        }
    }
    return nullptr;
}

// The program `name` where root finds it, in PATH or in the system's directories of programs,
// or the empty text.
std::string programNamed(const std::string& name) {
    std::vector<std::string> places;
    const char* path = std::getenv("PATH");
    // Cuts PATH at its colons: "/bin:/usr/bin" gives "/bin", then "/usr/bin". Without a colon,
    // npos makes substr() take the whole rest and ends the loop.
    for (std::string rest = path != nullptr ? path : ""; !rest.empty();) {
        const size_t colon = rest.find(':');
        places.push_back(rest.substr(0, colon));
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    places.insert(places.end(), {"/usr/sbin", "/sbin"});
    for (const std::string& place : places) {
        const std::string candidate = place + "/" + name;
        // An empty entry of PATH would turn the candidate into "/name", so it is passed over.
        if (!place.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// Runs `args` with its output sent to `log`; the empty text, or what went wrong.
std::string failureOf(const std::vector<std::string>& args, const std::string& log) {
    const ProgramExit exit = runQuietly(args, log, log);
    if (exit.startError != 0) {
        return args[0] + ": " + std::strerror(exit.startError);
    }
    if (exit.status != 0) {
        const std::string said = slurp(log);
        // Only the first line of the output goes into the message; without a newline, npos keeps
        // all of it.
        return args[0] + " failed: " + said.substr(0, said.find('\n'));
    }
    return {};
}

// Attaches a free loop device to the file `image`, to be detached again once the last user of
// the device is gone; the device's path and an open descriptor of it, which holds it until it is
// mounted, or the empty text with errno set.
std::string attachLoopDevice(const std::string& image, int& held) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    std::string device;
    int error = control < 0 || backing < 0 ? errno : 0;
    // Another process may take the free device first.
    for (int attempt = 0; error == 0 && attempt < 16; ++attempt) {
        // This only reports a free number and reserves nothing, which is why the attaching below
        // can still lose the device to another process.
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            error = errno;
            break;
        }
        const std::string candidate = "/dev/loop" + std::to_string(number);
        const int loop = open(candidate.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) {
            error = errno;
            break;
        }
        loop_config config = {};
        // The attached device keeps its own reference to the image, so `backing` can be closed
        // below in either case.
        config.fd = static_cast<uint32_t>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        const bool attached = ioctl(loop, LOOP_CONFIGURE, &config) == 0;
        // EBUSY means that another process was faster: it counts as no error, so the loop asks for
        // a new number. Any other errno ends the loop.
        error = attached || errno == EBUSY ? 0 : errno;
        if (attached) {
            device = candidate;
            // With autoclear set, closing the last descriptor would detach the device at once, so
            // this one stays open and the caller must close it after mounting.
            held = loop;
            break;
        }
        close(loop);
    }
    if (control >= 0) {
        close(control);
    }
    if (backing >= 0) {
        close(backing);
    }
    // Set last, because close() may change errno. No device and no error means that all 16
    // attempts lost the race, which is reported as EBUSY.
    errno = device.empty() && error == 0 ? EBUSY : error;
    return device;
}

}  // namespace

// Each name here needs an entry in the table of typeNamed(), or the constructor refuses it.
const std::vector<std::string>& powerCutFileSystems() {
    static const std::vector<std::string> names = {"ext4", "xfs"};
    return names;
}

// The tmpfs is set up by the initializer of disk_, before any check runs. Its 400 MiB leave room
// for the larger image, the 300 MiB of XFS.
LoopFileSystem::LoopFileSystem(const TempDir& dir, const std::string& type)
    : disk_(dir.file("disk"), "size=400m,mode=0700"), type_(type), root_(dir.file(type)) {
    const FileSystemType* known = typeNamed(type);
    if (known == nullptr) {
        error_ = "no file system " + type + " to cut the power of";
        return;
    }
    if (geteuid() != 0) {
        error_ = "needs root, to attach a loop device and shut its file system down";
        return;
    }
    if (!disk_.mounted()) {
        error_ = "no tmpfs for the image: " + disk_.error();
        return;
    }
    std::vector<std::string> mkfs = known->mkfs;
    mkfs[0] = programNamed(mkfs[0]);
    if (mkfs[0].empty()) {
        // The name comes from the table, since the copy in `mkfs` has just been overwritten with
        // the empty text.
        error_ = known->mkfs[0] + " is not installed (package " + known->package + ")";
        return;
    }
    image_ = disk_.file("image");
    mkfs.push_back(image_);
    const int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Mebibytes to bytes: 64 << 20 is 67108864. ftruncate() sets only the length, so the tmpfs
    // gives up memory only for the blocks that get written.
    if (fd < 0 || ftruncate(fd, known->mebibytes << 20) != 0) {
        error_ = image_ + ": " + std::strerror(errno);
    }
    if (fd >= 0) {
        close(fd);
    }
    if (error_.empty()) {
        error_ = failureOf(mkfs, dir.file("mkfs.log"));
    }
    if (!error_.empty()) {
        return;
    }
    if (mkdir(root_.c_str(), 0755) != 0) {
        error_ = root_ + ": " + std::strerror(errno);
        return;
    }
    mounted_ = mount();
}

// A lazy unmount succeeds even while something still has a file open there. It runs before disk_,
// which holds the image, is destroyed.
LoopFileSystem::~LoopFileSystem() {
    if (mounted_) {
        umount2(root_.c_str(), MNT_DETACH);
    }
}

bool LoopFileSystem::mount() {
    int held = -1;
    const std::string device = attachLoopDevice(image_, held);
    if (device.empty()) {
        error_ = std::string("no loop device: ") + std::strerror(errno);
        return false;
    }
    const bool done =
        ::mount(device.c_str(), root_.c_str(), type_.c_str(), MS_NOSUID | MS_NODEV, nullptr) == 0;
    if (!done) {
        error_ = type_ + " on " + device + ": " + std::strerror(errno);
    }
    // After a successful mount the file system holds the device; after a failed one this is the
    // last descriptor, and closing it detaches the device.
    close(held);
    return done;
}

void LoopFileSystem::flush() const {
    // syncfs() takes any descriptor on the file system and writes out that one alone, so the root
    // directory will do.
    const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_TRUE(fd >= 0 && syncfs(fd) == 0) << root_ << ": " << std::strerror(errno);
    if (fd >= 0) {
        close(fd);
    }
}

void LoopFileSystem::cutPower() const {
    const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    uint32_t flags = kNoLogFlush;
    EXPECT_TRUE(fd >= 0 && ioctl(fd, kShutDown, &flags) == 0)
        << "cannot shut " << root_ << " down: " << std::strerror(errno);
    if (fd >= 0) {
        close(fd);
    }
}

bool LoopFileSystem::comeBack() {
    // Without MNT_DETACH this fails with EBUSY while any process still uses the file system, so
    // writers must have been reaped. On failure mounted_ stays true and the destructor detaches
    // it.
    if (umount2(root_.c_str(), 0) != 0) {
        ADD_FAILURE() << "cannot unmount " << root_ << ": " << std::strerror(errno);
        return false;
    }
    mounted_ = mount();
    EXPECT_TRUE(mounted_) << error_;
    return mounted_;
}

void cutPowerAround(LoopFileSystem& fs, const PowerCutScenario& scenario, int randomCuts) {
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("random cuts from seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::chrono::microseconds took(0);
    // Round 0 cuts after the write, so randomCuts = 3 makes four rounds. A failure noted by an
    // EXPECT or by check() stops the next round from starting.
    for (int cut = 0; cut <= randomCuts && !::testing::Test::HasFailure(); ++cut) {
        scenario.prepare();
        fs.flush();
        std::chrono::microseconds delay(0);
        if (cut > 0) {
            // Both ends are included: a first write of 1800 us gives delays from 0 to 1800 us.
            delay = std::chrono::microseconds(
                std::uniform_int_distribution<long>(0, static_cast<long>(took.count()))(random));
        }
        SCOPED_TRACE(cut == 0 ? std::string("power cut after the write")
                              : "power cut " + std::to_string(delay.count()) +
                                    " us after the write started");
        // Empties the stdio buffers before the fork, so that the child has no copy of pending
        // output to print again.
        std::fflush(nullptr);
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        ASSERT_GE(child, 0) << std::strerror(errno);
        if (child == 0) {
            // _exit() keeps the child from running the exit handlers and destructors of the test
            // process, which would include unmounting.
            _exit(scenario.write());
        }
        int status = 0;
        if (cut > 0) {
            std::this_thread::sleep_for(delay);
            fs.cutPower();
        }
        // Reaping comes before comeBack(), as the child's open files would block the unmount. In a
        // random round the child may have finished before the cut, so either outcome is accepted
        // here.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (cut == 0) {
            // Includes the fork and the exit of the child, so a later delay can also fall just
            // before or after the write itself.
            took = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start);
            fs.cutPower();
            ASSERT_TRUE(succeeded) << "the write failed, with the power on";
        }
        ASSERT_TRUE(fs.comeBack());
        scenario.check(succeeded);
    }
}
