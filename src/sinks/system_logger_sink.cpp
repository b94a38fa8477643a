// The rows the system logger's kinds take.
#include "sinks/system_logger_sink.h"

#include "sinks/journal_entry.h"
#include "sinks/socket_connect.h"

#include <cstring>
#include <sys/stat.h>

namespace kestav {

namespace {

// A system logger listens here, or will: journald's and rsyslog's paths.
constexpr const char *system_logger_paths[] = {
    "/dev/log",
    "/run/systemd/journal/dev-log",
    "/run/systemd/journal/syslog",
};

}  // namespace

bool names_socket_explicitly(const char *outputto) noexcept {
    return std::strncmp(outputto, socket_prefix, socket_prefix_length) == 0;
}

bool names_journal(const char *outputto) noexcept {
    return std::strcmp(outputto, journal_socket) == 0;
}

bool names_journal_explicitly(const char *outputto) noexcept {
    return names_socket_explicitly(outputto) && names_journal(outputto + socket_prefix_length);
}

bool names_system_logger(const char *outputto) noexcept {
    for (const char *p : system_logger_paths)
        if (std::strcmp(p, outputto) == 0) return true;
    struct stat st;
    return fits_socket_address(outputto) && ::stat(outputto, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace kestav
