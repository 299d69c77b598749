/*
 * Turns a yes-or-no answer into printed text and an exit status, failure to print taking
 * precedence over either answer.
 */
#include "Answers.h"

#include "Commands.h"
#include "Outputs.h"

void addQuietFlag(CLI::App& command, bool& quiet) {
    command.add_flag("-q,--quiet", quiet,
                     "Print nothing: the exit status alone gives the answer, as with grep -q");
}

int answer(bool yes, bool quiet) {
    if (!quiet && !printLine(yes ? "yes" : "no")) {
        return kExitNoAnswer;
    }
    return yes ? kExitOk : kExitFailure;
}
