#pragma once
// The account record and the service's reply records, each with its decoding
// table: which JSON member fills which field. Fields are in declaration order
// and every record starts empty (0, "", false, absent, empty lists).

#include <cstdint>
#include <string>
#include <vector>

#include "json/bind.h"

namespace sign {

using json::Any;
using json::EmptyObject;
using json::Member;

struct UserProfile {
    std::string UserID;
    std::string NickName;
    std::string Avatar;
    std::int64_t Sex = 0;
    std::string UserLevel;
    std::int64_t VipLevel = 0;
};
constexpr auto JsonMembers(const UserProfile*) {
    return json::Members<UserProfile>("UserProfile",
        Member<&UserProfile::UserID>("userId"),
        Member<&UserProfile::NickName>("nickName"),
        Member<&UserProfile::Avatar>("avatar"),
        Member<&UserProfile::Sex>("sex"),
        Member<&UserProfile::UserLevel>("userLevel"),
        Member<&UserProfile::VipLevel>("vipLevel"));
}

struct MainRole {
    std::string RoleID;
    std::string RoleName;
    std::string RoleIcon;
    std::int64_t Vest = 0;
    std::string UserID;
    std::int64_t GameLevel = 0;
    std::string RoleDesc;
    std::string OpenID;
    std::int64_t GameID = 0;
    std::string RoleJobIcon;
    std::int64_t AreaID = 0;
    std::int64_t ServerID = 0;
    std::string GameRoleID;
};
constexpr auto JsonMembers(const MainRole*) {
    return json::Members<MainRole>("MainRole",
        Member<&MainRole::RoleID>("roleId"),
        Member<&MainRole::RoleName>("roleName"),
        Member<&MainRole::RoleIcon>("roleIcon"),
        Member<&MainRole::Vest>("vest"),
        Member<&MainRole::UserID>("userId"),
        Member<&MainRole::GameLevel>("gameLevel"),
        Member<&MainRole::RoleDesc>("roleDesc"),
        Member<&MainRole::OpenID>("openId"),
        Member<&MainRole::GameID>("gameId"),
        Member<&MainRole::RoleJobIcon>("roleJobIcon"),
        Member<&MainRole::AreaID>("areaId"),
        Member<&MainRole::ServerID>("serverId"),
        Member<&MainRole::GameRoleID>("gameRoleId"));
}

struct AuthorUser {
    UserProfile User;
    MainRole MainRoleInfo;
    Any MedalInfo;
};
constexpr auto JsonMembers(const AuthorUser*) {
    return json::Members<AuthorUser>("AuthorUser",
        Member<&AuthorUser::User>("user"),
        Member<&AuthorUser::MainRoleInfo>("mainRoleInfo"),
        Member<&AuthorUser::MedalInfo>("medalInfo"));
}

struct Confirmation {
    std::string Confirmdesc;
    std::vector<std::string> Confirmicon;
    std::int64_t Type = 0;
    std::int64_t Userconfirm = 0;
};
constexpr auto JsonMembers(const Confirmation*) {
    return json::Members<Confirmation>("Confirmation",
        Member<&Confirmation::Confirmdesc>("confirmdesc"),
        Member<&Confirmation::Confirmicon>("confirmicon"),
        Member<&Confirmation::Type>("type"),
        Member<&Confirmation::Userconfirm>("userconfirm"));
}

struct Author {
    AuthorUser User;
    Confirmation ConfirmInfo;
    std::int64_t Relation = 0;
};
constexpr auto JsonMembers(const Author*) {
    return json::Members<Author>("Author",
        Member<&Author::User>("user"),
        Member<&Author::ConfirmInfo>("confirmInfo"),
        Member<&Author::Relation>("relation"));
}

struct Video {
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    std::string Cover;
    std::int64_t Orientation = 0;
    std::string URL;
    std::string Vid;
    std::int64_t Source = 0;
    std::string MidCover;
    std::string ITime;
    std::int64_t IViewType = 0;
};
constexpr auto JsonMembers(const Video*) {
    return json::Members<Video>("Video",
        Member<&Video::Width>("width"),
        Member<&Video::Height>("height"),
        Member<&Video::Cover>("cover"),
        Member<&Video::Orientation>("orientation"),
        Member<&Video::URL>("url"),
        Member<&Video::Vid>("vid"),
        Member<&Video::Source>("source"),
        Member<&Video::MidCover>("midCover"),
        Member<&Video::ITime>("iTime"),
        Member<&Video::IViewType>("iViewType"));
}

struct MtaParam {
    std::string Docid;
};
constexpr auto JsonMembers(const MtaParam*) {
    return json::Members<MtaParam>("MtaParam", Member<&MtaParam::Docid>("docid"));
}

struct TopTag {
    std::string Name;
    std::string IconURL;
};
constexpr auto JsonMembers(const TopTag*) {
    return json::Members<TopTag>("TopTag",
        Member<&TopTag::Name>("name"),
        Member<&TopTag::IconURL>("iconUrl"));
}

struct InfoContent {
    std::string InfoID;
    std::string Thumb;
    std::string Title;
    bool IsVideo = false;
    Author User;
    Video VideoContent;
    sign::MtaParam MtaParam;
    std::int64_t SInfoType = 0;
    Any ColumnUser;
    std::string MyCommentID;
    std::string MyCommentText;
    Any ExtraUser;
    sign::TopTag TopTag;
    std::string InfoSubjectID;
    std::string ExtraInfo;
    Any VoteContent;
    std::string SBigImg;
    std::string VerticalImg;
    Any MatchInfo;
    std::string Content;
};
constexpr auto JsonMembers(const InfoContent*) {
    return json::Members<InfoContent>("InfoContent",
        Member<&InfoContent::InfoID>("infoId"),
        Member<&InfoContent::Thumb>("thumb"),
        Member<&InfoContent::Title>("title"),
        Member<&InfoContent::IsVideo>("isVideo"),
        Member<&InfoContent::User>("user"),
        Member<&InfoContent::VideoContent>("videoContent"),
        Member<&InfoContent::MtaParam>("mtaParam"),
        Member<&InfoContent::SInfoType>("sInfoType"),
        Member<&InfoContent::ColumnUser>("columnUser"),
        Member<&InfoContent::MyCommentID>("myCommentId"),
        Member<&InfoContent::MyCommentText>("myCommentText"),
        Member<&InfoContent::ExtraUser>("extraUser"),
        Member<&InfoContent::TopTag>("topTag"),
        Member<&InfoContent::InfoSubjectID>("infoSubjectId"),
        Member<&InfoContent::ExtraInfo>("extraInfo"),
        Member<&InfoContent::VoteContent>("voteContent"),
        Member<&InfoContent::SBigImg>("sBigImg"),
        Member<&InfoContent::VerticalImg>("verticalImg"),
        Member<&InfoContent::MatchInfo>("matchInfo"),
        Member<&InfoContent::Content>("content"));
}

struct FeedItem {
    std::string MomentID;
    std::int64_t Type = 0;
    std::string Text;
    std::string Links;
    std::string TimeDesc;
    std::string Timestamp;
    std::int64_t Likes = 0;
    bool IsLike = false;
    std::int64_t Comments = 0;
    Any ForwardMoment;
    bool IsTopOnSubjectList = false;
    std::int64_t Views = 0;
    std::int64_t Forwards = 0;
    EmptyObject TuLinPara;
    Any User;
    std::int64_t Version = 0;
    std::vector<Any> ImagesContent;
    Any VideoContent;
    Any LinkContent;
    Any SubjectContent;
    Any PostContent;
    sign::InfoContent InfoContent;
    Any VoteContent;
    std::int64_t ShowType = 0;
    Any EquipRuneContent;
    Any SubjectSimpleInfo;
    std::int64_t CardID = 0;
    std::int64_t InteractionType = 0;
    std::int64_t DisplayType = 0;
    std::int64_t VisitType = 0;
    std::string FeedBackStatus;
    std::int64_t FansNum = 0;
    std::vector<Any> NewTagList;
    std::string BbsAdminScore;
};
constexpr auto JsonMembers(const FeedItem*) {
    return json::Members<FeedItem>("FeedItem",
        Member<&FeedItem::MomentID>("momentId"),
        Member<&FeedItem::Type>("type"),
        Member<&FeedItem::Text>("text"),
        Member<&FeedItem::Links>("links"),
        Member<&FeedItem::TimeDesc>("timeDesc"),
        Member<&FeedItem::Timestamp>("timestamp"),
        Member<&FeedItem::Likes>("likes"),
        Member<&FeedItem::IsLike>("isLike"),
        Member<&FeedItem::Comments>("comments"),
        Member<&FeedItem::ForwardMoment>("forwardMoment"),
        Member<&FeedItem::IsTopOnSubjectList>("isTopOnSubjectList"),
        Member<&FeedItem::Views>("views"),
        Member<&FeedItem::Forwards>("forwards"),
        Member<&FeedItem::TuLinPara>("tuLinPara"),
        Member<&FeedItem::User>("user"),
        Member<&FeedItem::Version>("version"),
        Member<&FeedItem::ImagesContent>("imagesContent"),
        Member<&FeedItem::VideoContent>("videoContent"),
        Member<&FeedItem::LinkContent>("linkContent"),
        Member<&FeedItem::SubjectContent>("subjectContent"),
        Member<&FeedItem::PostContent>("postContent"),
        Member<&FeedItem::InfoContent>("infoContent"),
        Member<&FeedItem::VoteContent>("voteContent"),
        Member<&FeedItem::ShowType>("showType"),
        Member<&FeedItem::EquipRuneContent>("equipRuneContent"),
        Member<&FeedItem::SubjectSimpleInfo>("subjectSimpleInfo"),
        Member<&FeedItem::CardID>("cardId"),
        Member<&FeedItem::InteractionType>("interactionType"),
        Member<&FeedItem::DisplayType>("displayType"),
        Member<&FeedItem::VisitType>("visitType"),
        Member<&FeedItem::FeedBackStatus>("feedBackStatus"),
        Member<&FeedItem::FansNum>("fansNum"),
        Member<&FeedItem::NewTagList>("newTagList"),
        Member<&FeedItem::BbsAdminScore>("bbsAdminScore"));
}

struct Banner {
    std::string Image;
    std::string Title;
    std::string IosRouter;
    std::string AndroidRouter;
};
constexpr auto JsonMembers(const Banner*) {
    return json::Members<Banner>("Banner",
        Member<&Banner::Image>("image"),
        Member<&Banner::Title>("title"),
        Member<&Banner::IosRouter>("iosRouter"),
        Member<&Banner::AndroidRouter>("androidRouter"));
}

struct FeedData {
    std::int64_t HasNextPage = 0;
    std::vector<FeedItem> List;
    std::int64_t DisplayType = 0;
    std::vector<Banner> BannerList;
};
constexpr auto JsonMembers(const FeedData*) {
    return json::Members<FeedData>("FeedData",
        Member<&FeedData::HasNextPage>("hasNextPage"),
        Member<&FeedData::List>("list"),
        Member<&FeedData::DisplayType>("displayType"),
        Member<&FeedData::BannerList>("bannerList"));
}

// Feed reply (GetList).
struct AutoGenerated {
    std::int64_t ReturnCode = 0;
    std::string ReturnMsg;
    FeedData Data;
};
constexpr auto JsonMembers(const AutoGenerated*) {
    return json::Members<AutoGenerated>("AutoGenerated",
        Member<&AutoGenerated::ReturnCode>("returnCode"),
        Member<&AutoGenerated::ReturnMsg>("returnMsg"),
        Member<&AutoGenerated::Data>("data"));
}

// Task condition reply (SignWithType). Same shape as ResultBrowse, but a type
// of its own.
struct ResultStartGame {
    std::int64_t Result = 0;
    std::int64_t ReturnCode = 0;
    std::string ReturnMsg;
    std::string Time;
    std::vector<Any> Data;
};
constexpr auto JsonMembers(const ResultStartGame*) {
    return json::Members<ResultStartGame>("ResultStartGame",
        Member<&ResultStartGame::Result>("result"),
        Member<&ResultStartGame::ReturnCode>("returnCode"),
        Member<&ResultStartGame::ReturnMsg>("returnMsg"),
        Member<&ResultStartGame::Time>("time"),
        Member<&ResultStartGame::Data>("data"));
}

struct LikeState {
    bool Like = false;
    bool Dislike = false;
    std::string LikeNum;
    std::string DislikeNum;
};
constexpr auto JsonMembers(const LikeState*) {
    return json::Members<LikeState>("LikeState",
        Member<&LikeState::Like>("like"),
        Member<&LikeState::Dislike>("dislike"),
        Member<&LikeState::LikeNum>("likeNum"),
        Member<&LikeState::DislikeNum>("dislikeNum"));
}

// Like reply (Like).
struct ResultDz {
    std::int64_t Result = 0;
    std::int64_t ReturnCode = 0;
    std::string ReturnMsg;
    std::string Time;
    LikeState Data;
};
constexpr auto JsonMembers(const ResultDz*) {
    return json::Members<ResultDz>("ResultDz",
        Member<&ResultDz::Result>("result"),
        Member<&ResultDz::ReturnCode>("returnCode"),
        Member<&ResultDz::ReturnMsg>("returnMsg"),
        Member<&ResultDz::Time>("time"),
        Member<&ResultDz::Data>("data"));
}

// Browse reply (Browse).
struct ResultBrowse {
    std::int64_t Result = 0;
    std::int64_t ReturnCode = 0;
    std::string ReturnMsg;
    std::string Time;
    std::vector<Any> Data;
};
constexpr auto JsonMembers(const ResultBrowse*) {
    return json::Members<ResultBrowse>("ResultBrowse",
        Member<&ResultBrowse::Result>("result"),
        Member<&ResultBrowse::ReturnCode>("returnCode"),
        Member<&ResultBrowse::ReturnMsg>("returnMsg"),
        Member<&ResultBrowse::Time>("time"),
        Member<&ResultBrowse::Data>("data"));
}

// Sign-in reply (Sign). Here data comes second.
struct ResultSign {
    std::int64_t Result = 0;
    EmptyObject Data;
    std::int64_t ReturnCode = 0;
    std::string ReturnMsg;
};
constexpr auto JsonMembers(const ResultSign*) {
    return json::Members<ResultSign>("ResultSign",
        Member<&ResultSign::Result>("result"),
        Member<&ResultSign::Data>("data"),
        Member<&ResultSign::ReturnCode>("returnCode"),
        Member<&ResultSign::ReturnMsg>("returnMsg"));
}

// Reward reply (GetAllGifts).
struct ResultGifts {
    std::int64_t ReturnCode = 0;
    std::string ReturnMsg;
};
constexpr auto JsonMembers(const ResultGifts*) {
    return json::Members<ResultGifts>("ResultGifts",
        Member<&ResultGifts::ReturnCode>("returnCode"),
        Member<&ResultGifts::ReturnMsg>("returnMsg"));
}

// The account record: an embedded feed reply that is never set, then the four
// credentials. It has no JSON form.
struct Data : AutoGenerated {
    std::string Token;
    std::string UserId;
    std::string MsdkToken;
    std::string GameRoleId;
};

}  // namespace sign
