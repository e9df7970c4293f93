#pragma once
// A program run by a test as a user's shell would run it: exactly the given
// arguments and environment, in a folder of the test's, its standard error
// collected line by line as it comes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A program started with exactly the given environment, its standard error
// collected line by line; terminated by its process id if still running when
// it goes.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::filesystem::path& directory) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        std::vector<char*> args, envp;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        for (const std::string& setting : environment) envp.push_back(const_cast<char*>(setting.c_str()));
        envp.push_back(nullptr);
        const std::string where = directory.string();
        const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(where.c_str()) != 0) ::_exit(126);
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(ends[1], STDERR_FILENO);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(devnull);
        ::close(ends[1]);
        reader_ = std::thread([this, fd = ends[0]] {
            std::string pending;
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
                if (n < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                const std::lock_guard<std::mutex> hold(mutex_);
                pending.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    lines_.push_back(pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
            }
            ::close(fd);
        });
    }
    ~Process() {
        if (pid_ > 0 && status_ == kRunning) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        if (reader_.joinable()) reader_.join();
    }

    bool Signal(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }
    pid_t pid() const { return pid_; }
    // The exit status, or -1 when it ended otherwise; its lines are all in.
    int Wait() {
        if (status_ != kRunning) return status_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        // Every line it wrote is read once the pipe has closed.
        if (reader_.joinable()) reader_.join();
        return status_;
    }
    // The signal that ended it, once Wait returned; 0 when it exited.
    int termSignal() const { return signal_; }
    std::vector<std::string> lines() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }

private:
    static constexpr int kRunning = -2;
    pid_t pid_ = -1;
    int status_ = kRunning;
    int signal_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// sign's lines without their time stamps (the logger's first 20 characters).
inline std::vector<std::string> Texts(const std::vector<std::string>& lines) {
    std::vector<std::string> texts;
    for (const std::string& line : lines) texts.push_back(line.size() > 20 ? line.substr(20) : line);
    return texts;
}

}  // namespace testsupport
