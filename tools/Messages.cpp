#include "Messages.h"

#include <sys/prctl.h>

#include <iostream>

#include "Commands.h"

int fail(const std::string& message) {
    std::cerr << "adminkit: " << message << '\n';
    return kExitFailure;
}

void guardSecrets() {
    // Cannot fail for this argument.
    (void)prctl(PR_SET_DUMPABLE, 0);
}

void note(const std::string& message) {
    // The same line as a failure's, so that a note goes wherever the front end's lines go.
    (void)fail("note: " + message);
}
