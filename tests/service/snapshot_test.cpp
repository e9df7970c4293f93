// The feed snapshot ./log.json: written only for a reply read to its end,
// exactly the body, before decoding, and never a reason for another result.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/file_descriptor.h"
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

// Gzip that cannot be undone whole is a read failure, whether the message
// breaks off or arrives whole around a gzip stream cut short.
TEST_F(ServiceTest, BrokenGzipIsAReadFailure) {
    standin::Fault messageCut;
    messageCut.gzip = true;
    messageCut.cutAfter = 200;
    standin::Fault streamCut;
    const std::string zipped = standin::Gzip(standin::FeedReply());
    streamCut.body = zipped.substr(0, zipped.size() - 9);
    streamCut.contentEncoding = "gzip";
    for (const standin::Fault& broken : {messageCut, streamCut}) {
        service.SetFault(standin::kFeedPath, broken);
        WriteFile("log.json", "before");
        auto feed = sign::GetList();
        EXPECT_TRUE(feed.error);
        EXPECT_EQ(feed.record.Data.List.size(), 0u);
        EXPECT_EQ(ReadFile("log.json"), "before");
    }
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

// The snapshot goes only into a regular file: whatever else stands at
// ./log.json is left exactly as it was, the run neither hangs nor follows a
// link, and the call's result is the same as with a regular file.
TEST_F(ServiceTest, SnapshotIsWrittenOnlyIntoARegularFile) {
    namespace fs = std::filesystem;
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::function<void()> check;
    };
    const std::string old_body(100'000, 'o');
    sign::FileDescriptor reader;
    const Case cases[] = {
        {"FIFO without a reader (a blocking open would wait forever)",
         [] { ASSERT_EQ(::mkfifo("log.json", 0600), 0); },
         [] { EXPECT_TRUE(fs::is_fifo(fs::symlink_status("log.json"))); }},
        {"FIFO with a reader: nothing is written into it",
         [&] {
             ASSERT_EQ(::mkfifo("log.json", 0600), 0);
             reader = sign::FileDescriptor(::open("log.json", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
             ASSERT_GE(reader.get(), 0);
         },
         [&] {
             // End of file (a writer came and went) or EAGAIN: no bytes.
             char byte;
             EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "the FIFO received bytes";
             reader.Close();
         }},
        {"symlink to a file elsewhere",
         [&] {
             fs::create_directory("elsewhere");
             WriteFile("elsewhere/feed.json", old_body);
             fs::create_symlink("elsewhere/feed.json", "log.json");
         },
         [&] {
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status("log.json")));
             EXPECT_EQ(ReadFile("elsewhere/feed.json"), old_body);
         }},
        {"dangling symlink: nothing is created at its target",
         [] { fs::create_symlink("nowhere.json", "log.json"); },
         [] { EXPECT_FALSE(fs::exists(fs::symlink_status("nowhere.json"))); }},
        {"directory",
         [] { fs::create_directory("log.json"); },
         [] { EXPECT_TRUE(fs::is_directory(fs::symlink_status("log.json"))); }},
        {"regular file longer than the new body",
         [&] { WriteFile("log.json", old_body); },
         [] { EXPECT_EQ(ReadFile("log.json"), standin::FeedReply()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(directory->path())) fs::remove_all(entry.path());
        c.prepare();
        if (HasFatalFailure()) return;
        const auto feed = sign::GetList();
        EXPECT_FALSE(feed.error) << feed.error.text();
        EXPECT_EQ(feed.record.Data.List.size(), 10u);
        c.check();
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
