// Logs one line as a privileged program would: the test runs a set-group-ID
// copy of it as another user. The library is linked in, so the copy runs from
// anywhere. Prints whether the process runs with AT_SECURE and the results.
#include <kestav.h>

#include <cstdio>
#include <sys/auxv.h>
#include <unistd.h>

int main() {
    const int init = kestav_init();
    const int wrote = _kestav("probe.cpp", 1, "app", nullptr, KESTAV_LEVEL_INFO, "privileged line");
    std::printf("secure %lu init %d wrote %d\n", getauxval(AT_SECURE), init, wrote > 0);
    std::fflush(stdout);
    std::fflush(stderr);
    // No exit handlers: a leak check cannot trace a process that runs set-group-ID.
    _exit(0);
}
