// The measured cases, shared by the benchmark and the instruction-count
// driver: each is one message, the same message everywhere.
#pragma once

#include "floors.h"

#include <kestav.h>
#include <spdlog/logger.h>

#include <cstddef>
#include <string>

namespace kb {

#define KB_FORMAT "user %s logged in from %d"
inline constexpr const char *source_file = "session.c";
inline constexpr std::int32_t source_line = 42;
inline constexpr const char *submodule = "auth";
inline constexpr const char *user = "alice";
inline constexpr int number = 4217;

// Loggers and streams set up by the prepare functions.
extern spdlog::logger *g_spdlog;
extern std::FILE *g_null_stream;
extern std::string g_floor_path;
extern std::string g_floor_line;

inline void kestav_message(const char *module) {
    _kestav(source_file, source_line, module, submodule, KESTAV_LEVEL_INFO, KB_FORMAT, user,
            number);
}

// The same message through the header's macro, at a call site whose module,
// sub-module and file are constants: a site that remembers its drops.
#define KB_SITE_MESSAGE(module) (void)kestav_info(module, "auth", KB_FORMAT, user, number)

inline void empty_call() {
    floor_empty_call(source_file, source_line, "web", submodule, KESTAV_LEVEL_INFO, KB_FORMAT, user,
                     number);
}

inline void format_floor() {
    floor_format_line(g_null_stream, source_file, source_line, "web", submodule, KESTAV_LEVEL_INFO,
                      KB_FORMAT, user, number);
}

inline void append_floor() {
    floor_append_line(g_floor_path.c_str(), g_floor_line.data(), g_floor_line.size());
}
inline void open_close_floor() { floor_open_close(g_floor_path.c_str()); }

inline void spdlog_message() {
    g_spdlog->log(spdlog::source_loc{source_file, source_line, "login"}, spdlog::level::info,
                  "user {} logged in from {}", user, number);
}

// Configurations. The dropped-message ones come with 1 or with 20 rows (19
// other modules, then the one logged to).
void prepare_below_threshold_1();
void prepare_below_threshold_20();
void prepare_filtered_submodule_1();
void prepare_filtered_submodule_20();
// Two rows that share their first byte ("app.db", "app.net"), and a row whose
// sub-module list the first two bytes of "auth" do not decide ("audit*").
void prepare_shared_first_byte();
void prepare_undecided_submodule();
void prepare_written();
// The same rows and more after them.
void prepare_written_with(const std::string &more_rows);
// Floors and peers.
void prepare_none();
void prepare_null_stream();
void prepare_append_floor();
void prepare_spdlog_filtered();
void prepare_spdlog_null();
void prepare_spdlog_file();
void prepare_spdlog_file_flush();

// Messages of one "%s" argument of a given size (sized_*), to stdout and to
// a file, and the same lines handed to fwrite and to open, write, close.
void prepare_sized(std::size_t bytes);
template <std::size_t Bytes>
void prepare_bytes() {
    prepare_sized(Bytes);
}
void sized_stdout();
void sized_fwrite();
void sized_file();
void sized_append();
// Empties the files the sized file cases append to.
void empty_sized_files();

// Where a file destination lies, in five shapes: a private directory, directly
// in sticky /tmp, in a directory of the program's in /tmp (/tmp/a/), one more
// below (/tmp/a/b/), and /var/tmp/x/a/b/. Each shape's line, and its message
// below the threshold, against open, write, close and open, close of the same
// path, by the floors.
inline constexpr int shape_count = 5;
extern std::string g_shape_path[shape_count];
void prepare_shapes();
void empty_shape_files();
template <int I>
void shape_line() {
    static constexpr const char *modules[] = {"s0", "s1", "s2", "s3", "s4"};
    kestav_message(modules[I]);
}
template <int I>
void shape_filtered() {
    static constexpr const char *modules[] = {"f0", "f1", "f2", "f3", "f4"};
    kestav_message(modules[I]);
}
template <int I>
void shape_append() {
    floor_append_line(g_shape_path[I].c_str(), g_floor_line.data(), g_floor_line.size());
}
template <int I>
void shape_open_close() {
    floor_open_close(g_shape_path[I].c_str());
}

struct case_def {
    const char *name;
    void (*prepare)();
    void (*once)();
    const char *floor;  // name of the baseline case, kestav cases only
    const char *peer;   // name of the spdlog case to compare with
    const char *peer2;  // a second one, or nullptr
    // Run between every `between_every` messages, outside the measured time
    // (the appended files would otherwise fill the disk), or nullptr.
    void (*between)() = nullptr;
};
inline constexpr long between_every = 1024;

// Both sides of a sized case, named by its size in bytes.
// clang-format off
#define KB_SIZED(N)                                                                                \
    {"kestav/stdout_line/bytes:" #N, prepare_bytes<N>, sized_stdout, "floor/fwrite/bytes:" #N,     \
     nullptr, nullptr},                                                                            \
    {"floor/fwrite/bytes:" #N, prepare_bytes<N>, sized_fwrite, nullptr, nullptr, nullptr},         \
    {"kestav/file_line/bytes:" #N, prepare_bytes<N>, sized_file,                                   \
     "floor/open_write_close/bytes:" #N, nullptr, nullptr, empty_sized_files},                     \
    {"floor/open_write_close/bytes:" #N, prepare_bytes<N>, sized_append, nullptr, nullptr,         \
     nullptr, empty_sized_files}
// clang-format on

// The four cases of a shape.
// clang-format off
#define KB_SHAPE(I, NAME)                                                                          \
    {"kestav/file_at:" NAME, prepare_shapes, shape_line<I>, "floor/open_write_close_at:" NAME,     \
     nullptr, nullptr, empty_shape_files},                                                         \
    {"floor/open_write_close_at:" NAME, prepare_shapes, shape_append<I>, nullptr, nullptr,         \
     nullptr, empty_shape_files},                                                                  \
    {"kestav/file_filtered_at:" NAME, prepare_shapes, shape_filtered<I>,                           \
     "floor/open_close_at:" NAME, nullptr, nullptr},                                               \
    {"floor/open_close_at:" NAME, prepare_shapes, shape_open_close<I>, nullptr, nullptr, nullptr}
// clang-format on

// Each kestav case names its floor and its spdlog counterpart.
inline constexpr case_def cases[] = {
    {"kestav/dropped:unnamed_module/modules:1", prepare_below_threshold_1,
     [] { kestav_message("db"); }, "floor/empty_call", "spdlog/filtered_by_level", nullptr},
    {"kestav/dropped:unnamed_module/modules:20", prepare_below_threshold_20,
     [] { kestav_message("db"); }, "floor/empty_call", "spdlog/filtered_by_level", nullptr},
    {"kestav/dropped:below_threshold_stdout/modules:1", prepare_below_threshold_1,
     [] { kestav_message("web"); }, "floor/empty_call", "spdlog/filtered_by_level", nullptr},
    {"kestav/dropped:below_threshold_stdout/modules:20", prepare_below_threshold_20,
     [] { kestav_message("web"); }, "floor/empty_call", "spdlog/filtered_by_level", nullptr},
    {"kestav/dropped:filtered_submodule/modules:1", prepare_filtered_submodule_1,
     [] { kestav_message("web"); }, "floor/empty_call", "spdlog/filtered_by_level", nullptr},
    {"kestav/dropped:filtered_submodule/modules:20", prepare_filtered_submodule_20,
     [] { kestav_message("web"); }, "floor/empty_call", "spdlog/filtered_by_level", nullptr},
    {"kestav/dropped:second_row_of_a_first_byte", prepare_shared_first_byte,
     [] { kestav_message("app.net"); }, "floor/empty_call", "spdlog/filtered_by_level", nullptr},
    {"kestav/dropped:unnamed_module_of_a_shared_first_byte", prepare_shared_first_byte,
     [] { kestav_message("app.ui"); }, "floor/empty_call", "spdlog/filtered_by_level", nullptr},
    {"kestav/dropped:submodule_undecided_by_two_bytes", prepare_undecided_submodule,
     [] { kestav_message("web"); }, "floor/empty_call", "spdlog/filtered_by_level", nullptr},
    // The dropped cases again at a call site of the macros: the site remembers
    // the drop, against the plain call above.
    {"kestav/site_dropped:unnamed_module/modules:1", prepare_below_threshold_1,
     [] { KB_SITE_MESSAGE("db"); }, "floor/empty_call", "kestav/dropped:unnamed_module/modules:1",
     nullptr},
    {"kestav/site_dropped:unnamed_module/modules:20", prepare_below_threshold_20,
     [] { KB_SITE_MESSAGE("db"); }, "floor/empty_call", "kestav/dropped:unnamed_module/modules:20",
     nullptr},
    {"kestav/site_dropped:below_threshold_stdout/modules:1", prepare_below_threshold_1,
     [] { KB_SITE_MESSAGE("web"); }, "floor/empty_call",
     "kestav/dropped:below_threshold_stdout/modules:1", nullptr},
    {"kestav/site_dropped:below_threshold_stdout/modules:20", prepare_below_threshold_20,
     [] { KB_SITE_MESSAGE("web"); }, "floor/empty_call",
     "kestav/dropped:below_threshold_stdout/modules:20", nullptr},
    {"kestav/site_dropped:filtered_submodule/modules:1", prepare_filtered_submodule_1,
     [] { KB_SITE_MESSAGE("web"); }, "floor/empty_call",
     "kestav/dropped:filtered_submodule/modules:1", nullptr},
    {"kestav/site_dropped:filtered_submodule/modules:20", prepare_filtered_submodule_20,
     [] { KB_SITE_MESSAGE("web"); }, "floor/empty_call",
     "kestav/dropped:filtered_submodule/modules:20", nullptr},
    {"kestav/site_dropped:second_row_of_a_first_byte", prepare_shared_first_byte,
     [] { KB_SITE_MESSAGE("app.net"); }, "floor/empty_call",
     "kestav/dropped:second_row_of_a_first_byte", nullptr},
    {"kestav/site_dropped:unnamed_module_of_a_shared_first_byte", prepare_shared_first_byte,
     [] { KB_SITE_MESSAGE("app.ui"); }, "floor/empty_call",
     "kestav/dropped:unnamed_module_of_a_shared_first_byte", nullptr},
    {"kestav/site_dropped:submodule_undecided_by_two_bytes", prepare_undecided_submodule,
     [] { KB_SITE_MESSAGE("web"); }, "floor/empty_call",
     "kestav/dropped:submodule_undecided_by_two_bytes", nullptr},
    // A file's drop still opens the file: never remembered.
    {"kestav/site_file_below_threshold", prepare_written, [] { KB_SITE_MESSAGE("archive"); },
     "floor/open_close", "kestav/file_below_threshold", nullptr},
    {"kestav/stdout_on_dev_null", prepare_written, [] { kestav_message("web"); },
     "floor/format_to_dev_null", "spdlog/file_sink_on_dev_null", nullptr},
    {"kestav/file", prepare_written, [] { kestav_message("store"); }, "floor/open_write_close",
     "spdlog/file_sink_flush_each", "spdlog/file_sink_buffered"},
    // A file in /tmp, against one elsewhere: what the look at its owner costs.
    {"kestav/file_in_tmp", prepare_written, [] { kestav_message("shared"); }, "kestav/file",
     "floor/open_write_close", nullptr},
    // A file in a directory of the program's in /tmp: walked at every open,
    // since anyone may make that directory again once it is removed.
    {"kestav/file_below_tmp", prepare_written, [] { kestav_message("below"); }, "kestav/file",
     "floor/open_write_close", nullptr},
    {"kestav/file_below_threshold", prepare_written, [] { kestav_message("archive"); },
     "floor/open_close", "spdlog/filtered_by_level", nullptr},

    {"floor/empty_call", prepare_none, empty_call, nullptr, nullptr, nullptr},
    {"floor/format_to_dev_null", prepare_null_stream, format_floor, nullptr, nullptr, nullptr},
    {"floor/open_write_close", prepare_append_floor, append_floor, nullptr, nullptr, nullptr},
    {"floor/open_close", prepare_append_floor, open_close_floor, nullptr, nullptr, nullptr},

    {"spdlog/filtered_by_level", prepare_spdlog_filtered, spdlog_message, nullptr, nullptr,
     nullptr},
    {"spdlog/file_sink_on_dev_null", prepare_spdlog_null, spdlog_message, nullptr, nullptr,
     nullptr},
    {"spdlog/file_sink_buffered", prepare_spdlog_file, spdlog_message, nullptr, nullptr, nullptr},
    {"spdlog/file_sink_flush_each", prepare_spdlog_file_flush, spdlog_message, nullptr, nullptr,
     nullptr},

    KB_SIZED(100),
    KB_SIZED(4000),
    KB_SIZED(5000),
    KB_SIZED(20000),
    KB_SIZED(60000),
    KB_SIZED(65536),

    KB_SHAPE(0, "private"),
    KB_SHAPE(1, "tmp"),
    KB_SHAPE(2, "tmp_a"),
    KB_SHAPE(3, "tmp_a_b"),
    KB_SHAPE(4, "var_tmp_x_a_b"),
};
inline constexpr std::size_t case_count = sizeof cases / sizeof cases[0];

// Sets up what the cases need; call once before any prepare function.
void start();
// Releases the library and the peers' files.
void finish();

}  // namespace kb
