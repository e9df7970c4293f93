#pragma once
// The pool every transfer of the process shares: open connections, DNS
// answers and TLS sessions, with libcurl's process-wide state under it.

#include <curl/curl.h>

namespace http {

// The shared pool, made at the first use and torn down at exit; null when
// libcurl could not be set up.
CURLSH* SharedPool();

}  // namespace http
