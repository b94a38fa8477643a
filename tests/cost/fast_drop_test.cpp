// The logging call's decisions from the lookup index: the load-time sieve
// that lets a dropped message skip the full sub-module and file filters may
// reject only names the filter drops, the index's whole decision is the
// table's, and rows that share a first byte are all found.
#include "harness.h"
#include "config_loader.h"
#include "module_table.h"
#include "routing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct row_with_list {
    module_entry entry{};
    kestav::module_index index{};

    row_with_list(const char *items, bool files) {
        auto *list = static_cast<string_list *>(std::calloc(1, sizeof(string_list)));
        kestav::parse_strings_to(list, items, kestav::stderr_observer());
        (files ? entry.files : entry.modules) = list;
        const kestav::row_facts facts;
        kestav::build_index(index, &entry, &facts, 1);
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
                const kestav::message m{.file = files ? name : nullptr,
                                        .submodule = files ? nullptr : name};
                const kestav::verdict v = kestav::filter_message(row.entry, m);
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

// Rows made as the loader makes them, with lists from parse_strings.
struct table {
    module_entry rows[KESTAV_MAX_MODULES]{};
    kestav::row_facts facts[KESTAV_MAX_MODULES];
    int count = 0;
    kestav::module_index index{};

    ~table() {
        for (module_entry &e : rows) kestav::release_entry(e);
    }
    static string_list *list(const char *items) {
        if (items == nullptr) return nullptr;
        auto *l = static_cast<string_list *>(std::calloc(1, sizeof(string_list)));
        kestav::parse_strings_to(l, items, kestav::stderr_observer());
        return l;
    }
    void add(const char *name, const char *outputto, std::uint32_t level, const char *modules,
             const char *files) {
        facts[count].threshold = level;
        module_entry &e = rows[count++];
        std::snprintf(e.name, sizeof e.name, "%s", name);
        e.outputto = outputto ? strdup(outputto) : nullptr;
        e.level = level;
        e.modules = list(modules);
        e.files = list(files);
    }
    void build() { kestav::build_index(index, rows, facts, count); }
};

// What the table decides, through the same functions as the logging call's
// locked path and kestav-check's model.
kestav::index_decision table_decision(const table &t, const kestav::message &m) {
    const kestav::found_row f = kestav::look_up(true, t.count, t.index, t.rows, m.module);
    if (f.outcome != kestav::lookup::found) return {kestav::by_index::dropped, -1};
    const module_entry &e = t.rows[f.row];
    if (kestav::creates_file(kestav::destination_of(e))) {
        return {kestav::by_index::ask_table, f.row};
    }
    const bool passes = m.format != nullptr &&
                        kestav::filter_message(e, m) == kestav::verdict::write;
    return {passes ? kestav::by_index::written : kestav::by_index::dropped, f.row};
}

const char *const modules[] = {"n", "nn", "nf", "nx", "", "m"};

TEST(IndexDecision, AgreesWithTheTable) {
    int dropped = 0;
    for (const char *items : lists) {
        table t;
        // Rows of one first byte, a name given twice, a file destination.
        t.add("n", nullptr, KESTAV_LEVEL_INFO, items, nullptr);
        t.add("nn", "/dev/stderr", 0, nullptr, items);
        t.add("n", "/dev/stdout", 0, nullptr, nullptr);
        t.add("nf", "/nonexistent/f.log", KESTAV_LEVEL_ERROR, items, nullptr);
        t.add("", "/dev/stdout", 0, items, items);
        t.add("m", "/dev/stdout", KESTAV_LEVEL_DEBUG, items, "main.c");
        t.build();
        std::vector<const char *> texts(std::begin(names), std::end(names));
        texts.push_back(nullptr);
        for (const char *module : modules) {
            for (const char *sub : texts) {
                for (const char *file : texts) {
                    for (const std::uint32_t level : {0u, 2u, 3u}) {
                        for (const char *format : {"f", static_cast<const char *>(nullptr)}) {
                            const kestav::message m{file, 0, module, sub, level, format, nullptr};
                            const kestav::index_decision want = table_decision(t, m);
                            const kestav::index_decision got = kestav::decide_by_index(t.index, m);
                            ASSERT_TRUE(
                                got.outcome == want.outcome &&
                                (got.outcome == kestav::by_index::dropped || got.row == want.row))
                                << "lists " << items << ", module \"" << module << "\" sub "
                                << (sub ? sub : "(null)") << " file " << (file ? file : "(null)")
                                << " level " << level << (format ? "" : " no format");
                            dropped += got.outcome == kestav::by_index::dropped;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(dropped, 0);
}

// Lists longer than the index holds (a row the loader cannot make: 20 items
// of 255 bytes) are left to the table; the rows before them are not.
TEST(IndexDecision, ListsTheIndexCannotHoldAreLeftToTheTable) {
    std::string item(KESTAV_STRING_SIZE - 1, 'x');
    std::string items = item;
    for (int i = 1; i < KESTAV_MAX_STRINGS; ++i) items += "," + item;
    table t;
    t.add("early", "/dev/stdout", 0, "a*", nullptr);
    for (int i = 0; i < KESTAV_MAX_MODULES - 1; ++i) {
        t.add(("big" + std::to_string(i)).c_str(), "/dev/stdout", 0, items.c_str(), nullptr);
    }
    t.build();
    const auto call = [](const char *module, const char *submodule) {
        return kestav::message{"f.c", 0, module, submodule, 0, "f", nullptr};
    };
    EXPECT_EQ(kestav::decide_by_index(t.index, call("early", "ab")).outcome,
              kestav::by_index::written);
    EXPECT_EQ(kestav::decide_by_index(t.index, call("early", "b")).outcome,
              kestav::by_index::dropped);
    EXPECT_EQ(kestav::decide_by_index(t.index, call("big0", item.c_str())).outcome,
              kestav::by_index::written);
    const kestav::index_decision last = kestav::decide_by_index(t.index, call("big18", "y"));
    EXPECT_EQ(last.outcome, kestav::by_index::ask_table);
    EXPECT_EQ(last.row, KESTAV_MAX_MODULES - 1);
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
