#include "report/credentials.h"

#include <vector>

#include "report/mask.h"

namespace report {

std::string AccountHint(std::string_view userId) {
    // Where each UTF-8 character begins: every byte that is not a
    // continuation byte (10xxxxxx).
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < userId.size(); ++i)
        if ((static_cast<unsigned char>(userId[i]) & 0xC0) != 0x80) starts.push_back(i);
    if (starts.size() <= 4) return std::string(userId);
    const std::size_t kept_from = starts[starts.size() - 4];
    return std::string(starts.size() - 4, '*') + std::string(userId.substr(kept_from));
}

std::string WithoutCredentials(std::string_view text, const sign::Data& account) {
    Masks masks;
    for (const std::string* secret : {&account.Token, &account.MsdkToken, &account.GameRoleId}) masks.Add(*secret);
    masks.Add(account.UserId, AccountHint(account.UserId));
    return masks.Apply(text);
}

}  // namespace report
