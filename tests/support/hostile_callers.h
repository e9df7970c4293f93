#pragma once
// Hostile callers of a server on loopback, for tests of what it does at the
// socket rather than in its parser. A table holds kinds of caller, one per
// row: how many connections of that kind are open at once and what each does
// on its own. A crowd plays the table against a port on one thread of its
// own, for a bounded time, while the test probes the server beside it. The
// bytes are the row's own and nothing of the server is used, so any protocol
// on TCP can be driven: HTTP trigger mode and the serverless adapter alike.
//
//   const HostileCaller table[] = {
//       {.name = "one byte, again", .connections = 256, .bytes = "P", .reopens = true},
//       {.name = "reset", .connections = 4, .bytes = request, .then = Then::Reset},
//   };
//   HostileCrowd crowd(port, table, std::chrono::seconds(30));
//   ... probe the server (Probe below) ...
//   const std::vector<CallerCounts> counts = crowd.Stop();

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// What a caller does once its bytes are out.
enum class Then {
    Hold,       // keeps the connection open and sends nothing more
    HalfClose,  // shuts down its sending side, as `nc -N` does, and reads on
    Close,      // closes it
    Reset,      // closes it with a reset (SO_LINGER of 0)
};

struct HostileCaller {
    const char* name = "";
    int connections = 1;                // open at once
    std::string bytes;                  // sent on each connection
    std::chrono::milliseconds pace{0};  // a byte each time this has passed; 0: all at once
    Then then = Then::Hold;
    std::chrono::milliseconds after{0};  // once its bytes are out, waits this long before `then`
    bool reopens = false;  // a connection that ended, on either side, is opened again at once
    bool reads = true;     // reads and drops what comes; false: never reads a byte
};

// What one row's connections did and saw, summed.
struct CallerCounts {
    std::size_t opened = 0;          // connections made
    std::size_t refused = 0;         // connections that could not be made
    std::size_t endedByServer = 0;   // closed or reset by the server before the caller ended them
    std::size_t sent = 0;            // bytes
    std::size_t received = 0;        // bytes read (none for a row that does not read)
};

class HostileCrowd {
public:
    // Starts at once, on 127.0.0.1:`port`; ends by itself once `most` has
    // passed (its connections stay as they are until Stop).
    HostileCrowd(int port, std::span<const HostileCaller> table, std::chrono::milliseconds most)
        : table_(table.begin(), table.end()), counts_(table_.size()), until_(Clock::now() + most) {
        for (std::size_t row = 0; row < table_.size(); ++row)
            for (int i = 0; i < table_[row].connections; ++i) slots_.push_back(Slot{.row = row});
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        thread_ = std::thread([this, port] { Play(port); });
    }
    HostileCrowd(const HostileCrowd&) = delete;
    HostileCrowd& operator=(const HostileCrowd&) = delete;
    ~HostileCrowd() { Stop(); }

    // Whether every connection of the table has been made at least once,
    // waiting up to `within` for it.
    bool InPlace(std::chrono::milliseconds within) const {
        const auto by = Clock::now() + within;
        while (madeOnce_.load() < slots_.size()) {
            if (Clock::now() >= by) return false;
            ::poll(nullptr, 0, 5);
        }
        return true;
    }

    // Ends the play and closes every connection; the counts of each row, in
    // the table's order. Called again: the same counts.
    std::vector<CallerCounts> Stop() {
        if (thread_.joinable()) {
            stopping_ = true;
            const char byte = 0;
            if (wake_[1] >= 0 && ::write(wake_[1], &byte, 1) < 0) {
                // The pipe is full: a wake is pending anyway.
            }
            thread_.join();
            for (Slot& slot : slots_) End(slot, false);
            for (const int end : wake_)
                if (end >= 0) ::close(end);
            wake_[0] = wake_[1] = -1;
        }
        return counts_;
    }

private:
    using Clock = std::chrono::steady_clock;
    enum class State { Closed, Connecting, Sending, Sent, Done };
    struct Slot {
        std::size_t row = 0;
        int fd = -1;
        State state = State::Closed;
        std::size_t offset = 0;          // bytes of the row sent on this connection
        Clock::time_point due{};         // of the next paced byte, of `then`, or of the next attempt to connect
        bool once = false;               // made a connection at least once
    };

    void Play(int port) {
        std::vector<pollfd> polled;
        std::vector<Slot*> of;
        while (!stopping_ && Clock::now() < until_) {
            polled.assign(1, pollfd{wake_[0], POLLIN, 0});
            of.assign(1, nullptr);
            auto next = until_;
            const auto now = Clock::now();
            for (Slot& slot : slots_) {
                if (slot.state == State::Closed && (!slot.once || table_[slot.row].reopens) && slot.due <= now)
                    Open(slot, port);
                if (slot.state == State::Sent && slot.due <= now) Finally(slot);
                const short events = Interest(slot, now, next);
                if (slot.fd < 0 || events == 0) continue;
                polled.push_back(pollfd{slot.fd, events, 0});
                of.push_back(&slot);
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            if (::poll(polled.data(), polled.size(), static_cast<int>(std::clamp<long long>(wait + 1, 0, 1000))) < 0 &&
                errno != EINTR)
                return;
            for (std::size_t i = 1; i < polled.size(); ++i)
                if (polled[i].revents != 0) Act(*of[i], polled[i].revents);
        }
    }

    // What to poll a slot for; brings `next` forward to when it is due.
    short Interest(const Slot& slot, Clock::time_point now, Clock::time_point& next) const {
        const HostileCaller& caller = table_[slot.row];
        if (slot.state == State::Closed) {
            if (!slot.once || caller.reopens) next = std::min(next, slot.due);
            return 0;
        }
        if (slot.state == State::Connecting) return POLLOUT;
        if (slot.state == State::Sent) next = std::min(next, slot.due);
        short events = static_cast<short>(POLLRDHUP | (caller.reads ? POLLIN : 0));
        if (slot.state == State::Sending) {
            if (caller.pace.count() == 0 || slot.due <= now) {
                events |= POLLOUT;
            } else {
                next = std::min(next, slot.due);
            }
        }
        return events;
    }

    void Open(Slot& slot, int port) {
        slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        slot.offset = 0;
        if (slot.fd >= 0 &&
            (::connect(slot.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS)) {
            slot.state = State::Connecting;
            return;
        }
        Refused(slot);
    }

    // Out of descriptors or turned away: the next attempt a little later, so
    // that a refusing server is not met by a busy loop.
    void Refused(Slot& slot) {
        ++counts_[slot.row].refused;
        if (slot.fd >= 0) ::close(slot.fd);
        slot.fd = -1;
        slot.state = State::Closed;
        slot.due = Clock::now() + std::chrono::milliseconds(10);
        slot.once = slot.once || !table_[slot.row].reopens;
    }

    void Act(Slot& slot, short revents) {
        const HostileCaller& caller = table_[slot.row];
        CallerCounts& counts = counts_[slot.row];
        if (slot.state == State::Connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                Refused(slot);
                return;
            }
            ++counts.opened;
            if (!slot.once) ++madeOnce_;
            slot.once = true;
            slot.state = State::Sending;
            slot.due = Clock::now();
            if (caller.bytes.empty()) Finished(slot);
            return;
        }
        if (caller.reads && (revents & POLLIN)) {
            char chunk[16384];
            const ssize_t n = ::recv(slot.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                counts.received += static_cast<std::size_t>(n);
                return;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            End(slot, true);
            return;
        }
        // A row that does not read learns of the server's end by its FIN or
        // its reset alone.
        if (revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            End(slot, true);
            return;
        }
        if (slot.state == State::Sending && (revents & POLLOUT)) Send(slot);
    }

    void Send(Slot& slot) {
        const HostileCaller& caller = table_[slot.row];
        const std::size_t size = caller.pace.count() == 0 ? caller.bytes.size() - slot.offset : 1;
        const ssize_t n = ::send(slot.fd, caller.bytes.data() + slot.offset, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) End(slot, true);
            return;
        }
        slot.offset += static_cast<std::size_t>(n);
        counts_[slot.row].sent += static_cast<std::size_t>(n);
        slot.due = Clock::now() + caller.pace;
        if (slot.offset == caller.bytes.size()) Finished(slot);
    }

    void Finished(Slot& slot) {
        slot.state = State::Sent;
        slot.due = Clock::now() + table_[slot.row].after;
        if (table_[slot.row].after.count() == 0) Finally(slot);
    }

    void Finally(Slot& slot) {
        slot.state = State::Done;
        switch (table_[slot.row].then) {
            case Then::Hold:
                return;
            case Then::HalfClose:
                ::shutdown(slot.fd, SHUT_WR);
                return;
            case Then::Reset: {
                const linger abort{.l_onoff = 1, .l_linger = 0};
                ::setsockopt(slot.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                End(slot, false);
                return;
            }
            case Then::Close:
                End(slot, false);
                return;
        }
    }

    void End(Slot& slot, bool byServer) {
        if (slot.fd < 0) return;
        if (byServer) ++counts_[slot.row].endedByServer;
        ::close(slot.fd);
        slot.fd = -1;
        slot.state = State::Closed;
        slot.due = Clock::now();
    }

    std::vector<HostileCaller> table_;
    std::vector<CallerCounts> counts_;  // the play's thread's until Stop
    std::vector<Slot> slots_;
    const Clock::time_point until_;
    std::atomic<std::size_t> madeOnce_{0};
    std::atomic<bool> stopping_{false};
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// Probes asked of a server, one after another, while something else goes on.
struct ProbeCounts {
    int asked = 0;
    int answered = 0;
    std::chrono::duration<double> worst{0};  // the longest an answered probe took
};

// Asks `count` times, each ask starting `every` after the one before (or
// at once when that one took longer); `ask` is one probe with its own time
// limit, true when it was answered as it should be.
inline ProbeCounts Probe(int count, std::chrono::milliseconds every, const std::function<bool()>& ask) {
    ProbeCounts counts;
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const auto now = std::chrono::steady_clock::now();
        if (now < due) ::poll(nullptr, 0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
        const auto began = std::chrono::steady_clock::now();
        const bool answered = ask();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        ++counts.asked;
        if (answered) {
            ++counts.answered;
            counts.worst = std::max(counts.worst, took);
        }
        due = began + every;
    }
    return counts;
}

}  // namespace testsupport
