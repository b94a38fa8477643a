// The time stamp of a line: the local time converted once a second per
// thread, and again when the program switches time zones.
#include "line/time_stamp.h"

#include "core/errno_kept.h"
#include "core/state.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace kestav {

namespace {

constexpr std::size_t stamp_size = 20;
constexpr std::size_t record_stamp_size = 16;  // "Dec 24 15:07:28", as syslog(3) has it
constexpr std::size_t zone_size = 48;

// The stamp only changes once a second; localtime_r and strftime are the
// dearest part of a line, so they run once per second, not once per line,
// and again when the program switches time zones (tzset after a new TZ).
// The switch is told by TZ, not by the C library's timezone and tzname,
// which a conversion in any thread may rewrite while they are read, and
// which two zones can share.
// One per thread, so that threads never write to a shared cache. The
// record's stamp is made from the same conversion.
struct stamp_cache {
    bool valid;
    std::time_t when;
    const char *zone;           // TZ's value when the text was made
    char zone_text[zone_size];  // its value, cut: a value changed in place counts too
    char text[stamp_size];
    std::size_t len;
    char record_text[record_stamp_size];
    // Where the environment held TZ, so that a line need not search it:
    // setenv, putenv and unsetenv replace an entry, move entries or grow the
    // array, and each shows in these.
    char **env;
    char **slot;        // TZ's entry, or nullptr when there was none
    char *entry;        // *slot
    std::size_t count;  // the entries, when there was no TZ
    char *last;         // the last of them
};
// Initial-exec: one TLS read, no call, in a library linked at start-up.
thread_local stamp_cache t_stamp __attribute__((tls_model("initial-exec")));

// getenv("TZ"), without searching the environment while it is unchanged.
const char *zone_setting() noexcept {
    char **const env = environ;
    stamp_cache &c = t_stamp;
    if (env != nullptr && env == c.env &&
        (c.slot != nullptr
             ? *c.slot == c.entry
             : env[c.count] == nullptr && (c.count == 0 || env[c.count - 1] == c.last))) {
        return c.slot != nullptr ? c.entry + 3 : nullptr;
    }
    c.env = env;
    c.slot = nullptr;
    c.count = 0;
    c.last = nullptr;
    for (char **p = env; p != nullptr && *p != nullptr; ++p) {
        if (std::strncmp(*p, "TZ=", 3) == 0) {
            c.slot = p;
            c.entry = *p;
            return *p + 3;
        }
        ++c.count;
        c.last = *p;
    }
    return nullptr;
}

// The month names of the C locale, whatever the program's locale is.
void put_record_stamp(const struct tm &t, bool valid, char (&out)[record_stamp_size]) noexcept {
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (!valid) {
        std::memcpy(out, "Jan  1 00:00:00", sizeof out);
        return;
    }
    const auto two = [](char *at, int value, char pad) {
        at[0] = value >= 10 ? static_cast<char>('0' + value / 10 % 10) : pad;
        at[1] = static_cast<char>('0' + value % 10);
    };
    std::memcpy(out, months + 3 * (t.tm_mon % 12), 3);
    out[3] = ' ';
    two(out + 4, t.tm_mday, ' ');
    out[6] = ' ';
    two(out + 7, t.tm_hour, '0');
    out[9] = ':';
    two(out + 10, t.tm_min, '0');
    out[12] = ':';
    two(out + 13, t.tm_sec, '0');
    out[15] = '\0';
}

bool same_zone(const char *zone) noexcept {
    return zone == t_stamp.zone &&
           (zone == nullptr || std::strncmp(zone, t_stamp.zone_text, zone_size - 1) == 0);
}

// The conversion of a new second or zone, apart: the line of a second
// already converted then pays for no frame of its own.
__attribute__((noinline, cold)) void convert(std::time_t now, const char *zone) noexcept {
    char buf[stamp_size] = {};
    struct tm local;
    {
        const errno_kept kept;  // loading a time zone may set it
        // Reading the zone's file, should kestav_init not have done it, is
        // a cancellation point (rule 7 in state.h).
        const cancellation_off cancellation;
        pthread_mutex_lock(&g_stamp_mutex);
        if (::localtime_r(&now, &local) == nullptr ||
            std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &local) == 0) {
            std::memset(buf, 0, sizeof buf);
        }
        pthread_mutex_unlock(&g_stamp_mutex);
    }
    put_record_stamp(local, buf[0] != '\0', t_stamp.record_text);
    std::memcpy(t_stamp.text, buf, sizeof buf);
    t_stamp.len = std::strlen(buf);
    t_stamp.when = now;
    t_stamp.zone = zone;
    if (zone != nullptr) {
        std::strncpy(t_stamp.zone_text, zone, zone_size - 1);
        t_stamp.zone_text[zone_size - 1] = '\0';
    }
    t_stamp.valid = true;
}

}  // namespace

void read_time_zone() noexcept {
    const std::time_t now = std::time(nullptr);
    struct tm local;
    const errno_kept kept;
    const cancellation_off cancellation;  // the file's reading is a cancellation point
    pthread_mutex_lock(&g_stamp_mutex);
    ::localtime_r(&now, &local);
    pthread_mutex_unlock(&g_stamp_mutex);
}

text_span time_stamp() noexcept {
    const std::time_t now = std::time(nullptr);
    const char *zone = zone_setting();
    const bool zone_kept = t_stamp.valid && same_zone(zone);
    if (!zone_kept || now != t_stamp.when) convert(now, zone);
    return {t_stamp.text, t_stamp.len};
}

const char *record_stamp() noexcept { return t_stamp.record_text; }

}  // namespace kestav
