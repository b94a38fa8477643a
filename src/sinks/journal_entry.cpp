// A line as an entry of journald's own protocol, on journald's socket.
#include "trust/process_ids.h"
#include "sinks/journal_entry.h"

#include "core/errno_kept.h"
#include "line/line_format.h"
#include "sinks/severity.h"
#include "sinks/socket_cache.h"
#include "sinks/write_parts.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string_view>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kestav {

namespace {

// The pieces of a journal entry, in order, gathered for one datagram, or
// written to a memory file (memfd >= 0) whenever the gathering is full.
class entry_pieces {
public:
    explicit entry_pieces(int memfd) noexcept : memfd_(memfd) {}

    // False when they do not fit in one datagram, or the memory file failed.
    bool put(const void *p, std::size_t n) noexcept {
        if (n == 0) return true;
        if (count_ == std::size(parts_) && !flush()) return false;
        parts_[count_++] = {const_cast<void *>(p), n};
        length_ += n;
        return true;
    }
    // The pieces so far into the memory file.
    bool flush() noexcept {
        if (memfd_ < 0) return false;
        std::size_t whole = 0;
        for (std::size_t i = 0; i < count_; ++i) whole += parts_[i].iov_len;
        if (write_parts(memfd_, parts_, static_cast<int>(count_)) != whole) return false;
        count_ = 0;
        return true;
    }
    iovec *parts() noexcept { return parts_; }
    std::size_t count() const noexcept { return count_; }
    std::size_t length() const noexcept { return length_; }

private:
    iovec parts_[64];
    std::size_t count_ = 0;
    std::size_t length_ = 0;
    int memfd_;
};

// The numbers and lengths an entry's pieces point to, alive until it is sent.
struct entry_texts {
    char priority[12];
    char pid[24];
    char line[16];
    unsigned char lengths[5][8];
    unsigned used = 0;
};

// A field: "KEY=value\n", or, for a value that holds a newline, "KEY\n", its
// length as 64-bit little endian and the value: the protocol's two forms.
bool put_field(entry_pieces &out, entry_texts &texts, std::string_view key, const char *value,
               std::size_t len) noexcept {
    if (std::memchr(value, '\n', len) == nullptr) {
        return out.put(key.data(), key.size()) && out.put("=", 1) && out.put(value, len) &&
               out.put("\n", 1);
    }
    unsigned char *n = texts.lengths[texts.used++];
    for (int i = 0; i < 8; ++i) n[i] = static_cast<unsigned char>(std::uint64_t{len} >> (8 * i));
    return out.put(key.data(), key.size()) && out.put("\n", 1) && out.put(n, 8) &&
           out.put(value, len) && out.put("\n", 1);
}

// What an entry is made of: the call, and its line with newlines as the
// caller wrote them, its body (from the level on, without the newline) and
// where the names are in it, as the line shows them.
struct entry_source {
    const message &m;
    const char *text;
    const char *body;
    std::size_t body_len;
    names_in_line names;
};

bool put_name(entry_pieces &out, entry_texts &texts, std::string_view key, const entry_source &from,
              const name_in_line &name) noexcept {
    return put_field(out, texts, key, from.text + name.at, name.len);
}

bool put_entry(entry_pieces &out, entry_texts &texts, const entry_source &from) noexcept {
    const message &m = from.m;
    texts.used = 0;
    const int priority = std::snprintf(texts.priority, sizeof texts.priority, "%d",
                                       severity_of(m.level));
    char *const pid = put_process_id(std::end(texts.pid));
    const int line = std::snprintf(texts.line, sizeof texts.line, "%d", static_cast<int>(m.line));
    const std::string_view name = program_name();
    // The names as the line shows them, so that no field brings a terminal
    // that shows it a control the line would not (line_text.h).
    return put_field(out, texts, "MESSAGE", from.body, from.body_len) &&
           put_field(out, texts, "PRIORITY", texts.priority, static_cast<std::size_t>(priority)) &&
           put_field(out, texts, "SYSLOG_IDENTIFIER", name.data(), name.size()) &&
           put_field(out, texts, "SYSLOG_PID", pid,
                     static_cast<std::size_t>(std::end(texts.pid) - pid)) &&
           (m.file == nullptr || put_name(out, texts, "CODE_FILE", from, from.names.file)) &&
           put_field(out, texts, "CODE_LINE", texts.line, static_cast<std::size_t>(line)) &&
           put_name(out, texts, "KESTAV_MODULE", from, from.names.module) &&
           (m.submodule == nullptr ||
            put_name(out, texts, "KESTAV_SUBMODULE", from, from.names.submodule));
}

// A journal entry in journald's own protocol: one datagram, or, when it is
// too large for one, a sealed memory file passed over the socket. Written
// here rather than through libsystemd's sender, which keeps a descriptor it
// never checks (a number the host reused would get the entry) and allocates
// for every entry.
std::int32_t send_entry(const trusted_path &to, const entry_source &from) noexcept {
    const message &m = from.m;
    entry_texts texts;
    send_state how;
    {
        entry_pieces datagram(-1);
        if (put_entry(datagram, texts, from)) {
            msghdr msg{};
            msg.msg_iov = datagram.parts();
            msg.msg_iovlen = datagram.count();
            const ssize_t sent = send_datagram(to, msg, how);
            if (sent >= 0 || errno != EMSGSIZE)
                return datagram_result("write_to_journal", m, to.path, sent, datagram.length(),
                                       how);
        }
    }
    const int memfd = ::memfd_create("kestav-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0) return -1;
    entry_pieces file(memfd);
    ssize_t sent = -1;
    if (put_entry(file, texts, from) && file.flush() &&
        ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) ==
            0) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &memfd, sizeof(int));
        sent = send_datagram(to, msg, how);
    }
    ::close(memfd);
    return datagram_result("write_to_journal", m, to.path, sent, file.length(), how);
}

}  // namespace

std::int32_t write_to_journal(const trusted_path &to, bool passes, const message &m) noexcept {
    if (!passes) return 0;
    line_buffer buf;
    // MESSAGE: the line from its level on, its newlines as the caller wrote
    // them (a field carries its own length).
    names_in_line names;
    const formatted_line line = format_line_newlines_as_written(buf, m, names);
    if (line.len == 0) return 0;
    const errno_kept kept;
    return send_entry(to, {m, buf.data(), buf.data() + line.level_at, line.len - line.level_at - 1,
                           names});
}

}  // namespace kestav
