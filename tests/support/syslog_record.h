// Taking a system logger record apart: "<PRI>Mmm dd hh:mm:ss name[pid]: body",
// strictly, so that a torn or glued record is noticed.
#pragma once

#include <cctype>
#include <charconv>
#include <string_view>

namespace kt {

// The views point into the parsed text, so that text must outlive the record.
struct syslog_record {
    int priority = -1;
    std::string_view stamp, name, body;
    long pid = -1;
};

// Eats s from the front. On failure, fields already read stay set in out, so use it only after
// true.
inline bool parse_syslog_record(std::string_view s, syslog_record &out) {
    // Reads a decimal number and leaves s at the first character after it; leading spaces are
    // refused.
    const auto number = [&s](auto &value) {
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        if (ec != std::errc()) return false;
        s.remove_prefix(static_cast<std::size_t>(end - s.data()));
        return true;
    };
    if (!s.starts_with('<')) return false;
    s.remove_prefix(1);
    if (!number(out.priority) || !s.starts_with('>')) return false;
    s.remove_prefix(1);
    // "Dec 24 15:07:28", the day padded with a space.
    static constexpr std::string_view shape = "Aaa __ 00:00:00 ";
    if (s.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // '_' takes a digit, or a space at index 4 only: "Dec  4" passes, "Dec 4 " does not.
        const bool ok = shape[i] == 'A'   ? std::isupper(c)
                        : shape[i] == 'a' ? std::islower(c)
                        : shape[i] == '0' ? std::isdigit(c)
                        : shape[i] == '_' ? std::isdigit(c) || (i == 4 && c == ' ')
                                          : c == static_cast<unsigned char>(shape[i]);
        if (!ok) return false;
    }
    // The shape has 16 characters; the stamp leaves out the closing space and has 15.
    out.stamp = s.substr(0, shape.size() - 1);
    s.remove_prefix(shape.size());
    // The name runs to the first '[' and must not be empty.
    const std::size_t open = s.find('[');
    if (open == std::string_view::npos || open == 0) return false;
    out.name = s.substr(0, open);
    s.remove_prefix(open + 1);
    if (!number(out.pid) || !s.starts_with("]: ")) return false;
    out.body = s.substr(3);
    return true;
}

}  // namespace kt
