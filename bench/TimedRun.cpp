// Runs one command and prints its wall-clock time in seconds and its peak resident set in KiB,
// for the whole-process figures of bench/frontend:
//
//   adminkit_timed_run [--stdout FILE] COMMAND [ARGUMENT...]
//
// --stdout sends the command's standard output to FILE (created or truncated). Exits 1, saying
// why, when the command cannot be started or does not exit with status 0.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

double now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const char* output = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--stdout") == 0) {
        output = argv[2];
        first = 3;
    }
    if (first >= argc) {
        std::fputs("usage: adminkit_timed_run [--stdout FILE] COMMAND [ARGUMENT...]\n", stderr);
        return 2;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) {
        posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    const double start = now();
    pid_t child = -1;
    const int failed = posix_spawnp(&child, argv[first], &actions, nullptr, argv + first, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        std::fprintf(stderr, "adminkit_timed_run: cannot start %s: %s\n", argv[first],
                     std::strerror(failed));
        return 1;
    }
    int status = 0;
    rusage usage{};
    pid_t waited = -1;
    do {
        waited = wait4(child, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    const double seconds = now() - start;
    if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "adminkit_timed_run: %s failed (status %d)\n", argv[first], status);
        return 1;
    }
    std::printf("%.6f %ld\n", seconds, usage.ru_maxrss);
    return 0;
}
