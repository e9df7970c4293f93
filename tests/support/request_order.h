#pragma once
// What the stand-in saw of a whole run, in order, as one text: each request
// to a check or to the notice's receiver as "METHOD target", each stretch of
// the service's own calls between them as "N calls":
//
//   "GET /ping/…/start, 24 calls, POST /hook/notice, POST /ping/…/fail"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tools/standin/standin.h"

namespace testsupport {

inline std::string RequestOrder(const std::vector<standin::Received>& requests) {
    constexpr std::array<std::string_view, 5> kReceivers = {standin::kCheckPath, standin::kCheckStartPath,
                                                            standin::kCheckFailPath, standin::kPushPath,
                                                            standin::kNoticePath};
    std::string order;
    std::size_t calls = 0;
    const auto add = [&order](const std::string& item) { order += (order.empty() ? "" : ", ") + item; };
    for (const standin::Received& request : requests) {
        const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
        bool receiver = false;
        for (std::string_view known : kReceivers) receiver = receiver || path == known;
        if (!receiver) {
            ++calls;
            continue;
        }
        if (calls) add(std::to_string(calls) + " calls");
        calls = 0;
        add(request.method + " " + request.target);
    }
    if (calls) add(std::to_string(calls) + " calls");
    return order;
}

}  // namespace testsupport
