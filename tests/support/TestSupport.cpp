#include "TestSupport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

std::string stderrOf(const std::function<void()>& action) {
    std::fflush(stderr);
    std::cerr.flush();
    FILE* capture = std::tmpfile();
    if (capture == nullptr) {
        ADD_FAILURE() << "cannot create a file to capture standard error";
        action();
        return {};
    }
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);

    action();

    std::fflush(stderr);
    std::cerr.flush();
    dup2(saved, STDERR_FILENO);
    close(saved);

    std::string written;
    std::rewind(capture);
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, capture)) > 0) {
        written.append(chunk, got);
    }
    std::fclose(capture);
    return written;
}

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
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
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
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary directory from " << pattern;
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    makeRemovable(path_);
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
    contents << in.rdbuf();
    return contents.str();
}

void spit(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

void limitAddressSpace() {
    std::ifstream status("/proc/self/status");
    std::string key;
    unsigned long kib = 0;
    while (status >> key && key != "VmSize:") {
        status.ignore(LONG_MAX, '\n');
    }
    status >> kib;
    const rlim_t limit = (kib + 4096) * 1024;
    const rlimit rl = {limit, limit};
    setrlimit(RLIMIT_AS, &rl);
}
