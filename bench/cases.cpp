/*
 * Puts the library, the plain floors and the spdlog loggers into the state each measured case
 * expects, and holds the messages for the sized cases. A prepare function builds configuration
 * text or a logger, empties the files involved and leaves the results in globals that the once
 * functions read, so preparation must come before the first message. Library configurations go
 * through load(), which restarts the library only when the text changes. start() has to run before
 * any of this, and finish() lets go of the library and the logger.
 */
#include "cases.h"

#include "env.h"

#include <spdlog/sinks/basic_file_sink.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <unistd.h>

namespace kb {

spdlog::logger *g_spdlog;
std::FILE *g_null_stream;
std::string g_floor_path;
std::string g_floor_line;

namespace {

std::string g_sized_message;
std::string g_sized_stdout_line;  // the line the library writes for it to stdout
std::string g_sized_file_line;    // and to the file
std::string g_sized_path;         // the file destination
std::string g_sized_floor_path;

// Means something only while g_initialised is true; finish() leaves the old text here.
std::string g_loaded;  // the configuration the library holds now
bool g_initialised;
// Owns the logger that g_spdlog points to, so the two are set and cleared together.
std::shared_ptr<spdlog::logger> g_spdlog_owner;

// Other modules of a larger program, in front of the one the cases log to.
std::string other_modules(int count) {
    // There are 19 names, so count must not exceed 19.
    static const char *const names[] = {"auth", "cache", "cron", "dns", "http",  "io",  "ipc",
                                        "kv",   "mail",  "mq",   "net", "queue", "rpc", "sched",
                                        "sql",  "sync",  "tls",  "ui",  "vfs"};
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += names[i];
        // Even rows get a level and a sub-module list, odd rows a destination and a level:
        // "auth=level=INFO:modules=main*", then "cache=outputto=/dev/stderr:level=ERROR".
        text += i % 2 ? "=outputto=/dev/stderr:level=ERROR\n" : "=level=INFO:modules=main*\n";
    }
    return text;
}

void load(const std::string &text) {
    // Cases that share a configuration keep the running library. The text is the only key, so a
    // caller that needs empty files must truncate them itself before coming here.
    if (g_initialised && text == g_loaded) return;
    if (g_initialised) kestav_uninit();
    write_config(text);
    if (kestav_init() != 0) {
        std::fprintf(stderr, "kestav_init failed\n");
        std::exit(1);
    }
    g_initialised = true;
    g_loaded = text;
}

void truncate_file(const std::string &path) {
    if (std::FILE *f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

// "[MM/DD/YYYY hh:mm:ss]", now.
std::string stamp_now() {
    // The stamp takes 19 characters and the terminating zero.
    char stamp[20] = {};
    const std::time_t now = std::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S", &local);
    return std::string("[") + stamp + "]";
}

// The text around the message is 53 bytes for module "web" and 55 for "store", newline included,
// so a 100-byte message makes lines of 153 and 155 bytes.
std::string line_of(const char *module, const std::string &message) {
    return stamp_now() + " INFO:(" + source_file + "," + std::to_string(source_line) + ") " +
           module + "." + submodule + ": " + message + "\n";
}

void use_spdlog(const char *name, const std::string &path, bool flush_each,
                spdlog::level::level_enum threshold) {
    // The true argument truncates the file on opening, so each preparation starts with an empty
    // one. The _st sink takes no lock and is for one thread only.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(path, true);
    g_spdlog_owner = std::make_shared<spdlog::logger>(name, std::move(sink));
    // The same line as the library's, but for the level name's case.
    g_spdlog_owner->set_pattern("[%m/%d/%Y %H:%M:%S] %l:(%s,%#) %n: %v");
    g_spdlog_owner->set_level(threshold);
    // Trace is the lowest level, so every message written is also flushed; without this the text
    // stays in the stream's buffer.
    if (flush_each) g_spdlog_owner->flush_on(spdlog::level::trace);
    g_spdlog = g_spdlog_owner.get();
}

}  // namespace

void start() {
    claim_environment();
    // As a program that writes much to stdout has it: a 64 KiB buffer.
    static char stdout_buffer[1 << 16];
    std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    g_null_stream = std::fopen("/dev/null", "w");
    if (g_null_stream == nullptr) std::exit(1);
}

void finish() {
    // The plain pointer is cleared before its owner frees the logger, which closes the sink's
    // file.
    g_spdlog = nullptr;
    g_spdlog_owner.reset();
    if (g_initialised) kestav_uninit();
    g_initialised = false;
}

// One configuration serves two kinds of drop: "db" has no row at all, while "web" has one whose
// ERROR threshold is above the INFO message.
void prepare_below_threshold_1() { load("web=outputto=/dev/stdout:level=ERROR\n"); }
void prepare_below_threshold_20() {
    load(other_modules(19) + "web=outputto=/dev/stdout:level=ERROR\n");
}
// The messages carry sub-module "auth", which matches neither "admin*" nor "billing". It parts
// from "admin*" at the second byte, whereas "audit*" further down agrees with it for two.
void prepare_filtered_submodule_1() {
    load("web=outputto=/dev/stdout:level=INFO:modules=admin*,billing\n");
}
void prepare_filtered_submodule_20() {
    load(other_modules(19) + "web=outputto=/dev/stdout:level=INFO:modules=admin*,billing\n");
}
void prepare_shared_first_byte() {
    load("app.db=outputto=/dev/stdout:level=INFO\n"
         "app.net=outputto=/dev/stdout:level=ERROR\n");
}
void prepare_undecided_submodule() {
    load("web=outputto=/dev/stdout:level=INFO:modules=audit*,billing\n");
}

void prepare_written() { prepare_written_with(""); }

// The files are emptied even when load() finds the configuration unchanged. The "archive" row
// alone has level ERROR, so the INFO message to it is dropped. Text in more_rows is appended as it
// stands and must consist of whole rows, each ending in a newline.
void prepare_written_with(const std::string &more_rows) {
    const std::string store = scratch_file("store.log");
    const std::string archive = scratch_file("archive.log");
    const std::string shared = shared_file("shared.log");
    const std::string below = below_shared_file("below.log");
    truncate_file(below);
    truncate_file(store);
    truncate_file(archive);
    truncate_file(shared);
    load("web=outputto=/dev/stdout:level=INFO\n"
         "store=outputto=" +
         store +
         ":level=INFO\n"
         "shared=outputto=" +
         shared +
         ":level=INFO\n"
         "below=outputto=" +
         below +
         ":level=INFO\n"
         "archive=outputto=" +
         archive +
         ":level=ERROR\n"
         "local=outputto=/dev/log:level=INFO\n" +
         more_rows);
}

void prepare_none() {}
void prepare_null_stream() {}

void prepare_append_floor() {
    g_floor_path = scratch_file("floor.log");
    truncate_file(g_floor_path);
    // A line of the length the library writes for the file case.
    char stamp[20] = {};
    const std::time_t now = std::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S", &local);
    char line[256];
    // For this message n is 85: 55 bytes around the text "user alice logged in from 4217", which
    // has 30. That is well inside the 256-byte buffer, so n is also the number of bytes stored.
    const int n = std::snprintf(line, sizeof line, "[%s] INFO:(%s,%d) store.%s: " KB_FORMAT "\n",
                                stamp, source_file, source_line, submodule, user, number);
    g_floor_line.assign(line, static_cast<std::size_t>(n));
}

void prepare_sized(std::size_t bytes) {
    prepare_written();
    // Printable text of a log payload, no newline.
    static const char pattern[] = "GET /api/v2/items?id=42 HTTP/1.1 {\"user\":\"alice\",\"n\":17} ";
    g_sized_message.clear();
    while (g_sized_message.size() < bytes) g_sized_message += pattern;
    // Whole copies of the 57-byte pattern are added until there is enough, then the excess is cut:
    // for 100 bytes, two copies make 114 and the last 14 go.
    g_sized_message.resize(bytes);
    // Both lines are built once here, stamp included, so the floors only hand over finished bytes.
    g_sized_stdout_line = line_of("web", g_sized_message);
    g_sized_file_line = line_of("store", g_sized_message);
    // The same path as in the "store" row that prepare_written() loaded, so empty_sized_files()
    // clears the file the library appends to. The floor has a file of its own.
    g_sized_path = scratch_file("store.log");
    g_sized_floor_path = scratch_file("floor-sized.log");
    empty_sized_files();
}

void sized_stdout() {
    _kestav(source_file, source_line, "web", submodule, KESTAV_LEVEL_INFO, "%s",
            g_sized_message.c_str());
}
void sized_fwrite() {
    floor_fwrite_line(stdout, g_sized_stdout_line.data(), g_sized_stdout_line.size());
}
void sized_file() {
    _kestav(source_file, source_line, "store", submodule, KESTAV_LEVEL_INFO, "%s",
            g_sized_message.c_str());
}
void sized_append() {
    floor_append_line(g_sized_floor_path.c_str(), g_sized_file_line.data(),
                      g_sized_file_line.size());
}
std::string g_shape_path[shape_count];

void prepare_shapes() {
    // Needed for g_floor_line, which the append floor writes to every shape's path.
    prepare_append_floor();
    g_shape_path[0] = scratch_file("shape.log");
    g_shape_path[1] = shared_file("shape.log");
    g_shape_path[2] = file_below("/tmp", "app.log");
    g_shape_path[3] = file_below("/tmp", "b/app.log");
    g_shape_path[4] = file_below("/var/tmp", "a/b/app.log");
    // Also creates the files, so the measured opens find them already there.
    empty_shape_files();
    std::string rows;
    for (int i = 0; i < shape_count; ++i) {
        // Two rows name the same file: messages to "s0" are written, while those to "f0" stay
        // below the ERROR threshold. Five shapes give ten rows.
        for (const char *row : {"s", "f"}) {
            rows.append(row).append(std::to_string(i)).append("=outputto=");
            rows.append(g_shape_path[i]).append(*row == 's' ? ":level=INFO\n" : ":level=ERROR\n");
        }
    }
    load(rows);
}

void empty_shape_files() {
    for (const std::string &path : g_shape_path) truncate_file(path);
}

void empty_sized_files() {
    truncate_file(g_sized_path);
    truncate_file(g_sized_floor_path);
}

// With the threshold at err the info message is rejected before it is formatted; the next function
// lets it through, to be formatted and written to /dev/null.
void prepare_spdlog_filtered() { use_spdlog("web.auth", "/dev/null", false, spdlog::level::err); }
void prepare_spdlog_null() { use_spdlog("web.auth", "/dev/null", false, spdlog::level::info); }
void prepare_spdlog_file() {
    use_spdlog("store.auth", scratch_file("spdlog.log"), false, spdlog::level::info);
}
void prepare_spdlog_file_flush() {
    use_spdlog("store.auth", scratch_file("spdlog-flushed.log"), true, spdlog::level::info);
}

}  // namespace kb
