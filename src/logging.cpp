// The logging call: the drop test, a pending reload, the decision under the
// table's lock and the writing.
#include "config_loader.h"
#include "kestav.h"
#include "line_writer.h"
#include "routing.h"
#include "state.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestav {

namespace {

// A file destination's path, copied while the table is locked, so that the
// file is opened and written after the lock is released.
class path_copy {
public:
    path_copy() noexcept = default;
    path_copy(const path_copy &) = delete;
    path_copy &operator=(const path_copy &) = delete;
    ~path_copy() { std::free(heap_); }

    bool assign(const char *path) noexcept {
        const std::size_t n = std::strlen(path);
        if (n < sizeof local_) {
            std::memcpy(local_, path, n + 1);
            return true;
        }
        heap_ = strdup(path);  // longer than any line of the file: a program's own row
        return heap_ != nullptr;
    }
    const char *get() const noexcept { return heap_ != nullptr ? heap_ : local_; }

private:
    char local_[line_buffer_size];
    char *heap_ = nullptr;
};

// True only for a message that the full decision would drop, tested in few
// enough instructions that the exported function stays close to an empty
// call; what it cannot decide cheaply it leaves to deliver. It reads the
// published index without a lock: a drop counts only if no reload published
// meanwhile. The index of no configuration holds no row, so it finds none.
// Sets row and seen (the generation it read) when it found a row.
inline __attribute__((always_inline)) bool surely_dropped(const char *file, const char *module,
                                                          const char *submodule,
                                                          std::uint32_t level, const char *format,
                                                          int &row, std::uint64_t &seen) noexcept {
    if (module == nullptr) return true;
    const std::uint64_t generation = g_published.read_begin();
    const module_index &index = g_published.index();
    const std::uint32_t candidates = shared_read(
        index.by_first[static_cast<unsigned char>(module[0])]);
    // One atomic word, written whole by a reload: 0 is what one whole
    // configuration says, the one in use or the one being published, so this
    // drop needs no check.
    if (candidates == 0) return true;
    // The lowest row of the group, compared here as find_module would; when
    // it differs, any further rows with the same first byte are left to the
    // full lookup, so that this test needs few registers.
    // Through unsigned: tzcnt already zero-extends, a sign extension would cost.
    const std::size_t found = static_cast<unsigned>(__builtin_ctz(candidates));
    // The row's name, each byte read once, against the caller's, read only
    // while it has matched so far (so never past its terminator). Its first
    // byte too, against the caller's: in an index being rewritten the name may
    // not be the one the group bit was set for. The last byte of every name
    // slot is 0.
    const char *own = index.name[found];
    char matched = shared_read(own[0]);
    if (matched != module[0]) {
        return (candidates & (candidates - 1)) == 0 && g_published.unchanged_since(generation);
    }
    for (std::size_t i = 1; matched != '\0'; ++i) {
        matched = shared_read(own[i]);
        if (matched != module[i]) {
            return (candidates & (candidates - 1)) == 0 && g_published.unchanged_since(generation);
        }
    }
    row = static_cast<int>(found);
    seen = generation;
    if (shared_read(index.kind[found]) == destination::file) return false;
    if (format == nullptr || level < shared_read(index.level[found])) {
        return g_published.unchanged_since(generation);
    }
    const std::uint8_t lists = shared_read(index.lists[found]);
    if (((lists & module_index::has_submodule_list) &&
         (submodule == nullptr || !index.submodules[found].may_match(submodule))) ||
        ((lists & module_index::has_file_list) &&
         (file == nullptr || !index.files[found].may_match(file)))) {
        return g_published.unchanged_since(generation);
    }
    return false;
}

// The standard stream a row sends a message of this level to, or nullptr
// for a file destination.
std::FILE *standard_stream(destination kind, std::uint32_t level) noexcept {
    switch (kind) {
    case destination::standard_output: return stdout;
    case destination::standard_error: return stderr;
    case destination::standard_by_level: return level_goes_to_stdout(level) ? stdout : stderr;
    case destination::file: break;
    }
    return nullptr;
}

// The stream of a message that passes a row with a standard stream and no
// lists: the index alone decides it, so the table's lock is not needed.
// nullptr when the row is anything else, or when a reload published since
// the drop test found the row (its reads and these then go through the lock).
std::FILE *stream_without_lists(int row, std::uint64_t seen, std::uint32_t level,
                                const char *format) noexcept {
    const module_index &index = g_published.index();
    const destination kind = shared_read(index.kind[row]);
    if (kind == destination::file || shared_read(index.lists[row]) != 0 || format == nullptr ||
        level < shared_read(index.level[row]) || !g_published.unchanged_since(seen)) {
        return nullptr;
    }
    return standard_stream(kind, level);
}

// Everything after the drop test: a pending reload, the decision (from the
// index for a row without lists, else under the table's read lock, for the
// same row as the drop test when no reload came in between), then the
// writing, outside the lock.
// The caller's arguments come first, in the registers they arrived in.
__attribute__((noinline, cold)) std::int32_t deliver(const char *file, std::int32_t line,
                                                     const char *module, const char *submodule,
                                                     std::uint32_t level, const char *format,
                                                     std::va_list args, int row,
                                                     std::uint64_t seen) noexcept {
    if (g_state.reload_pending.load(std::memory_order_relaxed) != 0) {
        take_pending_reload();
        row = -1;
    }
    std::FILE *stream = row >= 0 ? stream_without_lists(row, seen, level, format) : nullptr;
    // Before anything else is set up, so that the call can end in the writer's.
    if (stream != nullptr) {
        return write_line(line_sink{stream, -1}, file, line, module, submodule, level, format,
                          args);
    }
    path_copy path;
    bool passes;
    {
        const table_read_guard reading;
        // No reload publishes while the lock is held: the generation is stable.
        const module_index &index = g_published.index();
        if (row < 0 || g_published.read_begin() != seen) {
            const found_row f = look_up(g_state.config_invalid == 0, g_state.module_count, index,
                                        g_allmodules, module);
            if (f.outcome != lookup::found) return 0;
            row = f.row;
        }
        const module_entry &entry = g_allmodules[row];
        passes = format != nullptr &&
                 filter_message(entry, submodule, file, level) == verdict::write;
        // A file destination is opened before its filters count (it is
        // created even when the message is dropped); a standard stream only
        // when the message passes.
        stream = standard_stream(shared_read(index.kind[row]), level);
        if (stream != nullptr ? !passes : !path.assign(entry.outputto)) return 0;
    }
    if (stream != nullptr) {
        return write_line(line_sink{stream, -1}, file, line, module, submodule, level, format,
                          args);
    }
    // A dropped message only has to leave the file existing: one look
    // suffices when something is there already (a FIFO or a device is then
    // not opened either), and the open below creates it when nothing is.
    // access is the cheapest look; when it fails for any reason, the open
    // decides, as it always did.
    if (!passes && ::access(path.get(), F_OK) == 0) return 0;
    // What "a+" opens, plus close-on-exec.
    const int fd = ::open(path.get(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    std::int32_t result = 0;
    if (passes) {
        result = write_line(line_sink{nullptr, fd}, file, line, module, submodule, level, format,
                            args);
    }
    if (::close(fd) != 0 && result > 0) result = -1;
    return result;
}

}  // namespace

}  // namespace kestav

using namespace kestav;

// No stack protector here: the only local array is the va_list, handed on
// untouched, and the canary would cost the drop path a tenth of its length.
// deliver and the line writer, which own the buffers, keep theirs.
extern "C" KESTAV_API __attribute__((no_stack_protector)) std::int32_t _kestav(
    const char *file, std::int32_t line, const char *module, const char *submodule,
    std::uint32_t level, const char *format, ...) {
    // Most messages are dropped: decide that here, without a call or a frame to save.
    int row = -1;
    std::uint64_t seen = 0;
    if (__builtin_expect(g_state.reload_pending.load(std::memory_order_relaxed) == 0, 1) &&
        surely_dropped(file, module, submodule, level, format, row, seen)) {
        return 0;
    }
    std::va_list args;
    va_start(args, format);
    const std::int32_t result = deliver(file, line, module, submodule, level, format, args, row,
                                        seen);
    va_end(args);
    return result;
}
