// A host program that defines strindex and parse_strings for purposes of its
// own (host_names.c): the program's definitions take the names, and the
// library, which never calls through them, loads lists and logs all the same,
// while its exported functions keep their behaviour.
#include "harness.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

extern "C" int host_names_are_the_hosts(void);

namespace {

TEST(HostNames, ListsLoadBesideTheHostsStrindexAndParseStrings) {
    kt::write_config("net=outputto=/dev/stdout:modules=tcp,udp:files=a.c,b.c\n");
    const auto r = kt::run_child([] {
        alarm(30);
        KT_REQUIRE(host_names_are_the_hosts());
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(_kestav("a.c", 1, "net", "tcp", KESTAV_LEVEL_INFO, "passes") > 0);
        KT_REQUIRE(_kestav("a.c", 2, "net", "icmp", KESTAV_LEVEL_INFO, "no such sub-module") == 0);
        KT_REQUIRE(_kestav("c.c", 3, "net", "udp", KESTAV_LEVEL_INFO, "no such file") == 0);
        KT_REQUIRE(_kestav("b.c", 4, "net", "udp", KESTAV_LEVEL_INFO, "passes too") > 0);
        // The library's own definitions, as its handle finds them.
        void *self = dlopen("libkestav.so.1", RTLD_NOW | RTLD_NOLOAD);
        KT_REQUIRE(self != nullptr);
        const auto find = reinterpret_cast<decltype(&strindex)>(dlsym(self, "strindex"));
        const auto parse = reinterpret_cast<decltype(&parse_strings)>(dlsym(self, "parse_strings"));
        KT_REQUIRE(find != nullptr && parse != nullptr);
        const char text[] = "x,y";
        KT_REQUIRE(find(text, ',') == text + 1);
        string_list list{};
        KT_REQUIRE(parse(&list, text) == 0);
        KT_REQUIRE(list.count == 2 && std::strcmp(list.items[1], "y") == 0);
        kestav_uninit();
        dlclose(self);
        KT_REQUIRE(host_names_are_the_hosts());
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r,
                                  kt::log_line("INFO", "a.c", 1, "net", "tcp", "passes") +
                                      kt::log_line("INFO", "b.c", 4, "net", "udp", "passes too"),
                                  ""))
        << "signal " << r.signal;
}

}  // namespace
