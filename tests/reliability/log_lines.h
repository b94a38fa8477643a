// Reading back what the library wrote: splitting a log file into lines and
// each line into its fields, strictly, so that a torn, interleaved or
// truncated line is noticed.
#pragma once

#include <cctype>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

struct parsed_line {
    std::string_view stamp, level, file, module, submodule, message;
    long line = 0;
};

// "[MM/DD/YYYY hh:mm:ss] LEVEL:(file,line) module.submodule: message", without
// the newline. The file and names must not contain the separators.
inline bool parse_log_line(std::string_view s, parsed_line &out) {
    static constexpr std::string_view shape = "00/00/0000 00:00:00";
    if (s.size() < shape.size() + 3 || s[0] != '[' || s.substr(shape.size() + 1, 2) != "] ")
        return false;
    out.stamp = s.substr(1, shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(out.stamp[i])) != 0;
        if (digit != (shape[i] == '0') || (!digit && out.stamp[i] != shape[i])) return false;
    }
    s.remove_prefix(shape.size() + 3);
    const auto field = [&s](std::string_view end, std::string_view &value) {
        const std::size_t at = s.find(end);
        if (at == std::string_view::npos) return false;
        value = s.substr(0, at);
        s.remove_prefix(at + end.size());
        return true;
    };
    std::string_view number, names;
    if (!field(":(", out.level) || !field(",", out.file) || !field(") ", number) ||
        !field(": ", names)) {
        return false;
    }
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out.line);
    if (ec != std::errc() || end != number.data() + number.size()) return false;
    const std::size_t dot = names.find('.');
    out.module = names.substr(0, dot);
    out.submodule = dot == std::string_view::npos ? std::string_view() : names.substr(dot + 1);
    out.message = s;
    return true;
}

// The lines of a file; false if the text does not end with a newline.
inline bool split_lines(std::string_view text, std::vector<std::string_view> &lines) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return false;
        lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    return true;
}

// A payload whose every byte depends on who wrote it and when, so that a
// piece of another line inside it shows.
inline std::string payload(int writer, long seq, std::size_t len) {
    std::string p(len, ' ');
    for (std::size_t i = 0; i < len; ++i) {
        p[i] = static_cast<char>('a' + (writer * 7 + seq + static_cast<long>(i)) % 26);
    }
    return p;
}

// "seq=N len=L payload": the message the stress tests log.
inline std::string stress_message(int writer, long seq, std::size_t len) {
    return "seq=" + std::to_string(seq) + " len=" + std::to_string(len) + " " +
           payload(writer, seq, len);
}

// The sequence number of a stress message that is intact, or -1.
inline long check_stress_message(std::string_view msg, int writer) {
    long seq = -1;
    std::size_t len = 0;
    if (!msg.starts_with("seq=")) return -1;
    auto [p, ec] = std::from_chars(msg.data() + 4, msg.data() + msg.size(), seq);
    const std::string_view rest(p, static_cast<std::size_t>(msg.data() + msg.size() - p));
    if (ec != std::errc() || !rest.starts_with(" len=")) return -1;
    auto [q, ec2] = std::from_chars(rest.data() + 5, rest.data() + rest.size(), len);
    const std::string_view body(q, static_cast<std::size_t>(rest.data() + rest.size() - q));
    if (ec2 != std::errc() || body.size() != len + 1 || body[0] != ' ') return -1;
    return body.substr(1) == payload(writer, seq, len) ? seq : -1;
}

}  // namespace kt
