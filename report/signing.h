#pragma once
// What a receiver's authentication is made of: base64 (Basic auth, the bot
// signatures) and HMAC-SHA256, both OpenSSL's.

#include <string>
#include <string_view>

namespace report {

// Standard base64 with padding.
std::string Base64(std::string_view bytes);

// The 32 bytes of HMAC-SHA256 of `message` under `key`.
std::string HmacSha256(std::string_view key, std::string_view message);

}  // namespace report
