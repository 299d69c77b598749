// Every operation, on its success and its failure paths, run a few thousand times: afterwards the
// process must hold exactly the descriptors and the heap it held before. Under AddressSanitizer
// LeakSanitizer also checks that no block became unreachable.
//
// The heap is measured with the C library's own figures, which count the blocks in its per-thread
// cache of freed blocks as in use. What that cache holds depends on the sizes of the blocks freed
// last, so it would make the figures wander by hundreds of bytes at odd moments, from run to run;
// the test binary therefore runs with the cache turned off (see main()).

#include <dirent.h>
#include <gtest/gtest-spi.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "CofrexManager.h"
#include "JsonManager.h"
#include "OpenSslHandles.h"
#include "OwnedHandles.h"
#include "RsaManager.h"
#include "TestKeys.h"
#include "TestSupport.h"
#include "UtilManager.h"

#ifdef ADMINKIT_TEST_SANITIZER_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#endif
#ifdef ADMINKIT_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Calls are made in windows of rounds. Libraries fill caches of their own during the first ones
// (OpenSSL's key decoders do for a thousand rounds or so), so the heap is judged by whether it
// settles: one byte kept per round would grow every window by more than the slack.
struct Rounds {
    int window;
    int least;
    int most;
};
constexpr Rounds kRounds{500, 2000, 6000};
// Starting the administration tool takes milliseconds (tens of them under the sanitizers), so the
// vault rounds start it once each and read more often.
constexpr Rounds kVaultRounds{100, 500, 1500};
// At most this many bytes of growth in a window pass for settled: less than one byte per call,
// while a block kept by every call costs at least 16 bytes per call (32 in the C library's heap).
constexpr size_t kHeapSlack = 256;

size_t openDescriptors() {
    const adminkit_internal::DirPtr fds(opendir("/proc/self/fd"));
    if (!fds) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return 0;
    }
    size_t count = 0;
    while (const dirent* entry = readdir(fds.get())) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    return count;
}

size_t heapInUse() {
#ifdef ADMINKIT_TEST_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Runs `round` at least `limits.least` times and returns how many times it ran. Every descriptor
// open after the first window must be open before it, and the heap must stop growing.
int expectHoldsNothing(const std::function<void()>& round, const Rounds& limits = kRounds) {
    auto runWindow = [&] {
        for (int i = 0; i < limits.window; ++i) {
            round();
        }
    };
    runWindow();
    int rounds = limits.window;
    const size_t descriptors = openDescriptors();
    size_t heap = heapInUse();
    size_t growth = 0;
    bool settled = false;
    while (rounds < limits.most && !(settled && rounds >= limits.least)) {
        runWindow();
        rounds += limits.window;
        const size_t heapAfter = heapInUse();
        growth = heapAfter > heap ? heapAfter - heap : 0;
        settled = growth <= kHeapSlack;
        heap = heapAfter;
    }
    EXPECT_EQ(openDescriptors(), descriptors) << "after " << rounds << " rounds";
    EXPECT_TRUE(settled) << "the heap still grew by " << growth << " bytes in the last "
                         << limits.window << " of " << rounds << " rounds";
#ifdef ADMINKIT_TEST_ASAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    return rounds;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

using Block = adminkit_internal::MallocBlock<unsigned char>;

// The blocks that a deliberately faulty round keeps, reachable so that only the heap check sees
// them.
void* keptBlocks[kRounds.most];
int keptCount = 0;

TEST(ResourceCheck, CatchesOneSmallBlockKeptPerCall) {
    EXPECT_NONFATAL_FAILURE(expectHoldsNothing([] {
                                if (keptCount < kRounds.most) {
                                    keptBlocks[keptCount++] = std::malloc(1);
                                }
                            }),
                            "the heap still grew");
    for (int i = 0; i < keptCount; ++i) {
        std::free(keptBlocks[i]);
    }
    keptCount = 0;
    // And a round that keeps nothing passes.
    expectHoldsNothing([] { std::free(std::malloc(1)); });
}

class ResourceTest : public TempDirTest {};

TEST_F(ResourceTest, FileAndDateHelpersHoldNothing) {
    UtilManager util;
    std::string present = dir.file("present");
    std::string empty = dir.file("empty");
    std::string missing = dir.file("missing");
    std::string directory = dir.path();
    const std::string written = dir.file("new/written");
    const std::string unwritable = dir.file("no/such/dir/file");
    spit(present, std::string("ab\0cd", 5));
    spit(empty, "");

    int rounds = 0;
    const std::string errors = stderrOf([&] {
        rounds = expectHoldsNothing([&] {
            unsigned char* buffer = nullptr;
            EXPECT_EQ(util.readFile(present.data(), &buffer), 5);
            Block(buffer).reset();
            EXPECT_EQ(util.readFile(empty.data(), &buffer), 0);
            Block(buffer).reset();
            EXPECT_EQ(util.readFile(missing.data(), &buffer), -1);
            EXPECT_EQ(buffer, nullptr);
            // A directory opens but cannot be read; the caller frees what was handed out.
            EXPECT_EQ(util.readFile(directory.data(), &buffer), -1);
            Block(buffer).reset();

            util.writeFile("contents", written.c_str());
            util.writeFile("contents", unwritable.c_str());
            EXPECT_TRUE(util.isFileExists(written.c_str()));
            EXPECT_FALSE(util.isFileExists(unwritable.c_str()));

            EXPECT_EQ(util.convertDateToQuarter("15-Mar-2022"), 13);
            EXPECT_EQ(util.convertDateToQuarter("2022-03-15"), -1);
            EXPECT_GE(util.CalCurrentSmaQuarter(), 1);
            EXPECT_EQ(util.getLastDateOfQuarterformatted(13), "31-MAR-2022");
            EXPECT_EQ(util.getLastDateOfQuarter(0), "N/A");
            EXPECT_EQ(util.getLastDateOfQuarterUnformatted(4), "20191231");
        });
    });
    EXPECT_EQ(occurrences(errors, "Failed to open file: No such file or directory\n"),
              static_cast<size_t>(rounds));
    EXPECT_EQ(occurrences(errors, "Error reading file\n"), static_cast<size_t>(rounds));
}

class ResourceSyslogTest : public SyslogTest {};

TEST_F(ResourceSyslogTest, JsonLookupHoldsNothing) {
    JsonManager json;
    const std::string array = R"([{"value": 5}, {"VALUE": "9"}, 7, {"value": -4}])";
    const std::string nested = R"({"list": [1, 2], "value": {"a": 1}, "other": 3})";
    size_t logged = 0;
    expectHoldsNothing([&] {
        // The captured log would grow with every message; only its count is kept.
        clearSyslog();
        int value = -1;
        json.parseJsonDataValue(array, "value", value);
        EXPECT_EQ(value, 9);
        json.parseJsonDataValue("{not json", "value", value);
        json.parseJsonDataValue("null", "value", value);
        json.parseJsonDataValue(nested, "value", value);
        EXPECT_EQ(json.convertStrToVal("99999999999"), -1);
        EXPECT_EQ(json.convertStrToVal(" 42abc"), 42);
        logged = syslogEntries().size();
        clearSyslog();
    });
    // Four requests, the element that is no object, the parse error, the root that is no object or
    // array, the member that is no integer and the one out of range.
    EXPECT_EQ(logged, 9U);
}

TEST(ResourceTestBase64, CodecHoldsNothing) {
    std::vector<unsigned char> data(100);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i * 37);
    }
    expectHoldsNothing([&] {
        const adminkit_internal::MallocBlock<const char> text(
            base64Encode(data.data(), data.size()));
        unsigned char* bytes = nullptr;
        EXPECT_EQ(base64Decode(text.get(), std::strlen(text.get()), &bytes), 100);
        Block(bytes).reset();

        const char twoLines[] = "TWFu\nTWFu\n";
        EXPECT_EQ(base64Decode(twoLines, sizeof twoLines - 1, &bytes), 6);
        Block(bytes).reset();
        const char invalid[] = "@@@@!!==";
        base64Decode(invalid, sizeof invalid - 1, &bytes);
        Block(bytes).reset();
        EXPECT_EQ(base64Decode("", 0, &bytes), 0);
        Block(bytes).reset();
    });
}

// A throwaway key pair made for the test run.
class ResourceTestRsa : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const KeyPair pair = testKeyPair(1024);
        publicPem_ = pair.publicKey;
        privatePem_ = pair.privateKey;
    }

    static unsigned char* bytes(std::string& text) {
        return reinterpret_cast<unsigned char*>(text.data());
    }

    static inline std::string publicPem_;
    static inline std::string privatePem_;
};

TEST_F(ResourceTestRsa, KeyOperationsHoldNothing) {
    RsaManager rsa;
    std::string message = "adminkit resource test";
    std::string notAKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    std::string tooLong(200, 'x');
    const int messageLength = static_cast<int>(message.size());

    int rounds = 0;
    const std::string errors = stderrOf([&] {
        rounds = expectHoldsNothing([&] {
            unsigned char sealed[128];
            unsigned char opened[128];
            ASSERT_EQ(rsa.public_encrypt(bytes(message), messageLength, bytes(publicPem_), sealed),
                      128);
            EXPECT_EQ(rsa.private_decrypt(sealed, 128, bytes(privatePem_), opened), messageLength);
            ASSERT_EQ(
                rsa.private_encrypt(bytes(message), messageLength, bytes(privatePem_), sealed),
                128);
            EXPECT_EQ(rsa.public_decrypt(sealed, 128, bytes(publicPem_), opened), messageLength);

            EXPECT_EQ(rsa.public_decrypt(bytes(tooLong), 128, bytes(publicPem_), opened), -1);
            EXPECT_EQ(rsa.public_encrypt(bytes(tooLong), 200, bytes(publicPem_), sealed), -1);
            EXPECT_EQ(rsa.private_decrypt(sealed, 128, bytes(publicPem_), opened), -1);
            EXPECT_EQ(rsa.public_encrypt(bytes(message), messageLength, bytes(notAKey), sealed),
                      -1);
            RSA* key = rsa.createRSA(bytes(publicPem_), 1);
            EXPECT_NE(key, nullptr);
            adminkit_internal::freeRsaKey(key);
            // The error queue belongs to the caller; emptying it keeps the heap comparable.
            ERR_clear_error();
        });
    });
    EXPECT_EQ(occurrences(errors, "Failed to create RSA With Error: "),
              2 * static_cast<size_t>(rounds));
}

class ResourceTestVault : public TempDirTest {
  protected:
    void SetUp() override {
        if (access(ADMINKIT_COFREX_ADMIN_PATH, X_OK) != 0) {
            GTEST_SKIP() << "no administration tool at " << ADMINKIT_COFREX_ADMIN_PATH;
        }
        setenv("COFREX_STORE", dir.file("store.db").c_str(), 1);
    }
    void TearDown() override { unsetenv("COFREX_STORE"); }
};

TEST_F(ResourceTestVault, PropertyReadsAndWritesHoldNothing) {
    JsonManager json;
    CofrexManager cofrex(&json);
    // {"value": 7}, encoded
    ASSERT_EQ(cofrex.setProperty("resource", "limits", "eyJ2YWx1ZSI6IDd9"), 0);

    int round = 0;
    size_t logged = 0;
    expectHoldsNothing(
        [&] {
            // A stored value and one that the tool refuses, by turns.
            if (++round % 2 == 0) {
                EXPECT_EQ(cofrex.setProperty("resource", "limits", "eyJ2YWx1ZSI6IDd9"), 0);
            } else {
                EXPECT_EQ(cofrex.setProperty("", "limits", "x"), 2);
            }
            for (int read = 0; read < 4; ++read) {
                clearSyslog();
                char* value = nullptr;
                int length = 0;
                cofrex.retrieveCofrex("resource", "limits", &value, &length);
                EXPECT_EQ(length, 16);
                std::free(value);
                cofrex.retrieveCofrex("resource", "missing", &value, &length);
                EXPECT_EQ(value, nullptr);

                int found = -1;
                cofrex.retrieveCofrexValue("resource", "limits", found, length);
                EXPECT_EQ(found, 7);
                cofrex.retrieveCofrexValue("absent", "limits", found, length);
                EXPECT_EQ(found, 0);
                logged = syslogEntries().size();
                clearSyslog();
            }
        },
        kVaultRounds);
    EXPECT_EQ(logged, 3U);  // two vault errors and the request line
    // Every tool that was started has been waited for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace

int main(int argc, char** argv) {
#ifndef ADMINKIT_TEST_SANITIZER_ALLOCATOR
    // Turn the C library's per-thread cache of freed blocks off (the sanitizer's allocator counts
    // exactly without that): the setting is read when a program starts, so the binary starts
    // itself again with it.
    constexpr char kNoCache[] = "glibc.malloc.tcache_count=0";
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const std::string current = tunables != nullptr ? tunables : "";
    if ((":" + current + ":").find(std::string(":") + kNoCache + ":") == std::string::npos) {
        const std::string wanted = current.empty() ? kNoCache : current + ":" + kNoCache;
        setenv("GLIBC_TUNABLES", wanted.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::perror("ResourceTest: cannot start itself again");
        return 1;
    }
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
