#pragma once
// The account's credentials kept out of whatever leaves the process: the
// user id shown by its hint, the token, msdk token and role id masked.

#include <string>
#include <string_view>

#include "signListJson/records.h"

namespace report {

// The user id with every character but the last four (UTF-8 characters, not
// bytes) replaced by '*'.
std::string AccountHint(std::string_view userId);

// The text with the account's token, msdk token and role id masked ("***")
// and its user id shown as its hint, each in every form in which the
// requests send it or a service may echo it: as it is, percent-encoded as in
// a form body, and escaped as in a JSON string.
std::string WithoutCredentials(std::string_view text, const sign::Data& account);

}  // namespace report
