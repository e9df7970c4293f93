#include "report/signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace report {

std::string HmacSha256(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), digest, &size))
        return {};
    return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace report
