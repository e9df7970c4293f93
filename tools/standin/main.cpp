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
// --feed-body FILE answers the feed with the bytes of FILE instead (another
// reply, a huge one, a gzip bomb), sent with Content-Encoding NAME when
// --feed-encoding NAME is given.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <pthread.h>

#include "tools/standin/standin.h"

namespace {

const char* Name(standin::Endpoint endpoint) {
    return endpoint == standin::Endpoint::Information ? "information" : "interaction";
}

}  // namespace

int main(int argc, char** argv) {
    bool verbose = false;
    std::optional<standin::Fault> feed;
    bool usage = false;
    for (int i = 1; i < argc && !usage; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--verbose") {
            verbose = true;
        } else if (argument == "--feed-body" && i + 1 < argc) {
            std::ifstream in(argv[++i], std::ios::binary);
            std::ostringstream body;
            body << in.rdbuf();
            if (!in) {
                std::fprintf(stderr, "sign-standin: cannot read %s\n", argv[i]);
                return 2;
            }
            if (!feed) feed.emplace();
            feed->body = body.str();
        } else if (argument == "--feed-encoding" && i + 1 < argc) {
            if (!feed) feed.emplace();
            feed->contentEncoding = argv[++i];
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::fprintf(stderr, "usage: sign-standin [--verbose] [--feed-body FILE] [--feed-encoding NAME]\n");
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
    if (feed) service.SetFault(standin::kFeedPath, *feed);
    std::printf("export SIGN_INFO_ENDPOINT='%s'\n", service.Origin(standin::Endpoint::Information).c_str());
    std::printf("export SIGN_INTERACTION_ENDPOINT='%s'\n", service.Origin(standin::Endpoint::Interaction).c_str());
    std::printf("export SSL_CERT_FILE='%s'\n", service.CaFile().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    if (verbose) std::fprintf(stderr, "sign-standin: stopping (%s)\n", strsignal(received));
    return 0;
}
