#include "report/text_units.h"

namespace report {
namespace {

// How many bytes the character at the start of `text` takes: its lead byte's
// count where the continuation bytes are all there, else 1.
std::size_t CharacterBytes(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t size = lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 1;
    if (size > text.size()) return 1;
    for (std::size_t i = 1; i < size; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
    return size;
}

std::size_t UnitsOf(std::size_t characterBytes, Unit unit) {
    switch (unit) {
        case Unit::Bytes:
            return characterBytes;
        case Unit::Characters:
            return 1;
        case Unit::Utf16:
            return characterBytes == 4 ? 2 : 1;
    }
    return characterBytes;
}

}  // namespace

std::size_t LengthIn(std::string_view text, Unit unit) {
    if (unit == Unit::Bytes) return text.size();
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t bytes = CharacterBytes(text.substr(at));
        units += UnitsOf(bytes, unit);
        at += bytes;
    }
    return units;
}

std::string_view PrefixWithin(std::string_view text, std::size_t limit, Unit unit) {
    return PrefixWithin(text, limit, unit, nullptr);
}

std::string_view PrefixWithin(std::string_view text, std::size_t limit, Unit unit,
                              std::string (*escape)(std::string_view)) {
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t bytes = CharacterBytes(text.substr(at));
        const std::size_t more =
            escape ? LengthIn(escape(text.substr(at, bytes)), unit) : UnitsOf(bytes, unit);
        if (units + more > limit) break;
        units += more;
        at += bytes;
    }
    return text.substr(0, at);
}

}  // namespace report
