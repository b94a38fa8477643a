// Opening the configuration file, once it is trusted.
#include "config/config_trust.h"

#include <cerrno>

namespace kestav {

int open_config(const char *path, config_verdict &v) noexcept {
    // A legitimate replacement (an atomic rename) between the walk and the
    // open is judged again; only a file that keeps changing is refused.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = open_judged(path, v);
        if (fd >= 0) return fd;
        if (v.why != refusal::kept_changing) break;
    }
    if (v.error != 0) errno = v.error;
    return -1;
}

int open_config(const char *path, const char **refusal) noexcept {
    config_verdict v;
    const int fd = open_config(path, v);
    *refusal = v.why == refusal::none ? nullptr : refusal_of(v.why).words;
    return fd;
}

}  // namespace kestav
