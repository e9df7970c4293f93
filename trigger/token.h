#pragma once
// Whether SIGN_HTTP_TOKEN is a token a request can carry at all: "Bearer"
// credentials are a token68 (RFC 9110 §11.2: letters, digits and
// "-._~+/", then "=" only at the end). A token with a space, a trailing
// newline (a secret made from a file) or a control byte would start a
// server that answers every trigger 401, and nothing would say why.

#include <string_view>

#include "common/error.h"

namespace trigger {

// Empty when the token is fine (or empty: no token needed); else the error
// that says what is wrong and where, never the token itself.
sign::Error TokenProblem(std::string_view token);

}  // namespace trigger
