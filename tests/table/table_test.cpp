// The exported string functions, the level lookups and the module lookup.
#include "harness.h"
#include "table/module_table.h"
#include "decide/routing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Differs from strchr in two ways: searching for 0 gives null instead of the terminator, and c is
// compared as a value from 0 to 255 without being cut to a char. So 'a' + 256 and -23 find
// nothing, where strchr would find 'a' and the byte 0xe9.
TEST(Table, StrindexFindsTheFirstByteNeverTheTerminator) {
    struct {
        const char *text;
        int c;
        int at;  // -1: null pointer
    } cases[] = {
        {"", 'a', -1},
        {"abc", 0, -1},
        {"abca", 'a', 0},
        {"abcabc", 'c', 2},
        {"abc", 'z', -1},
        {"a\xe9z", 0xe9, 1},
        {"a\xe9z", -23, -1},  // the same byte as a
                              // signed char is no byte
                              // value
        {"abc", 'a' + 256, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.c));
        const char *p = strindex(c.text, c.c);
        if (c.at < 0) {
            EXPECT_EQ(p, nullptr);
        } else {
            // Comparing addresses, not characters, shows that the first of two equal bytes was
            // found: "abcabc" has 'c' at 2 and 5.
            EXPECT_EQ(p, c.text + c.at);
        }
    }
    EXPECT_EQ(strindex(nullptr, 'a'), nullptr);
}

// Both ends are included: 'a' to 'c' gives "a,b,c". 'a' to 't' is 20 letters, just what a list
// holds, and 'u' is the 21st.
std::string letters(char from, char to, const char *sep = ",") {
    std::string s;
    for (char ch = from; ch <= to; ++ch) {
        if (ch != from) s += sep;
        s += ch;
    }
    return s;
}

// The items that a list parsed from letters(from, to) should hold, one letter in each.
std::vector<std::string> items_of(char from, char to) {
    std::vector<std::string> v;
    for (char ch = from; ch <= to; ++ch) v.emplace_back(1, ch);
    return v;
}

// The library's message goes on with the text left over, starting at the comma before the first
// dropped item: ",u" for 21 items, a lone "," for a trailing comma after 20.
constexpr const char *max_reached = "\nparse_strings*** max strings reached! Ignoring from ";

TEST(Table, ParseStringsSplitsCutsAndStopsAtTwenty) {
    // Longer than a slot: 255 characters are kept and the rest is skipped up to the next comma, so
    // the "y" that follows must arrive whole.
    const std::string x300(300, 'x');
    struct {
        const char *name;
        std::string text;
        std::vector<std::string> items;
        std::string err;
    } cases[] = {
        {"one item", "abc", {"abc"}, ""},
        {"empty text", "", {""}, ""},
        {"empty items", "a,,b,", {"a", "", "b", ""}, ""},
        {"exactly 20", letters('a', 't'), items_of('a', 't'), ""},
        {"21 items", letters('a', 'u'), items_of('a', 't'), std::string(max_reached) + ",u\n"},
        {"20 and a comma", letters('a', 't') + ",", items_of('a', 't'),
         std::string(max_reached) + ",\n"},
        {"long items cut",
         x300 + ",y," + x300,
         {std::string(255, 'x'), "y", std::string(255, 'x')},
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The child is there for its stderr, which is compared with the expected message;
        // parse_strings returns 0 even when it drops items.
        const auto r = kt::run_child([&] {
            string_list list{};
            KT_REQUIRE(parse_strings(&list, c.text.c_str()) == 0);
            KT_REQUIRE(list.count == static_cast<int>(c.items.size()));
            // The loop covers the unused slots as well, which are expected to be empty; this
            // relies on the list being zeroed above.
            for (int i = 0; i < KESTAV_MAX_STRINGS; ++i) {
                const std::string want = i < list.count ? c.items[i] : "";
                KT_REQUIRE(std::strcmp(list.items[i], want.c_str()) == 0);
                // Fixed slots: every byte after the name stays zero.
                for (std::size_t b = want.size(); b < KESTAV_STRING_SIZE; ++b)
                    KT_REQUIRE(list.items[i][b] == 0);
            }
            return 0;
        });
        EXPECT_TRUE(kt::exited_0_with(r, "", c.err));
    }
}

TEST(Table, ParseStringsAppendsFromCount) {
    const auto r = kt::run_child([] {
        string_list list{};
        // Parsing has to go on at slot 18: "p" and "q" fill 18 and 19, and "r" no longer fits.
        list.count = 18;
        KT_REQUIRE(parse_strings(&list, "p,q,r") == 0);
        KT_REQUIRE(list.count == 20);
        KT_REQUIRE(std::strcmp(list.items[18], "p") == 0 && std::strcmp(list.items[19], "q") == 0);
        // The slots before the starting count were zero and must stay so.
        for (int i = 0; i < 18; ++i) KT_REQUIRE(list.items[i][0] == 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", std::string(max_reached) + ",r\n"));
}

TEST(Table, ParseStringsOnAFullOrCorruptListWritesNothing) {
    // 20 is a full list; 21 and -1 are counts no list can have, and using them as an index would
    // write outside items. In these cases the dropped items bring no message either.
    for (const int count : {20, 21, -1}) {
        SCOPED_TRACE(count);
        const auto r = kt::run_child([count] {
            string_list list;
            // The fill makes a stray write visible anywhere in the list, which zeros would hide if
            // the write were a terminator. The count is set afterwards, as the fill covers it too.
            std::memset(&list, 0x55, sizeof list);
            list.count = count;
            string_list before = list;
            KT_REQUIRE(parse_strings(&list, "a,b") == 0);
            KT_REQUIRE(std::memcmp(&list, &before, sizeof list) == 0);
            return 0;
        });
        EXPECT_TRUE(kt::exited_0_with(r, "", ""));
    }
}

TEST(Table, LevelLookupsAreExactAndCaseSensitive) {
    // 0 stands for an unknown name. A trailing space or carriage return makes a name unknown, so
    // the caller has to trim before it looks a level up.
    const std::pair<const char *, std::uint32_t> names[] = {
        {"DEBUG", 1}, {"INFO", 2},  {"ERROR", 3},  {"CRIT", 4}, {"debug", 0},
        {"Info", 0},  {"INFO ", 0}, {"INFO\r", 0}, {"WARN", 0}, {"", 0},
    };
    for (const auto &[name, value] : names) EXPECT_EQ(kestav::level_from_name(name), value) << name;

    // The names cover 1 to 4; the values on either side and the largest one must give null, not a
    // read outside the names.
    const std::pair<std::uint32_t, const char *> numbers[] = {
        {0, nullptr}, {1, "DEBUG"},           {2, "INFO"}, {3, "ERROR"}, {4, "CRIT"},
        {5, nullptr}, {0xffffffffu, nullptr},
    };
    for (const auto &[value, name] : numbers) {
        if (name == nullptr) {
            EXPECT_EQ(kestav::level_name(value), nullptr) << value;
        } else {
            EXPECT_STREQ(kestav::level_name(value), name) << value;
        }
    }
}

TEST(Table, ModuleLookupIsExactAndTheLowestRowWins) {
    module_entry rows[KESTAV_MAX_MODULES] = {};
    // "a" is in rows 0 and 2 and must be found at 0. The empty name and "net " with its space are
    // names like others, so "net" is not found.
    const char *names[] = {"a", "b", "a", "", "net ", "A"};
    const int count = sizeof names / sizeof names[0];
    for (int i = 0; i < count; ++i) std::strcpy(rows[i].name, names[i]);
    std::strcpy(rows[count].name, "hidden");  // past the rows in use
    kestav::module_index index{};
    const kestav::row_facts facts[KESTAV_MAX_MODULES];
    // The index is built from the first six rows, so "hidden" in row 6 must stay unknown although
    // the array holds it.
    kestav::build_index(index, rows, facts, count);
    const std::pair<const char *, int> lookups[] = {
        {"a", 0}, {"b", 1}, {"", 3}, {"net ", 4}, {"net", -1}, {"A", 5}, {"hidden", -1}, {"ab", -1},
    };
    for (const auto &[name, row] : lookups)
        EXPECT_EQ(kestav::find_module(index, name), row) << name;

    // A full table: every row is found.
    for (int i = 0; i < KESTAV_MAX_MODULES; ++i)
        std::snprintf(rows[i].name, sizeof rows[i].name, "m%d", i);
    // The same index is built again over the whole table. The names m0, m1 and so on are distinct,
    // so each lookup must return its own row number.
    kestav::build_index(index, rows, facts, KESTAV_MAX_MODULES);
    for (int i = 0; i < KESTAV_MAX_MODULES; ++i) {
        EXPECT_EQ(kestav::find_module(index, rows[i].name), i);
    }
}

}  // namespace
