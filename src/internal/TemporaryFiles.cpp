#include "TemporaryFiles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

namespace adminkit_internal {

std::vector<std::string> temporaryDirectories() {
    std::vector<std::string> directories;
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp == '/') {
        directories.emplace_back(tmp);
    }
    directories.emplace_back("/tmp");
    return directories;
}

TemporaryFile openTemporaryFile(const std::vector<std::string>& directories, size_t first) {
    TemporaryFile result;
    for (size_t place = first; place < directories.size(); ++place) {
        result.fd.reset(open(directories[place].c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (result.fd.valid()) {
            result.place = place;
            return result;
        }
        result.error = result.error != 0 ? result.error : errno;
    }
    if (first >= directories.size()) {
        result.error = result.error != 0 ? result.error : ENOENT;
        return result;
    }
    try {
        std::string name = directories.back() + "/adminkit.XXXXXX";
        result.fd.reset(mkostemp(name.data(), O_CLOEXEC));
        if (result.fd.valid()) {
            (void)unlink(name.c_str());
            result.place = directories.size() - 1;
        }
    } catch (const std::exception&) {
        // No memory for the name: the first refusal says why there is no file.
    }
    return result;
}

}  // namespace adminkit_internal
