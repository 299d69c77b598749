// Every operation of the five public headers called from several threads at once, each thread
// checking every result: callers may share the components between threads. Under the tsan
// preset, ThreadSanitizer also watches every access the calls make.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "JsonManager.h"
#include "OpenSslHandles.h"
#include "OwnedHandles.h"
#include "RsaManager.h"
#include "TestKeys.h"
#include "TestSupport.h"
#include "UtilManager.h"
#ifdef ADMINKIT_TEST_STANDIN_VAULT
#include "CofrexManager.h"
#endif

namespace {

// Runs the same checks on twelve threads at once and compares every answer with one known in
// advance. onThreads() holds its workers at a starting line, lets them go together and joins them
// before it returns, so a test sets up shared data before the call and examines what was left
// after it, without locks. Where a test has both a `shared` and an `own` manager, even rounds use
// the common object and odd rounds the thread's private one, so members and process-wide state
// both come under load. Many expected values contain the thread number, so that a result leaked
// from another thread would not match.
constexpr int kThreads = 12;

// Runs `work(thread)` on kThreads threads at once, all of them let go together.
void onThreads(const std::function<void(int)>& work) {
    // Counts the threads that have started. The workers hold it and `work` by reference, which is
    // valid because they are joined before this function returns.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int thread = 0; thread < kThreads; ++thread) {
        // `thread` is captured by value because the loop goes on changing it; by reference, two
        // workers could read the same number.
        threads.emplace_back([&, thread] {
            ready.fetch_add(1);
            // Spins until the twelfth thread has counted itself in. Yielding lets threads that
            // have not started yet get a processor where there are fewer than twelve.
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            work(thread);
        });
    }
    // A failed ASSERT inside `work` returns from that worker's lambda alone, so the other workers
    // still finish and are joined here.
    for (std::thread& thread : threads) {
        thread.join();
    }
}

class ThreadTest : public SyslogTest {
  protected:
    TempDir dir;
};

TEST_F(ThreadTest, DatesAndTextsFromManyThreads) {
    UtilManager shared;
    // Taken before the workers start, as the lower bound for every quarter they see.
    const int today = shared.CalCurrentSmaQuarter();
    ASSERT_GT(today, 0);
    onThreads([&](int) {
        UtilManager own;
        for (int round = 0; round < 200; ++round) {
            UtilManager& util = round % 2 == 0 ? shared : own;
            EXPECT_EQ(util.toUpperCase("15-mar-2022"), "15-MAR-2022");
            EXPECT_TRUE(util.isValidStr("20220315"));
            EXPECT_FALSE(util.isValidStr("2022-03-15"));
            // Both date forms give 13: the three years from 2019 to 2021 make 12 quarters, and
            // March 2022 lies in the next.
            EXPECT_EQ(util.convertDateToQuarter("15-Mar-2022"), 13);
            EXPECT_EQ(util.convertDateToQuarter("20220315"), 13);
            // The quarter of today may move on during the test, never back.
            const int now = util.CalCurrentSmaQuarter();
            EXPECT_TRUE(now == today || now == today + 1) << now;
            EXPECT_EQ(util.getLastDateOfQuarterUnformatted(13), "20220331");
            EXPECT_EQ(util.getLastDateOfQuarter(13), "2022/3/31");
            EXPECT_EQ(util.getLastDateOfQuarterformatted(13), "31-MAR-2022");
            EXPECT_EQ(util.getNumberOfDays(2, 2024), 29);
            EXPECT_EQ(util.getNumberOfDays(2, 2023), 28);
        }
    });
}

// Each thread writes and reads a file of its own, and all of them one shared file, whose readers
// see one whole text or another, never a mix.
TEST_F(ThreadTest, FilesFromManyThreads) {
    UtilManager util;
    const std::string shared = dir.file("shared");
    // The texts differ in both letter and length, so a cut, overlong or blended result equals
    // neither.
    const std::string texts[] = {std::string(20000, 'a'), std::string(30000, 'b')};
    // Written once beforehand, so that the workers replace an existing file from their first round
    // on.
    util.writeFile(texts[0].c_str(), shared.c_str());
    onThreads([&](int thread) {
        const std::string own = dir.file("own-" + std::to_string(thread));
        for (int round = 0; round < 40; ++round) {
            const std::string text =
                "thread " + std::to_string(thread) + " round " + std::to_string(round);
            util.writeFile(text.c_str(), own.c_str());
            EXPECT_TRUE(util.isFileExists(own.c_str()));
            // readFile() takes a pointer to mutable characters, so it is given a copy of the name.
            std::string path = own;
            unsigned char* read = nullptr;
            EXPECT_EQ(util.readFile(path.data(), &read), static_cast<int>(text.size()));
            // Takes over the block from readFile(), so that it is freed at the end of the round
            // even if a check fails.
            const adminkit_internal::MallocBlock<unsigned char> owned(read);
            EXPECT_EQ(read != nullptr ? std::string(reinterpret_cast<char*>(read)) : "", text);

            // Even and odd threads write opposite texts in the same round and swap in the next:
            // thread 3 writes the b text in round 0 and the a text in round 1.
            util.writeFile(texts[(thread + round) % 2].c_str(), shared.c_str());
            path = shared;
            unsigned char* whole = nullptr;
            const int length = util.readFile(path.data(), &whole);
            const adminkit_internal::MallocBlock<unsigned char> ownedWhole(whole);
            const std::string seen =
                whole != nullptr && length >= 0
                    ? std::string(reinterpret_cast<char*>(whole), static_cast<size_t>(length))
                    : "<unreadable>";
            // Another thread may have written since this one did, so either text is right here.
            EXPECT_TRUE(seen == texts[0] || seen == texts[1])
                << "a mix of " << seen.size() << " bytes";
        }
    });
    EXPECT_FALSE(util.isFileExists(dir.file("missing").c_str()));
}

TEST_F(ThreadTest, JsonFromManyThreads) {
    JsonManager shared;
    Json::Value object;
    object["A"] = "12";
    object["b"] = 3;
    onThreads([&](int thread) {
        JsonManager own;
        for (int round = 0; round < 100; ++round) {
            JsonManager& json = round % 2 == 0 ? shared : own;
            int value = -1;
            // The expected number comes from the middle object, under a key in the other case and
            // as a quoted string. It is the largest of the three: thread 0 has 6 against 5 and -4.
            json.parseJsonDataValue(
                R"([{"n": 5}, {"N": ")" + std::to_string(thread + 6) + R"("}, {"n": -4}])", "n",
                value);
            EXPECT_EQ(value, thread + 6);
            EXPECT_EQ(json.keyLookup(object, "a"), "12");
            EXPECT_EQ(json.keyLookup(object, "B"), "3");
            EXPECT_EQ(json.keyLookup(object, "c"), "");
            // Leading blanks and trailing letters are passed over. Text without a number gives -1,
            // and that call writes the one failure message of the round.
            EXPECT_EQ(json.convertStrToVal(" 42abc"), 42);
            EXPECT_EQ(json.convertStrToVal("abc"), -1);
        }
    });
    // Every message arrived whole: three objects examined and one failed number per call.
    const std::vector<LogEntry> log = syslogEntries();
    // 12 threads times 100 rounds times 4 messages make 4800; a lost or split message would change
    // the count.
    EXPECT_EQ(log.size(), size_t{kThreads} * 100 * 4);
    for (const LogEntry& entry : log) {
        // rfind() from position 0 can match only at the start of the text, so this is a prefix
        // test.
        EXPECT_TRUE(entry.text.rfind("Request JSON: {", 0) == 0 ||
                    entry.text == "Not Validate Int Argument String: abc")
            << entry.text;
    }
}

TEST_F(ThreadTest, Base64FromManyThreads) {
    onThreads([&](int thread) {
        // Threads 0 to 9 encode 22 bytes, which end in two padding characters, and threads 10 and
        // 11 encode 23, which end in one.
        const std::string data = "Man is distinguished " + std::to_string(thread);
        for (int round = 0; round < 200; ++round) {
            const adminkit_internal::MallocBlock<const char> encoded(
                base64Encode(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
            ASSERT_NE(encoded.get(), nullptr);
            // The 21 bytes before the number are seven groups of three, so they encode to the same
            // 28 characters in every thread.
            EXPECT_EQ(std::string(encoded.get()).rfind("TWFuIGlzIGRpc3Rpbmd1aXNoZWQg", 0), 0u);
            const std::string lines = std::string(encoded.get()) + "\n";
            EXPECT_FALSE(isStringContainNewLine(encoded.get()));
            EXPECT_TRUE(isStringContainNewLine(lines.c_str()));
            EXPECT_EQ(calcDecodeLength(encoded.get(), std::strlen(encoded.get())),
                      static_cast<int>(data.size()));
            unsigned char* bytes = nullptr;
            // Decodes the text with its line end; the newline must add nothing to the length.
            const int length = base64Decode(lines.c_str(), lines.size(), &bytes);
            const adminkit_internal::MallocBlock<unsigned char> decoded(bytes);
            ASSERT_EQ(length, static_cast<int>(data.size()));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), data.size()), data);
        }
    });
}

TEST_F(ThreadTest, RsaFromManyThreads) {
    const KeyPair& keys = testKeyPair(2048);
    ASSERT_FALSE(keys.publicKey.empty());
    RsaManager shared;
    onThreads([&](int thread) {
        RsaManager own;
        // Each worker has its own mutable copies, since the RSA calls take non-const pointers.
        std::string publicKey = keys.publicKey;
        std::string privateKey = thread % 2 == 0 ? keys.privateKey : keys.rsaPrivateKey;
        auto* publicText = reinterpret_cast<unsigned char*>(publicKey.data());
        auto* privateText = reinterpret_cast<unsigned char*>(privateKey.data());
        std::string data = "the vault master secret of thread " + std::to_string(thread);
        auto* bytes = reinterpret_cast<unsigned char*>(data.data());
        const int length = static_cast<int>(data.size());
        for (int round = 0; round < 4; ++round) {
            RsaManager& rsa = round % 2 == 0 ? shared : own;
            for (const auto& [text, isPublic] : {std::pair{publicText, 1}, {privateText, 0}}) {
                const adminkit_internal::RsaKeyPtr key(rsa.createRSA(text, isPublic));
                EXPECT_NE(key.get(), nullptr) << isPublic;
            }
            unsigned char sealed[256];
            unsigned char opened[256];
            // A 2048-bit key produces blocks of 256 bytes, whatever the length of the data;
            // opening one gives the data's own length back.
            ASSERT_EQ(rsa.public_encrypt(bytes, length, publicText, sealed), 256);
            ASSERT_EQ(rsa.private_decrypt(sealed, 256, privateText, opened), length);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), data.size()), data);
            ASSERT_EQ(rsa.private_encrypt(bytes, length, privateText, sealed), 256);
            ASSERT_EQ(rsa.public_decrypt(sealed, 256, publicText, opened), length);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), data.size()), data);
        }
    });
}

#ifdef ADMINKIT_TEST_STANDIN_VAULT
// Each thread stores properties of its own through the administration tool and reads them back
// through the client library.
TEST_F(ThreadTest, VaultFromManyThreads) {
    struct stat builtIn {};
    struct stat standIn {};
    // Device and inode together identify a file, so two different paths to one tool, such as a
    // link and its target, count as equal.
    if (stat(ADMINKIT_COFREX_ADMIN_PATH, &builtIn) != 0 ||
        stat(ADMINKIT_TEST_COFREXADMIN, &standIn) != 0 || builtIn.st_ino != standIn.st_ino ||
        builtIn.st_dev != standIn.st_dev) {
        GTEST_SKIP() << "this build's vault client runs " << ADMINKIT_COFREX_ADMIN_PATH
                     << ", not the stand-in's tool " << ADMINKIT_TEST_COFREXADMIN;
    }
    // The environment is changed only while no worker runs, before they start and after they are
    // joined, because setenv() must not run beside readers of the environment.
    setenv("COFREX_STORE", dir.file("store.db").c_str(), 1);
    JsonManager json;
    CofrexManager shared(&json);
    onThreads([&](int thread) {
        CofrexManager own(&json);
        const std::string app = "app" + std::to_string(thread);
        for (int round = 0; round < 3; ++round) {
            CofrexManager& vault = round % 2 == 0 ? shared : own;
            // Rounds stay below 10, so each number belongs to one thread and round: thread 11 in
            // round 2 stores 112.
            const std::string document =
                "[{\"value\": " + std::to_string(thread * 10 + round) + "}]";
            const adminkit_internal::MallocBlock<const char> encoded(base64Encode(
                reinterpret_cast<const unsigned char*>(document.data()), document.size()));
            ASSERT_NE(encoded.get(), nullptr);
            ASSERT_EQ(vault.setProperty(app.c_str(), "quota", encoded.get()), 0);

            char* value = nullptr;
            int length = 0;
            vault.retrieveCofrex(app.c_str(), "quota", &value, &length);
            const adminkit_internal::MallocBlock<char> stored(value);
            // The property comes back still encoded, exactly as it was stored.
            EXPECT_EQ(value != nullptr ? std::string(value, static_cast<size_t>(length)) : "",
                      encoded.get());
            int number = -1;
            int size = -1;
            vault.retrieveCofrexValue(app.c_str(), "quota", number, size);
            EXPECT_EQ(number, thread * 10 + round);
            // The size is that of the encoded text, although the number has been taken from the
            // decoded document.
            EXPECT_EQ(size, static_cast<int>(std::strlen(encoded.get())));
        }
    });
    unsetenv("COFREX_STORE");
}
#endif

}  // namespace
