#include "report/notice.h"

#include <time.h>

#include <array>
#include <ctime>
#include <utility>

#include "json/write.h"
#include "report/mail_target.h"
#include "report/notice_text.h"
#include "report/receivers.h"

namespace report {
namespace {

std::string Rfc3339Utc(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    // gmtime_r fills the caller's own struct, where gmtime would use one shared by all threads.
    gmtime_r(&seconds, &utc);
    std::array<char, 32> text{};
    // A four-digit year takes 20 characters plus the terminator. If the text did not fit, strftime
    // would return 0 and the result would be empty.
    const std::size_t size = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text.data(), size);
}

// One message to all the recipients; the mail client's texts name the
// server by host and port and each refused recipient by position, with the
// user, password and addresses masked.
void SendMail(const Target& target, const NoticeText& text, const sign::Wait& wait, std::vector<sign::Error>& lines) {
    const MailNotice notice = MailOf(target, text);
    const mail::Sent sent = mail::Send(notice.server, notice.message, kDeliveryTimeLimit, wait);
    for (const std::string& refused : sent.refused)
        lines.push_back(sign::Error::Of(target.Name() + " " + target.secrets.Apply(refused)));
    if (sent.error) lines.push_back(sign::Error::Of(target.Name() + " not sent: " + target.secrets.Apply(sent.error.text())));
}

void SendTo(const Target& target, const Notice& notice, const sign::Wait& wait, std::vector<sign::Error>& lines) {
    if (!target.row->requests) {
        SendMail(target, notice.text, wait, lines);
        return;
    }
    for (Delivery& delivery : target.row->requests(target, notice)) {
        const Receiver receiver{.name = target.Name() + delivery.suffix, .secrets = target.secrets};
        const http::Response reply = Deliver(std::move(delivery.request), receiver, wait);
        if (reply.error) {
            lines.push_back(NotSent(receiver, reply));
        } else if (const std::optional<std::string> reason = target.row->refusal(reply)) {
            lines.push_back(NotTaken(receiver, *reason));
        }
    }
}

}  // namespace

NoticeSetup ReadNoticeSettings(std::string_view url, std::string_view when) {
    NoticeSetup setup;
    bool always = false;
    if (when == "always") {
        always = true;
    } else if (!when.empty()) {
        setup.problems.push_back(sign::Error::Of("SIGN_NOTIFY=" + json::Quote(when) +
                                                 " is neither \"always\" nor empty; a notice goes out only after "
                                                 "a run with a failed step"));
    }
    TargetList targets = ReadTargets(url);
    for (sign::Error& problem : targets.problems) setup.problems.push_back(std::move(problem));
    if (!targets.targets.empty()) setup.notice = NoticeSettings{std::move(targets.targets), always};
    return setup;
}

bool NoticeDue(const NoticeSettings& settings, const sign::Outcome& outcome) {
    return settings.always || outcome.AnyFailed();
}

std::string NoticeBody(const sign::Outcome& outcome, std::chrono::system_clock::time_point time) {
    const std::string hint = AccountHint(outcome.account.UserId);
    json::Writer w;
    w.Raw("{\"text\":");
    w.String(Title(outcome));
    w.Raw(",\"account\":");
    w.String(hint);
    w.Raw(",\"time\":");
    w.String(Rfc3339Utc(time));
    w.Raw(",\"steps\":");
    w.Integer(static_cast<std::int64_t>(outcome.steps));
    w.Raw(",\"failed\":");
    w.Integer(static_cast<std::int64_t>(outcome.failed.size()));
    w.Raw(",\"failures\":[");
    for (std::size_t i = 0; i < outcome.failed.size(); ++i) {
        if (i) w.Raw(",");
        w.Raw("{\"step\":");
        w.String(outcome.failed[i].step);
        w.Raw(",\"error\":");
        w.String(WithoutCredentials(outcome.failed[i].error, outcome.account));
        w.Raw("}");
    }
    w.Raw("]}");
    return std::move(w.out());
}

std::vector<sign::Error> SendNotice(const NoticeSettings& settings, const sign::Outcome& outcome,
                                    const std::string& document, std::chrono::system_clock::time_point time,
                                    const sign::Wait& wait) {
    const NoticeText text = TextOf(outcome);
    const Notice notice{.text = text, .document = document, .failed = outcome.AnyFailed(), .time = time};
    std::vector<sign::Error> lines;
    for (const Target& target : settings.targets) SendTo(target, notice, wait, lines);
    return lines;
}

}  // namespace report
