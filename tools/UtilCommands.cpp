// The date, file and text groups: the calendar, file and text helpers of UtilManager.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Answers.h"
#include "CLocale.h"
#include "CommandLine.h"
#include "Commands.h"
#include "FileReplacement.h"
#include "Inputs.h"
#include "Messages.h"
#include "Numbers.h"
#include "Outputs.h"
#include "OwnedHandles.h"
#include "Quoting.h"
#include "UtilManager.h"

namespace {

// The commands that take one text argument and nothing else: those that print a result, and
// those that answer a question with yes or no (and take --quiet), whose status is answer()'s or
// kExitNoAnswer.
struct TextCommand {
    const char* name;
    const char* about;
    const char* argument;
    const char* argumentAbout;
    int (*run)(const std::string& argument);
    int (*question)(const std::string& argument, bool quiet) = nullptr;
    // The kind of value in the help: kFileType for a path, the parser's own otherwise.
    const char* type = nullptr;
};

void addTextCommand(CLI::App& group, Action& action, const TextCommand& entry) {
    struct Options {
        std::string argument;
        bool quiet = false;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = group.add_subcommand(entry.name, entry.about);
    CLI::Option* option =
        command->add_option(entry.argument, options->argument, entry.argumentAbout);
    option->required();
    if (entry.type != nullptr) {
        option->type_name(entry.type);
    }
    if (entry.question != nullptr) {
        addQuietFlag(*command, options->quiet);
        command->footer(kYesNoStatus);
    }
    command->callback([&action, &entry, options] {
        action = [&entry, options] {
            if (entry.question != nullptr) {
                return entry.question(options->argument, options->quiet);
            }
            return entry.run(options->argument);
        };
    });
}

// Notes where the library's reading of the date `text` differs from the text, read again as the
// library reads it (strptime() with its two forms, in the C locale): a year of fewer than four
// digits read as that year, digits of the first form that are not the eight of YYYYMMDD, a day
// past the end of its month accepted, characters after the date ignored. Nothing for a text that
// is no date.
void noteDateReading(const std::string& text) {
    const locale_t c = adminkit_internal::cLocale();
    if (c == static_cast<locale_t>(nullptr)) {
        return;
    }
    struct tm date = {};
    bool digitsForm = true;
    const char* end = strptime_l(text.c_str(), "%Y%m%d", &date, c);
    if (end == nullptr) {
        date = {};
        digitsForm = false;
        end = strptime_l(text.c_str(), "%d-%b-%Y", &date, c);
    }
    if (end == nullptr) {
        return;
    }
    const std::string_view read(text.c_str(), static_cast<size_t>(end - text.c_str()));
    constexpr std::string_view kDigits = "0123456789";
    // The year's digits: in the first form those that start it after any white space, which
    // strptime() passes over (four at most), in the second those that end it.
    size_t yearDigits = 0;
    if (digitsForm) {
        const size_t start = std::min(read.find_first_not_of(" \t\n\v\f\r"), read.size());
        yearDigits = std::min<size_t>(
            std::min(read.find_first_not_of(kDigits, start), read.size()) - start, 4);
    } else {
        const size_t last = read.find_last_not_of(kDigits);
        yearDigits = last == std::string_view::npos ? read.size() : read.size() - 1 - last;
    }
    const int year = date.tm_year + 1900;
    const int month = date.tm_mon + 1;
    // strptime() reads no sign and at most four digits of a year.
    const auto padded = [](int value, size_t width) {
        const std::string digits = std::to_string(value);
        return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
    };
    const std::string readAs = quote(text, Quotes::kAlways) + " is read as " + padded(year, 4) +
                               "-" + padded(month, 2) + "-" + padded(date.tm_mday, 2) + ": ";
    if (yearDigits < 4) {
        note(readAs + "a year of fewer than four digits is read as that year");
    } else if (digitsForm &&
               (read.size() != 8 || read.find_first_not_of(kDigits) != std::string_view::npos)) {
        note(readAs + "its digits are not the eight of a date as 20220315");
    }
    if (date.tm_mday > UtilManager().getNumberOfDays(month, year)) {
        note(readAs + "the day is past the end of the month, and is accepted");
    }
    if (*end != '\0') {
        note(readAs + "the characters after the date, " + quote(end, Quotes::kAlways) +
             ", are ignored");
    }
}

int printQuarter(const std::string& date) {
    const int quarter = UtilManager().convertDateToQuarter(date.c_str());
    if (quarter < 0) {
        return fail("not a date: " + quote(date) + " (give it as 20220315 or 15-Mar-2022)");
    }
    const int status = printed(std::to_string(quarter));
    noteDateReading(date);
    return status;
}

// The library's answer, with notes on its reading of a date unless `quiet`.
int answerDateValid(const std::string& date, bool quiet) {
    const bool valid = UtilManager().isValidStr(date.c_str());
    const int status = answer(valid, quiet);
    if (valid && !quiet) {
        noteDateReading(date);
    }
    return status;
}

constexpr TextCommand kDateCommands[] = {
    {"quarter", "Print the quarter index of DATE (0 for 2018 and earlier; 1 is Jan-Mar 2019)",
     "DATE", "A date as 20220315 or 15-Mar-2022", printQuarter},
    {"valid", "Print yes and exit 0 when DATE starts with a date, else print no and exit 1", "DATE",
     "A date as 20220315 or 15-Mar-2022", nullptr, answerDateValid},
};

void addToday(CLI::App& group, Action& action) {
    CLI::App* command = group.add_subcommand("today", "Print the quarter index of today's date");
    command->callback([&action] {
        action = []() -> int {
            const int quarter = UtilManager().CalCurrentSmaQuarter();
            if (quarter < 0) {
                return fail("cannot tell today's date");
            }
            return printed(std::to_string(quarter));
        };
    });
}

void addLastDay(CLI::App& group, Action& action) {
    struct Options {
        int quarter = 0;
        std::string form;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = group.add_subcommand(
        "last-day", "Print the last day of QUARTER as 20220331, 2022/3/31 and 31-MAR-2022");
    command
        ->add_option("QUARTER", options->quarter,
                     "A quarter index in decimal (1 is Jan-Mar 2019). 0 or less names no quarter: "
                     "the command then prints N/A, the library's answer for it, in every form")
        ->required()
        ->transform(decimalIn(INT_MIN, INT_MAX));
    command
        ->add_option("--form", options->form,
                     "Print only one form: digits (20220331), slash (2022/3/31) or named "
                     "(31-MAR-2022)")
        ->check(oneOf({"digits", "slash", "named"}));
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
                return printed(forms.at(options->form));
            }
            return printed(forms.at("digits") + '\n' + forms.at("slash") + '\n' +
                           forms.at("named"));
        };
    });
}

void addDays(CLI::App& group, Action& action) {
    auto month = std::make_shared<int>(0);
    auto year = std::make_shared<int>(0);
    CLI::App* command =
        group.add_subcommand("days", "Print the number of days of MONTH (1 to 12) in YEAR");
    command->add_option("MONTH", *month, "The month, 1 to 12")
        ->required()
        ->transform(decimalIn(1, 12));
    command->add_option("YEAR", *year, "The year")
        ->required()
        ->transform(decimalIn(INT_MIN, INT_MAX));
    command->callback([&action, month, year] {
        action = [month, year] {
            return printed(std::to_string(UtilManager().getNumberOfDays(*month, *year)));
        };
    });
}

constexpr TextCommand kTextCommands[] = {
    {"upper", "Print TEXT upper-cased (ASCII letters only)", "TEXT", "The text to upper-case",
     [](const std::string& text) { return printed(UtilManager().toUpperCase(text)); }},
};

// The library's answer for `path`, unless the library's no came from a failure other than a
// missing name (a directory that may not be searched, a loop of links, a name too long): then
// nothing is answered, and the reason is on standard error.
int answerFileExists(const std::string& path, bool quiet) {
    if (UtilManager().isFileExists(path.c_str())) {
        return answer(true, quiet);
    }
    struct stat info;
    const int error = stat(path.c_str(), &info) == 0 ? 0 : errno;
    if (error != 0 && error != ENOENT && error != ENOTDIR) {
        fail("cannot tell whether " + quote(path) + " exists: " + std::strerror(error));
        return kExitNoAnswer;
    }
    return answer(false, quiet);
}

constexpr TextCommand kFileCommands[] = {
    {"exists",
     "Print yes and exit 0 when PATH exists (links followed), else no and exit 1; exit 2 when "
     "that cannot be told",
     "PATH", "The path to look for", nullptr, answerFileExists, kFileType},
};

void addRead(CLI::App& group, Action& action) {
    struct Options {
        std::string path;
        bool size = false;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command =
        group.add_subcommand("read", "Print the whole contents of the file at PATH");
    command->add_option("PATH", options->path, "The file to read, or - for standard input")
        ->type_name(kFileType)
        ->required();
    command->add_flag("--size", options->size, "Print the size in bytes instead of the contents");
    command->callback([&action, options] {
        action = [options]() -> int {
            // readFile opens a path: standard input is read through the kernel's name for it.
            const std::string path = options->path == "-" ? "/dev/stdin" : options->path;
            const std::string name = inputName(options->path);
            // Opening that name anew would read even a standard input that is open for writing
            // only, as the front end leaves a closed one.
            if (options->path == "-" && (fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE) == O_WRONLY) {
                return fail("cannot read " + name + ": " + std::strerror(EBADF));
            }
            // What readFile cannot say: why the file cannot be opened, that it is a directory,
            // or that it is too large, told before anything is read.
            // Not blocking, so that a FIFO without a writer does not hold this look up.
            const int probe = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            struct stat info;
            const int looked = probe < 0 ? -1 : fstat(probe, &info);
            const int error = errno;
            if (probe >= 0) {
                close(probe);
            }
            if (looked != 0) {
                return fail("cannot read " + name + ": " + std::strerror(error));
            }
            if (S_ISDIR(info.st_mode)) {
                return fail("cannot read " + name + ": " + std::strerror(EISDIR));
            }
            if (S_ISREG(info.st_mode) &&
                static_cast<unsigned long long>(info.st_size) > kMaxBlock) {
                return fail(name + " is too large: file read takes at most " +
                            std::to_string(kMaxBlock) + " bytes");
            }
            std::string readable = path;
            unsigned char* buffer = nullptr;
            const int size =
                libraryCall([&] { return UtilManager().readFile(readable.data(), &buffer); });
            const adminkit_internal::MallocBlock<unsigned char> block(buffer);
            if (size < 0) {
                // readFile has said what went wrong on the line before.
                return fail("cannot read " + name +
                            ": the reason is on the line above (file "
                            "read takes at most " +
                            std::to_string(kMaxBlock) + " bytes)");
            }
            if (options->size) {
                return printed(std::to_string(size));
            }
            return writeResult("-", {{reinterpret_cast<const char*>(block.get()),
                                      static_cast<size_t>(size)}})
                       ? kExitOk
                       : kExitFailure;
        };
    });
}

void addWrite(CLI::App& group, Action& action) {
    struct Options {
        std::string path;
        std::string text;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = group.add_subcommand(
        "write", "Replace the contents of the file at PATH with TEXT (or standard input)");
    command->add_option("PATH", options->path, "The file to write")
        ->type_name(kFileType)
        ->required();
    CLI::Option* text = command->add_option(
        "TEXT", options->text,
        "The new contents; standard input when left out or - (after -- the text - itself)");
    command->callback([&action, options, text] {
        action = [options, text]() -> int {
            const std::string& path = options->path;
            std::string content = options->text;
            if (text->count() == 0 || (content == "-" && !dashAfterEndOfOptions())) {
                const std::optional<Input> input = readInput("-", kMaxBlock, "file write");
                if (!input) {
                    return kExitFailure;
                }
                content.assign(input->view());
            }
            if (content.find('\0') != std::string::npos) {
                return fail("the contents hold a zero byte, which a file text cannot");
            }
            // The engine behind writeFile, which says why a write failed where writeFile is
            // silent; a directory, a device or a FIFO (such as /dev/full) is its business too.
            const adminkit_internal::WriteResult result =
                adminkit_internal::writeTextFile(content.c_str(), path.c_str());
            if (result.status == adminkit_internal::WriteStatus::kFailed) {
                return fail("cannot write " + quote(path) + ": " + std::strerror(result.error));
            }
            if (result.status == adminkit_internal::WriteStatus::kNotKnownOnDisk) {
                return fail(notKnownOnDisk(path, result.error));
            }
            return kExitOk;
        };
    });
}

CLI::App* addGroup(CLI::App& app, const char* name, const char* about) {
    CLI::App* group = app.add_subcommand(name, about);
    group->require_subcommand(1);
    return group;
}

}  // namespace

void addDateCommands(CLI::App& app, Action& action) {
    CLI::App* group =
        addGroup(app, "date", "Calendar quarters: quarter 1 is January to March 2019");
    for (const TextCommand& entry : kDateCommands) {
        addTextCommand(*group, action, entry);
    }
    addToday(*group, action);
    addLastDay(*group, action);
    addDays(*group, action);
}

void addFileCommands(CLI::App& app, Action& action) {
    CLI::App* group = addGroup(app, "file", "Read, write and look for whole files");
    addRead(*group, action);
    addWrite(*group, action);
    for (const TextCommand& entry : kFileCommands) {
        addTextCommand(*group, action, entry);
    }
}

void addTextCommands(CLI::App& app, Action& action) {
    CLI::App* group = addGroup(app, "text", "Text helpers");
    for (const TextCommand& entry : kTextCommands) {
        addTextCommand(*group, action, entry);
    }
}
