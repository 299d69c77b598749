// cofrexadmin: the vault's administration tool.
//
//   cofrexadmin setproperty -app APP -property PROPERTY -value VALUE
//   cofrexadmin getproperty -app APP -property PROPERTY
//   cofrexadmin --help
//
// Exit status: 0 on success, 1 when the store cannot be read or written or holds no such
// property, 2 on bad usage. Messages go to standard error; getproperty prints the value and a
// line feed on standard output.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "CofrexStore.h"
#include "cofrex.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: cofrexadmin setproperty -app APP -property PROPERTY -value VALUE\n"
    "       cofrexadmin getproperty -app APP -property PROPERTY\n"
    "       cofrexadmin --help\n";

// What --help prints after the usage.
constexpr const char* kHelp =
    "\n"
    "Sets and reads the properties of applications in the vault's store: setproperty stores VALUE\n"
    "as PROPERTY of APP, getproperty prints the value of PROPERTY of APP and a line feed.\n"
    "\n"
    "The store is the file named by COFREX_STORE, or else $HOME/.local/share/cofrex/store.db,\n"
    "which setproperty makes with its directories, private to the user.\n"
    "\n"
    "Exit status: 0 on success, 1 when the store cannot be read or written or holds no such\n"
    "property, 2 on bad usage.\n";

int complain(const std::string& message, int status) {
    std::fprintf(stderr, "cofrexadmin: %s\n", message.c_str());
    return status;
}

int usage(const std::string& message) {
    complain(message, kExitUsage);
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

// The options of a subcommand. Every option takes the next argument as it stands, so that a
// value beginning with a dash is still a value.
struct Options {
    const char* app = nullptr;
    const char* property = nullptr;
    const char* value = nullptr;
};

// Parses argv[2..] into `options`; the empty text on success, else what is wrong.
std::string parse(int argc, char** argv, bool takesValue, Options& options) {
    for (int i = 2; i < argc; i += 2) {
        const std::string name = argv[i];
        const char** slot = name == "-app"                   ? &options.app
                            : name == "-property"            ? &options.property
                            : name == "-value" && takesValue ? &options.value
                                                             : nullptr;
        if (slot == nullptr) {
            return "unknown option: " + name;
        }
        if (*slot != nullptr) {
            return "option given twice: " + name;
        }
        if (i + 1 >= argc) {
            return "missing argument of " + name;
        }
        *slot = argv[i + 1];
    }
    if (options.app == nullptr || options.property == nullptr ||
        (takesValue && options.value == nullptr)) {
        return takesValue ? "-app, -property and -value are required"
                          : "-app and -property are required";
    }
    return {};
}

int setProperty(const Options& options) {
    std::string detail;
    const unsigned int status =
        cofrex::writeProperty(options.app, options.property, options.value, detail);
    if (status == COFREX_OK) {
        return kExitOk;
    }
    std::string message = cofrex_get_ErrorMessage(status);
    if (!detail.empty()) {
        message += ": " + detail;
    }
    return complain(message, status == COFREX_E_BAD_ARGUMENT ? kExitUsage : kExitFailure);
}

int getProperty(const Options& options) {
    char* value = nullptr;
    int length = 0;
    const unsigned int status =
        cofrex_getProperty_blocking_s(options.app, options.property, &value, &length);
    const std::unique_ptr<char, decltype(&std::free)> owned(value, &std::free);
    if (status != COFREX_OK) {
        return complain(cofrex_get_ErrorMessage(status),
                        status == COFREX_E_BAD_ARGUMENT ? kExitUsage : kExitFailure);
    }
    // A failed write counts as much as a failed flush.
    const bool written =
        std::fwrite(value, 1, static_cast<size_t>(length), stdout) == static_cast<size_t>(length) &&
        std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
    return written ? kExitOk : complain("cannot write the value", kExitFailure);
}

// Prints the usage and what the tool does, as a result: a failed write is a failure.
int help() {
    const bool written = std::fputs(kUsage, stdout) != EOF && std::fputs(kHelp, stdout) != EOF &&
                         std::fflush(stdout) == 0;
    return written ? kExitOk : complain("cannot write the help", kExitFailure);
}

int run(int argc, char** argv) {
    if (argc < 2) {
        return usage("no subcommand");
    }
    const std::string subcommand = argv[1];
    if (subcommand == "--help" || subcommand == "-h") {
        return argc == 2 ? help() : usage("--help takes nothing after it");
    }
    const bool set = subcommand == "setproperty";
    if (!set && subcommand != "getproperty") {
        return usage("unknown subcommand: " + subcommand);
    }
    Options options;
    const std::string problem = parse(argc, argv, set, options);
    if (!problem.empty()) {
        return usage(problem);
    }
    return set ? setProperty(options) : getProperty(options);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        return complain(error.what(), kExitFailure);
    }
}
