// The time stamp of a line, made once a second per thread. Not installed.
#pragma once

#include "line/plain_format.h"

namespace kestav {

// The local time now as "%m/%d/%Y %H:%M:%S" (19 characters), or an empty
// text when the time cannot be converted. Leaves errno as it found it.
text_span time_stamp() noexcept;

// Has the C library read the time zone, which its first conversion in the
// process does through a stream of its own (fopen): kestav_init calls it,
// holding none of the host's streams, so that no line's stamp opens a
// stream (rule 1 in state.h). Later conversions read no file: glibc's
// localtime_r reads the zone only once, and again only when the program
// calls tzset (or localtime, mktime) itself.
void read_time_zone() noexcept;

// The same instant as the last time_stamp() of this thread, as syslog(3)
// writes it: "Mmm dd hh:mm:ss" (15 characters), C locale month names.
const char *record_stamp() noexcept;

}  // namespace kestav
