/*
 * Describes the exception being handled as an error report. FaultReport joins the message, the
 * type name and one stack frame for each address, resolving the addresses to file, line and
 * function name. Type and function names are both shortened by LastComponent, which counts bracket
 * depth so that a "::" inside template arguments or parameters does not split them. The only
 * outside state is the thread's current exception.
 */
#include "runtime/fault.h"

#include <cxxabi.h>

#include <boost/stacktrace/frame.hpp>
#include <cstdlib>
#include <memory>
#include <typeinfo>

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

std::string LabelOf(std::string_view function) {
    std::string_view name = function;
    // " [clone .cold]" and the like: how the compiler split the function.
    while (name.ends_with(']')) {
        const std::size_t open = OpeningOf(name, name.size() - 1);
        // The space before the bracket sets a compiler's note apart from a name that itself ends
        // in brackets, such as "operator[]".
        if (open == std::string_view::npos || open == 0 || name[open - 1] != ' ') break;
        name = name.substr(0, open - 1);
    }
    // Qualifiers can stack in an order the list does not follow: "f() const &" loses " &" in the
    // first pass and " const" in the second.
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (const std::string_view qualifier : {" const", " volatile", " &&", " &", " noexcept"}) {
            if (name.ends_with(qualifier)) {
                name.remove_suffix(qualifier.size());
                trimmed = true;
            }
        }
    }
    // The parameter list; "operator()" keeps its own parentheses.
    if (name.ends_with(')')) {
        // Only the last group is cut, so "operator()(int)" becomes "operator()".
        const std::size_t open = OpeningOf(name, name.size() - 1);
        if (open != std::string_view::npos) name = name.substr(0, open);
    }
    return std::string(LastComponent(name, Of::Function));
}

std::string PathFrom(std::string_view file, std::string_view root) {
    if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
    return std::string(file);
}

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

}  // namespace runtime
