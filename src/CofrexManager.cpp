#include "CofrexManager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "Base64.h"
#include "JsonManager.h"
#include "OwnedHandles.h"
#include "cofrex.h"

#ifndef COFREX_ADMIN_PATH
#error "COFREX_ADMIN_PATH must name the vault's administration tool"
#endif

extern char** environ;

namespace {

template <typename T>
using Block = adminkit_internal::MallocBlock<T>;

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

    // Gives the program /dev/null as standard input, output and error and no other descriptor
    // of the caller. Signals are left as a plain exec leaves them: those the caller ignores stay
    // ignored (a caller shielding a vault write from Ctrl-C shields the tool doing it), those
    // it catches start at their default action, and the tool starts with the calling thread's
    // signal mask, so that a signal the caller holds back during the write is held back from
    // the tool too.
    bool isolate() {
        if (!actionsReady_) {
            return false;
        }
        return posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY,
                                                0) == 0 &&
               posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY,
                                                0) == 0 &&
               posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
    bool actionsReady_ = false;
};

// Runs the program argv[0] with the arguments `argv`, directly rather than through a shell, and
// waits for it. Returns its exit status, or -1 when it cannot be started, ends on a signal or
// cannot be waited for (as when the caller ignores SIGCHLD and the child is reaped unseen).
int runTool(char* const argv[]) {
    SpawnSettings settings;
    if (!settings.isolate()) {
        return -1;
    }
    pid_t child = 0;
    // Without spawn attributes the signal dispositions and mask are those a plain exec gives.
    if (posix_spawn(&child, argv[0], settings.actions(), nullptr, argv, environ) != 0) {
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

}  // namespace

CofrexManager::CofrexManager(JsonManager* jsonManager) : jsonManager_(jsonManager) {}

void CofrexManager::retrieveCofrex(const char* app, const char* property, char** value,
                                   int* length) {
    if (value == nullptr || length == nullptr) {
        return;
    }
    char* block = nullptr;
    int size = 0;
    const unsigned int status = cofrex_getProperty_blocking_s(app, property, &block, &size);
    if (status != 0) {
        const char* text = cofrex_get_ErrorMessage(status);
        // The vault's codes are logged as signed ints, as the vault itself shows them.
        syslog(LOG_ERR, "Cofrex Error Code: %s(%d)\n", text != nullptr ? text : "",
               static_cast<int>(status));
        *value = nullptr;
        *length = 0;
        return;
    }
    *value = block;
    *length = size;
}

void CofrexManager::retrieveCofrexValue(const char* app, const char* property, int& value,
                                        int& length) {
    value = 0;
    length = 0;
    char* stored = nullptr;
    int storedLength = 0;
    retrieveCofrex(app, property, &stored, &storedLength);
    const Block<char> storedBlock(stored);
    if (stored == nullptr || storedLength <= 0) {
        return;
    }
    try {
        // The decoder reads its text up to a zero byte; a copy that ends in one keeps it within
        // the bytes the vault handed out, whatever follows them.
        const std::string encoded(stored, static_cast<size_t>(storedLength));
        unsigned char* decoded = nullptr;
        base64Decode(encoded.c_str(), encoded.size(), &decoded);
        const Block<unsigned char> decodedBlock(decoded);
        int found = 0;
        if (decoded != nullptr && jsonManager_ != nullptr) {
            jsonManager_->parseJsonDataValue(reinterpret_cast<const char*>(decoded),
                                             kValueMemberName, found);
        }
        value = found;
        length = storedLength;
    } catch (const std::exception&) {
        value = 0;
        length = 0;
    }
}

int CofrexManager::setProperty(const char* app, const char* property, const char* value) {
    if (app == nullptr || property == nullptr || value == nullptr) {
        return -1;
    }
    static const char kAdminPath[] = COFREX_ADMIN_PATH;
    const char* const argv[] = {kAdminPath, "setproperty", "-app", app,    "-property",
                                property,   "-value",      value,  nullptr};
    // posix_spawn() takes the arguments as non-const but does not change them.
    return runTool(const_cast<char* const*>(argv));
}
