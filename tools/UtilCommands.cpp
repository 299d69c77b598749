// Subcommands for the file, text and calendar helpers of UtilManager.

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "CommandSupport.h"
#include "OwnedHandles.h"
#include "UtilManager.h"

namespace {

// Prints "yes" or "no" and exits like test(1): 0 for yes, 1 for no.
int answer(bool yes) {
    std::cout << (yes ? "yes" : "no") << '\n';
    return yes ? kExitOk : kExitFailure;
}

// Whether reading `path` back shows what a write put there: false for devices, FIFOs and the
// kernel's files, which may read back something else or nothing.
bool readsBack(const std::string& path) {
    struct stat info;
    struct statfs fs;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        statfs(path.c_str(), &fs) != 0) {
        return false;
    }
    return fs.f_type != PROC_SUPER_MAGIC && fs.f_type != SYSFS_MAGIC;
}

// The contents of the file at `path` through readFile, which says on standard error why it
// cannot read them.
std::optional<std::string> readWhole(const std::string& path) {
    std::string name = path;
    unsigned char* buffer = nullptr;
    const int size = UtilManager().readFile(name.data(), &buffer);
    const adminkit_internal::MallocBlock<unsigned char> block(buffer);
    if (size < 0) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(block.get()), static_cast<size_t>(size));
}

// The subcommands that take one text argument and nothing else.
struct TextCommand {
    const char* name;
    const char* about;
    const char* argument;
    const char* argumentAbout;
    int (*run)(const std::string& argument);
    // What the exit status means, where it answers a question rather than reporting failure.
    const char* exitStatus = nullptr;
};

constexpr const char* kYesNoStatus = "Exit status: 0 for yes, 1 for no, 2 on bad usage.";

constexpr TextCommand kTextCommands[] = {
    {"quarter", "Print the quarter index of DATE (0 for 2018 and earlier; 1 is Jan-Mar 2019)",
     "date", "A date as 20220315 or 15-Mar-2022",
     [](const std::string& date) -> int {
         const int quarter = UtilManager().convertDateToQuarter(date.c_str());
         if (quarter < 0) {
             return fail("not a date: " + date + " (give it as 20220315 or 15-Mar-2022)");
         }
         std::cout << quarter << '\n';
         return kExitOk;
     }},
    {"valid", "Print yes and exit 0 when DATE starts with a date, else print no and exit 1", "date",
     "A date as 20220315 or 15-Mar-2022",
     [](const std::string& date) { return answer(UtilManager().isValidStr(date.c_str())); },
     kYesNoStatus},
    {"upper", "Print TEXT upper-cased (ASCII letters only)", "text", "The text to upper-case",
     [](const std::string& text) -> int {
         std::cout << UtilManager().toUpperCase(text) << '\n';
         return kExitOk;
     }},
    {"exists", "Print yes and exit 0 when PATH exists (links followed), else no and exit 1", "path",
     "The path to look for",
     [](const std::string& path) { return answer(UtilManager().isFileExists(path.c_str())); },
     kYesNoStatus},
};

void addTextCommand(CLI::App& app, Action& action, const TextCommand& entry) {
    auto argument = std::make_shared<std::string>();
    CLI::App* command = app.add_subcommand(entry.name, entry.about);
    command->add_option(entry.argument, *argument, entry.argumentAbout)->required();
    if (entry.exitStatus != nullptr) {
        command->footer(entry.exitStatus);
    }
    command->callback([&action, &entry, argument] {
        action = [&entry, argument] { return entry.run(*argument); };
    });
}

void addToday(CLI::App& app, Action& action) {
    CLI::App* command = app.add_subcommand("today", "Print the quarter index of today's date");
    command->callback([&action] {
        action = []() -> int {
            const int quarter = UtilManager().CalCurrentSmaQuarter();
            if (quarter < 0) {
                return fail("cannot tell today's date");
            }
            std::cout << quarter << '\n';
            return kExitOk;
        };
    });
}

void addLastDay(CLI::App& app, Action& action) {
    struct Options {
        int quarter = 0;
        std::string form;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(
        "last-day", "Print the last day of QUARTER as 20220331, 2022/3/31 and 31-MAR-2022");
    command->add_option("quarter", options->quarter, "A quarter index (1 is Jan-Mar 2019)")
        ->required();
    command
        ->add_option("--form", options->form,
                     "Print only one form: digits (20220331), slash (2022/3/31) or named "
                     "(31-MAR-2022)")
        ->check(CLI::IsMember({"digits", "slash", "named"}));
    command->callback([&action, options] {
        action = [options]() -> int {
            UtilManager util;
            const int quarter = options->quarter;
            const std::map<std::string, std::string> forms = {
                {"digits", util.getLastDateOfQuarterUnformatted(quarter)},
                {"slash", util.getLastDateOfQuarter(quarter)},
                {"named", util.getLastDateOfQuarterformatted(quarter)},
            };
            if (!options->form.empty()) {
                std::cout << forms.at(options->form) << '\n';
            } else {
                for (const char* form : {"digits", "slash", "named"}) {
                    std::cout << forms.at(form) << '\n';
                }
            }
            return kExitOk;
        };
    });
}

void addDays(CLI::App& app, Action& action) {
    auto month = std::make_shared<int>(0);
    auto year = std::make_shared<int>(0);
    CLI::App* command =
        app.add_subcommand("days", "Print the number of days of MONTH (1 to 12) in YEAR");
    command->add_option("month", *month, "The month, 1 to 12")->required();
    command->add_option("year", *year, "The year")->required();
    command->callback([&action, month, year] {
        action = [month, year]() -> int {
            std::cout << UtilManager().getNumberOfDays(*month, *year) << '\n';
            return kExitOk;
        };
    });
}

void addRead(CLI::App& app, Action& action) {
    struct Options {
        std::string path;
        bool size = false;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand("read", "Print the whole contents of the file at PATH");
    command->add_option("path", options->path, "The file to read")->required();
    command->add_flag("--size", options->size, "Print the size in bytes instead of the contents");
    command->callback([&action, options] {
        action = [options]() -> int {
            const std::optional<std::string> contents = readWhole(options->path);
            if (!contents) {
                return fail("cannot read " + options->path +
                            ": give a readable file that is smaller than 2 GiB");
            }
            if (options->size) {
                std::cout << contents->size() << '\n';
                return kExitOk;
            }
            return writeOutput("-", *contents) ? kExitOk : kExitFailure;
        };
    });
}

void addWrite(CLI::App& app, Action& action) {
    struct Options {
        std::string path;
        std::string text;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(
        "write", "Replace the contents of the file at PATH with TEXT (or standard input)");
    command->add_option("path", options->path, "The file to write")->required();
    CLI::Option* text = command->add_option("text", options->text,
                                            "The new contents; standard input when left out");
    command->callback([&action, options, text] {
        action = [options, text]() -> int {
            std::string content = options->text;
            if (text->count() == 0) {
                std::optional<std::string> input = readInput("-");
                if (!input) {
                    return kExitFailure;
                }
                content = *input;
            }
            if (content.find('\0') != std::string::npos) {
                return fail("the contents hold a zero byte, which a file text cannot");
            }
            UtilManager util;
            util.writeFile(content.c_str(), options->path.c_str());
            // writeFile reports nothing, so look whether the file now holds the contents.
            const bool written = readsBack(options->path)
                                     ? readWhole(options->path) == content
                                     : util.isFileExists(options->path.c_str());
            return written ? kExitOk
                           : fail("could not write " + options->path +
                                  ": its directory must exist, or be one missing level below "
                                  "one, and be writable");
        };
    });
}

}  // namespace

void addUtilCommands(CLI::App& app, Action& action) {
    for (const TextCommand& entry : kTextCommands) {
        addTextCommand(app, action, entry);
    }
    addToday(app, action);
    addLastDay(app, action);
    addDays(app, action);
    addRead(app, action);
    addWrite(app, action);
}
