/*
 * Gives tests controlled surroundings: captured standard error, temporary directories, checks run
 * in child processes, private tmpfs mounts and locales built on the spot. A check that would spoil
 * the test process, such as one that gives up root or runs out of memory, runs in a fork; its
 * failed assertions travel as text through a pipe and return as one AssertionResult. ScratchMount
 * tries once per process to enter a mount namespace before the first mount, and TestLocales starts
 * localedef through runQuietly() with a TempDir as its target.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

extern char** environ;

std::string stderrOf(const std::function<void()>& action) {
    // Text buffered before the action belongs to the old target; left unflushed, it would turn up
    // in the capture.
    std::fflush(stderr);
    std::cerr.flush();
    FILE* capture = std::tmpfile();
    if (capture == nullptr) {
        ADD_FAILURE() << "cannot create a file to capture standard error";
        action();
        return {};
    }
    // The swap is made on the descriptor itself, and `saved` keeps the old target open so that it
    // can be put back.
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);

    action();

    // This flush must come before descriptor 2 is restored, or the action's last buffered text
    // would miss the capture.
    std::fflush(stderr);
    std::cerr.flush();
    dup2(saved, STDERR_FILENO);
    close(saved);

    std::string written;
    // Descriptor 2 shared its file offset with the capture, which therefore stands at the end of
    // what was written.
    std::rewind(capture);
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, capture)) > 0) {
        written.append(chunk, got);
    }
    std::fclose(capture);
    return written;
}

// GoogleTest finds this overload by argument-dependent lookup and prints entries with it in failed
// assertions.
void PrintTo(const LogEntry& entry, std::ostream* out) {
    *out << "{level " << entry.level << ", \"" << entry.text << "\"}";
}

namespace {

// Restores search and write permission below `root` so that a test which took it away can still
// be cleaned up by an unprivileged user.
void makeRemovable(const std::filesystem::path& root) {
    std::error_code ignored;
    std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    // The root has its permissions back by now, without which this could not open it. An error
    // ends the walk quietly, as cleaning up is a best effort.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The iterator enters a directory only at the next increment, so the permission added here
        // comes in time. Links are passed over because permissions() follows them and would change
        // a directory outside `root`.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/adminkit-test-XXXXXX";
    // mkdtemp() replaces the six X in place, so `pattern` then holds the real name. An empty
    // TMPDIR counts as unset.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary directory from " << pattern;
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    makeRemovable(path_);
    // The overload with an error code is used because a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const {
    return path_ + "/" + name;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream contents;
    // An empty file sets failbit on `contents`, which does not matter: str() still returns the
    // empty text.
    contents << in.rdbuf();
    return contents.str();
}

void spit(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // Buffered text may reach the file only at close(), so a full disk can show up as late as
    // this; the stream is tested afterwards.
    out.close();
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // One write() may take only part: if 4 of 10 bytes go out, the next turn starts at offset
        // 4 with 6 left.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::thread feedFifo(const std::string& path, const std::string& contents) {
    // Both strings are captured by value, since the thread may outlive the caller's arguments.
    return std::thread([path, contents] {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        // The mask is this thread's alone. With the signal blocked, write() fails with EPIPE and
        // writeAll() returns false.
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        // Opening a FIFO for writing blocks until a reader opens it, so the thread waits here.
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            writeAll(fd, contents);
            close(fd);
        }
    });
}

std::vector<std::string> listing(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives names in no particular order.
    std::sort(names.begin(), names.end());
    return names;
}

struct stat statOf(const std::string& path) {
    struct stat info = {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

void limitAddressSpace() {
    std::ifstream status("/proc/self/status");
    std::string key;
    unsigned long kib = 0;
    // Reads the first word of each line and skips the rest until the VmSize line, whose number is
    // in KiB.
    while (status >> key && key != "VmSize:") {
        status.ignore(LONG_MAX, '\n');
    }
    status >> kib;
    // Leaves 4 MiB to spare: at 100000 KiB in use the limit is 104096 * 1024 = 106594304 bytes.
    // The hard limit drops too, so an unprivileged process cannot raise it again; call this in a
    // child.
    const rlim_t limit = (kib + 4096) * 1024;
    const rlimit rl = {limit, limit};
    setrlimit(RLIMIT_AS, &rl);
}

namespace {

// In the child: where its failed assertions go, and how many there were. Plain variables rather
// than members, so that nothing in the child needs more than a write(2) to report, even once the
// check has used up its descriptors or memory.
int childReportFd = -1;
int childFailures = 0;

// In the child: sends each failed assertion down the pipe to the parent.
class FailureReporter : public ::testing::EmptyTestEventListener {
  public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) {
            return;
        }
        ++childFailures;
        writeAll(childReportFd,
                 std::string(result.file_name() != nullptr ? result.file_name() : "?") + ":" +
                     std::to_string(result.line_number()) + ": " + result.message() + "\n");
    }
};

::testing::AssertionResult runChecked(const std::function<void()>& check, bool dropPrivileges,
                                      int timeoutSeconds) {
    // The exit status sums up the child's run: 0 for a pass, 1 for failed assertions, 2 for an
    // exception, 3 when privileges could not be dropped. The details go through this pipe, which
    // O_CLOEXEC closes in programs that the check executes.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return ::testing::AssertionFailure() << "cannot make a pipe for the child's report";
    }
    // Buffered stdio text would be copied into the child and could come out twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return ::testing::AssertionFailure() << "cannot fork";
    }
    if (child == 0) {
        close(report[0]);
        auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
        // Release() hands over ownership, hence the delete. With the printer gone, failures are
        // told only through the pipe.
        delete listeners.Release(listeners.default_result_printer());
        childReportFd = report[1];
        childFailures = 0;
        listeners.Append(new FailureReporter);
        // The groups go first and the user last: after setuid() the process would no longer have
        // the right to change its groups.
        if (dropPrivileges && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 ||
             setuid(kUnprivilegedId) != 0)) {
            writeAll(report[1], "cannot drop to the unprivileged user\n");
            _exit(3);
        }
        // An exception that escaped would unwind into the child's copy of the test run, which
        // would then carry on beside the parent's.
        try {
            check();
        } catch (const std::exception& e) {
            writeAll(report[1], std::string("exception: ") + e.what() + "\n");
            _exit(2);
        } catch (...) {
            writeAll(report[1], "exception\n");
            _exit(2);
        }
        // _exit() skips static destructors, which would otherwise remove directories the parent
        // still uses, such as the one of reachableCopy().
        _exit(childFailures == 0 ? 0 : 1);
    }
    close(report[1]);

    // Read the report while waiting: the child may leave children of its own that hold the pipe.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    std::string text;
    int status = 0;
    bool ended = false;
    bool timedOut = false;
    for (;;) {
        // Each turn waits up to 20 ms for text and then checks on the child. Reading as it runs
        // also keeps a long report from filling the pipe and blocking the child.
        struct pollfd ready = {report[0], POLLIN, 0};
        if (poll(&ready, 1, ended ? 0 : 20) > 0) {
            char chunk[4096];
            const ssize_t got = read(report[0], chunk, sizeof chunk);
            if (got > 0) {
                text.append(chunk, static_cast<size_t>(got));
                continue;
            }
        }
        if (ended) {
            break;
        }
        if (waitpid(child, &status, WNOHANG) == child) {
            ended = true;  // one more pass drains what is left in the pipe
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // Collects the killed child, so that no zombie stays behind.
            waitpid(child, &status, 0);
            timedOut = true;
            break;
        }
    }
    close(report[0]);

    // The text must be empty as well: a process that the check forks inherits the reporter, and
    // its failures reach the pipe without counting in this child's `childFailures`.
    if (!timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0 && text.empty()) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "in the child process" << (dropPrivileges ? " (unprivileged)" : "") << ":\n" << text;
    // Tested first, because a child killed at the deadline also counts as ended by a signal.
    if (timedOut) {
        failure << "killed after " << timeoutSeconds << " s";
    } else if (WIFSIGNALED(status)) {
        failure << "ended by signal " << WTERMSIG(status);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1) {
        // Status 1 adds nothing here, as the assertions listed above explain it.
        failure << "exited with status " << WEXITSTATUS(status);
    }
    return failure;
}

}  // namespace

::testing::AssertionResult runInChild(const std::function<void()>& check, int timeoutSeconds) {
    return runChecked(check, false, timeoutSeconds);
}

::testing::AssertionResult runAsUnprivileged(const std::function<void()>& check,
                                             int timeoutSeconds) {
    return runChecked(check, true, timeoutSeconds);
}

std::string reachableCopy(const std::string& program) {
    // Kept to the process's end: the programs copied may run until then.
    static const TempDir place;
    static std::vector<std::string> copied;
    const std::string name = std::filesystem::path(program).filename().string();
    const std::string copy = place.file(name);
    if (std::find(copied.begin(), copied.end(), name) != copied.end()) {
        return copy;
    }
    std::error_code error;
    std::filesystem::copy_file(program, copy, error);
    // mkdtemp() makes the directory with mode 0700, so it has to be opened to other users along
    // with the copy.
    if (error || chmod(place.path().c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot copy " << program << " to " << copy << ": "
                      << (error ? error.message() : std::strerror(errno));
        return program;
    }
    // Noted only once the copy is complete, so a failed attempt is never handed out later as a
    // finished one.
    copied.push_back(name);
    return copy;
}

ProgramExit runQuietly(std::vector<std::string> args, const std::string& out,
                       const std::string& err) {
    std::vector<char*> argv;
    // The pointers lead into `args`, this function's own copy, which outlives the call; the extra
    // place is for the closing null pointer.
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Opening one path twice would give two offsets, and the streams would overwrite each other.
    // The actions run in order, so descriptor 1 is already the file when it is duplicated.
    if (err == out) {
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t child = 0;
    const int started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // posix_spawnp() returns its error rather than setting errno, whereas waitpid() sets errno.
    if (started != 0 || waitpid(child, &status, 0) != child) {
        return {started != 0 ? started : errno, -1};
    }
    return {0, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

namespace {

// Writes `text` to the file at `path`, such as a file of /proc/self; false with errno set when
// it fails.
bool writeTo(const char* path, const char* text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const size_t length = std::strlen(text);
    // The text goes out in a single write(), as the kernel requires for the ID maps of a user
    // namespace.
    const bool written = write(fd, text, length) == static_cast<ssize_t>(length);
    // close() may change errno, which the caller is to see as write() left it.
    const int saved = errno;
    close(fd);
    errno = saved;
    return written;
}

// Writes to `path` the map of a user namespace that maps `id` to itself: "ID ID 1".
bool mapToItself(const char* path, unsigned long id) {
    // Formats by hand in fixed buffers, without allocating, as a freshly forked child needs. The
    // digits come out last first: 1000 is stored as "0001" and copied backwards, which gives "1000
    // 1000 1". The do loop gives 0 its one digit.
    char digits[24];
    size_t length = 0;
    do {
        digits[length++] = static_cast<char>('0' + id % 10);
        id /= 10;
    } while (id != 0);
    char line[64];
    size_t at = 0;
    for (int copy = 0; copy < 2; ++copy) {
        for (size_t i = length; i > 0; --i) {
            line[at++] = digits[i - 1];
        }
        line[at++] = ' ';
    }
    line[at++] = '1';
    line[at] = '\0';
    return writeTo(path, line);
}

}  // namespace

int enterOwnMountNamespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        if (errno != EPERM) {
            return errno;
        }
        // Not privileged: a user namespace of its own gives the process the right to mount.
        const uid_t user = geteuid();
        // Both IDs are read before unshare(): in a new user namespace without maps they would read
        // as the overflow ID.
        const gid_t group = getegid();
        // The order matters: an unprivileged process may write gid_map only after setgroups has
        // been denied.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !mapToItself("/proc/self/uid_map", user) ||
            !writeTo("/proc/self/setgroups", "deny") || !mapToItself("/proc/self/gid_map", group)) {
            return errno;
        }
    }
    // The new namespace starts with copies of the mounts that may still share events with the
    // originals; making them all private stops that.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return errno;
    }
    return 0;
}

ScratchMount::ScratchMount(const std::string& path, const std::string& options) : path_(path) {
    // Where no namespace can be made, a process that may mount still mounts, where the machine
    // sees it until the end of the test.
    static const int namespaceError = enterOwnMountNamespace();
    // The directory must not exist yet; if it does, nothing is mounted and error() gives the
    // reason.
    if (mkdir(path.c_str(), 0755) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        error_ = std::strerror(errno);
        // Both reasons are given, since the failed namespace is often why the mount was refused.
        if (namespaceError != 0) {
            error_ += std::string(" (and no mount namespace of the test's own: ") +
                      std::strerror(namespaceError) + ")";
        }
        return;
    }
    mounted_ = true;
}

ScratchMount::~ScratchMount() {
    if (mounted_) {
        // Detaching works even while files on the mount are still open.
        umount2(path_.c_str(), MNT_DETACH);
    }
}

void ScratchMount::useUp(Resource resource) const {
    if (resource == kInodes) {
        // Each empty file costs an inode, so the loop ends at the first open() that fails, which
        // must be for lack of space.
        for (int i = 0;; ++i) {
            const int fd = open(file("i" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
            if (fd < 0) {
                EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
                return;
            }
            close(fd);
        }
    }
    const int fd = open(file("filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(4096, 'x');
    // A short write near the end is fine: the loop goes on until a write takes nothing, and errno
    // is then that of the last one.
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
    close(fd);
}

std::string attribute(const std::string& path, const char* name) {
    char value[4096];
    // A value longer than the buffer fails with ERANGE and so comes back as a reason in angle
    // brackets.
    const ssize_t got = lgetxattr(path.c_str(), name, value, sizeof value);
    return got < 0 ? "<" + std::string(std::strerror(errno)) + ">"
                   : std::string(value, static_cast<size_t>(got));
}

TestLocales::TestLocales(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        // "de_DE.UTF-8" splits into source "de_DE" and character map "UTF-8"; a name without a dot
        // is all source and gets UTF-8.
        const size_t dot = name.find('.');
        std::string source = name.substr(0, dot);
        std::string charmap = dot == std::string::npos ? "UTF-8" : name.substr(dot + 1);
        // The slash in this path makes localedef write a directory there instead of adding to the
        // system's locale archive.
        std::string output = dir_.file(name);
        // -c: write the locale even where its source draws warnings.
        const std::string messages = dir_.file(name + ".err");
        const ProgramExit made = runQuietly(
            {"localedef", "-c", "-i", source, "-f", charmap, output}, messages, messages);
        if (made.startError != 0) {
            unavailable_ = "localedef cannot be run (" +
                           std::string(std::strerror(made.startError)) +
                           "); the locales package provides it with the locale sources";
            return;
        }
        if (made.status != 0) {
            std::string said = slurp(messages);
            // Only the first line of the messages is kept, to fit a skip message.
            said = said.substr(0, said.find('\n'));
            unavailable_ = "localedef cannot make " + name +
                           " (the locales package provides the "
                           "locale sources): " +
                           said;
            return;
        }
    }
}

void TestLocales::use(const std::string& name, bool perThread) const {
    // glibc looks for locales in LOCPATH, so it must be set before either call below. It changes
    // the environment of the whole process.
    ASSERT_EQ(setenv("LOCPATH", dir_.path().c_str(), 1), 0);
    if (perThread) {
        const locale_t locale = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(0));
        ASSERT_NE(locale, static_cast<locale_t>(0)) << name << ": " << std::strerror(errno);
        ASSERT_NE(uselocale(locale), static_cast<locale_t>(0)) << name;
    } else {
        ASSERT_NE(setlocale(LC_ALL, name.c_str()), nullptr) << name;
    }
}

std::string makeDropBox(const TempDir& dir) {
    const std::string box = dir.file("box");
    // The temporary directory starts with mode 0700, which would keep the unprivileged user from
    // reaching the box.
    EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(mkdir(box.c_str(), 0700), 0);
    EXPECT_EQ(chown(box.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    EXPECT_EQ(chmod(box.c_str(), 0300), 0);
    return box;
}
