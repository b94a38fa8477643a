// The configuration file: line rules, settings, limits, and which files are
// refused. Each case loads through kestav_init in a child and prints the
// module table it finds.
#include "harness.h"
#include "config_loader.h"
#include "module_table.h"
#include "state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string list_text(const string_list *list) {
    if (list == nullptr) return "-";
    std::string s = std::to_string(list->count) + ":";
    for (int i = 0; i < list->count && i < KESTAV_MAX_STRINGS; ++i) s += (i ? "," : "") + std::string(list->items[i]);
    return s;
}

// "off" while logging is off, else the rows in use, one per line:
// name|outputto|level|modules|files, "-" for none, lists as count:items.
std::string table_text() {
    if (kestav::g_state.config_invalid) return "off\n";
    std::string s = "rows " + std::to_string(kestav::g_state.module_count) + "\n";
    for (int i = 0; i < kestav::g_state.module_count; ++i) {
        const module_entry &e = g_allmodules[i];
        s += std::string(e.name) + "|" + (e.outputto ? e.outputto : "-") + "|" + std::to_string(e.level) + "|" +
             list_text(e.modules) + "|" + list_text(e.files) + "\n";
    }
    return s;
}

kt::child_result load_in_child() {
    return kt::run_child([] {
        alarm(10);  // a hang shows as SIGALRM, not as a stuck test
        KT_REQUIRE(kestav_init() == 0);
        std::fputs(table_text().c_str(), stdout);
        return 0;
    });
}

std::string module_lines(int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += "m" + std::to_string(i) + "=level=CRIT\n";
    return s;
}

std::string rows_of(int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += "m" + std::to_string(i) + "|-|4|-|-\n";
    return s;
}

struct load_case {
    const char *name;
    std::string text;
    std::string table;
    std::string err;
};

void check(const load_case &c) {
    SCOPED_TRACE(c.name);
    kt::write_config(c.text);
    const auto r = load_in_child();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.table);
    EXPECT_EQ(r.err, c.err);
}

TEST(Config, LineRules) {
    const load_case cases[] = {
        {"empty file", "", "rows 0\n", ""},
        {"comments only", "# a\n; b=c\n#x=y\n", "rows 0\n", ""},
        {"no settings (L1)", "name=\n", "rows 1\nname|-|0|-|-\n", ""},
        {"space after '=' (L2)", "ok=\nname= level=INFO\n", "off\n", ""},
        {"tab after '='", "name=\tlevel=INFO\n", "off\n", ""},
        {"name ending with a space (L3)", "name =level=INFO\n", "rows 1\nname |-|2|-|-\n", ""},
        {"empty name", "=level=INFO\n", "rows 1\n|-|2|-|-\n", ""},
        {"no '='", "a=\njust words\n", "off\n", ""},
        {"empty line", "a=\n\nb=\n", "off\n", ""},
        {"no newline at the end", "a=level=INFO", "rows 1\na|-|2|-|-\n", ""},
        {"comments do not count", "#\n" + module_lines(0, 10) + "#\n;\n" + module_lines(10, 20), "rows 20\n" + rows_of(0, 20), ""},
        {"blank line before the 20th", module_lines(0, 19) + "\n" + module_lines(19, 20), "off\n", ""},
        {"blank line after the 20th", module_lines(0, 20) + "\nnot read\n", "rows 20\n" + rows_of(0, 20), ""},
        {"21 module lines", module_lines(0, 21), "rows 20\n" + rows_of(0, 20), ""},
        {"duplicate names", "a=level=CRIT\na=level=DEBUG\n", "rows 2\na|-|4|-|-\na|-|1|-|-\n", ""},
        {"name of 127", std::string(127, 'n') + "=\n", "rows 1\n" + std::string(127, 'n') + "|-|0|-|-\n", ""},
        {"name of 128", "a=\n" + std::string(128, 'n') + "=\n", "off\n", ""},
        {"CR kept in the last value", "a=level=ERROR:outputto=/dev/stdout\r\nb=level=CRIT\r\n",
         "rows 2\na|/dev/stdout\r|3|-|-\nb|-|0|-|-\n", ""},
        {"CR line", "a=level=INFO\r\n\r\n", "off\n", ""},
        {"CR right after '='", "a=\r\n", "off\n", ""},
    };
    for (const auto &c : cases) check(c);
}

TEST(Config, Settings) {
    const std::string key63(63, 'k');
    const std::string key64(64, 'k');
    const load_case cases[] = {
        {"last level wins (L4)", "a=level=INFO:level=DEBUG\n", "rows 1\na|-|1|-|-\n", ""},
        {"colon runs (L5)", "a=level=INFO::outputto=/dev/stderr:\n", "rows 1\na|/dev/stderr|2|-|-\n", ""},
        {"leading colon is part of the key (L6)", "a=:level=INFO\n", "rows 1\na|-|0|-|-\n",
         "\nunexpected setting: :level, ignoring!"},
        {"malformed drops destination (L7)", "a=outputto=/tmp/x.log:junk:level=INFO\n", "rows 1\na|-|2|-|-\n", ""},
        {"malformed drops lists, later settings apply", "a=modules=m:files=f:outputto=/x:junk:outputto=/y:files=g\n",
         "rows 1\na|/y|0|-|1:g\n", ""},
        {"only colons", "a=::\n", "rows 1\na|-|0|-|-\n", ""},
        {"lists", "a=modules=tcp*,udp:files=socket.c,main.c\n", "rows 1\na|-|0|2:tcp*,udp|2:socket.c,main.c\n", ""},
        {"empty list values", "a=modules=:files=\n", "rows 1\na|-|0|1:|1:\n", ""},
        {"list given again replaces", "a=modules=x,y:modules=z\n", "rows 1\na|-|0|1:z|-\n", ""},
        {"'=' inside a value", "a=outputto=/tmp/a=b\n", "rows 1\na|/tmp/a=b|0|-|-\n", ""},
        {"level words are exact", "a=level=info\nb=level=WARN\nc=level=\n", "rows 3\na|-|0|-|-\nb|-|0|-|-\nc|-|0|-|-\n", ""},
        {"unexpected settings", "a=colour=red:level=INFO:=x\n", "rows 1\na|-|2|-|-\n",
         "\nunexpected setting: colour, ignoring!\nunexpected setting: , ignoring!"},
        {"key of 63", "a=outputto=/dev/stdout:" + key63 + "=v\n", "rows 1\na|/dev/stdout|0|-|-\n",
         "\nunexpected setting: " + key63 + ", ignoring!"},
        {"key of 64", "a=outputto=/dev/stdout:" + key64 + "=v\n", "rows 1\na|-|0|-|-\n", ""},
        {"'%' in a key", "a=%s%n=1\n", "rows 1\na|-|0|-|-\n", "\nunexpected setting: %s%n, ignoring!"},
        {"list of 21 items", "a=files=a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,%s%n:level=CRIT\n",
         "rows 1\na|-|4|-|20:a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t\n",
         "\nparse_strings*** max strings reached! Ignoring from ,%s%n\n"},
    };
    for (const auto &c : cases) check(c);
}

TEST(Config, LongLinesAreReadInPieces) {
    // The line buffer holds 1023 characters and the terminator.
    const auto padded = [](std::string start, std::size_t length) {
        start.resize(length, 'y');
        return start;
    };
    const std::string piece = padded("a=level=DEBUG:x=", 1023);
    const std::string ignored = "\nunexpected setting: x, ignoring!";
    const load_case cases[] = {
        {"1022 characters", padded("a=level=DEBUG:x=", 1022) + "\nb=\n", "rows 2\na|-|1|-|-\nb|-|0|-|-\n", ignored},
        // The newline left behind is read as an empty line.
        {"1023 characters", piece + "\nb=\n", "off\n", ignored},
        {"rest defines a module", piece + "b=level=CRIT\n", "rows 2\na|-|1|-|-\nb|-|4|-|-\n", ignored},
        {"rest is a comment", piece + "#b=level=CRIT\n", "rows 1\na|-|1|-|-\n", ignored},
        {"rest has no '='", piece + "junk\n", "off\n", ignored},
        {"three pieces", piece + padded("b=x=", 1023) + "c=\n", "rows 3\na|-|1|-|-\nb|-|0|-|-\nc|-|0|-|-\n",
         ignored + "\nunexpected setting: x, ignoring!"},
    };
    for (const auto &c : cases) check(c);
}

// A stream that yields some text and then a read error.
kestav::load_result load_with_read_error(const char *text, module_entry *rows) {
    struct source {
        const char *text;
        bool done;
    } src{text, false};
    cookie_io_functions_t io{};
    io.read = [](void *cookie, char *buf, size_t size) -> ssize_t {
        auto *s = static_cast<source *>(cookie);
        if (s->done) {
            errno = EIO;
            return -1;
        }
        s->done = true;
        const std::size_t n = std::min(size, std::strlen(s->text));
        std::memcpy(buf, s->text, n);
        return static_cast<ssize_t>(n);
    };
    std::FILE *in = fopencookie(&src, "r", io);
    const kestav::load_result r = kestav::load_stream(in, rows, kestav::stderr_observer());
    std::fclose(in);
    return r;
}

TEST(Config, ReadErrorEndsTheLoadSuccessfully) {
    module_entry rows[KESTAV_MAX_MODULES] = {};
    // The error cuts the second line short; a cut line (it could name a
    // truncated path) is not used.
    const kestav::load_result r = load_with_read_error("a=outputto=/dev/stdout\nb=outputto=/var/log/ne", rows);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.module_count, 1);
    EXPECT_STREQ(rows[0].outputto, "/dev/stdout");
    EXPECT_STREQ(rows[1].name, "");
    EXPECT_EQ(rows[1].outputto, nullptr);
    for (module_entry &row : rows) kestav::release_entry(row);
}

constexpr const char *good = "a=outputto=/dev/stdout\n";

std::string refused(const char *why) {
    return std::string("\nload_config*** /tmp/kestav.conf ") + why + ", ignoring it\n";
}

struct link {
    std::string at, to;
    uid_t owner;
};

// Moves the configuration to `file` and puts the links of `chain` in place,
// each owned by its owner; false when they cannot be given away here.
bool linked(const std::string &file, const std::vector<link> &chain) {
    if (std::rename(kt::config_path, file.c_str()) != 0) return false;
    for (const link &l : chain) {
        if (symlink(l.to.c_str(), l.at.c_str()) != 0) return false;
        if (l.owner != geteuid() && lchown(l.at.c_str(), l.owner, l.owner) != 0) return false;
    }
    return true;
}

TEST(Config, RefusedFilesLeaveLoggingOff) {
    kt::temp_dir dir;
    const std::string target = dir.file("target.conf");
    // A link is trusted only as far as its owner: /tmp is open to every user,
    // and a link planted there would choose the file a program reads.
    const std::string hop = dir.file("hop");
    const std::string dir_name = dir.path().substr(dir.path().rfind('/') + 1);
    constexpr uid_t nobody = 65534;
    struct {
        const char *name;
        std::function<bool()> make;  // false: cannot be set up here
        std::string table;
        std::string err;
    } cases[] = {
        {"FIFO", [] { return mkfifo(kt::config_path, 0644) == 0; }, "off\n", refused("is not a regular file")},
        {"directory", [] { return mkdir(kt::config_path, 0755) == 0; }, "off\n", refused("is not a regular file")},
        {"link to a device", [] { return symlink("/dev/zero", kt::config_path) == 0; }, "off\n",
         refused("is not a regular file")},
        {"world-writable", [] { kt::write_config(good); return chmod(kt::config_path, 0666) == 0; }, "off\n",
         refused("is writable by others")},
        {"owned by another user",
         [] { kt::write_config(good); return geteuid() == 0 && chown(kt::config_path, 65534, 65534) == 0; }, "off\n",
         refused("is owned by another user")},
        {"group-writable", [] { kt::write_config(good); return chmod(kt::config_path, 0664) == 0; },
         "rows 1\na|/dev/stdout|0|-|-\n", ""},
        {"link to a good file", [&] {
             kt::write_config(good);
             return std::rename(kt::config_path, target.c_str()) == 0 && symlink(target.c_str(), kt::config_path) == 0;
         }, "rows 1\na|/dev/stdout|0|-|-\n", ""},
        {"own links, relative targets", [&] {
             kt::write_config(good);
             return linked(target, {{kt::config_path, dir_name + "/hop", 0}, {hop, "target.conf", 0}});
         }, "rows 1\na|/dev/stdout|0|-|-\n", ""},
        {"planted link", [&] {
             kt::write_config(good);
             return linked(target, {{kt::config_path, target, nobody}});
         }, "off\n", refused("is a link owned by another user")},
        {"planted link further on", [&] {
             kt::write_config(good);
             return linked(target, {{kt::config_path, hop, 0}, {hop, target, nobody}});
         }, "off\n", refused("is a link owned by another user")},
        {"planted link to nothing", [&] {
             kt::write_config(good);
             return linked(target, {{kt::config_path, dir.file("missing"), nobody}});
         }, "off\n", refused("is a link owned by another user")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::remove_config();
        std::remove(hop.c_str());
        if (!c.make()) {
            std::printf("skipped: %s (needs root)\n", c.name);
            continue;
        }
        const auto r = load_in_child();
        kt::remove_config();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.table);
        EXPECT_EQ(r.err, c.err);
    }
}

// The file read is the one whose links were judged: a planted link swapped
// in between the check and the open cannot slip another file in.
TEST(Config, ALinkSwappedDuringTheCheckCannotSlipAnotherFileIn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give links away";
    kt::temp_dir dir;
    const std::string good_file = dir.file("good.conf"), planted_file = dir.file("planted.conf");
    const std::string next = dir.file("next");
    kt::write_config("good=\n");
    ASSERT_EQ(std::rename(kt::config_path, good_file.c_str()), 0);
    kt::write_config("planted=\n");  // root's own file: only the link that leads to it is foreign
    ASSERT_EQ(std::rename(kt::config_path, planted_file.c_str()), 0);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) {
            for (bool planted : {false, true}) {
                if (symlink((planted ? planted_file : good_file).c_str(), next.c_str()) != 0) return;
                if (planted && lchown(next.c_str(), 65534, 65534) != 0) return;
                if (std::rename(next.c_str(), kt::config_path) != 0) return;
            }
        }
    });
    int accepted = 0, refused_links = 0;
    for (int i = 0; i < 20000; ++i) {
        const char *refusal = nullptr;
        std::FILE *in = kestav::open_config(kt::config_path, &refusal);
        if (in == nullptr) {
            refused_links += refusal != nullptr && std::strcmp(refusal, "is a link owned by another user") == 0;
            continue;
        }
        char line[32] = {};
        EXPECT_NE(std::fgets(line, sizeof line, in), nullptr);
        std::fclose(in);
        EXPECT_STREQ(line, "good=\n");
        ++accepted;
    }
    stop = true;
    swapper.join();
    kt::remove_config();
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused_links, 0);
}

}  // namespace
