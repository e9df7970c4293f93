/*
 * Writes a feed reply as JSON text straight into one string, with no tree in between and no check
 * of what is passed in. Generate makes one Writer and hands it down through Article and its
 * helpers, which append their members in turn, while the Writer places the commas and keeps the
 * byte counts. All randomness comes from that Writer's generator, so a draw added, removed or
 * moved changes what follows for the same seed. Nesting is not tracked: callers pair every Open
 * with its Close and write one value after a Key.
 */
#include "bench/feed_gen.h"

#include <array>
#include <random>
#include <string_view>

namespace feedgen {
namespace {

// Common characters and full-width punctuation, as UTF-8.
constexpr std::array<std::string_view, 48> kHan{
    "的", "一", "是", "在", "不", "了", "有", "和", "人", "这", "中", "大", "为", "上", "个", "国",
    "我", "以", "要", "他", "时", "来", "用", "们", "生", "到", "作", "地", "于", "出", "就", "分",
    "对", "成", "会", "可", "主", "发", "年", "动", "同", "工", "也", "能", "下", "过", "子", "说"};
constexpr std::array<std::string_view, 6> kPunctuation{"，", "。", "！", "？", "：", "、"};
constexpr std::array<std::string_view, 6> kWords{"S1", "MVP", "5v5", "2024", "KPL", "ID"};

// Appends JSON to out_ and counts bytes on the way. Strings and literals go in as given, so
// callers pass text that is already valid JSON, escapes included.
class Writer {
public:
    // `escape_percent`: the share of Han characters written as \uXXXX.
    Writer(std::uint32_t seed, int escape_percent) : random_(seed), escape_percent_(escape_percent) {}

    // Both bounds are inclusive. The index draws below repeat the table sizes as literals (47 for
    // kHan, 5 for the two short tables, 35 for the token alphabet), so a table that changes its
    // length needs its draw changed too.
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
    bool Chance(int percent) { return Int(1, 100) <= percent; }

    // Chinese text of about `chars` characters: runs of characters, some
    // punctuation, now and then an ASCII word, and the escapes replies use.
    std::string Chinese(int chars) {
        std::string text;
        for (int i = 0; i < chars; ++i) {
            const int roll = Int(1, 100);
            if (roll <= 8) {
                text += kPunctuation[static_cast<std::size_t>(Int(0, 5))];
            } else if (roll <= 11) {
                text += kWords[static_cast<std::size_t>(Int(0, 5))];
            } else if (roll == 12) {
                text += Chance(50) ? "\\n" : "\\\"";
            } else if (roll == 13) {
                const std::string_view escape = Chance(70) ? "\\u4e2d" : "\\ud83d\\ude00";
                text += escape;
                // Counted per text as it is built; a text that is generated must therefore also be
                // written, or the count would exceed what the body holds.
                escaped += escape.size();
            } else if (escape_percent_ > 0 && Chance(escape_percent_)) {
                // The code lies in 0x4e00 to 0x9fff, so it has exactly four hex digits and is
                // never a surrogate. The shifts 12, 8, 4, 0 take them from the top: 0x4e2d gives
                // 4, e, 2, d.
                static constexpr char kHex[] = "0123456789abcdef";
                const unsigned code = 0x4e00 + static_cast<unsigned>(Int(0, 0x51ff));
                text += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(code >> shift) & 15];
                escaped += 6;
            } else {
                text += kHan[static_cast<std::size_t>(Int(0, 47))];
            }
        }
        return text;
    }
    std::string Token(int length) {
        static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::string token;
        for (int i = 0; i < length; ++i) token += kAlphabet[Int(0, 35)];
        return token;
    }
    std::string Url() { return "https://game.gtimg.cn/images/" + Token(12) + "/" + Token(20) + ".jpg"; }

    // Leaves first_ alone, so the text must bring its own leading comma and must follow a finished
    // value, as the width and height members do after a Str.
    void Raw(std::string_view s) { out_ += s; }
    void Key(std::string_view key) {
        Comma();
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }
    void Str(std::string_view key, std::string_view value) {
        Key(key);
        out_ += '"';
        out_ += value;
        out_ += '"';
        first_ = false;
    }
    void Num(std::string_view key, long long value) {
        Key(key);
        out_ += std::to_string(value);
        first_ = false;
    }
    void Lit(std::string_view key, std::string_view literal) {
        Key(key);
        out_ += literal;
        first_ = false;
    }
    // An empty key opens a bare value: the root, an array element, or the value after a Key. The
    // first item inside then gets no comma.
    void Open(std::string_view key, char bracket) {
        if (!key.empty()) {
            Key(key);
        } else {
            Comma();
        }
        out_ += bracket;
        first_ = true;
    }
    // The closed container is itself a finished value, so what follows needs a comma, even after
    // an empty one such as [].
    void Close(char bracket) {
        out_ += bracket;
        first_ = false;
    }
    void Element(std::string_view value) {
        Comma();
        out_ += value;
        first_ = false;
    }

    // A member that fills an any field: its value's bytes are counted.
    template <class Value>
    void AnyMember(std::string_view key, Value&& value) {
        // The key and its comma are written before the size is taken, so they are not counted; a
        // null counts as four bytes. The callback must not call AnyMember itself, or the inner
        // bytes would count twice.
        Key(key);
        const std::size_t before = out_.size();
        value();
        in_any += out_.size() - before;
    }

    std::size_t escaped = 0;  // bytes of \uXXXX escapes
    std::size_t in_any = 0;   // bytes of values that fill any fields

    // Leaves out_ moved from, so nothing more should be written afterwards; the two counters
    // remain readable.
    std::string Take() { return std::move(out_); }

private:
    // Setting first_ back to true lets a value follow its key without a comma; whoever writes the
    // value then sets it to false. Num("a", 1), Open("b", '['), Element("2"), Element("3") gives
    // "a":1,"b":[2,3 with commas before b and 3 only.
    void Comma() {
        if (!first_) out_ += ',';
        first_ = true;
    }

    std::mt19937 random_;
    int escape_percent_;
    std::string out_;
    bool first_ = true;
};

// A number in one of the forms replies use for loosely typed members.
std::string AnyNumber(Writer& w) {
    // Each form is a valid JSON number without leading zeros, for instance 512, -7, 12.345, 3e12.
    // The last adds a capital E with a negative exponent.
    switch (w.Int(0, 4)) {
        case 0: return std::to_string(w.Int(0, 100000));
        case 1: return "-" + std::to_string(w.Int(1, 999));
        case 2: return std::to_string(w.Int(0, 99)) + "." + std::to_string(w.Int(0, 999));
        case 3: return std::to_string(w.Int(1, 9)) + "e" + std::to_string(w.Int(1, 20));
        default: return "1.5E-3";
    }
}

// Three user objects nest here. The innermost closes before mainRoleInfo, the middle one after
// medalInfo, and the outer one after relation, so moving a Close moves members to another level.
void Author(Writer& w) {
    w.Open("user", '{');
    w.Open("user", '{');
    w.Open("user", '{');
    w.Str("userId", w.Token(16));
    w.Str("nickName", w.Chinese(w.Int(2, 8)));
    w.Str("avatar", w.Url());
    w.Num("sex", w.Int(0, 2));
    w.Str("userLevel", std::to_string(w.Int(1, 60)));
    w.Num("vipLevel", w.Int(0, 8));
    w.Close('}');
    w.Open("mainRoleInfo", '{');
    w.Str("roleId", w.Token(10));
    w.Str("roleName", w.Chinese(4));
    w.Str("roleIcon", w.Url());
    w.Num("vest", 0);
    w.Str("userId", w.Token(16));
    w.Num("gameLevel", w.Int(1, 30));
    w.Str("roleDesc", w.Chinese(10));
    w.Str("openId", w.Token(32));
    w.Num("gameId", 20001);
    w.Str("roleJobIcon", w.Url());
    w.Num("areaId", w.Int(1, 4));
    w.Num("serverId", w.Int(1, 3000));
    w.Str("gameRoleId", w.Token(12));
    w.Close('}');
    w.AnyMember("medalInfo", [&] {
        // The callback writes one value on either path, null or an array, as AnyMember needs.
        if (w.Chance(50)) return w.Element("null");
        w.Open("", '[');
        for (int i = w.Int(1, 3); i > 0; --i) {
            w.Open("", '{');
            w.Num("id", w.Int(1, 500));
            w.Str("name", w.Chinese(4));
            w.Str("icon", w.Url());
            w.Close('}');
        }
        w.Close(']');
    });
    w.Close('}');
    w.Open("confirmInfo", '{');
    w.Str("confirmdesc", w.Chinese(8));
    w.Open("confirmicon", '[');
    // Element adds no quotes, so a string element brings its own. With a draw of 0 the array stays
    // empty.
    for (int i = w.Int(0, 2); i > 0; --i) w.Element("\"" + w.Url() + "\"");
    w.Close(']');
    w.Num("type", w.Int(0, 3));
    w.Num("userconfirm", w.Int(0, 1));
    w.Close('}');
    w.Num("relation", w.Int(0, 2));
    w.Close('}');
}

void Unknown(Writer& w) {
    // Members the records do not know, as replies grow them.
    w.Open("extParams", '{');
    w.Str("traceId", w.Token(32));
    w.Open("abTest", '[');
    for (int i = w.Int(1, 4); i > 0; --i) w.Element(std::to_string(w.Int(1, 99)));
    w.Close(']');
    w.Open("report", '{');
    w.Str("reportKey", w.Token(40));
    w.Lit("enabled", w.Chance(50) ? "true" : "false");
    w.Close('}');
    w.Close('}');
    w.Str("recommendReason", w.Chinese(w.Int(40, 120)));
}

// What a rich feed puts into the loosely typed members: a user card with
// nested role, server and badges, forwarded moments, votes.
void UserCard(Writer& w) {
    w.Open("", '{');
    w.Str("userId", w.Token(16));
    w.Str("nickName", w.Chinese(w.Int(2, 8)));
    w.Str("avatar", w.Url());
    w.Num("level", w.Int(1, 60));
    w.Open("role", '{');
    w.Str("roleName", w.Chinese(4));
    w.Open("server", '{');
    w.Num("id", w.Int(1, 3000));
    w.Str("name", w.Chinese(3));
    w.Close('}');
    w.Close('}');
    w.Open("medals", '[');
    for (int i = w.Int(0, 2); i > 0; --i) {
        w.Open("", '{');
        w.Num("id", w.Int(1, 500));
        w.Str("name", w.Chinese(4));
        w.Close('}');
    }
    w.Close(']');
    w.Close('}');
}

void ForwardedMoment(Writer& w) {
    w.Open("", '{');
    w.Str("momentId", std::to_string(w.Int(100000, 999999)));
    w.Str("text", w.Chinese(w.Int(20, 60)));
    // Key leaves the comma state ready for a value, so the card's own Open writes none. The card
    // is called directly, not through Loose, because this whole object is already being counted as
    // an any value.
    w.Key("user");
    UserCard(w);
    w.Open("images", '[');
    for (int i = w.Int(0, 2); i > 0; --i) {
        w.Open("", '{');
        w.Str("url", w.Url());
        w.Raw(",\"width\":" + AnyNumber(w) + ",\"height\":" + AnyNumber(w));
        w.Close('}');
    }
    w.Close(']');
    w.Close('}');
}

void Vote(Writer& w) {
    w.Open("", '{');
    w.Str("voteId", w.Token(10));
    w.Str("title", w.Chinese(w.Int(8, 20)));
    w.Open("options", '[');
    for (int i = w.Int(2, 4); i > 0; --i) {
        w.Open("", '{');
        w.Num("id", i);
        w.Str("text", w.Chinese(w.Int(2, 10)));
        w.Raw(",\"share\":" + AnyNumber(w));
        w.Close('}');
    }
    w.Close(']');
    w.Close('}');
}

// An any member: null, or with `percent` chance (in a rich feed) a value.
template <class Value>
void Loose(Writer& w, std::string_view key, bool rich, int percent, Value&& value) {
    // The flag is tested before the draw, so in a light feed the percentages use up no random
    // numbers and changing them leaves its body as it is.
    w.AnyMember(key, [&] {
        if (rich && w.Chance(percent)) return value(w);
        w.Element("null");
    });
}

void Article(Writer& w, int index, bool rich) {
    w.Open("", '{');
    w.Str("momentId", std::to_string(100000 + index));
    w.Num("type", w.Int(1, 6));
    w.Str("text", w.Chinese(w.Int(20, 60)));
    w.Str("links", "");
    w.Str("timeDesc", std::to_string(w.Int(1, 23)) + "小时前");
    w.Str("timestamp", std::to_string(1700000000 + w.Int(0, 9999999)));
    w.Num("likes", w.Int(0, 99999));
    w.Lit("isLike", w.Chance(10) ? "true" : "false");
    w.Num("comments", w.Int(0, 999));
    Loose(w, "forwardMoment", rich, 20, ForwardedMoment);
    w.Lit("isTopOnSubjectList", "false");
    w.Num("views", w.Int(0, 9999999));
    w.Num("forwards", w.Int(0, 999));
    w.Open("tuLinPara", '{');
    w.Str("algo", w.Token(8));
    w.Close('}');
    Loose(w, "user", rich, 35, UserCard);
    w.Num("version", w.Int(1, 3));
    w.AnyMember("imagesContent", [&] {
        w.Open("", '[');
        for (int i = w.Int(1, 4); i > 0; --i) {
            w.Open("", '{');
            w.Str("url", w.Url());
            w.Raw(",\"width\":" + AnyNumber(w) + ",\"height\":" + AnyNumber(w));
            w.Lit("gif", w.Chance(20) ? "true" : "false");
            w.Close('}');
        }
        // Puts a null behind the objects, so the array mixes kinds of elements.
        if (w.Chance(30)) w.Element("null");
        w.Close(']');
    });
    // These are null in both feeds: with false for rich the value function is never called, and
    // Vote merely satisfies the template.
    for (std::string_view key : {"videoContent", "linkContent", "subjectContent", "postContent"})
        Loose(w, key, false, 0, Vote);

    w.Open("infoContent", '{');
    w.Str("infoId", std::to_string(2000000 + w.Int(0, 999999)));
    w.Str("thumb", w.Url());
    w.Str("title", w.Chinese(w.Int(12, 30)));
    w.Lit("isVideo", w.Chance(30) ? "true" : "false");
    Author(w);
    w.Open("videoContent", '{');
    w.Num("width", 1280);
    w.Num("height", 720);
    w.Str("cover", w.Url());
    w.Num("orientation", w.Int(0, 1));
    w.Str("url", "https://video.gtimg.cn/" + w.Token(24) + ".mp4");
    w.Str("vid", w.Token(11));
    w.Num("source", w.Int(0, 3));
    w.Str("midCover", w.Url());
    w.Str("iTime", std::to_string(w.Int(10, 600)));
    w.Num("iViewType", w.Int(0, 2));
    w.Close('}');
    w.Open("mtaParam", '{');
    w.Str("docid", w.Token(20));
    w.Close('}');
    w.Num("sInfoType", w.Int(1, 9));
    Loose(w, "columnUser", rich, 20, UserCard);
    w.Str("myCommentId", "");
    w.Str("myCommentText", "");
    Loose(w, "extraUser", rich, 10, UserCard);
    w.Open("topTag", '{');
    w.Str("name", w.Chinese(2));
    w.Str("iconUrl", w.Url());
    w.Close('}');
    w.Str("infoSubjectId", std::to_string(w.Int(0, 9999)));
    // A JSON object carried inside a string: the C++ literal yields \" for each inner quote, so
    // the reply stays valid and a decoder has to unescape it.
    w.Str("extraInfo", "{\\\"source\\\":\\\"" + w.Token(8) + "\\\"}");
    Loose(w, "voteContent", rich, 10, Vote);
    w.Str("sBigImg", w.Url());
    w.Str("verticalImg", w.Url());
    Loose(w, "matchInfo", false, 0, Vote);
    // A rich feed draws fewer characters here, but an escaped one takes six bytes against three
    // for plain UTF-8, and its any members add more.
    w.Str("content", w.Chinese(rich ? w.Int(90, 420) : w.Int(150, 700)));
    w.Close('}');

    Loose(w, "voteContent", rich, 15, Vote);
    w.Num("showType", w.Int(0, 3));
    Loose(w, "equipRuneContent", false, 0, Vote);
    Loose(w, "subjectSimpleInfo", false, 0, Vote);
    w.Num("cardId", w.Int(0, 99));
    w.Num("interactionType", w.Int(0, 3));
    w.Num("displayType", w.Int(0, 3));
    w.Num("visitType", w.Int(0, 3));
    w.Str("feedBackStatus", "0");
    w.Num("fansNum", w.Int(0, 99999));
    w.AnyMember("newTagList", [&] {
        w.Open("", '[');
        for (int i = w.Int(0, 2); i > 0; --i)
            w.Element("{\"tagName\":\"" + w.Chinese(3) + "\",\"tagId\":" + AnyNumber(w) + "}");
        w.Close(']');
    });
    w.Str("bbsAdminScore", std::to_string(w.Int(0, 100)));
    Unknown(w);
    w.Close('}');
}

Sample Generate(int articles, std::uint32_t seed, bool rich) {
    // The 18 is a chance per Han position, not a share of bytes; 0 also skips the draw for it.
    Writer w(seed, rich ? 18 : 0);
    w.Open("", '{');
    w.Num("returnCode", 0);
    w.Str("returnMsg", "");
    w.Open("data", '{');
    w.Num("hasNextPage", 1);
    w.Open("list", '[');
    for (int i = 0; i < articles; ++i) Article(w, i, rich);
    w.Close(']');
    w.Num("displayType", 1);
    w.Open("bannerList", '[');
    for (int i = 0; i < 4; ++i) {
        w.Open("", '{');
        w.Str("image", w.Url());
        w.Str("title", w.Chinese(10));
        w.Str("iosRouter", "tgc://page/" + w.Token(10));
        w.Str("androidRouter", "tgc://page/" + w.Token(10));
        w.Close('}');
    }
    w.Close(']');
    w.Close('}');
    w.Close('}');
    Sample sample;
    sample.escaped = w.escaped;
    sample.in_any = w.in_any;
    sample.body = w.Take();
    return sample;
}

}  // namespace

std::string Feed(int articles, std::uint32_t seed) { return Generate(articles, seed, false).body; }

Sample RichFeed(int articles, std::uint32_t seed) { return Generate(articles, seed, true); }

}  // namespace feedgen
