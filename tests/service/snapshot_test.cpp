// The feed snapshot ./log.json: written only for a reply read to its end,
// exactly the body, before decoding, and never a reason for another result.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/service/support.h"
#include "tools/standin/replies.h"

namespace servicetest {
namespace {

TEST_F(ServiceTest, SnapshotHoldsExactlyTheNewBody) {
    WriteFile("log.json", std::string(100'000, 'x'));
    auto feed = sign::GetList();
    ASSERT_FALSE(feed.error) << feed.error.text();
    EXPECT_EQ(feed.record.Data.List.size(), 10u);
    EXPECT_EQ(ReadFile("log.json"), standin::FeedReply());
}

TEST_F(ServiceTest, NewSnapshotGetsMode666LessTheUmask) {
    for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
        UmaskGuard umask(mask);
        std::filesystem::remove("log.json");
        ASSERT_FALSE(sign::GetList().error);
        struct stat info {};
        ASSERT_EQ(::stat("log.json", &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "umask " << mask;
    }
}

TEST_F(ServiceTest, CutOffFeedLeavesTheOldSnapshot) {
    standin::Fault cut;
    cut.cutAfter = standin::FeedReply().size() / 2;
    service.SetFault(standin::kFeedPath, cut);
    WriteFile("log.json", "before");

    auto feed = sign::GetList();
    ASSERT_TRUE(feed.error);
    EXPECT_NE(feed.error.text().find("transfer closed"), std::string::npos) << feed.error.text();
    EXPECT_EQ(feed.record.Data.List.size(), 0u);
    EXPECT_EQ(ReadFile("log.json"), "before");
}

TEST_F(ServiceTest, BrokenGzipIsAReadFailure) {
    standin::Fault broken;
    broken.gzip = true;
    broken.cutAfter = 200;
    service.SetFault(standin::kFeedPath, broken);
    WriteFile("log.json", "before");
    auto feed = sign::GetList();
    EXPECT_TRUE(feed.error);
    EXPECT_EQ(ReadFile("log.json"), "before");
}

// A page that is not JSON is still kept: the snapshot comes before decoding.
TEST_F(ServiceTest, NonJsonFeedIsStillSnapshotted) {
    standin::Fault page;
    page.status = 502;
    page.body = "<html>bad gateway</html>";
    page.contentType = "text/html";
    service.SetFault(standin::kFeedPath, page);

    auto feed = sign::GetList();
    EXPECT_EQ(feed.error, DecodeErrorOf(Op::GetList, *page.body));
    EXPECT_EQ(ReadFile("log.json"), *page.body);
}

TEST_F(ServiceTest, GzipFeedIsSnapshottedDecompressed) {
    standin::Fault gzip;
    gzip.gzip = true;
    service.SetFault(standin::kFeedPath, gzip);
    ASSERT_FALSE(sign::GetList().error);
    EXPECT_EQ(ReadFile("log.json"), standin::FeedReply());
}

// When the snapshot cannot be written (here: log.json is a folder, which
// holds even for root), the result is what it would have been.
TEST_F(ServiceTest, UnwritableSnapshotChangesNothing) {
    for (bool json : {true, false}) {
        standin::Fault fault;
        fault.body = json ? R"({"returnCode":4,"returnMsg":"m","data":{"list":[{}]}})" : "not json";
        service.SetFault(standin::kFeedPath, fault);

        std::filesystem::remove_all("log.json");
        auto written = sign::GetList();
        ASSERT_EQ(ReadFile("log.json"), *fault.body);

        std::filesystem::remove("log.json");
        std::filesystem::create_directory("log.json");
        auto unwritten = sign::GetList();
        EXPECT_TRUE(std::filesystem::is_directory("log.json"));
        EXPECT_EQ(unwritten.error, written.error);
        EXPECT_EQ(unwritten.record.ReturnCode, written.record.ReturnCode);
        EXPECT_EQ(unwritten.record.ReturnMsg, written.record.ReturnMsg);
        EXPECT_EQ(unwritten.record.Data.List.size(), written.record.Data.List.size());
    }
}

// Only the feed call writes the snapshot, and nothing else appears in the
// working directory.
TEST_F(ServiceTest, OtherCallsLeaveTheDirectoryAlone) {
    for (Op op : kAllOps)
        if (op != Op::GetList) {
            ASSERT_FALSE(Invoke(op, Account()).error) << NameOf(op);
        }
    EXPECT_TRUE(std::filesystem::is_empty(directory->path()));
    ASSERT_FALSE(sign::GetList().error);
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory->path())) {
        EXPECT_EQ(entry.path().filename(), "log.json");
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace servicetest
