#pragma once
// What the service tests share: guards that put the environment, the working
// directory and the file-creation mask back as they were, a fixture that
// points the client at an in-process stand-in, and one way to call any of the
// six operations.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "signListJson/signListJson.h"
#include "tests/support/scoped.h"
#include "tools/standin/standin.h"

namespace servicetest {

using testsupport::EnvironmentGuard;

// A fresh temporary working directory for one test; failing to make one fails
// the test.
class WorkingDirectoryGuard : public testsupport::ScratchDirectory {
public:
    WorkingDirectoryGuard() : ScratchDirectory("sign-service-test") {
        if (path().empty()) ADD_FAILURE() << "cannot make a temporary working directory";
    }
};

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask);
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;
    ~UmaskGuard();

private:
    mode_t previous_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view content);

enum class Op { GetList, SignWithType, Like, Browse, Sign, GetAllGifts };
inline constexpr Op kAllOps[] = {Op::GetList, Op::SignWithType, Op::Like, Op::Browse, Op::Sign, Op::GetAllGifts};

std::string_view NameOf(Op op);
std::string_view PathOf(Op op);
standin::Endpoint EndpointOf(Op op);

// What every reply record has, and the call's error.
struct Outcome {
    std::int64_t returnCode = 0;
    std::string returnMsg;
    std::size_t feedItems = 0;  // GetList only
    sign::Error error;
};

// Calls the operation; `argument` is the ActionType, infoId or taskID, and
// `wait` how the call waits before another attempt (empty: it sleeps).
Outcome Invoke(Op op, const sign::Data& account, std::string_view argument = "1", const sign::Wait& wait = {});
// The decode error the operation's reply record gets from these bytes.
sign::Error DecodeErrorOf(Op op, std::string_view body);

sign::Data Account();  // plain credentials: token T0k, userid U1d, msdktoken M5k, gameroleid R01

// A started stand-in, the client pointed at it, proxies out of the way (and
// the client's proxy settings read again), SIGN_RETRY unset, and a fresh
// working directory.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;

    // A wait that records its length in `waits` instead of sleeping.
    sign::Wait Recorded() {
        return [this](std::chrono::milliseconds wait) { waits.push_back(wait); };
    }
    std::vector<std::chrono::milliseconds> waits;

    standin::Standin service;
    EnvironmentGuard environment;
    std::optional<WorkingDirectoryGuard> directory;
};

}  // namespace servicetest
