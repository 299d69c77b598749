#include "DescriptorLinks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "FileReplacement.h"
#include "KernelFileSystems.h"
#include "OwnedHandles.h"

namespace adminkit_internal {

bool isDescriptorLink(int link, const std::string& target) {
    if (target[0] != '/' && target.find(':') == std::string::npos) {
        return false;  // /proc/self, /proc/mounts: plain links within /proc
    }
    return onProcFileSystem(link);
}

bool descriptorAppends(int fdDirectory, const std::string& number) {
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const UniqueFd info(openat(fdDirectory, ("../fdinfo/" + number).c_str(), O_RDONLY | O_CLOEXEC));
    char text[4096];
    const ssize_t got = info.valid() ? read(info.get(), text, sizeof text - 1) : -1;
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    const char* flags = std::strstr(text, "flags:");
    return flags != nullptr && (std::strtoul(flags + 6, nullptr, 8) & O_APPEND) != 0;
}

int openBehindDescriptor(const ResolvedPath& resolved) {
    // The one open that follows the final link: the kernel's, to the file behind it.
    return openat(resolved.directory.get(), resolved.name.c_str(),
                  O_WRONLY | O_CLOEXEC | O_NOCTTY | (resolved.append ? O_APPEND : 0));
}

std::string descriptorLinkOf(const char* path) {
    try {
        ResolvedPath resolved;
        if (resolvePath(path, resolved) != 0 || !resolved.throughDescriptor) {
            return "";
        }
        return resolved.path();
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace adminkit_internal
