#include "report/mask.h"

#include "http/http.h"
#include "json/write.h"

namespace report {

void Masks::Add(std::string_view secret, std::string_view shown) {
    if (secret.empty()) return;
    const std::string quoted = json::Quote(secret);
    for (const std::string& form :
         {std::string(secret), http::PercentEncoded(secret), quoted.substr(1, quoted.size() - 2)})
        masks_.Add(form, shown);
}

}  // namespace report
