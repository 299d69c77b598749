#pragma once

// The front end's yes-or-no answers, and the answer of the commands that look up the largest
// integer of a JSON member (reportLargest() is defined beside the json commands).

#include <CLI/CLI.hpp>
#include <string>

// The status of `value`, the largest int that parseJsonDataValue took from member `member` of
// the document `json`, which came from `source`: kExitOk when an object of the document gave an
// int, else kExitFailure after one line that says why none did (not JSON, no member, not an
// integer, out of range, no object). Shared by json value and vault value, which print `value`
// first.
int reportLargest(const std::string& json, const std::string& member, int value,
                  const std::string& source);

// Exit statuses of a command that answers a question: its help says so in this footer.
inline constexpr const char* kYesNoStatus =
    "Exit status: 0 for yes, 1 for no, 2 on an error (the reason is on standard error) or bad "
    "usage.";

// Adds -q/--quiet to a command that answers yes or no.
void addQuietFlag(CLI::App& command, bool& quiet);

// Prints "yes" or "no" unless `quiet`, and returns the answer as test(1) and grep -q do: 0 for
// yes, 1 for no; kExitNoAnswer when the answer cannot be printed.
int answer(bool yes, bool quiet);
