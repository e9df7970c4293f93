#include "bench/simdjson_bind.h"

#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace simdbind {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

struct Binding {
    std::string mismatch;  // the first one
    void Mismatch(std::string_view field_kind) {
        if (mismatch.empty()) mismatch = "json: cannot unmarshal into value of kind " + std::string(field_kind);
    }
};

struct Field {
    std::string_view name;
    void (*bind)(element, Binding&, void* record);
};

template <class T>
struct Fields;  // Fields<T>::list: the record's members, as in its JSON table

template <class T>
concept Bound = requires { Fields<T>::list; };

void Bind(element e, Binding& b, std::int64_t& v) {
    switch (e.type()) {
        case element_type::NULL_VALUE: return;
        case element_type::INT64: v = e.get_int64().value_unsafe(); return;
        default: b.Mismatch("integer");
    }
}

void Bind(element e, Binding& b, std::string& v) {
    switch (e.type()) {
        case element_type::NULL_VALUE: return;
        case element_type::STRING: v = e.get_string().value_unsafe(); return;
        default: b.Mismatch("text");
    }
}

void Bind(element e, Binding& b, bool& v) {
    switch (e.type()) {
        case element_type::NULL_VALUE: return;
        case element_type::BOOL: v = e.get_bool().value_unsafe(); return;
        default: b.Mismatch("boolean");
    }
}

void Bind(element e, Binding& b, json::EmptyObject&) {
    const element_type t = e.type();
    if (t != element_type::NULL_VALUE && t != element_type::OBJECT) b.Mismatch("object");
}

// Appends the nodes of `e` in document order (see json/any.h).
void AnyNodes(element e, std::vector<json::Any::Node>& nodes) {
    const std::size_t at = nodes.size();
    json::Any::Node& node = nodes.emplace_back();
    switch (e.type()) {
        case element_type::NULL_VALUE: break;
        case element_type::BOOL:
            node.type = json::Any::Type::Boolean;
            node.boolean = e.get_bool().value_unsafe();
            break;
        case element_type::INT64:
        case element_type::UINT64:
        case element_type::DOUBLE:
            node.type = json::Any::Type::Number;
            node.number = e.get_double().value_unsafe();
            break;
        case element_type::STRING:
            node.type = json::Any::Type::Text;
            node.text = e.get_string().value_unsafe();
            break;
        case element_type::ARRAY:
            node.type = json::Any::Type::List;
            for (element child : simdjson::dom::array(e.get_array().value_unsafe())) AnyNodes(child, nodes);
            break;
        case element_type::OBJECT:
            node.type = json::Any::Type::Map;
            for (auto [name, child] : simdjson::dom::object(e.get_object().value_unsafe())) {
                nodes.push_back({json::Any::Type::Key, false, 0, name, 1});
                AnyNodes(child, nodes);
            }
            break;
    }
    nodes[at].extent = static_cast<std::uint32_t>(nodes.size() - at);
}

void Bind(element e, Binding&, json::Any& v) {
    if (e.type() == element_type::NULL_VALUE) {
        v = json::Any();
        return;
    }
    std::vector<json::Any::Node> nodes;
    AnyNodes(e, nodes);
    v = json::Any(std::move(nodes));
}

template <Bound T>
void Bind(element e, Binding& b, T& record);

template <class T>
void Bind(element e, Binding& b, std::vector<T>& list) {
    switch (e.type()) {
        case element_type::NULL_VALUE: list.clear(); return;
        case element_type::ARRAY: break;
        default: b.Mismatch("list"); return;
    }
    const simdjson::dom::array array = e.get_array().value_unsafe();
    std::vector<T> fresh;
    fresh.reserve(array.size());
    for (element child : array) Bind(child, b, fresh.emplace_back());
    list = std::move(fresh);
}

const Field* Find(std::span<const Field> fields, std::string_view key, std::size_t hint) {
    if (hint < fields.size() && fields[hint].name == key) return &fields[hint];
    for (const Field& f : fields) {
        if (f.name == key) return &f;
    }
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c; };
    for (const Field& f : fields) {
        std::size_t i = 0, j = 0;
        for (; i < key.size() && j < f.name.size(); ++j) {
            const unsigned char k = static_cast<unsigned char>(key[i]);
            const unsigned char want = lower(static_cast<unsigned char>(f.name[j]));
            if (k < 0x80 && lower(k) == want) {
                i += 1;
            } else if (want == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
                i += 3;
            } else if (want == 's' && key.substr(i, 2) == "\xc5\xbf") {
                i += 2;
            } else {
                break;
            }
        }
        if (i == key.size() && j == f.name.size()) return &f;
    }
    return nullptr;
}

template <Bound T>
void Bind(element e, Binding& b, T& record) {
    switch (e.type()) {
        case element_type::NULL_VALUE: return;
        case element_type::OBJECT: break;
        default: b.Mismatch("object"); return;
    }
    std::size_t hint = 0;
    const simdjson::dom::object object = e.get_object().value_unsafe();
    for (auto [key, value] : object) {
        const Field* f = Find(Fields<T>::list, key, hint);
        if (!f) continue;
        hint = static_cast<std::size_t>(f - Fields<T>::list.data()) + 1;
        f->bind(value, b, &record);
    }
}

template <auto member>
constexpr Field M(std::string_view name) {
    using Owner = decltype(json::OwnerOf(member));
    return {name, [](element e, Binding& b, void* r) { Bind(e, b, static_cast<Owner*>(r)->*member); }};
}

// The members below are those of signListJson/records.h, in the same order.
using namespace sign;

template <>
struct Fields<UserProfile> {
    static constexpr std::array list{
        M<&UserProfile::UserID>("userId"), M<&UserProfile::NickName>("nickName"),
        M<&UserProfile::Avatar>("avatar"), M<&UserProfile::Sex>("sex"),
        M<&UserProfile::UserLevel>("userLevel"), M<&UserProfile::VipLevel>("vipLevel")};
};
template <>
struct Fields<MainRole> {
    static constexpr std::array list{
        M<&MainRole::RoleID>("roleId"),     M<&MainRole::RoleName>("roleName"),
        M<&MainRole::RoleIcon>("roleIcon"), M<&MainRole::Vest>("vest"),
        M<&MainRole::UserID>("userId"),     M<&MainRole::GameLevel>("gameLevel"),
        M<&MainRole::RoleDesc>("roleDesc"), M<&MainRole::OpenID>("openId"),
        M<&MainRole::GameID>("gameId"),     M<&MainRole::RoleJobIcon>("roleJobIcon"),
        M<&MainRole::AreaID>("areaId"),     M<&MainRole::ServerID>("serverId"),
        M<&MainRole::GameRoleID>("gameRoleId")};
};
template <>
struct Fields<AuthorUser> {
    static constexpr std::array list{M<&AuthorUser::User>("user"), M<&AuthorUser::MainRoleInfo>("mainRoleInfo"),
                                     M<&AuthorUser::MedalInfo>("medalInfo")};
};
template <>
struct Fields<Confirmation> {
    static constexpr std::array list{
        M<&Confirmation::Confirmdesc>("confirmdesc"), M<&Confirmation::Confirmicon>("confirmicon"),
        M<&Confirmation::Type>("type"), M<&Confirmation::Userconfirm>("userconfirm")};
};
template <>
struct Fields<Author> {
    static constexpr std::array list{M<&Author::User>("user"), M<&Author::ConfirmInfo>("confirmInfo"),
                                     M<&Author::Relation>("relation")};
};
template <>
struct Fields<Video> {
    static constexpr std::array list{
        M<&Video::Width>("width"),       M<&Video::Height>("height"),     M<&Video::Cover>("cover"),
        M<&Video::Orientation>("orientation"), M<&Video::URL>("url"),     M<&Video::Vid>("vid"),
        M<&Video::Source>("source"),     M<&Video::MidCover>("midCover"), M<&Video::ITime>("iTime"),
        M<&Video::IViewType>("iViewType")};
};
template <>
struct Fields<MtaParam> {
    static constexpr std::array list{M<&MtaParam::Docid>("docid")};
};
template <>
struct Fields<TopTag> {
    static constexpr std::array list{M<&TopTag::Name>("name"), M<&TopTag::IconURL>("iconUrl")};
};
template <>
struct Fields<InfoContent> {
    static constexpr std::array list{
        M<&InfoContent::InfoID>("infoId"),           M<&InfoContent::Thumb>("thumb"),
        M<&InfoContent::Title>("title"),             M<&InfoContent::IsVideo>("isVideo"),
        M<&InfoContent::User>("user"),               M<&InfoContent::VideoContent>("videoContent"),
        M<&InfoContent::MtaParam>("mtaParam"),       M<&InfoContent::SInfoType>("sInfoType"),
        M<&InfoContent::ColumnUser>("columnUser"),   M<&InfoContent::MyCommentID>("myCommentId"),
        M<&InfoContent::MyCommentText>("myCommentText"), M<&InfoContent::ExtraUser>("extraUser"),
        M<&InfoContent::TopTag>("topTag"),           M<&InfoContent::InfoSubjectID>("infoSubjectId"),
        M<&InfoContent::ExtraInfo>("extraInfo"),     M<&InfoContent::VoteContent>("voteContent"),
        M<&InfoContent::SBigImg>("sBigImg"),         M<&InfoContent::VerticalImg>("verticalImg"),
        M<&InfoContent::MatchInfo>("matchInfo"),     M<&InfoContent::Content>("content")};
};
template <>
struct Fields<FeedItem> {
    static constexpr std::array list{
        M<&FeedItem::MomentID>("momentId"),
        M<&FeedItem::Type>("type"),
        M<&FeedItem::Text>("text"),
        M<&FeedItem::Links>("links"),
        M<&FeedItem::TimeDesc>("timeDesc"),
        M<&FeedItem::Timestamp>("timestamp"),
        M<&FeedItem::Likes>("likes"),
        M<&FeedItem::IsLike>("isLike"),
        M<&FeedItem::Comments>("comments"),
        M<&FeedItem::ForwardMoment>("forwardMoment"),
        M<&FeedItem::IsTopOnSubjectList>("isTopOnSubjectList"),
        M<&FeedItem::Views>("views"),
        M<&FeedItem::Forwards>("forwards"),
        M<&FeedItem::TuLinPara>("tuLinPara"),
        M<&FeedItem::User>("user"),
        M<&FeedItem::Version>("version"),
        M<&FeedItem::ImagesContent>("imagesContent"),
        M<&FeedItem::VideoContent>("videoContent"),
        M<&FeedItem::LinkContent>("linkContent"),
        M<&FeedItem::SubjectContent>("subjectContent"),
        M<&FeedItem::PostContent>("postContent"),
        M<&FeedItem::InfoContent>("infoContent"),
        M<&FeedItem::VoteContent>("voteContent"),
        M<&FeedItem::ShowType>("showType"),
        M<&FeedItem::EquipRuneContent>("equipRuneContent"),
        M<&FeedItem::SubjectSimpleInfo>("subjectSimpleInfo"),
        M<&FeedItem::CardID>("cardId"),
        M<&FeedItem::InteractionType>("interactionType"),
        M<&FeedItem::DisplayType>("displayType"),
        M<&FeedItem::VisitType>("visitType"),
        M<&FeedItem::FeedBackStatus>("feedBackStatus"),
        M<&FeedItem::FansNum>("fansNum"),
        M<&FeedItem::NewTagList>("newTagList"),
        M<&FeedItem::BbsAdminScore>("bbsAdminScore")};
};
template <>
struct Fields<Banner> {
    static constexpr std::array list{M<&Banner::Image>("image"), M<&Banner::Title>("title"),
                                     M<&Banner::IosRouter>("iosRouter"), M<&Banner::AndroidRouter>("androidRouter")};
};
template <>
struct Fields<FeedData> {
    static constexpr std::array list{M<&FeedData::HasNextPage>("hasNextPage"), M<&FeedData::List>("list"),
                                     M<&FeedData::DisplayType>("displayType"),
                                     M<&FeedData::BannerList>("bannerList")};
};
template <>
struct Fields<AutoGenerated> {
    static constexpr std::array list{M<&AutoGenerated::ReturnCode>("returnCode"),
                                     M<&AutoGenerated::ReturnMsg>("returnMsg"), M<&AutoGenerated::Data>("data")};
};

}  // namespace

std::string Decode(simdjson::dom::parser& parser, const simdjson::padded_string& body, AutoGenerated& record) {
    element root;
    if (const auto error = parser.parse(body).get(root)) return simdjson::error_message(error);
    Binding b;
    Bind(root, b, record);
    return std::move(b.mismatch);
}

}  // namespace simdbind
