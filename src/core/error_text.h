// An error number's text, as perror writes it. Not installed.
#pragma once

#include <cstring>

namespace kestav {

// strerror's text without its shared buffer (GNU strerror_r): safe from any thread.
struct error_text {
    char buf[128];
    const char *text;
    explicit error_text(int err) noexcept : text(strerror_r(err, buf, sizeof buf)) {}
};

}  // namespace kestav
