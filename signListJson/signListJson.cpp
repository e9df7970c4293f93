#include "signListJson/signListJson.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/file_descriptor.h"
#include "http/http.h"
#include "http/url.h"
#include "json/decode.h"
#include "json/write.h"

namespace sign {
namespace {

// ---- Where each call goes and what it sends --------------------------------

enum class Operation : std::size_t { GetList, SignWithType, Like, Browse, Sign, GetAllGifts };

enum class Endpoint { Information, Interaction };

// How a value goes into a body template: percent-encoded into a form, or as
// a quoted and escaped JSON string. Either way a value cannot add fields.
enum class Encoding { Form, Json };

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";

struct RequestShape {
    Endpoint endpoint;
    std::string_view path;
    std::string_view contentType;
    Encoding encoding;
    std::string_view bodyTemplate;  // each %s takes the next value, encoded
    bool accountHeaders;            // msdkToken and userId
};

// Indexed by Operation.
constexpr std::array<RequestShape, 6> kRequests{{
    /* GetList      */ {Endpoint::Information, "/info/listinfov2", kJson, Encoding::Json,
                        R"({"channelId":"25818"})", false},
    /* SignWithType */ {Endpoint::Interaction, "/play/gettaskconditiondata", kForm, Encoding::Form,
                        "token=%s&userId=%s&type=%s", false},
    /* Like         */ {Endpoint::Interaction, "/user/addlike", kForm, Encoding::Form,
                        "iInfoId=%s&like=1&token=%s&userId=%s", false},
    /* Browse       */ {Endpoint::Interaction, "/game/detailinfov3", kForm, Encoding::Form,
                        "iInfoId=%s&gameId=20001&token=%s&userId=%s", false},
    /* Sign         */ {Endpoint::Information, "/operation/action/signin", kJson, Encoding::Json,
                        R"({"cSystem":"ios","h5Get":1,"roleId":%s})", true},
    /* GetAllGifts  */ {Endpoint::Interaction, "/game/detailinfov3", kJson, Encoding::Json,
                        R"({"cSystem":"ios","h5Get":1,"taskIds":[%s],"roleId":%s})", true},
}};

// ---- What each call makes of the reply --------------------------------------

enum class OnReadFailure {
    Report,             // empty record and the read error; nothing decoded
    DecodeWhatArrived,  // go on with the bytes read so far
};
enum class OnDecodeFailure {
    ReportWithRecord,       // the record as the decoder left it, and the decode error
    ReportWithEmptyRecord,  // an empty record and the decode error
    GoOn,                   // not reported; the rule goes on with the decoded record
};
enum class OnRefusal {  // a returnCode other than 0
    Ignore,
    ReportWithEmptyRecord,  // an empty record and returnMsg as the error
    ReportWithRecord,       // the decoded record and returnMsg as the error
};

struct ResultRule {
    bool feedSnapshot;  // keep the whole body in ./log.json before decoding
    OnReadFailure read;
    OnDecodeFailure decode;
    OnRefusal refusal;
};

// Indexed by Operation.
constexpr std::array<ResultRule, 6> kResultRules{{
    /* GetList      */ {true, OnReadFailure::Report, OnDecodeFailure::ReportWithRecord, OnRefusal::Ignore},
    /* SignWithType */ {false, OnReadFailure::DecodeWhatArrived, OnDecodeFailure::GoOn, OnRefusal::Ignore},
    /* Like         */ {false, OnReadFailure::DecodeWhatArrived, OnDecodeFailure::ReportWithEmptyRecord,
                        OnRefusal::ReportWithEmptyRecord},
    /* Browse       */ {false, OnReadFailure::DecodeWhatArrived, OnDecodeFailure::GoOn, OnRefusal::ReportWithRecord},
    /* Sign         */ {false, OnReadFailure::DecodeWhatArrived, OnDecodeFailure::GoOn, OnRefusal::Ignore},
    /* GetAllGifts  */ {false, OnReadFailure::DecodeWhatArrived, OnDecodeFailure::GoOn, OnRefusal::ReportWithRecord},
}};

// ---- Endpoints ---------------------------------------------------------------

struct EndpointSetting {
    const char* variable;
    std::string_view fallback;  // reserved domain: without a setting no request reaches anyone
};

constexpr EndpointSetting kInformation{"SIGN_INFO_ENDPOINT", "https://info.sign.invalid"};
constexpr EndpointSetting kInteraction{"SIGN_INTERACTION_ENDPOINT", "https://interaction.sign.invalid:10001"};

// "https://" + host + optional ":port", nothing else: no path, no user, no
// query, so that a setting can only ever name where to connect. The host and
// port are as libcurl's URL parser reads them (http::ReadUrl).
bool IsOrigin(std::string_view origin) {
    constexpr std::string_view scheme = "https://";
    if (!origin.starts_with(scheme) || origin.ends_with(':') ||
        origin.find_first_of("/?#@", scheme.size()) != std::string_view::npos)
        return false;
    const std::optional<http::UrlParts> parts = http::ReadUrl(origin);
    return parts && parts->scheme == "https";
}

struct Origin {
    std::string text;
    Error error;
};

Origin OriginOf(const EndpointSetting& setting) {
    const char* value = std::getenv(setting.variable);
    if (!value || !*value) return {std::string(setting.fallback), {}};
    if (!IsOrigin(value))
        return {{}, Error::Of(std::string(setting.variable) + "=" + json::Quote(value) +
                              " is not an origin of the form https://host[:port]")};
    return {value, {}};
}

const EndpointSetting& SettingOf(Endpoint endpoint) {
    return endpoint == Endpoint::Information ? kInformation : kInteraction;
}

// ---- Bodies ------------------------------------------------------------------

std::string Body(const RequestShape& shape, std::initializer_list<std::string_view> values) {
    std::string body;
    const std::string_view* next = values.begin();
    std::string_view rest = shape.bodyTemplate;
    for (auto at = rest.find("%s"); at != std::string_view::npos; at = rest.find("%s")) {
        body.append(rest.substr(0, at));
        std::string_view value = next != values.end() ? *next++ : std::string_view();
        body += shape.encoding == Encoding::Form ? http::PercentEncoded(value) : json::Quote(value);
        rest.remove_prefix(at + 2);
    }
    body.append(rest);
    return body;
}

// ---- Feed snapshot -----------------------------------------------------------

using sign::FileDescriptor;

// Replaces ./log.json with the body in one write. Whatever fails here changes
// nothing for the caller: the snapshot is a convenience, not a result.
//
// Only a regular file is written. The open follows no symlink (which could
// point anywhere) and does not block (opening a FIFO for writing would wait
// for a reader forever); the file is emptied only once fstat has shown it is
// a regular one, so a FIFO, a directory or a device there stays untouched.
void KeepFeedSnapshot(std::string_view body) {
    FileDescriptor file(::open("./log.json", O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (file.get() < 0) return;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    if (::ftruncate(file.get(), 0) != 0) return;
    if (::write(file.get(), body.data(), body.size()) < 0) return;
}

// ---- The shared request procedure -------------------------------------------

http::Request RequestOf(const RequestShape& shape, const std::string& origin,
                        std::initializer_list<std::string_view> values, const Data* account, const Wait& wait) {
    http::Request request;
    request.wait = wait;
    request.url = origin + std::string(shape.path);
    request.body = Body(shape, values);
    request.headers.push_back({"Content-Type", std::string(shape.contentType)});
    if (shape.accountHeaders && account) {
        request.headers.push_back({"msdkToken", account->MsdkToken});
        request.headers.push_back({"userId", account->UserId});
    }
    return request;
}

// The operation's result rule applied to the body the service answered
// with: its decoding, then its returnCode.
template <class Record>
Reply<Record> ResultOf(const ResultRule& rule, std::string_view body) {
    Reply<Record> reply;
    Record decoded;
    if (Error decodeError = json::Decode(body, decoded)) {
        switch (rule.decode) {
            case OnDecodeFailure::ReportWithRecord:
                reply.record = std::move(decoded);
                reply.error = std::move(decodeError);
                return reply;
            case OnDecodeFailure::ReportWithEmptyRecord:
                reply.error = std::move(decodeError);
                return reply;
            case OnDecodeFailure::GoOn:
                break;
        }
    }
    if (decoded.ReturnCode != 0) {
        switch (rule.refusal) {
            case OnRefusal::Ignore:
                break;
            case OnRefusal::ReportWithEmptyRecord:
                reply.error = Error::Of(decoded.ReturnMsg);
                return reply;
            case OnRefusal::ReportWithRecord:
                reply.error = Error::Of(decoded.ReturnMsg);
                reply.record = std::move(decoded);
                return reply;
        }
    }
    reply.record = std::move(decoded);
    return reply;
}

template <class Record>
Reply<Record> Send(Operation operation, std::initializer_list<std::string_view> values, const Data* account,
                   const Wait& wait) {
    const RequestShape& shape = kRequests[static_cast<std::size_t>(operation)];
    const ResultRule& rule = kResultRules[static_cast<std::size_t>(operation)];
    Reply<Record> failed;

    Origin origin = OriginOf(SettingOf(shape.endpoint));
    if (origin.error) {
        failed.error = std::move(origin.error);
        return failed;
    }
    http::Response answer = http::Send(RequestOf(shape, origin.text, values, account, wait));
    switch (answer.failure) {
        case http::Response::Failure::Transport:
            failed.error = std::move(answer.error);
            return failed;
        case http::Response::Failure::Read:
            if (rule.read == OnReadFailure::Report) {
                failed.error = std::move(answer.error);
                return failed;
            }
            break;
        case http::Response::Failure::None:
            if (rule.feedSnapshot) KeepFeedSnapshot(answer.body);
            break;
    }
    return ResultOf<Record>(rule, answer.body);
}

// Running out of memory, for a reply too large for what the process may
// hold, fails this call alone: the run goes on with the next step.
template <class Record>
Reply<Record> Call(Operation operation, std::initializer_list<std::string_view> values, const Data* account,
                   const Wait& wait) {
    try {
        return Send<Record>(operation, values, account, wait);
    } catch (const std::bad_alloc&) {
        Reply<Record> failed;
        failed.error = Error::Of("out of memory");  // short enough to need no allocation
        return failed;
    }
}

}  // namespace

Error CheckEndpoints() {
    for (const EndpointSetting* setting : {&kInformation, &kInteraction})
        if (Origin origin = OriginOf(*setting); origin.error) return origin.error;
    return {};
}

std::vector<std::string_view> UnsetEndpoints() {
    std::vector<std::string_view> unset;
    for (const EndpointSetting* setting : {&kInformation, &kInteraction}) {
        const char* value = std::getenv(setting->variable);
        if (!value || !*value) unset.push_back(setting->variable);
    }
    return unset;
}

Reply<AutoGenerated> GetList(const Wait& wait) { return Call<AutoGenerated>(Operation::GetList, {}, nullptr, wait); }

Reply<ResultStartGame> SignWithType(Data account, std::string_view ActionType, const Wait& wait) {
    return Call<ResultStartGame>(Operation::SignWithType, {account.Token, account.UserId, ActionType}, &account,
                                 wait);
}

Reply<ResultDz> Like(const Data& account, std::string_view infoId, const Wait& wait) {
    return Call<ResultDz>(Operation::Like, {infoId, account.Token, account.UserId}, &account, wait);
}

Reply<ResultBrowse> Browse(Data account, std::string_view InfoID, const Wait& wait) {
    return Call<ResultBrowse>(Operation::Browse, {InfoID, account.Token, account.UserId}, &account, wait);
}

Reply<ResultSign> Sign(Data account, const Wait& wait) {
    return Call<ResultSign>(Operation::Sign, {account.GameRoleId}, &account, wait);
}

Reply<ResultGifts> GetAllGifts(Data account, std::string_view taskID, const Wait& wait) {
    return Call<ResultGifts>(Operation::GetAllGifts, {taskID, account.GameRoleId}, &account, wait);
}

}  // namespace sign
