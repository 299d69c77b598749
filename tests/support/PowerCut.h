#pragma once

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"

// The file systems whose power the tests cut: ext4 and XFS, which share the shutdown call.
const std::vector<std::string>& powerCutFileSystems();

// A file system of its own for one test, made by its mkfs in an image file on a tmpfs and
// mounted through a loop device, in a mount namespace of the test process's own (programs that
// the test starts share it), whose power can be cut: it is shut down without writing out its
// log, as the disk would be left by a power cut, and mounted again from the image, as after a
// reboot. Everything lives below the given directory and goes with the test process.
class LoopFileSystem {
  public:
    // `type` is one of powerCutFileSystems().
    LoopFileSystem(const TempDir& dir, const std::string& type);
    ~LoopFileSystem();
    LoopFileSystem(const LoopFileSystem&) = delete;
    LoopFileSystem& operator=(const LoopFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    // Why it could not be made or mounted, for the skip message.
    const std::string& error() const { return error_; }
    // A path on the file system (its root for the empty name).
    std::string file(const std::string& name) const { return root_ + "/" + name; }

    // Writes out all that the file system holds, so that a power cut keeps it.
    void flush() const;
    // Cuts the power now: whatever the file system has not yet put into its log on the disk is
    // lost, and every call on it fails from then on. Fails the current test when it cannot.
    void cutPower() const;
    // Unmounts the file system and mounts its image again, replaying its log as a reboot would.
    // Fails the current test and returns false when it cannot.
    bool comeBack();

  private:
    bool mount();

    ScratchMount disk_;
    std::string type_;
    std::string image_;
    std::string root_;
    std::string error_;
    bool mounted_ = false;
};

#define SKIP_UNLESS_LOOP_MOUNTED(fs)                                                    \
    if (!(fs).mounted()) {                                                              \
        GTEST_SKIP() << "cannot make a file system on a loop device: " << (fs).error(); \
    }

// A write to put through power cuts.
struct PowerCutScenario {
    // Lays down what is there before the write (flushed to the disk afterwards).
    std::function<void()> prepare;
    // In a child process: the write, returning 0 when it succeeded (or executing a program whose
    // exit status says so).
    std::function<int()> write;
    // Once the file system is back: checks what the write left, given whether the write had
    // succeeded before the power went.
    std::function<void(bool succeeded)> check;
};

// Runs the write of `scenario` with the power of `fs` cut right after the write has ended, when
// it must have succeeded, and then `randomCuts` times with the power cut at a random moment
// while it runs (within about as long as the first write took). Each time the file system comes
// back before check() is called. Stops at the first failure.
void cutPowerAround(LoopFileSystem& fs, const PowerCutScenario& scenario, int randomCuts);
