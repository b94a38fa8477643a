// The logging call's inline drop test: the load-time sieve that lets a
// dropped message skip the full sub-module and file filters may reject only
// names the filter drops, and rows that share a first byte are all found.
#include "harness.h"
#include "config_loader.h"
#include "module_table.h"
#include "routing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct row_with_list {
    module_entry entry{};
    kestav::module_index index{};

    row_with_list(const char *items, bool files) {
        auto *list = static_cast<string_list *>(std::calloc(1, sizeof(string_list)));
        kestav::parse_strings_to(list, items, kestav::stderr_observer());
        (files ? entry.files : entry.modules) = list;
        kestav::build_index(index, &entry, 1);
    }
    ~row_with_list() { kestav::release_entry(entry); }
};

const char *const lists[] = {"tcp*,udp", "*",  "",     ",x",   "a*",   "a",     "admin*,billing",
                             "**",       "*a", "ab*c", "x*y*", "t,u*", "**,ab", "\xff*"};
const char *const names[] = {"",    "a",       "ab",   "abc", "admin", "adx",     "auth",
                             "b",   "billing", "bill", "tcp", "tcpip", "tc",      "udp",
                             "u",   "ux",      "*",    "**",  "*a",    "x",       "xy",
                             "x*y", "ab*c",    "t",    "tx",  "\xff",  "\xff\x01"};

TEST(ListSieve, RejectsOnlyNamesTheFilterDrops) {
    int rejected = 0;
    for (const char *items : lists) {
        for (const bool files : {false, true}) {
            const row_with_list row(items, files);
            const kestav::list_sieve &sieve = files ? row.index.files[0] : row.index.submodules[0];
            for (const char *name : names) {
                const kestav::verdict v = files
                                              ? kestav::filter_message(row.entry, nullptr, name, 0)
                                              : kestav::filter_message(row.entry, name, nullptr, 0);
                if (v == kestav::verdict::write) {
                    EXPECT_TRUE(sieve.may_match(name))
                        << (files ? "files=" : "modules=") << items << " name \"" << name << '"';
                }
                rejected += !sieve.may_match(name);
            }
        }
    }
    EXPECT_GT(rejected, 0);
}

TEST(ListSieve, RejectsNamesThatDifferEarly) {
    const row_with_list patterns("admin*,billing,t", false);
    const kestav::list_sieve &sieve = patterns.index.submodules[0];
    for (const char *name : {"auth", "bx", "ta", "", "x"})
        EXPECT_FALSE(sieve.may_match(name)) << name;
    const row_with_list files("main.c,", true);
    for (const char *name : {"mbin.c", "x.c", "./main.c"})
        EXPECT_FALSE(files.index.files[0].may_match(name)) << name;
    EXPECT_TRUE(files.index.files[0].may_match(""));
}

TEST(FastDrop, RowsSharingTheirFirstByteAreAllFound) {
    kt::write_config("net=level=ERROR\nnfs=outputto=/dev/stdout\nn=outputto=/dev/stdout\n"
                     "nfs=outputto=/dev/stderr\n");
    const kt::child_result r = kt::run_child([] {
        if (kestav_init() != 0) return 1;
        int fails = 0;
        fails += _kestav("a.c", 1, "net", nullptr, KESTAV_LEVEL_INFO, "dropped") != 0;
        fails += _kestav("a.c", 2, "nfs", nullptr, KESTAV_LEVEL_INFO, "second row") <= 0;
        fails += _kestav("a.c", 3, "n", nullptr, KESTAV_LEVEL_INFO, "third row") <= 0;
        fails += _kestav("a.c", 4, "nf", nullptr, KESTAV_LEVEL_INFO, "no row") != 0;
        fails += _kestav("a.c", 5, "nfsx", nullptr, KESTAV_LEVEL_INFO, "no row") != 0;
        kestav_uninit();
        return fails;
    });
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("INFO:(a.c,2) nfs: second row\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("INFO:(a.c,3) n: third row\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no row"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
