#pragma once

#include <locale.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

// Whether the tests run under AddressSanitizer, whose allocator reports an allocation that fails
// rather than returning null, unless it is told otherwise.
#if defined(__SANITIZE_ADDRESS__)
#define ADMINKIT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADMINKIT_TEST_ASAN 1
#endif
#endif
#ifdef ADMINKIT_TEST_ASAN
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Whether the tests run under ThreadSanitizer (the tsan preset), whose shadow memory does not fit
// under an address-space limit.
#if defined(__SANITIZE_THREAD__)
#define ADMINKIT_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ADMINKIT_TEST_TSAN 1
#endif
#endif
#ifdef ADMINKIT_TEST_TSAN
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Whether a sanitizer's allocator stands in front of the C library's (under either of them): it
// counts what is in use itself, takes more address space than the program asks for, and does
// not fail under an address-space limit as the C library's does.
#if defined(ADMINKIT_TEST_ASAN) || defined(ADMINKIT_TEST_TSAN)
#define ADMINKIT_TEST_SANITIZER_ALLOCATOR 1
#endif
constexpr bool kSanitizerAllocator = kAddressSanitizer || kThreadSanitizer;

// Runs `action` with file descriptor 2 sent to a temporary file and returns all that was written
// to standard error meanwhile, through stdio, iostreams or write(2).
std::string stderrOf(const std::function<void()>& action);

// One message that the code under test sent to the system log.
struct LogEntry {
    int level;  // LOG_ERR, LOG_INFO, ...
    std::string text;

    bool operator==(const LogEntry& other) const {
        return level == other.level && text == other.text;
    }
};
void PrintTo(const LogEntry& entry, std::ostream* out);

// The messages sent to the system log since the last clearSyslog(). The test binary interposes
// syslog() and vsyslog() (and their fortified variants), so nothing reaches a real log; like the
// C library, the interposer drops messages whose level setlogmask() has masked out.
std::vector<LogEntry> syslogEntries();
void clearSyslog();

// A fixture that starts every test with an empty captured system log.
class SyslogTest : public ::testing::Test {
  protected:
    void SetUp() override { clearSyslog(); }
};

// A new directory under $TMPDIR (or /tmp) that is removed with everything in it when the object
// goes out of scope.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // `path()` + "/" + `name`.
    std::string file(const std::string& name) const;

  private:
    std::string path_;
};

// A fixture with a fresh temporary directory for each test.
class TempDirTest : public ::testing::Test {
  protected:
    TempDir dir;
};

// The whole contents of the file at `path`; fails the current test when it cannot be read.
std::string slurp(const std::string& path);
// Creates or replaces the file at `path` with `contents`; fails the current test on error.
void spit(const std::string& path, const std::string& contents);

// Writes the whole of `text` to `fd`, as far as the reader takes it; false when it stops early.
bool writeAll(int fd, const std::string& text);

// Writes `contents` into the FIFO at `path` on a thread of its own, once a reader has opened it,
// and closes it; the caller joins the thread. A reader that stops early ends the write, not the
// tests: SIGPIPE is held off on that thread.
std::thread feedFifo(const std::string& path, const std::string& contents);

// The names in `directory`, sorted, without "." and "..".
std::vector<std::string> listing(const std::string& directory);
// What lstat() says of `path`; fails the current test when it fails.
struct stat statOf(const std::string& path);

// Leaves the process only a little more address space than it uses now, so that a large
// allocation fails.
void limitAddressSpace();

// The unprivileged user and group that runAsUnprivileged() drops to: nobody and nogroup.
constexpr unsigned kUnprivilegedId = 65534;

// Runs `check` in a child process and hands back, as the result, every failed assertion that it
// made, with its file, line and message, or how the child ended when it did not end normally. A
// child still running after `timeoutSeconds` is killed. Nothing that the child does reaches the
// calling test's state except through the result: EXPECT_TRUE(runInChild([&] { ... }));
::testing::AssertionResult runInChild(const std::function<void()>& check, int timeoutSeconds = 30);

// runInChild() with the child dropped first to the unprivileged user and group kUnprivilegedId,
// without supplementary groups, when the tests run as root; otherwise the child keeps the
// caller's (already unprivileged) identity. The check must reach its files as that user.
::testing::AssertionResult runAsUnprivileged(const std::function<void()>& check,
                                             int timeoutSeconds = 30);

// A copy of the program at `program`, in a directory of its own that every user may enter and
// whose files every user may read and run, so that a test can run it as another user even where
// the build tree lies under a directory that user cannot enter (such as /root). Made once per
// program and test process, and removed when the process exits; fails the current test and
// returns `program` when the copy cannot be made.
std::string reachableCopy(const std::string& program);

// How a program run by runQuietly() ended.
struct ProgramExit {
    int startError;  // the errno of starting it, 0 when it started
    int status;      // its exit status, or -1 when it did not exit on its own (or never started)
};

// Runs the program `args[0]` (looked up in PATH when the name has no slash) with the words of
// `args`, standard input from /dev/null, standard output into the file `out` and standard error
// into the file `err` (both into one where the paths are the same), and waits for it.
ProgramExit runQuietly(std::vector<std::string> args, const std::string& out,
                       const std::string& err);

// As root: a directory "box" in `dir`, which every user may now enter, that the unprivileged user
// kUnprivilegedId owns with mode 0300: it may make and replace files there but not list them, so
// that it can open the directory only O_PATH. Its path; fails the current test when it cannot be
// made.
std::string makeDropBox(const TempDir& dir);

// Gives the calling process a mount namespace of its own, in which it may mount without anything
// reaching the rest of the machine (mounts propagate to no other namespace). As root that is a
// plain mount namespace. Otherwise it is one inside a user namespace of the process's own, where
// the kernel allows an unprivileged user one, which maps the caller's user and group to
// themselves: the process keeps its identity, and may mount until it executes a program (the
// programs it starts share its mounts). The process must have a single thread. Returns 0, or the
// errno of the step that failed. It calls only what a child may call between fork() and exec().
int enterOwnMountNamespace();

// A tmpfs mounted at `path` with the mount `options` for one test, in a mount namespace of this
// process's own (enterOwnMountNamespace()) where it may make one, so that nothing else on the
// machine sees it (programs that the test starts share it), and unmounted at the end.
class ScratchMount {
  public:
    ScratchMount(const std::string& path, const std::string& options);
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool mounted() const { return mounted_; }
    // Why the mount could not be made, for the skip message.
    const std::string& error() const { return error_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Uses up what is left of the file system's inodes (with empty files) or blocks (with one
    // file as large as will fit); fails the current test when that goes otherwise.
    enum Resource { kInodes, kBlocks };
    void useUp(Resource resource) const;

  private:
    std::string path_;
    std::string error_;
    bool mounted_ = false;
};

#define SKIP_UNLESS_MOUNTED(scratch)                                                \
    if (!(scratch).mounted()) {                                                     \
        GTEST_SKIP() << "cannot mount a tmpfs for the test: " << (scratch).error(); \
    }

// The value of the extended attribute `name` of `path` (not following a link), or the reason
// it cannot be read in angle brackets, such as "<No data available>".
std::string attribute(const std::string& path, const char* name);

// Locales made for one test with localedef in a temporary directory of their own, to be set in a
// child process (runInChild): the machine's own locales are never needed, nor touched.
class TestLocales {
  public:
    // Makes each locale of `names`, such as "de_DE.UTF-8" (from the locale source de_DE and the
    // character map UTF-8). Where that cannot be done, `unavailable()` says why.
    explicit TestLocales(const std::vector<std::string>& names);

    // Why the locales could not all be made, for the skip message; empty when they were.
    const std::string& unavailable() const { return unavailable_; }

    // In the child: makes `name` the process's locale with setlocale(LC_ALL, ...), or with
    // `perThread` the calling thread's alone with uselocale(), and fails the test when it cannot.
    // The uselocale() object is released at the child's exit.
    void use(const std::string& name, bool perThread = false) const;

  private:
    TempDir dir_;
    std::string unavailable_;
};

#define SKIP_UNLESS_LOCALES(locales)                                                   \
    if (!(locales).unavailable().empty()) {                                            \
        GTEST_SKIP() << "cannot make the test's locales: " << (locales).unavailable(); \
    }
