// sign-invoke against an adapter serving in-process on a loopback port.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/serve.h"
#include "tests/runtime/harness.h"
#include "tests/support/scoped.h"

namespace {

// Runs the sign-invoke binary as a child process against an adapter living in the test process,
// and checks its exit status, its output and the environment each invocation saw. RunInvoke forks,
// executes and gathers one run into a Ran; WriteFile supplies the environment files named on the
// command line. The adapter's callback reads the test process's own environment, where pairs sent
// by one invocation remain for the next, so the rows of the case table depend on their order.
struct Ran {
    // Stays -1 when the pipes cannot be made, and is -1 again when a signal ended the child.
    int status = -1;
    std::string out, err;
};

// Runs sign-invoke with `args`, an empty environment, and collects its output.
Ran RunInvoke(const std::vector<std::string>& args) {
    const std::string binary = SIGN_INVOKE;
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    int out[2], err[2];
    // Close-on-exec drops the original pipe ends at execve; the copies dup2 makes do not carry the
    // flag, so the child keeps just its standard output and error.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    // The adapter's threads may hold locks at the fork, so the child makes plain system calls
    // until execve. If that fails, the parent sees status 127.
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Ran ran;
    // Reads until end of file, which comes once no write end is open; that is why the parent
    // closed its own two first.
    auto drain = [](int fd, std::string& into) {
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) into.append(chunk, static_cast<std::size_t>(n));
        ::close(fd);
    };
    // Both pipes are drained at once: read one after the other, a child filling the second pipe
    // would block and never close the first.
    std::thread errors([&] { drain(err[0], ran.err); });
    drain(out[0], ran.out);
    // The thread appends to ran.err by reference, so it must finish before ran is returned.
    errors.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// The temporary stream is destroyed at the end of its statement, so the text is flushed and closed
// before a child opens the path.
std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

TEST(SignInvoke, CallsAndTheirExitStatus) {
    testsupport::EnvironmentGuard environment;
    for (const char* name : {"userid", "token", "FAULT"}) environment.Unset(name);
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    // The pair is recorded before the throw, so a failing run is counted too; "-" stands for an
    // unset variable.
    runtimetest::TcpAdapter adapter([&] {
        const std::lock_guard<std::mutex> hold(seen_mutex);
        const char* user = std::getenv("userid");
        const char* token = std::getenv("token");
        seen.push_back(std::string(user ? user : "-") + "/" + (token ? token : "-"));
        const char* fault = std::getenv("FAULT");
        if (fault != nullptr && std::string(fault) == "yes") throw std::runtime_error("the run broke");
    });
    // Covers a comment, a blank line, a value with further equals signs and quotes, and a CRLF
    // ending that must not reach the value.
    const std::string good = WriteFile("good.env", "# account\n\nuserid=u-1\ntoken=t=with=equals \"quoted\"\r\nFAULT=no\n");
    // FAULT=yes outlasts this run, so the indented file, invoked later, has to set FAULT=no to
    // succeed.
    const std::string fault = WriteFile("fault.env", "FAULT=yes\n");
    const std::string broken = WriteFile("broken.env", "userid=u\nsecret-without-equals\n");
    // Names with white space around them, as an indented file has them.
    const std::string indented = WriteFile("indented.env", "  userid=u-1\n\ttoken =  spaced value \nFAULT=no\n");
    // Lines whose name is no variable name: nothing is sent.
    const std::string space_inside = WriteFile("space_inside.env", "userid=u-1\n# note\nto ken=u-1\n");
    const std::string empty_name = WriteFile("empty_name.env", "  =u-1\n");
    const std::string digit_first = WriteFile("digit_first.env", "\n\n\n1token=u-1\n");
    const std::string dash = WriteFile("dash.env", "user-id=u-1\n");

    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;  // the start of standard output
        std::string err;  // a part of standard error
    } cases[] = {
        {{"--port", adapter.port(), "ping"}, 0, "pong\n", ""},
        {{"--port", adapter.port(), "invoke", "--env-file", good}, 0, "payload: null\n", ""},
        {{"--port", adapter.port(), "invoke"}, 0, "payload: null\n", ""},
        {{"--port", adapter.port(), "invoke", "--env-file", fault}, 1,
         "error report: runtime_error: the run broke\nshould exit: true\nstack trace:\n  Invoke  runtime/invocation.cpp:", ""},
        {{"--port", adapter.port(), "invoke", "--env-file", broken}, 2, "", "broken.env:2: not NAME=value"},
        {{"--port", adapter.port(), "invoke", "--env-file", indented}, 0, "payload: null\n", ""},
        {{"--port", adapter.port(), "invoke", "--env-file", space_inside}, 2, "", "space_inside.env:3: no variable name before \"=\""},
        {{"--port", adapter.port(), "invoke", "--env-file", empty_name}, 2, "", "empty_name.env:1: no variable name before \"=\""},
        {{"--port", adapter.port(), "invoke", "--env-file", digit_first}, 2, "", "digit_first.env:4: no variable name before \"=\""},
        {{"--port", adapter.port(), "invoke", "--env-file", dash}, 2, "", "dash.env:1: no variable name before \"=\""},
        {{"--port", adapter.port(), "invoke", "--env-file", "/nonexistent/x.env"}, 2, "", "cannot read /nonexistent/x.env"},
        {{"--port", "1", "ping"}, 2, "", "cannot connect to localhost:1: Connection refused"},
        {{}, 2, "", "usage: sign-invoke"},
        {{"ping", "--env-file", good}, 2, "", "--env-file goes with invoke"},
        {{"--port", adapter.port(), "ping", "userid=u-1"}, 2, "", "unexpected argument"},
    };
    for (const auto& c : cases) {
        const Ran ran = RunInvoke(c.args);
        const std::string shown = c.args.empty() ? "(no arguments)" : c.args.back();
        EXPECT_EQ(ran.status, c.status) << shown << "\n" << ran.out << ran.err;
        EXPECT_TRUE(ran.out.starts_with(c.out)) << shown << "\n" << ran.out;
        // An empty expectation matches at position 0, so those rows leave standard error unchecked
        // here.
        EXPECT_NE(ran.err.find(c.err), std::string::npos) << shown << "\n" << ran.err;
        EXPECT_EQ(ran.err.find("u-1"), std::string::npos) << "a credential was printed";
    }
    // Four entries from fifteen rows: the good, bare, fault and indented invocations. Pings and
    // the rows ending with status 2 add none.
    const std::lock_guard<std::mutex> hold(seen_mutex);
    // The fault run inherits the first run's pairs; the indented file's
    // names are the plain ones, its value kept as written.
    EXPECT_EQ(seen, (std::vector<std::string>{"u-1/t=with=equals \"quoted\"", "u-1/t=with=equals \"quoted\"",
                                              "u-1/t=with=equals \"quoted\"", "u-1/  spaced value "}));
}

}  // namespace
