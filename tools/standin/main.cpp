// sign-standin: serves the stand-in community service until SIGTERM or
// SIGINT. Prints the settings that point the program at it, one shell
// assignment a line, so that `eval "$(sign-standin)"`-style use or sourcing
// a saved copy works:
//
//   export SIGN_INFO_ENDPOINT='https://127.0.0.1:PORT'
//   export SIGN_INTERACTION_ENDPOINT='https://127.0.0.1:PORT'
//   export SSL_CERT_FILE='/tmp/sign-standin.XXXXXX/ca.pem'
//
// With --verbose each request received is also noted on standard error.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "tools/standin/standin.h"

namespace {

const char* Name(standin::Endpoint endpoint) {
    return endpoint == standin::Endpoint::Information ? "information" : "interaction";
}

}  // namespace

int main(int argc, char** argv) {
    bool verbose = false;
    if (argc == 2 && std::strcmp(argv[1], "--verbose") == 0) {
        verbose = true;
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: sign-standin [--verbose]\n");
        return 2;
    }

    // Blocked before any thread starts, so every server thread inherits the
    // mask and the signals wait for sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, signal);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    standin::Options options;
    if (verbose) {
        options.onRequest = [](const standin::Received& request) {
            std::fprintf(stderr, "sign-standin: %s %s %s (connection %llu, %zu body bytes)\n",
                         Name(request.endpoint), request.method.c_str(), request.target.c_str(),
                         static_cast<unsigned long long>(request.connection), request.body.size());
        };
    }
    standin::Standin service;
    if (auto error = service.Start(std::move(options))) {
        std::fprintf(stderr, "sign-standin: %s\n", error.text().c_str());
        return 1;
    }
    std::printf("export SIGN_INFO_ENDPOINT='%s'\n", service.Origin(standin::Endpoint::Information).c_str());
    std::printf("export SIGN_INTERACTION_ENDPOINT='%s'\n", service.Origin(standin::Endpoint::Interaction).c_str());
    std::printf("export SSL_CERT_FILE='%s'\n", service.CaFile().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    if (verbose) std::fprintf(stderr, "sign-standin: stopping (%s)\n", strsignal(received));
    return 0;
}
