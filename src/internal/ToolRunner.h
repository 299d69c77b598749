#pragma once

// Running an administration tool as a child process and waiting for its exit status, as the
// vault client sets properties. Header-only, so that the tests call the very code the client
// runs. Not installed: it is no part of the library's interface.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace adminkit_internal {

// The file actions of one posix_spawn() call, destroyed on every path.
class SpawnSettings {
  public:
    SpawnSettings() { actionsReady_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnSettings() {
        if (actionsReady_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    // Gives the program /dev/null as standard input, output and error (or the caller's
    // descriptor `errors` as standard error, when that is one) and no other descriptor of the
    // caller. Signals are left as a plain exec leaves them: those the caller ignores stay
    // ignored (a caller shielding a vault write from Ctrl-C shields the tool doing it), those
    // it catches start at their default action, and the tool starts with the calling thread's
    // signal mask, so that a signal the caller holds back during the write is held back from
    // the tool too.
    bool isolate(int errors = -1) {
        if (!actionsReady_) {
            return false;
        }
        return posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY,
                                                0) == 0 &&
               posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY,
                                                0) == 0 &&
               posix_spawn_file_actions_adddup2(&actions_, errors >= 0 ? errors : STDOUT_FILENO,
                                                STDERR_FILENO) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
    bool actionsReady_ = false;
};

// Runs the program argv[0] with the arguments `argv` (ending in a null pointer), directly rather
// than through a shell, and waits for it; its standard error goes to the descriptor `errors`
// when that is one, else to /dev/null. Returns its exit status, or -1 when it cannot be
// started, ends on a signal or cannot be waited for (as when the caller ignores SIGCHLD and the
// child is reaped unseen).
inline int runToolArgv(const char* const argv[], int errors = -1) {
    SpawnSettings settings;
    if (!settings.isolate(errors)) {
        return -1;
    }
    pid_t child = 0;
    // Without spawn attributes the signal dispositions and mask are those a plain exec gives.
    // posix_spawn() takes the arguments as non-const but does not change them.
    char* const* arguments = const_cast<char* const*>(argv);
    if (posix_spawn(&child, argv[0], settings.actions(), nullptr, arguments, environ) != 0) {
        return -1;
    }
    int status = 0;
    pid_t waited = 0;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Runs the program at `path` with `arguments` after its name, as runToolArgv() does.
template <typename... Arguments>
int runTool(const char* path, Arguments... arguments) {
    const char* const argv[] = {path, arguments..., nullptr};
    return runToolArgv(argv);
}

// Runs the vault's administration tool at `tool` to store `value` as property `property` of
// application `app`, as runToolArgv() does, with its standard error going to `errors`.
inline int runSetProperty(const char* tool, const char* app, const char* property,
                          const char* value, int errors = -1) {
    const char* const argv[] = {tool,     "setproperty", "-app", app,    "-property",
                                property, "-value",      value,  nullptr};
    return runToolArgv(argv, errors);
}

}  // namespace adminkit_internal
