#pragma once
// Base64 as RFC 4648 has it (the standard alphabet, with padding), over
// OpenSSL's codec: Basic auth and the bot signatures, a message's
// encoded-words and body, and what the stand-ins read back of them.

#include <optional>
#include <string>
#include <string_view>

namespace sign {

std::string Base64(std::string_view bytes);

// The bytes again; nullopt for text that is not base64 in whole groups of
// four.
std::optional<std::string> FromBase64(std::string_view text);

}  // namespace sign
