// A line as a record of the form syslog(3) sends:
// "<PRI>Mmm dd hh:mm:ss name[pid]: " and the line from its level on.
#include "trust/process_ids.h"
#include "sinks/syslog_record.h"

#include "core/errno_kept.h"
#include "line/line_format.h"
#include "line/time_stamp.h"
#include "sinks/severity.h"
#include "sinks/socket_cache.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <sys/uio.h>

namespace kestav {

namespace {

// The record of a formatted line, as one datagram: its result.
std::int32_t send_record(const trusted_path &to, const message &m, const char *text,
                         const formatted_line &line) noexcept {
    const int pri = facility_user | severity_of(m.level);
    char head[24] = {'<', static_cast<char>('0' + pri / 10), static_cast<char>('0' + pri % 10),
                     '>'};
    // The instant of the line's own stamp.
    std::memcpy(head + 4, record_stamp(), 15);
    head[19] = ' ';
    const std::string_view name = program_name();
    // "[1234]: ", written backwards from its end.
    char tail[24];
    char *t = std::end(tail);
    for (const char c : {' ', ':', ']'}) *--t = c;
    t = put_process_id(t);
    *--t = '[';
    iovec parts[] = {
        {head, 20},
        {const_cast<char *>(name.data()), name.size()},
        {t, static_cast<std::size_t>(std::end(tail) - t)},
        // From the level on, without the newline.
        {const_cast<char *>(text + line.level_at), line.len - line.level_at - 1},
    };
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = std::size(parts);
    send_state how;
    const ssize_t sent = send_datagram(to, msg, how);
    return datagram_result("write_to_system_logger", m, to.path, sent,
                           sent > 0 ? static_cast<std::size_t>(sent) : 0, how);
}

}  // namespace

std::int32_t write_to_system_logger(const trusted_path &to, bool passes,
                                    const message &m) noexcept {
    if (!passes) return 0;
    line_buffer buf;
    const formatted_line line = format_line(buf, m);
    if (line.len == 0) return 0;
    const errno_kept kept;
    return send_record(to, m, buf.data(), line);
}

}  // namespace kestav
