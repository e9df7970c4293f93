#include "runtime/fault.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <boost/stacktrace/frame.hpp>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <typeinfo>

#include "common/one_line.h"

// libstdc++'s demangler that writes through a callback instead of
// allocating, as a signal handler needs; absent where libstdc++ is linked as
// a shared library that does not export it (then names are shown mangled).
extern "C" int __gcclibcxx_demangle_callback(const char* mangled, void (*out)(const char*, std::size_t, void*),
                                             void* data) __attribute__((weak));

namespace runtime {
namespace {

std::string Demangled(const char* mangled) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. When it
    // fails, the mangled name is returned as it is.
    const std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                       std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

bool Opens(char c) { return c == '(' || c == '<' || c == '[' || c == '{'; }
bool Closes(char c) { return c == ')' || c == '>' || c == ']' || c == '}'; }

// Index of the bracket that opens the group closed at `close`, or npos.
std::size_t OpeningOf(std::string_view text, std::size_t close) {
    int depth = 0;
    // Counting down from close + 1 lets index 0 be examined without the unsigned index wrapping.
    // In "f(g(1))" with `close` at 6, the depth goes 1, 2, 1, 0 and the result is 1.
    for (std::size_t i = close + 1; i-- > 0;) {
        if (Closes(text[i])) ++depth;
        if (Opens(text[i]) && --depth == 0) return i;
    }
    return std::string_view::npos;
}

// What follows the last top-level "::" (and, for a function, the last
// top-level space, which ends a return type), brackets being one level deeper
// each.
enum class Of { Type, Function };
// "std::vector<a::b>" gives "vector<a::b>", and for a function "int a::f" gives "f". A type keeps
// its spaces, so "unsigned int" stays whole.
std::string_view LastComponent(std::string_view name, Of of) {
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (Opens(c)) ++depth;
        // The guard keeps an unpaired closing bracket, as in "operator->", from taking the depth
        // below zero.
        if (Closes(c) && depth > 0) --depth;
        if (depth != 0) continue;
        if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            start = i + 2;
            ++i;
        } else if (c == ' ' && of == Of::Function) {
            start = i + 1;  // after a return type
        }
    }
    return name.substr(start);
}

// The label of a demangled function name (LabelOf), as a part of it.
std::string_view LabelIn(std::string_view function) {
    std::string_view name = function;
    // " [clone .cold]" and the like: how the compiler split the function.
    while (name.ends_with(']')) {
        const std::size_t open = OpeningOf(name, name.size() - 1);
        if (open == std::string_view::npos || open == 0 || name[open - 1] != ' ') break;
        name = name.substr(0, open - 1);
    }
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (const std::string_view qualifier : {" const", " volatile", " &&", " &", " noexcept"}) {
            if (name.ends_with(qualifier)) {
                name.remove_suffix(qualifier.size());
                trimmed = true;
            }
        }
    }
    // The parameter list; "operator()" keeps its own parentheses, also
    // where the debug information names it without any.
    if (name.ends_with(')')) {
        const std::size_t open = OpeningOf(name, name.size() - 1);
        if (open != std::string_view::npos && !name.substr(0, open).ends_with("operator")) name = name.substr(0, open);
    }
    return LastComponent(name, Of::Function);
}


std::string_view RelativeTo(std::string_view file, std::string_view root) {
    if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
    return file;
}

}  // namespace

std::string MessageOf(std::exception_ptr fault) {
    try {
        // Rethrowing is the way to reach the value by its type. `fault` must hold an exception:
        // rethrowing a null pointer is undefined.
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        // Building a std::string from a null pointer is undefined, so a thrown null text becomes
        // an empty message.
        return text != nullptr ? text : "";
    } catch (...) {
    }
    return "exception of a type that carries no message";
}

std::string CurrentFaultType() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "";
    return std::string(LastComponent(Demangled(type->name()), Of::Type));
}

std::string LabelOf(std::string_view function) { return std::string(LabelIn(function)); }

std::string PathFrom(std::string_view file, std::string_view root) { return std::string(RelativeTo(file, root)); }

ErrorReport FaultReport(const std::vector<const void*>& addresses) {
    ErrorReport report;
    // MessageOf rethrows and catches inside itself. Once it returns, the outer exception is the
    // current one again, so CurrentFaultType names the right type.
    report.message = MessageOf(std::current_exception());
    report.type = CurrentFaultType();
    report.shouldExit = true;
    for (const void* address : addresses) {
        const boost::stacktrace::frame frame(address);
        report.stackTrace.push_back(StackFrame{
            .path = PathFrom(frame.source_file(), SIGN_SOURCE_ROOT),
            .line = static_cast<std::int64_t>(frame.source_line()),
            .label = LabelOf(frame.name()),
        });
    }
    return report;
}

std::string CurrentFaultText() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    const std::string name = type != nullptr ? Demangled(type->name()) : "unknown exception";
    return sign::OnOneLine(name + ": " + MessageOf(std::current_exception()));
}

// ---- Faults that end the process ---------------------------------------------
//
// Everything below may run in a signal handler that struck anywhere, inside
// malloc too: it allocates nothing and calls only what is async-signal-safe
// (write(2), raise, and libbacktrace, which reads the debug information with
// open, mmap and atomics once its state exists).

namespace {

// What a signal handler can reach: made once, before any handler is set.
backtrace_state* g_debug_info = nullptr;
constexpr std::size_t kMaxFatalFrames = 64;
constexpr std::size_t kAlternateStackBytes = 256 * 1024;  // libbacktrace reads DWARF on it
alignas(16) std::array<std::byte, kAlternateStackBytes> g_alternate_stack;

void WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// One line of a fault report, made in place and written in one write(2);
// what does not fit is cut.
class ReportLine {
public:
    ReportLine& operator<<(std::string_view text) {
        const std::size_t room = data_.size() - 1 - size_;
        const std::size_t taken = text.size() < room ? text.size() : room;
        for (std::size_t i = 0; i < taken; ++i) data_[size_ + i] = text[i];
        size_ += taken;
        return *this;
    }
    // std::to_chars: no allocation, no locale.
    ReportLine& Decimal(std::uint64_t value) { return Number(value, 10); }
    ReportLine& Hex(std::uintptr_t value) {
        *this << "0x";
        return Number(value, 16);
    }
    void Write() {
        data_[size_++] = '\n';
        WriteAll(std::string_view(data_.data(), size_));
        size_ = 0;
    }

private:
    ReportLine& Number(std::uint64_t value, int base) {
        std::array<char, 24> digits;
        const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
        return *this << std::string_view(digits.data(), error == std::errc() ? end - digits.data() : 0);
    }

    std::array<char, 2048> data_;
    std::size_t size_ = 0;
};

// A demangled name, made in place; `cut` when it did not fit.
struct Demangling {
    std::array<char, 4096> text;
    std::size_t size = 0;
    bool cut = false;
};

void AppendDemangled(const char* piece, std::size_t length, void* data) {
    Demangling& into = *static_cast<Demangling*>(data);
    if (length > into.text.size() - into.size) {
        into.cut = true;
        return;
    }
    for (std::size_t i = 0; i < length; ++i) into.text[into.size + i] = piece[i];
    into.size += length;
}

// The function's label; the mangled name where it cannot be demangled here.
// The demangler's scratch is on the stack, in proportion to the name: a name
// longer than kMostDemangled stays mangled, so that the alternate stack holds.
constexpr std::size_t kMostDemangled = 1024;
std::string_view FunctionLabel(const char* function, Demangling& scratch) {
    if (function == nullptr) return {};
    const std::string_view mangled(function);
    if (__gcclibcxx_demangle_callback == nullptr || !mangled.starts_with("_Z")) return LabelIn(mangled);
    if (mangled.size() > kMostDemangled) return mangled;
    if (__gcclibcxx_demangle_callback(function, AppendDemangled, &scratch) != 0 || scratch.cut) return mangled;
    return LabelIn(std::string_view(scratch.text.data(), scratch.size));
}

//   at Label (path/from/the/root.cpp:12)     or, without debug information,
//   at __cxa_throw                           or   at 0x7f1c2a4b5c6d
void WriteFrameLine(std::uintptr_t pc, const char* function, const char* file, int line) {
    Demangling scratch;
    const std::string_view label = FunctionLabel(function, scratch);
    ReportLine out;
    out << "  at ";
    if (label.empty()) {
        out.Hex(pc);
    } else {
        out << label;
    }
    if (file != nullptr) {
        out << " (" << RelativeTo(file, SIGN_SOURCE_ROOT) << ":";
        out.Decimal(static_cast<std::uint64_t>(line < 0 ? 0 : line)) << ")";
    }
    out.Write();
}

struct FrameLookup {
    std::uintptr_t pc;
    bool shown = false;
};

// Once per function at the address, the innermost inlined one first.
int ShowSourceFrame(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    FrameLookup& lookup = *static_cast<FrameLookup*>(data);
    if (file == nullptr && function == nullptr) return 0;  // not in the debug information
    lookup.shown = true;
    WriteFrameLine(lookup.pc, function, file, line);
    return 0;
}

void ShowSymbolFrame(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
    FrameLookup& lookup = *static_cast<FrameLookup*>(data);
    lookup.shown = true;
    WriteFrameLine(lookup.pc, symbol, nullptr, 0);
}

void NoDebugInformation(void*, const char*, int) {}

// Frames are return addresses, each looked up one byte back, inside the call;
// but an interrupted frame's address is the instruction it stopped at.
void WriteFrames(std::span<void* const> frames, bool firstInterrupted) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (address == 0) break;  // the end of the stack
        const std::uintptr_t pc = i == 0 && firstInterrupted ? address : address - 1;
        FrameLookup lookup{.pc = address};
        if (g_debug_info != nullptr) {
            backtrace_pcinfo(g_debug_info, pc, ShowSourceFrame, NoDebugInformation, &lookup);
            if (!lookup.shown) backtrace_syminfo(g_debug_info, pc, ShowSymbolFrame, NoDebugInformation, &lookup);
        }
        if (!lookup.shown) WriteFrameLine(address, nullptr, nullptr, 0);
    }
}

// Where the signal stopped the thread; 0 where this is not known.
std::uintptr_t InterruptedAt(const void* context) {
    const auto* machine = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(machine->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(machine->uc_mcontext.pc);
#else
    (void)machine;
    return 0;
#endif
}

struct FatalSignal {
    int number;
    std::string_view name, meaning;
};
constexpr std::array<FatalSignal, 5> kFatalSignals{{
    {SIGSEGV, "SIGSEGV", "segmentation fault"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "arithmetic fault"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGABRT, "SIGABRT", "aborted"},
}};

void OnFatalSignal(int number, siginfo_t* info, void* context) {
    ReportLine head;
    head << "sign: fatal signal ";
    for (const FatalSignal& known : kFatalSignals)
        if (known.number == number) head << known.name << " (" << known.meaning << ")";
    if (info->si_code <= 0 && info->si_pid == ::getpid()) {
        head << " raised by the process itself";
    } else if (info->si_code <= 0) {
        head << " sent by process ";
        head.Decimal(static_cast<std::uint64_t>(info->si_pid));
    } else if (number != SIGABRT) {
        head << " at address ";
        head.Hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    head.Write();

    std::array<void*, kMaxFatalFrames> frames;
    const std::size_t count = boost::stacktrace::safe_dump_to(frames.data(), sizeof frames);
    // This handler's frames and the kernel's trampoline come first.
    std::size_t first = 0;
    const std::uintptr_t stopped = InterruptedAt(context);
    while (first < count && reinterpret_cast<std::uintptr_t>(frames[first]) != stopped) ++first;
    if (first == count) first = 0;
    WriteFrames(std::span<void* const>(frames.data() + first, count - first), first != 0);

    // The action is the default again (SA_RESETHAND): the signal raised here
    // ends the process once this handler returns, as does a fault of the
    // code, which strikes again on return.
    ::raise(number);
}

[[noreturn]] void OnTerminate() {
    ReportLine head;
    head << "sign: terminate: ";
    if (std::current_exception()) {
        try {
            head << CurrentFaultText();
        } catch (...) {
            head << "an exception whose description did not fit in memory";
        }
    } else {
        head << "no exception is being handled";
    }
    head.Write();
    std::array<void*, kMaxFatalFrames> frames;
    const std::size_t count = boost::stacktrace::safe_dump_to(/*skip this handler*/ 1, frames.data(), sizeof frames);
    WriteFrames(std::span<void* const>(frames.data(), count), false);
    // Shown already: the abort that follows is not a second report.
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
}

void UseAlternateStack(std::span<std::byte> stack, stack_t* previous = nullptr) {
    stack_t alternate{};
    alternate.ss_sp = stack.data();
    alternate.ss_size = stack.size();
    ::sigaltstack(&alternate, previous);
}

// Whether the calling thread has an alternate signal stack with the room a
// report needs (a sanitizer gives each thread a smaller one of its own).
bool HasRoomyAlternateStack() {
    stack_t current{};
    return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
           current.ss_size >= kAlternateStackBytes;
}

// A thread's own alternate stack, until the thread ends: then the one it had
// before is back, before this one's memory goes.
class ThreadAlternateStack {
public:
    ThreadAlternateStack() : stack_(std::make_unique<std::byte[]>(kAlternateStackBytes)) {
        UseAlternateStack({stack_.get(), kAlternateStackBytes}, &previous_);
    }
    ~ThreadAlternateStack() { ::sigaltstack(&previous_, nullptr); }
    ThreadAlternateStack(const ThreadAlternateStack&) = delete;
    ThreadAlternateStack& operator=(const ThreadAlternateStack&) = delete;

private:
    std::unique_ptr<std::byte[]> stack_;
    stack_t previous_{};
};

}  // namespace

void ShowFatalFaultsOnThisThread() {
    if (HasRoomyAlternateStack()) return;
    thread_local const ThreadAlternateStack stack;
}

void ShowFatalFaults() {
    g_debug_info = backtrace_create_state(nullptr, /*threaded=*/1, NoDebugInformation, nullptr);
    UseAlternateStack(g_alternate_stack);
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const FatalSignal& fatal : kFatalSignals) ::sigaction(fatal.number, &action, nullptr);
    std::set_terminate(OnTerminate);
}

}  // namespace runtime
