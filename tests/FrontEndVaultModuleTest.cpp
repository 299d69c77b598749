// The front end where the vault's libcofrex.so is missing and where it is present: a copy of the
// built front end and its vault module laid out as installed in a temporary prefix, whose module
// finds libcofrex.so only where the test puts it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FrontEndRunner.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

const std::string kMissingLibrary =
    "adminkit: the vault commands need the vault's client library libcofrex.so, which is "
    "missing from " ADMINKIT_COFREX_LIBDIR
    " (on a development machine, install the stand-in vault's package "
    "adminkit-cofrex-standin)\n";

class FrontEndVaultModuleTest : public TempDirTest {
  protected:
    void SetUp() override {
        const fs::path prefix = dir.file("prefix");
        frontEnd = prefix / "bin" / "adminkit";
        module = (prefix / "bin" / ADMINKIT_VAULT_MODULE).lexically_normal();
        fs::create_directories(frontEnd.parent_path());
        fs::create_directories(module.parent_path());
        fs::copy_file(ADMINKIT_CLI, frontEnd);
        fs::copy_file(ADMINKIT_VAULT_MODULE_BUILT, module);
        // Where the copied module looks for libcofrex.so: as far above it as the stand-in's
        // library is above the built module.
        const fs::path built(ADMINKIT_VAULT_MODULE_BUILT);
        standinLibrary = (module.parent_path() /
                          fs::path(ADMINKIT_COFREX_STANDIN).lexically_relative(built.parent_path()))
                             .lexically_normal();
        ASSERT_EQ(standinLibrary.string().rfind(dir.path(), 0), 0U)
            << standinLibrary << " is outside the test's directory";
    }

    // Runs the copied front end with `args`, and `input` on its standard input.
    Outcome run(const std::vector<std::string>& args, const std::string& input = "") const {
        Invocation invocation;
        invocation.args = {frontEnd.string()};
        invocation.args.insert(invocation.args.end(), args.begin(), args.end());
        invocation.input = input;
        return runProgram(dir, invocation);
    }

    fs::path frontEnd;
    fs::path module;
    fs::path standinLibrary;
};

const std::vector<std::vector<std::string>> kVaultCommands = {
    {"vault", "get", "web", "token"},
    {"vault", "set", "web", "token", "TWFu"},
    {"vault", "value", "web", "token"},
};

TEST_F(FrontEndVaultModuleTest, WithoutTheVaultLibraryOnlyTheVaultSubcommandsFail) {
    ASSERT_FALSE(fs::exists(standinLibrary));
    // The front end tells a missing library by its fixed place, which is outside the test's reach.
    if (fs::exists(ADMINKIT_COFREX_LIBDIR "/libcofrex.so")) {
        GTEST_SKIP() << "this machine has " ADMINKIT_COFREX_LIBDIR "/libcofrex.so";
    }

    const Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("vault"), std::string::npos);
    const Outcome encoded = run({"base64", "encode"}, "Man");
    EXPECT_EQ(encoded.status, 0);
    EXPECT_EQ(encoded.out, "TWFu\n");
    EXPECT_EQ(run({"date", "quarter", "20220315"}).out, "13\n");

    for (const auto& args : kVaultCommands) {
        const Outcome vault = run(args);
        EXPECT_EQ(vault.status, 1) << args[1];
        EXPECT_EQ(vault.out, "") << args[1];
        EXPECT_EQ(vault.err, kMissingLibrary) << args[1];
    }
}

TEST_F(FrontEndVaultModuleTest, WithTheVaultLibraryTheVaultSubcommandsWork) {
    fs::create_directories(standinLibrary.parent_path());
    fs::copy_file(ADMINKIT_COFREX_STANDIN, standinLibrary);
    setenv("COFREX_STORE", dir.file("store.db").c_str(), 1);
    const Outcome set = run({"vault", "set", "web", "token", "W3sidmFsdWUiOiA3fV0="});
    const Outcome get = run({"vault", "get", "web", "token"});
    const Outcome value = run({"vault", "value", "web", "token"});
    unsetenv("COFREX_STORE");
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(get.out, "W3sidmFsdWUiOiA3fV0=\n") << get.err;
    EXPECT_EQ(value.out, "7\n") << value.err;
}

// The module's run path leads only to where its libcofrex.so belongs: with the library missing
// there, one in the working directory is not loaded, and the vault commands say what is missing.
TEST_F(FrontEndVaultModuleTest, AVaultLibraryInTheWorkingDirectoryIsNotLoaded) {
    if (fs::exists(ADMINKIT_COFREX_LIBDIR "/libcofrex.so")) {
        GTEST_SKIP() << "this machine has " ADMINKIT_COFREX_LIBDIR "/libcofrex.so";
    }
    fs::copy_file(ADMINKIT_COFREX_STANDIN, dir.file("libcofrex.so"));
    setenv("COFREX_STORE", dir.file("store.db").c_str(), 1);
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    const Outcome vault = run({"vault", "get", "web", "token"});
    fs::current_path(previous);
    unsetenv("COFREX_STORE");
    EXPECT_EQ(vault.status, 1);
    EXPECT_EQ(vault.out, "");
    EXPECT_EQ(vault.err, kMissingLibrary);
}

TEST_F(FrontEndVaultModuleTest, AMissingModuleIsNamed) {
    fs::remove(module);
    const Outcome vault = run({"vault", "get", "web", "token"});
    EXPECT_EQ(vault.status, 1);
    EXPECT_EQ(vault.err, "adminkit: the vault commands' module " + module.string() +
                             " is missing: reinstall adminkit\n");
    EXPECT_EQ(run({"base64", "encode"}, "Man").out, "TWFu\n");
}

}  // namespace
