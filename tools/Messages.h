#pragma once

// The front end's lines on standard error: its failures and notes, the copy of the system log
// and the components' own lines (defined in SystemLogCopy.cpp), and what guards a secret.

#include <cstddef>
#include <string>

// Prints "adminkit: <message>" on standard error and returns kExitFailure.
int fail(const std::string& message);

// Prints "adminkit: note: <message>" on standard error: what the library read where its reading
// differs from the text, which changes neither the answer nor the exit status.
void note(const std::string& message);

// Copies the messages that the components send to the system log to standard error as well, as
// "adminkit: <message>" lines: the reasons of failures (warning level and more severe) unless
// `everything`, which copies info messages too. The system log keeps every message either way.
void copySystemLog(bool everything);

// From this call on, the texts that the JSON lookup's messages and the front end's own lines take
// from a document are shown on standard error as their size alone (withheldText()): the vault
// commands call it before they read, since a vault document holds secrets. The system log keeps
// the components' messages as they are.
void withholdDocumentTexts();
bool documentTextsWithheld();

// "14 bytes withheld", for a text of `bytes` bytes.
std::string withheldText(size_t bytes);

// While it lives, takes what the components write to standard error themselves, which is their
// own lines without the program's name, and the copies of their log messages among them, in
// order; when it ends (or the process exits, or a sanitizer ends it on a fault), writes each line
// again as "adminkit: <line>" with nothing invisible in it. Only one takes the lines at a time: a
// LibraryLines made while another lives leaves them to that one. Where no file can be had for them,
// or under a file-size limit, which would hold that file too, the lines go out as written.
class LibraryLines {
  public:
    LibraryLines();
    ~LibraryLines();
    LibraryLines(const LibraryLines&) = delete;
    LibraryLines& operator=(const LibraryLines&) = delete;

    // Writes the lines taken so far now, and takes no more. Whether it wrote any; true too when
    // it cannot tell, having taken none itself.
    bool giveBack();

  private:
    bool owner_ = false;
};

// Calls `call`, a call of the components, with their lines on standard error taken and written
// again after it as the front end's (LibraryLines), and returns what it returns.
template <typename Call>
decltype(auto) libraryCall(Call&& call) {
    const LibraryLines lines;
    return call();
}

// Makes the process one that no other process of its user may inspect or trace and that leaves
// no core dump: the commands that hold a decrypted or decoded secret or a private key call it
// before they read one.
void guardSecrets();
