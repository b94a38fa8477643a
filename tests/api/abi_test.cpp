// The binary contract: exported symbols, SONAME and the tables' row layout.
#include <kestav.h>

#include "harness.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <set>
#include <string>

namespace {

using kt::output_of;

// Functions in text, the table in bss, the level table (it holds pointers) in relocated data.
TEST(Abi, ExportsExactlyThePublicSymbols) {
    // nm prints address, type and name; awk drops the address, which changes from build to build,
    // leaving lines such as "T kestav_init".
    const std::string out = output_of(std::string("nm -D --defined-only '") + KESTAV_LIBRARY_FILE +
                                      "' | awk '{print $2, $3}'");
    std::set<std::string> symbols;
    std::size_t start = 0;
    // Takes one line per turn, up to its newline; text after the last newline would be dropped,
    // but awk ends each line with one.
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        symbols.insert(out.substr(start, nl - start));
    }
    // Compared as a whole set, so an extra export fails as surely as a missing one, and so does a
    // symbol that moves to another section, as its letter changes.
    const std::set<std::string> expected = {
        "T _kestav",
        "T kestav_init",
        "T kestav_uninit",
        "T parse_strings",
        "T strindex",
        "B g_allmodules",
        "D g_levelstrs",
        // Added in 1.1.0.
        "T _kestav_v",
        "T _kestav_site",
        "T kestav_init_no_signal",
        "T kestav_request_reload",
    };
    EXPECT_EQ(symbols, expected) << out;
}

TEST(Abi, SonameIsVersioned) {
    EXPECT_NE(output_of(std::string("objdump -p '") + KESTAV_LIBRARY_FILE + "'")
                  .find("SONAME               libkestav.so.1"),
              std::string::npos);
}

TEST(Abi, RowLayout) {
    EXPECT_EQ(offsetof(level_str, name), 0u);
    EXPECT_EQ(offsetof(level_str, value), 8u);
    // Eight bytes of pointer, the value at 8, and padding up to 16, so that the next row's pointer
    // is aligned; this holds for 64-bit builds.
    EXPECT_EQ(sizeof(level_str), 16u);

    EXPECT_EQ(offsetof(string_list, items), 0u);
    EXPECT_EQ(offsetof(string_list, count), 5120u);
    // 5120 bytes of items and 4 of count, with no padding at the end.
    EXPECT_EQ(sizeof(string_list), 5124u);

    EXPECT_EQ(offsetof(module_entry, name), 0u);
    EXPECT_EQ(offsetof(module_entry, outputto), 128u);
    EXPECT_EQ(offsetof(module_entry, level), 136u);
    EXPECT_EQ(offsetof(module_entry, modules), 144u);
    EXPECT_EQ(offsetof(module_entry, files), 152u);
    EXPECT_EQ(sizeof(module_entry), 160u);
    // Programs index this table with the row size they were compiled with, so 20 rows of 160
    // bytes, 3200 in all, must not change.
    EXPECT_EQ(sizeof(g_allmodules), 20 * 160u);
}

TEST(Abi, LevelTable) {
    const char *names[] = {"DEBUG", "INFO", "ERROR", "CRIT"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(g_levelstrs[i].name, names[i]);
        // Row i holds level i + 1, from DEBUG at 1 to CRIT at 4.
        EXPECT_EQ(g_levelstrs[i].value, i + 1);
    }
    EXPECT_EQ(KESTAV_LEVEL_DEBUG, 1u);
    EXPECT_EQ(KESTAV_LEVEL_CRIT, 4u);
}

TEST(Abi, FreshLibraryHasAnEmptyTable) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(g_allmodules);
    // ASSERT stops at the first nonzero byte and prints its offset: 168 would be byte 8 of the
    // second row.
    for (std::size_t i = 0; i < sizeof g_allmodules; ++i) ASSERT_EQ(bytes[i], 0) << i;
    // Even the highest level returns 0 while no module is configured. The test needs a process in
    // which nothing has filled the table yet.
    EXPECT_EQ(_kestav("f.c", 1, "net", nullptr, KESTAV_LEVEL_CRIT, "x"), 0);
}

}  // namespace
