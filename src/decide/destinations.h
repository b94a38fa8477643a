// The kinds of destination a row can have, as one table: how a kind is
// decided from the row's configured text, how a line reaches it, and its
// name in reports. Not installed.
#pragma once

#include "kestav.h"
#include "sinks/file_sink.h"
#include "sinks/journal_entry.h"
#include "sinks/socket_cache.h"
#include "sinks/socket_connect.h"
#include "sinks/syslog_record.h"
#include "sinks/system_logger_sink.h"
#include "table/row_facts.h"
#include "trust/path_trust.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace kestav {

struct standard_stream {
    std::FILE *const *stream;
    const char *name;  // in reports
};
// A kind's standard stream by number, so that the table's properties are
// constants for the compiler (an address is not, in every build).
enum class stream_id : std::uint8_t { none, standard_output, standard_error };
inline constexpr standard_stream standard_streams[] = {{nullptr, nullptr},
                                                       {&stdout, "stdout"},
                                                       {&stderr, "stderr"}};

// A kind reached through a writer, handed the path it reaches (never
// nullptr: destination_path of the row's configured text, copied out of the
// table) with the load's judgement of it (path_trust.h), whether the message
// passed the filters, and the message. The writer formats the line itself
// (line_format.h) and hands over its own bytes.
using destination_writer = std::int32_t (*)(const trusted_path &to, bool passes,
                                            const message &m) noexcept;

struct destination_kind {
    // Whether the row's outputto (nullptr when it names none) makes the row
    // this kind; the rows are asked in order, and the last row is not asked:
    // it takes every text left.
    bool (*selects)(const char *outputto) noexcept = nullptr;
    // How a line reaches it: the standard stream for DEBUG and INFO and the
    // one for every other level, or else (streams none) the writer.
    stream_id debug_and_info = stream_id::none;
    stream_id other_levels = stream_id::none;
    destination_writer writer = nullptr;
    // Its writer runs for a dropped message too, which still creates the
    // file: such a message is never dropped from the index alone.
    bool creates_file = false;
    // For a kind whose lines need a receiver: whether one is there now at
    // the path it reaches (for reports; the writer finds out by itself).
    bool (*listens)(const char *path) noexcept = nullptr;
    // Where the path begins in outputto, for a kind whose text has a prefix.
    std::size_t path_offset = 0;
    // The writer that takes the line when this kind's writer finds a socket
    // at the path instead (its result found_socket, file_sink.h): a logger that
    // started after the program, in a file's place.
    destination_writer socket_in_place = nullptr;
    // For a kind reached through a kept socket: the socket made and connected
    // when the configuration loads, handed the path and its trust.
    void (*connect_at_load)(const trusted_path &to) noexcept = nullptr;
    const char *code;   // in the JSON report; the --test target of a kind with a writer
    const char *words;  // in the text report, followed by the text for a kind with a writer
};

// The first row takes a row that names no destination, so the later ones
// are asked only about a text.
inline constexpr destination_kind destination_kinds[] = {
    {.selects = [](const char *outputto) noexcept { return outputto == nullptr; },
     .debug_and_info = stream_id::standard_output,
     .other_levels = stream_id::standard_error,
     .code = "by_level",
     .words = "stdout for DEBUG and INFO, stderr for every other level"},
    {.selects =
         [](const char *outputto) noexcept { return std::strcmp(outputto, "/dev/stdout") == 0; },
     .debug_and_info = stream_id::standard_output,
     .other_levels = stream_id::standard_output,
     .code = "stdout",
     .words = "stdout"},
    {.selects =
         [](const char *outputto) noexcept { return std::strcmp(outputto, "/dev/stderr") == 0; },
     .debug_and_info = stream_id::standard_error,
     .other_levels = stream_id::standard_error,
     .code = "stderr",
     .words = "stderr"},
    {.selects = names_journal,
     .writer = write_to_journal,
     .listens = socket_listens,
     .connect_at_load = connect_at_load,
     .code = "journald",
     .words = "journald's own socket"},
    {.selects = names_journal_explicitly,
     .writer = write_to_journal,
     .listens = socket_listens,
     .path_offset = socket_prefix_length,
     .connect_at_load = connect_at_load,
     .code = "journald",
     .words = "journald's own socket (never a file)"},
    {.selects = names_socket_explicitly,
     .writer = write_to_system_logger,
     .listens = socket_listens,
     .path_offset = socket_prefix_length,
     .connect_at_load = connect_at_load,
     .code = "socket",
     .words = "socket (never a file)"},
    {.selects = names_system_logger,
     .writer = write_to_system_logger,
     .listens = socket_listens,
     .connect_at_load = connect_at_load,
     .code = "system_logger",
     .words = "system logger socket"},
    {.writer = write_to_file,
     .creates_file = true,
     .socket_in_place = write_to_system_logger,
     .code = "file",
     .words = "file"},
};

inline constexpr std::size_t destination_kind_count = std::size(destination_kinds);
static_assert(destination_kind_count <= 32, "one bit per kind in a mask");

constexpr bool kinds_are_sound() noexcept {
    for (const destination_kind &k : destination_kinds) {
        if ((k.debug_and_info == stream_id::none) != (k.other_levels == stream_id::none)) {
            return false;
        }
        if (k.creates_file && k.debug_and_info != stream_id::none) return false;
    }
    return true;
}
static_assert(kinds_are_sound(), "a kind has a stream for every level or none");

inline const destination_kind &kind_of(destination d) noexcept {
    return destination_kinds[static_cast<std::size_t>(d)];
}

// The path a kind with a writer reaches, in the row's outputto.
inline const char *destination_path(destination d, const char *outputto) noexcept {
    return outputto + kind_of(d).path_offset;
}

// The writer a kind's row names for a socket found in place of what its own
// writer looked for.
std::int32_t write_to_socket_in_place(destination d, const trusted_path &to, bool passes,
                                      const message &m) noexcept;

// A kind's writer, handed the path the row reaches in its outputto, and the
// writer its row names for a socket found in place of what it looked for.
inline std::int32_t write_to(destination d, const char *outputto, const path_trust &trust,
                             bool passes, const message &m) noexcept {
    const destination_kind &k = kind_of(d);
    const trusted_path to{outputto + k.path_offset, trust};
    const std::int32_t result = k.writer(to, passes, m);
    return result != found_socket ? result : write_to_socket_in_place(d, to, passes, m);
}

// Whether a receiver listens now at the row's destination, for a kind whose
// lines need one (reports only).
inline bool receiver_listens(destination d, const char *outputto) noexcept {
    const destination_kind &k = kind_of(d);
    return k.listens != nullptr && k.listens(destination_path(d, outputto));
}

// The kind of a row's destination, decided when the table is loaded.
destination destination_of(const module_entry &entry) noexcept;

// A parsed row's record completed (row_settler, config_parser.h): its kind,
// decided once per load, whether it creates a file, and for a kind with a
// writer its path's trust, judged now so that a path that meets no sticky
// directory open to others costs no look more per line.
void settle_row(const module_entry &entry, row_facts &facts) noexcept;

// The standard stream for a level when the row names none.
inline bool level_goes_to_stdout(std::uint32_t level) noexcept {
    return level == KESTAV_LEVEL_DEBUG || level == KESTAV_LEVEL_INFO;
}

// The standard stream of a line of this level, nullptr for a kind with a writer.
inline const standard_stream *standard_stream_of(destination d, std::uint32_t level) noexcept {
    const destination_kind &k = kind_of(d);
    const stream_id id = level_goes_to_stdout(level) ? k.debug_and_info : k.other_levels;
    return id != stream_id::none ? &standard_streams[static_cast<std::size_t>(id)] : nullptr;
}

// The kinds with a given property as a mask, tested in two instructions on
// the logging call's lock-free path.
template <typename Has>
constexpr std::uint32_t kinds_where(Has has) noexcept {
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < destination_kind_count; ++i) {
        if (has(destination_kinds[i])) mask |= std::uint32_t{1} << i;
    }
    return mask;
}
inline bool creates_file(destination d) noexcept {
    constexpr std::uint32_t mask = kinds_where(
        [](const destination_kind &k) { return k.creates_file; });
    return (mask >> static_cast<unsigned>(d)) & 1;
}
inline bool has_writer(destination d) noexcept {
    constexpr std::uint32_t mask = kinds_where(
        [](const destination_kind &k) { return k.debug_and_info == stream_id::none; });
    return (mask >> static_cast<unsigned>(d)) & 1;
}

}  // namespace kestav
