#include "trigger/route.h"

#include <algorithm>
#include <cstddef>

namespace trigger {
namespace {

constexpr std::string_view kBearer = "Bearer";

bool SameNoCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Every byte is looked at whatever the others are, so the time taken tells
// nothing about how much of a guess was right.
bool SameInConstantTime(std::string_view given, std::string_view expected) {
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    const std::size_t length = std::max(given.size(), expected.size());
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        difference |= static_cast<unsigned char>(a ^ b);
    }
    return difference == 0;
}

// "Bearer", one space or more (RFC 9110 §11.4: 1*SP), the token.
bool Authorised(std::optional<std::string_view> authorization, std::string_view token) {
    if (token.empty()) return true;
    if (!authorization || authorization->size() <= kBearer.size() ||
        !SameNoCase(authorization->substr(0, kBearer.size()), kBearer) || (*authorization)[kBearer.size()] != ' ')
        return false;
    std::string_view credentials = authorization->substr(kBearer.size());
    credentials.remove_prefix(std::min(credentials.find_first_not_of(' '), credentials.size()));
    return SameInConstantTime(credentials, token);
}

}  // namespace

Decision Route(std::string_view method, std::string_view path, std::optional<std::string_view> authorization,
               std::string_view token) {
    if (path == "/healthz") {
        if (method == "GET" || method == "HEAD") return Decision{};
        return Decision{.run = false, .status = 405, .allow = "GET, HEAD", .challenge = false};
    }
    if (!Authorised(authorization, token)) return Decision{.run = false, .status = 401, .allow = {}, .challenge = true};
    if (path != "/" && path != "/invoke") return Decision{.run = false, .status = 404, .allow = {}, .challenge = false};
    if (method != "POST") return Decision{.run = false, .status = 405, .allow = "POST", .challenge = false};
    return Decision{.run = true, .status = 200, .allow = {}, .challenge = false};
}

std::string_view AnswerBody(int status) {
    switch (status) {
        case 200: return R"({"status":"ok"})";
        case 400: return R"({"error":"bad request"})";
        case 401: return R"({"error":"unauthorized"})";
        case 404: return R"({"error":"not found"})";
        case 405: return R"({"error":"method not allowed"})";
        case 408: return R"({"error":"request timeout"})";
        case 413: return R"({"error":"request body too large"})";
        case 414: return R"({"error":"request target too long"})";
        case 431: return R"({"error":"request head too large"})";
        case 503: return R"({"error":"busy"})";
        default: return R"({"error":"internal error"})";
    }
}

}  // namespace trigger
