// The logging call's decisions from the lookup index: the load-time sieve
// that lets a dropped message skip the full sub-module and file filters may
// reject only names the filter drops, the index's whole decision is the
// table's (in every configuration case too), and rows that share a first
// byte are all found.
#include "harness.h"
#include "config/config_parser.h"
#include "config/config_trust.h"
#include "decide/destinations.h"
#include "decide/destinations.h"
#include "table/module_table.h"
#include "decide/routing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A single row whose list sits in either the files or the modules member, with an index built over
// that row alone, so its sieve is always at position 0. The other member stays null, which keeps
// the second filter out of the result.
struct row_with_list {
    module_entry entry{};
    kestav::module_index index{};

    row_with_list(const char *items, bool files) {
        // Heap memory, since the destructor hands the list to release_entry along with the row;
        // calloc starts it with a count of zero.
        auto *list = static_cast<string_list *>(std::calloc(1, sizeof(string_list)));
        kestav::parse_strings_to(list, items, kestav::stderr_observer());
        (files ? entry.files : entry.modules) = list;
        const kestav::row_facts facts;
        // Comes after the list is attached: the index takes its sieves from the entry as it stands
        // at this call.
        kestav::build_index(index, &entry, &facts, 1);
    }
    ~row_with_list() { kestav::release_entry(entry); }
};

// Shapes where a prefix test could go wrong: a bare star, an empty list, an empty item before a
// comma, stars at the front, in the middle and doubled, exact items beside prefixes, and a byte
// above 0x7f, which is negative where char is signed.
const char *const lists[] = {"tcp*,udp", "*",  "",     ",x",   "a*",   "a",     "admin*,billing",
                             "**",       "*a", "ab*c", "x*y*", "t,u*", "**,ab", "\xff*"};
// Besides near misses such as "adx" against "admin*", some names repeat the text of an item, star
// included ("*a", "ab*c", "x*y"), so a star taken literally and a star taken as a wildcard are
// both exercised.
const char *const names[] = {"",    "a",       "ab",   "abc", "admin", "adx",     "auth",
                             "b",   "billing", "bill", "tcp", "tcpip", "tc",      "udp",
                             "u",   "ux",      "*",    "**",  "*a",    "x",       "xy",
                             "x*y", "ab*c",    "t",    "tx",  "\xff",  "\xff\x01"};

// The promise runs one way: a name the full filter writes must get through the sieve, while a name
// the filter drops may get through as well, because the full filter still follows. Each of the 14
// lists is tried as modules= and as files= against all 27 names.
TEST(ListSieve, RejectsOnlyNamesTheFilterDrops) {
    int rejected = 0;
    for (const char *items : lists) {
        for (const bool files : {false, true}) {
            const row_with_list row(items, files);
            const kestav::list_sieve &sieve = files ? row.index.files[0] : row.index.submodules[0];
            for (const char *name : names) {
                // Just the text under test is set; the other one is null and belongs to a row
                // member that has no list.
                const kestav::message m{.file = files ? name : nullptr,
                                        .submodule = files ? nullptr : name};
                const kestav::verdict v = kestav::filter_message(row.entry, row.index.facts[0], m);
                if (v == kestav::verdict::write) {
                    EXPECT_TRUE(sieve.may_match(name))
                        << (files ? "files=" : "modules=") << items << " name \"" << name << '"';
                }
                rejected += !sieve.may_match(name);
            }
        }
    }
    // A sieve that let everything through would satisfy the loop above, so at least one rejection
    // is required.
    EXPECT_GT(rejected, 0);
}

// Pins down how sharp the sieve has to be. "auth" and "admin*" share their first byte and differ
// at the second, so comparing first bytes alone would fail here; "ta" begins with the item "t",
// which has no star and so needs an exact match.
TEST(ListSieve, RejectsNamesThatDifferEarly) {
    const row_with_list patterns("admin*,billing,t", false);
    const kestav::list_sieve &sieve = patterns.index.submodules[0];
    for (const char *name : {"auth", "bx", "ta", "", "x"})
        EXPECT_FALSE(sieve.may_match(name)) << name;
    const row_with_list files("main.c,", true);
    for (const char *name : {"mbin.c", "x.c", "./main.c"})
        EXPECT_FALSE(files.index.files[0].may_match(name)) << name;
    // The trailing comma in "main.c," adds an empty item, and the empty name matches it, so the
    // sieve has to let it through.
    EXPECT_TRUE(files.index.files[0].may_match(""));
}

// Rows made as the loader makes them, with lists from parse_strings.
struct table {
    module_entry rows[KESTAV_MAX_MODULES]{};
    kestav::row_facts facts[KESTAV_MAX_MODULES];
    int count = 0;
    kestav::module_index index{};

    // Covers the whole array, not just the first count rows, so release_entry must accept rows
    // that are still all zero.
    ~table() {
        for (module_entry &e : rows) kestav::release_entry(e);
    }
    // A null argument means the row has no list at all, which is different from "", a list parsed
    // from empty text.
    static string_list *list(const char *items) {
        if (items == nullptr) return nullptr;
        auto *l = static_cast<string_list *>(std::calloc(1, sizeof(string_list)));
        kestav::parse_strings_to(l, items, kestav::stderr_observer());
        return l;
    }
    // Appends one row; the caller keeps the total within KESTAV_MAX_MODULES. The level goes into
    // both the facts and the row, and settle_row runs last because it is given the finished row
    // with its facts. Since count has already moved on, those facts are at count - 1.
    void add(const char *name, const char *outputto, std::uint32_t level, const char *modules,
             const char *files) {
        facts[count].threshold = level;
        module_entry &e = rows[count++];
        std::snprintf(e.name, sizeof e.name, "%s", name);
        // A heap copy, because the row is later passed to release_entry and the tests pass string
        // literals.
        e.outputto = outputto ? strdup(outputto) : nullptr;
        e.level = level;
        e.modules = list(modules);
        e.files = list(files);
        kestav::settle_row(e, facts[count - 1]);
    }
    // Call once after the last add; rows added later would not be in the index.
    void build() { kestav::build_index(index, rows, facts, count); }
};

// What the table decides, through the same functions as the logging call's
// locked path and kestav-check's model.
kestav::index_decision table_decision(const table &t, const kestav::message &m) {
    const kestav::found_row f = kestav::look_up(true, t.count, t.index, m.module);
    if (f.outcome != kestav::lookup::found) return {kestav::by_index::dropped, -1};
    const module_entry &e = t.rows[f.row];
    // Tested before the filters: a row whose destination creates a file is answered with ask_table
    // even when the filters would drop the message.
    if (kestav::creates_file(kestav::destination_of(e))) {
        return {kestav::by_index::ask_table, f.row};
    }
    // A null format counts as dropped whatever the filters say, and is tested here before
    // filter_message is called.
    const bool passes = m.format != nullptr && kestav::filter_message(e, t.index.facts[f.row], m) ==
                                                   kestav::verdict::write;
    return {passes ? kestav::by_index::written : kestav::by_index::dropped, f.row};
}

// "nx" shares its first byte with four rows but names none of them, so it checks that a matching
// first byte is not taken for a match.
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
                        // The cast gives both elements the type const char *; with a bare nullptr
                        // the braced list would have no single element type and would not compile.
                        for (const char *format : {"f", static_cast<const char *>(nullptr)}) {
                            const kestav::message m{file, 0, module, sub, level, format, nullptr};
                            const kestav::index_decision want = table_decision(t, m);
                            const kestav::index_decision got = kestav::decide_by_index(t.index, m);
                            // For a dropped call the row is not compared here, so the index may
                            // drop without naming the row that the table found.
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
    // One item of the greatest length, repeated KESTAV_MAX_STRINGS times: 20 items of 255 bytes
    // and 19 commas make 5119 bytes of list text per row.
    std::string item(KESTAV_STRING_SIZE - 1, 'x');
    std::string items = item;
    for (int i = 1; i < KESTAV_MAX_STRINGS; ++i) items += "," + item;
    table t;
    t.add("early", "/dev/stdout", 0, "a*", nullptr);
    // Fills every row after "early", so "big0" is row 1 and "big18" is row 19. The name "big18"
    // used below is the last row only while KESTAV_MAX_MODULES is 20; change the two together.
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
    // "y" matches none of the items, yet the answer is ask_table and not dropped: without the list
    // the index cannot tell, and it must still name the row to ask about.
    const kestav::index_decision last = kestav::decide_by_index(t.index, call("big18", "y"));
    EXPECT_EQ(last.outcome, kestav::by_index::ask_table);
    EXPECT_EQ(last.row, KESTAV_MAX_MODULES - 1);
}

// Every configuration case loaded as the library loads it, against a table of
// calls built from its rows and a few thousand random ones: the published
// index decides each call as the table decides it under the lock (from the
// parser's own records, so a fact the index lost shows too), and the drop
// test's sieves never drop a line the table writes.
struct loaded_case {
    module_entry rows[KESTAV_MAX_MODULES]{};
    kestav::row_facts facts[KESTAV_MAX_MODULES];
    kestav::module_index built{};
    int count = 0;
    bool ok = false;

    explicit loaded_case(const std::string &conf) {
        // Read mode leaves the buffer alone, which makes the const_cast harmless. The size is
        // passed along, so the text does not end at a zero byte. If the stream cannot be opened,
        // ok stays false and the test skips the case.
        std::FILE *in = fmemopen(const_cast<char *>(conf.data()), conf.size(), "r");
        if (in == nullptr) return;
        // Diagnostics are swallowed because many cases are meant to produce them, and their text
        // plays no part in comparing decisions.
        struct quiet final : kestav::load_observer {
            void diagnostic(const char *) noexcept override {}
        } obs;
        const kestav::load_result r = kestav::load_stream(in, kestav::config_path, rows, facts,
                                                          kestav::settle_row, obs);
        std::fclose(in);
        ok = r.ok;
        // A failed load counts as no rows, whatever it had already stored; the destructor still
        // releases the full array.
        count = r.ok ? r.module_count : 0;
        kestav::build_index(built, rows, facts, count);
    }
    ~loaded_case() {
        for (module_entry &e : rows) kestav::release_entry(e);
    }
    // The rows hold pointers that the destructor releases, so a copy would release them a second
    // time.
    loaded_case(const loaded_case &) = delete;
    loaded_case &operator=(const loaded_case &) = delete;
};

// The names a call may give, near each row's own: where a decision is most
// likely to differ.
struct call_texts {
    std::vector<std::string> modules{"", "net", "zz-none"}, subs{"", "x", "tcp"},
        files{"", "main.c", "x.c"};

    // A row named "tcp" adds "tcp", "tcpx" and "t"; an item "tcp*" adds "tcp*", "tcp*q" and the
    // bare prefix "tcp". Taking at most three items per list keeps the product of modules,
    // sub-modules and files small enough to try in full.
    explicit call_texts(const loaded_case &c) {
        for (int r = 0; r < c.count; ++r) {
            const module_entry &e = c.rows[r];
            modules.push_back(e.name);
            modules.push_back(std::string(e.name) + "x");
            // An empty name has no first byte; without the test this would add a string holding a
            // single zero byte.
            if (e.name[0] != '\0') modules.push_back(std::string(1, e.name[0]));
            for (int i = 0; e.modules != nullptr && i < e.modules->count && i < 3; ++i) {
                const std::string item = e.modules->items[i];
                subs.push_back(item);
                subs.push_back(item + "q");
                if (!item.empty() && item.back() == '*') {
                    subs.push_back(item.substr(0, item.size() - 1));
                }
            }
            for (int i = 0; e.files != nullptr && i < e.files->count && i < 3; ++i) {
                files.push_back(e.files->items[i]);
                files.push_back(std::string(e.files->items[i]) + "q");
            }
        }
    }
};

TEST(IndexDecision, AgreesWithTheTableInEveryCase) {
    static kestav::published_index published;  // large: not on the stack
    int calls = 0, written = 0;
    for (const kt::config_case &cc : kt::config_cases()) {
        const loaded_case c(cc.conf);
        if (!c.ok) continue;
        published.publish(c.built);
        const kestav::module_index &index = published.index();
        int failures = 0;
        // Works out the expected answer from the rows and the parser's facts, then compares the
        // index's answer and the sieves with it. The module must not be null, as strcmp reads it.
        const auto check = [&](const kestav::message &m) {
            ++calls;
            int want_row = -1;
            // Stops at the first row with the name, so when a name is given twice the earlier row
            // is the expected one.
            for (int r = 0; r < c.count && want_row < 0; ++r) {
                if (std::strcmp(c.rows[r].name, m.module) == 0) want_row = r;
            }
            const kestav::index_decision got = kestav::decide_by_index(index, m);
            kestav::by_index want = kestav::by_index::dropped;
            bool table_writes = false;
            if (want_row >= 0) {
                const module_entry &e = c.rows[want_row];
                // Worked out for file destinations too, where the expected outcome is ask_table,
                // so a sieve that wrongly drops a line for such a row is still caught below.
                table_writes = kestav::passes_filters(kestav::table_row{e, c.facts[want_row]}, m);
                want = kestav::creates_file(kestav::destination_of(e)) ? kestav::by_index::ask_table
                       : table_writes                                  ? kestav::by_index::written
                                                                       : kestav::by_index::dropped;
            }
            const std::uint8_t flags = want_row >= 0 ? index.facts[want_row].flags : 0;
            // The same passes_filters as above, but over a row view that answers from the index's
            // sieves and flags. Passing a line the table drops is allowed; the reverse is the
            // failure.
            const bool sieve_drops =
                want_row >= 0 &&
                !kestav::passes_filters(kestav::sieve_row{index, static_cast<std::size_t>(want_row),
                                                          flags},
                                        m);
            written += table_writes;
            // Stricter than AgreesWithTheTable: the row must agree for dropped calls as well, with
            // -1 when no row has the name.
            if (got.row == want_row && got.outcome == want && !(table_writes && sieve_drops)) {
                return;
            }
            // Details for the first five mismatches of a case are enough, since one wrong fact can
            // fail thousands of calls.
            if (++failures <= 5) {
                ADD_FAILURE() << "case " << cc.name << ": module \"" << m.module << "\" sub "
                              << (m.submodule ? m.submodule : "(null)") << " file "
                              << (m.file ? m.file : "(null)") << " level " << m.level
                              << (m.format ? "" : " no format") << ": index row " << got.row
                              << " outcome " << static_cast<int>(got.outcome) << ", table row "
                              << want_row << " outcome " << static_cast<int>(want)
                              << (sieve_drops && table_writes ? ", the sieves drop it" : "");
            }
        };

        const call_texts t(c);
        // Null comes first in both pools, so calls without a sub-module or file are tried too. The
        // other pointers lead into the strings of t, which is const and outlives them.
        std::vector<const char *> subs{nullptr}, files{nullptr};
        for (const std::string &s : t.subs) subs.push_back(s.c_str());
        for (const std::string &f : t.files) files.push_back(f.c_str());
        for (const std::string &module : t.modules) {
            for (const char *sub : subs) {
                for (const char *file : files) {
                    for (const std::uint32_t level : {0u, 1u, 2u, 3u, 4u, 5u, 0xffffffffu}) {
                        check(kestav::message{file, 1, module.c_str(), sub, level, "f", nullptr});
                    }
                    check(kestav::message{file, 1, module.c_str(), sub, 4, nullptr, nullptr});
                }
            }
        }
        // Random calls: texts from the pools, or a few random bytes.
        std::mt19937 random(12345);
        // Three times in four a pool entry, which may be null; otherwise zero to three bytes from
        // a set of eight that includes the star and 0xff. The result may point into own, so the
        // caller keeps that string alive until the check is done.
        const auto pick = [&random](const std::vector<const char *> &pool, std::string &own) {
            if (random() % 4 != 0) return pool[random() % pool.size()];
            own.assign(random() % 4, '\0');
            for (char &ch : own) ch = "ab*.xnt\xff"[random() % 8];
            return own.c_str();
        };
        for (int i = 0; i < 4000; ++i) {
            std::string own_module, own_sub, own_file;
            // Unlike pick, this cannot give null: it is a pool name or one to three letters n.
            const char *module = random() % 4 != 0 ? t.modules[random() % t.modules.size()].c_str()
                                                   : (own_module.assign(1 + random() % 3, 'n'),
                                                      own_module.c_str());
            const char *sub = pick(subs, own_sub);
            const char *file = pick(files, own_file);
            check(kestav::message{file, 1, module, sub, static_cast<std::uint32_t>(random() % 6),
                                  random() % 16 != 0 ? "f" : nullptr, nullptr});
        }
    }
    // Catches a run that proves nothing, such as one where no case was found or loaded; the next
    // line does the same for a run where every call was dropped.
    EXPECT_GT(calls, 0);
    EXPECT_GT(written, 0);
}

// End to end through the public calls: four rows starting with "n", one of them a second "nfs"
// that goes to stderr. "nf" and "nfsx" are a shorter and a longer neighbour of "nfs" and must find
// no row.
TEST(FastDrop, RowsSharingTheirFirstByteAreAllFound) {
    kt::write_config("net=level=ERROR\nnfs=outputto=/dev/stdout\nn=outputto=/dev/stdout\n"
                     "nfs=outputto=/dev/stderr\n");
    const kt::child_result r = kt::run_child([] {
        if (kestav_init() != 0) return 1;
        // Counts the failed checks and becomes the child's exit code, so 0 means all five calls
        // returned what they should: 0 for a dropped message, more than 0 for a written one.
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
    // Empty stderr shows that the message for "nfs" went to the first row of that name and not to
    // the later one.
    EXPECT_EQ(r.err, "");
}

}  // namespace
