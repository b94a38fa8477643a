// A program that loads the library with dlopen, uses it and unloads it with
// dlclose: the SIGUSR2 handler that kestav_init installed must not be left
// pointing at unmapped code, and a second dlopen works as the first did.
#include "harness.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

struct library {
    void *handle = nullptr;
    decltype(&kestav_init) init = nullptr;
    decltype(&kestav_uninit) uninit = nullptr;
    decltype(&_kestav) log = nullptr;

    bool open() {
        handle = dlopen(KESTAV_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return false;
        init = reinterpret_cast<decltype(init)>(dlsym(handle, "kestav_init"));
        uninit = reinterpret_cast<decltype(uninit)>(dlsym(handle, "kestav_uninit"));
        log = reinterpret_cast<decltype(log)>(dlsym(handle, "_kestav"));
        return init != nullptr && uninit != nullptr && log != nullptr;
    }
    // One init, one line, the final release and dlclose.
    bool use(int line) {
        return open() && init() == 0 &&
               log("d.c", line, "d", nullptr, KESTAV_LEVEL_INFO, "loaded") > 0 && uninit() == 0 &&
               dlclose(handle) == 0;
    }
};

TEST(Dlclose, SignalAfterTheLibraryIsClosed) {
    kt::write_config("d=outputto=/dev/stdout\n");
    const auto r = kt::run_child([] {
        alarm(20);
        library lib;
        KT_REQUIRE(lib.use(1));
        KT_REQUIRE(raise(SIGUSR2) == 0);
        // Loaded again: its handler is its own, taken back by kestav_init.
        KT_REQUIRE(lib.use(2));
        KT_REQUIRE(raise(SIGUSR2) == 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r,
                                  kt::log_line("INFO", "d.c", 1, "d", nullptr, "loaded") +
                                      kt::log_line("INFO", "d.c", 2, "d", nullptr, "loaded"),
                                  ""))
        << "signal " << r.signal;
}

}  // namespace
