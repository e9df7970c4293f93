// What a run's account file does to the environment: its settings in place
// for the run, and the environment as it was once the run is over, so that
// a process serving many runs carries nothing of one account into the next.

#include "runs/account_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

#include "common/environment.h"
#include "tests/support/temp_directory.h"

namespace {

std::optional<std::string> Variable(const char* name) {
    const std::lock_guard<std::mutex> hold(sign::EnvironmentLock());
    return sign::FindEnvironmentLocked(name);
}

class AccountSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        ::setenv("SIGN_ENV_FILE", file_.c_str(), 1);
        ::setenv("userid", "env-user", 1);
        ::setenv("token", "env-token", 1);
        ::unsetenv("SIGN_PING_URL");
        ::unsetenv("SIGN_NOTIFY");
    }
    void TearDown() override {
        for (const char* name : {"SIGN_ENV_FILE", "userid", "token", "SIGN_PING_URL", "SIGN_NOTIFY"}) ::unsetenv(name);
    }
    void Write(const std::string& text) { std::ofstream(file_) << text; }

    testsupport::TempDirectory folder_{"sign-account"};
    std::string file_ = (folder_.path() / "account.env").string();
};

TEST_F(AccountSettingsTest, AppliedForTheRunAndUndoneAfterIt) {
    Write("userid=file-user\nSIGN_PING_URL=https://check.example/a\nSIGN_NOTIFY=\n");
    {
        const runs::AccountSettings account;
        EXPECT_EQ(account.use(), runs::AccountSettings::Use::Applied);
        EXPECT_FALSE(account.stopsTheRun());
        EXPECT_EQ(Variable("userid"), "file-user");
        EXPECT_EQ(Variable("token"), "env-token");
        EXPECT_EQ(Variable("SIGN_PING_URL"), "https://check.example/a");
        EXPECT_EQ(Variable("SIGN_NOTIFY"), "");  // set, and empty
    }
    EXPECT_EQ(Variable("userid"), "env-user");
    EXPECT_EQ(Variable("token"), "env-token");
    EXPECT_EQ(Variable("SIGN_PING_URL"), std::nullopt);
    EXPECT_EQ(Variable("SIGN_NOTIFY"), std::nullopt);

    // The next run reads the file anew: a check taken out of it is gone.
    Write("userid=other-user\n");
    const runs::AccountSettings next;
    EXPECT_EQ(Variable("userid"), "other-user");
    EXPECT_EQ(Variable("SIGN_PING_URL"), std::nullopt);
}

TEST_F(AccountSettingsTest, NamesKeptAreLeftAsTheyAre) {
    Write("userid=file-user\ntoken=file-token\n");
    {
        const runs::AccountSettings account([](const std::string& name) { return name == "userid"; });
        EXPECT_EQ(Variable("userid"), "env-user");
        EXPECT_EQ(Variable("token"), "file-token");
    }
    EXPECT_EQ(Variable("token"), "env-token");
}

TEST_F(AccountSettingsTest, AFileThatStopsTheRunChangesNothing) {
    const struct {
        const char* text;
        runs::AccountSettings::Use use;
    } cases[] = {
        {"userid=file-user\nuserid=again\n", runs::AccountSettings::Use::Faulty},
        {"userid=file-user\nSIGN_RETRY=0\n", runs::AccountSettings::Use::Faulty},
        {"# nothing yet\n", runs::AccountSettings::Use::Vacant},
    };
    for (const auto& c : cases) {
        Write(c.text);
        const runs::AccountSettings account;
        EXPECT_EQ(account.use(), c.use) << c.text;
        EXPECT_TRUE(account.stopsTheRun()) << c.text;
        EXPECT_TRUE(account.line()) << c.text;
        EXPECT_EQ(Variable("userid"), "env-user") << c.text;
    }
}

TEST_F(AccountSettingsTest, NoFileNamedIsNoChange) {
    for (const char* unset : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        if (unset)
            ::setenv("SIGN_ENV_FILE", unset, 1);
        else
            ::unsetenv("SIGN_ENV_FILE");
        const runs::AccountSettings account;
        EXPECT_EQ(account.use(), runs::AccountSettings::Use::None);
        EXPECT_FALSE(account.stopsTheRun());
        EXPECT_EQ(Variable("userid"), "env-user");
    }
}

}  // namespace
