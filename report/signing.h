#pragma once
// The bot signatures' HMAC-SHA256, OpenSSL's; they are sent in base64
// (common/base64.h).

#include <string>
#include <string_view>

namespace report {

// The 32 bytes of HMAC-SHA256 of `message` under `key`.
std::string HmacSha256(std::string_view key, std::string_view message);

}  // namespace report
