#include "tools/standin/replies.h"

#include <array>

#include "tools/standin/standin.h"

namespace standin {
namespace {

// The two strings go into the JSON as they are: a double quote or backslash in either would break
// the whole feed.
struct Article {
    const char* title;
    const char* author;
    int likes;
    int views;
};

// The row's position sets its ids and time, so reordering changes them. Keep the size equal to the
// number of rows: a row left out would leave null pointers for FeedItem to append.
constexpr std::array<Article, 10> kArticles{{
    {"新版本「星海远征」今日上线", "官方运营", 1520, 48213},
    {"每日签到奖励调整说明", "官方运营", 312, 10422},
    {"周末限时活动：双倍经验来袭", "活动小助手", 877, 25310},
    {"新英雄技能详解与连招思路", "攻略组·阿哲", 645, 19876},
    {"排位赛季结算公告", "官方运营", 203, 8841},
    {"开发者问答第十二期", "策划团队", 958, 30127},
    {"社区创作大赛获奖名单公布", "社区管理员", 410, 12005},
    {"服务器维护公告（已完成）", "官方运营", 98, 6120},
    {"新手入门攻略合集", "攻略组·小鹿", 1203, 52344},
    {"玩家故事：我的第一场胜利", "玩家投稿", 367, 9032},
}};

std::string Number(long long value) { return std::to_string(value); }

// Index 0 gives n "1", infoId "10000001" and userId "91"; index 9 gives "10", "10000010" and
// "910". The 9 is a text prefix, not a sum.
std::string FeedItem(std::size_t index, const Article& article) {
    std::string n = Number(static_cast<long long>(index + 1));
    std::string infoId = Number(10000000 + static_cast<long long>(index) + 1);
    std::string user = R"({"user":{"user":{"userId":"9)" + n + R"(","nickName":")" + article.author +
                       R"(","avatar":"https://img.sign.invalid/avatar/)" + n +
                       R"(.png","sex":1,"userLevel":"12","vipLevel":0},)"
                       R"("mainRoleInfo":{"roleId":"","roleName":"","roleIcon":"","vest":0,"userId":"9)" +
                       n +
                       R"(","gameLevel":0,"roleDesc":"","openId":"","gameId":20001,"roleJobIcon":"","areaId":0,"serverId":0,"gameRoleId":""},)"
                       R"("medalInfo":null},)"
                       R"("confirmInfo":{"confirmdesc":"官方认证","confirmicon":["https://img.sign.invalid/badge.png"],"type":1,"userconfirm":1},)"
                       R"("relation":0})";
    // Times and counts derive from the row. Index 2, with 877 likes, gives "3小时前", timestamp
    // 1734220800 - 7200 = 1734213600, 877 / 7 = 125 comments and 877 / 11 = 79 forwards, rounded
    // down.
    return R"({"momentId":"m)" + infoId + R"(","type":4,"text":"","links":"","timeDesc":")" + n +
           R"(小时前","timestamp":")" + Number(1734220800 - static_cast<long long>(index) * 3600) +
           R"(","likes":)" + Number(article.likes) + R"(,"isLike":false,"comments":)" + Number(article.likes / 7) +
           R"(,"forwardMoment":null,"isTopOnSubjectList":false,"views":)" + Number(article.views) +
           R"(,"forwards":)" + Number(article.likes / 11) +
           R"(,"tuLinPara":{},"user":null,"version":1,"imagesContent":[],"videoContent":null,"linkContent":null,)"
           R"("subjectContent":null,"postContent":null,"infoContent":{"infoId":")" +
           infoId + R"(","thumb":"https://img.sign.invalid/thumb/)" + infoId + R"(.jpg","title":")" + article.title +
           R"(","isVideo":false,"user":)" + user +
           R"(,"videoContent":{"width":0,"height":0,"cover":"","orientation":0,"url":"","vid":"","source":0,"midCover":"","iTime":"","iViewType":0},)"
           R"("mtaParam":{"docid":"doc)" +
           infoId +
           R"("},"sInfoType":1,"columnUser":null,"myCommentId":"","myCommentText":"","extraUser":null,)"
           R"("topTag":{"name":"资讯","iconUrl":"https://img.sign.invalid/tag/news.png"},"infoSubjectId":"","extraInfo":"",)"
           R"("voteContent":null,"sBigImg":"","verticalImg":"","matchInfo":null,"content":""},)"
           R"("voteContent":null,"showType":1,"equipRuneContent":null,"subjectSimpleInfo":null,"cardId":0,)"
           R"("interactionType":0,"displayType":1,"visitType":0,"feedBackStatus":"","fansNum":0,"newTagList":[],)"
           R"("bbsAdminScore":""})";
}

std::string MakeFeed() {
    std::string list;
    for (std::size_t i = 0; i < kArticles.size(); ++i) {
        // The comma goes before each item but the first, because JSON allows none after the last.
        if (i) list += ",";
        list += FeedItem(i, kArticles[i]);
    }
    // hasNextPage is fixed at 1, so a client that follows pages receives the same articles again.
    return R"({"returnCode":0,"returnMsg":"","data":{"hasNextPage":1,"list":[)" + list +
           R"(],"displayType":1,"bannerList":[{"image":"https://img.sign.invalid/banner/1.jpg","title":"新版本上线",)"
           R"("iosRouter":"","androidRouter":""}]}})";
}

}  // namespace

const std::string& FeedReply() {
    // Server threads may ask at the same moment; a local static is initialised once even then, and
    // the reference stays valid until the program exits.
    static const std::string feed = MakeFeed();
    return feed;
}

std::string UsualReply(std::string_view path, std::string_view contentType) {
    if (path == kFeedPath) return FeedReply();
    if (path == kSignInPath) return R"({"result":0,"data":{},"returnCode":0,"returnMsg":"签到成功"})";
    if (path == kLikePath)
        return R"({"result":0,"returnCode":0,"returnMsg":"","time":"1734220800",)"
               R"("data":{"like":true,"dislike":false,"likeNum":"1521","dislikeNum":"0"}})";
    if (path == kDetailPath && contentType.starts_with("application/json"))
        return R"({"returnCode":0,"returnMsg":"领取成功"})";
    if (path == kDetailPath) return R"({"result":0,"returnCode":0,"returnMsg":"","time":"1734220800","data":[]})";
    if (path == kNoticePath || path == kPushPath) return R"({"ok":true})";
    if (IsCheckPath(path)) return "OK";
    if (path == kTaskConditionPath)
        return R"({"result":0,"returnCode":0,"returnMsg":"","time":"1734220800","data":[]})";
    return R"({"returnCode":404,"returnMsg":"not found"})";
}

bool IsCheckPath(std::string_view path) {
    return path == kCheckPath || path == kCheckStartPath || path == kCheckFailPath;
}

std::string UsualContentType(std::string_view path) {
    if (IsCheckPath(path)) return "text/plain; charset=utf-8";
    return "application/json; charset=utf-8";
}

}  // namespace standin
