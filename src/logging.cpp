// The logging call: pending reload, module lookup, destination and filters.
#include "config_loader.h"
#include "kestav.h"
#include "line_writer.h"
#include "routing.h"
#include "state.h"

#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestav {

namespace {

enum class route { drop, stream, file };

// The decision for a found row: a file destination is opened before its
// filters run (it is created even when the message is dropped); a standard
// stream is only chosen, so its filters can run first.
route route_of_row(const char *file, const char *submodule, std::uint32_t level,
                   const char *format, int row) noexcept {
    if (g_index.kind[row] == destination::file) return route::file;
    if (format == nullptr || filter_message(g_allmodules[row], submodule, file, level) != verdict::write) {
        return route::drop;
    }
    return route::stream;
}

// Everything a call decides once any pending reload is done.
route route_of(const char *file, const char *module, const char *submodule, std::uint32_t level,
               const char *format, int &row) noexcept {
    if (g_state.config_invalid != 0) return route::drop;
    if (module == nullptr || g_state.module_count < 1) return route::drop;
    row = find_module(g_index, g_allmodules, module);
    if (row < 0) return route::drop;
    return route_of_row(file, submodule, level, format, row);
}

// True only for a message that route_of would drop, tested in few enough
// instructions that the exported function stays close to an empty call; what
// it cannot decide cheaply it leaves to route_of. The index holds only the
// first module_count rows, so a count of 0 finds no row. Sets row when it
// found one.
inline __attribute__((always_inline)) bool surely_dropped(const char *file, const char *module,
                                                          const char *submodule,
                                                          std::uint32_t level, const char *format,
                                                          int &row) noexcept {
    if (g_state.config_invalid != 0 || module == nullptr) return true;
    const module_index &index = g_index;
    const std::uint32_t candidates = index.by_first[static_cast<unsigned char>(module[0])];
    if (candidates == 0) return true;
    // The lowest row of the group, compared here as find_module would; when
    // it differs, any further rows with the same first byte are left to the
    // full lookup, so that this test needs few registers.
    const unsigned found = static_cast<unsigned>(__builtin_ctz(candidates));
    if (const char *own = index.name[found]; own[0] != '\0') {
        for (std::size_t i = 1; own[i - 1] != '\0'; ++i) {
            if (own[i] != module[i]) return (candidates & (candidates - 1)) == 0;
        }
    }
    row = static_cast<int>(found);
    if (index.kind[found] == destination::file) return false;
    if (format == nullptr || level < index.level[found]) return true;
    if ((index.lists[found] & module_index::has_submodule_list) &&
        (submodule == nullptr || !index.submodules[found].may_match(submodule))) {
        return true;
    }
    if ((index.lists[found] & module_index::has_file_list) &&
        (file == nullptr || !index.files[found].may_match(file))) {
        return true;
    }
    return false;
}

__attribute__((noinline)) std::int32_t deliver(int row, const char *file, std::int32_t line,
                                               const char *module, const char *submodule,
                                               std::uint32_t level, const char *format,
                                               std::va_list args) noexcept {
    if (g_state.reload_pending.load(std::memory_order_relaxed) != 0) {
        load_config();
        // Cleared after the load: a signal that arrives meanwhile needs no second load.
        g_state.reload_pending.store(0, std::memory_order_relaxed);
        row = -1;
    }
    const route way = row < 0 ? route_of(file, module, submodule, level, format, row)
                              : route_of_row(file, submodule, level, format, row);
    if (way == route::drop) return 0;
    const module_entry &entry = g_allmodules[row];
    if (way == route::stream) {
        const destination kind = g_index.kind[row];
        const bool to_stdout = kind == destination::standard_output ||
                               (kind == destination::standard_by_level && level_goes_to_stdout(level));
        return write_line(line_sink{to_stdout ? stdout : stderr, -1}, file, line, module, submodule,
                          level, format, args);
    }
    // What "a+" opens, plus close-on-exec.
    const int fd = ::open(entry.outputto, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    std::int32_t result = 0;
    if (format != nullptr && filter_message(entry, submodule, file, level) == verdict::write) {
        result = write_line(line_sink{nullptr, fd}, file, line, module, submodule, level, format, args);
    }
    if (::close(fd) != 0 && result > 0) result = -1;
    return result;
}

}  // namespace

}  // namespace kestav

using namespace kestav;

extern "C" KESTAV_API std::int32_t _kestav(const char *file, std::int32_t line, const char *module,
                                           const char *submodule, std::uint32_t level,
                                           const char *format, ...) {
    // Most messages are dropped: decide that here, without a call or a frame to save.
    int row = -1;
    if (__builtin_expect(g_state.reload_pending.load(std::memory_order_relaxed) == 0, 1) &&
        surely_dropped(file, module, submodule, level, format, row)) {
        return 0;
    }
    std::va_list args;
    va_start(args, format);
    const std::int32_t result = deliver(row, file, line, module, submodule, level, format, args);
    va_end(args);
    return result;
}
