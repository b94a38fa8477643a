// The logging call: pending reload, module lookup, destination and filters.
#include "internal.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestav {

bool level_goes_to_stdout(std::uint32_t level) noexcept {
    return level == KESTAV_LEVEL_DEBUG || level == KESTAV_LEVEL_INFO;
}

destination destination_of(const module_entry &entry) noexcept {
    if (entry.outputto == nullptr) return destination::standard_by_level;
    if (std::strcmp(entry.outputto, "/dev/stdout") == 0) return destination::standard_output;
    if (std::strcmp(entry.outputto, "/dev/stderr") == 0) return destination::standard_error;
    return destination::file;
}

static bool submodule_matches(const char *pattern, const char *submodule) noexcept {
    const std::size_t len = std::strlen(pattern);
    if (len > 0 && pattern[len - 1] == '*') return std::strncmp(submodule, pattern, len - 1) == 0;
    return std::strcmp(submodule, pattern) == 0;
}

// Slots in use, bounded by the fixed array whatever a program wrote in count.
static int used_slots(const string_list &list) noexcept {
    return list.count < KESTAV_MAX_STRINGS ? list.count : KESTAV_MAX_STRINGS;
}

verdict filter_message(const module_entry &entry, const char *submodule, const char *file,
                       std::uint32_t level) noexcept {
    if (level < entry.level) return verdict::below_threshold;
    if (const string_list *patterns = entry.modules) {
        if (submodule == nullptr) return verdict::no_submodule;
        const int n = used_slots(*patterns);
        if (n <= 0) return verdict::empty_submodule_list;
        int i = 0;
        while (i < n && !submodule_matches(patterns->items[i], submodule)) ++i;
        if (i == n) return verdict::submodule_mismatch;
    }
    if (const string_list *files = entry.files) {
        const int n = used_slots(*files);
        if (n <= 0) return verdict::empty_file_list;
        if (file == nullptr) return verdict::file_mismatch;
        int i = 0;
        while (i < n && std::strcmp(files->items[i], file) != 0) ++i;
        if (i == n) return verdict::file_mismatch;
    }
    return verdict::write;
}

}  // namespace kestav

using namespace kestav;

extern "C" KESTAV_API std::int32_t _kestav(const char *file, std::int32_t line, const char *module,
                                           const char *submodule, std::uint32_t level,
                                           const char *format, ...) {
    if (g_state.reload_pending.load(std::memory_order_relaxed) != 0) {
        load_config();
        // Cleared after the load: a signal that arrives meanwhile needs no second load.
        g_state.reload_pending.store(0, std::memory_order_relaxed);
    }
    if (g_state.config_invalid != 0) return 0;
    if (module == nullptr || g_state.module_count < 1) return 0;
    const int row = find_module(g_state.index, g_allmodules, module);
    if (row < 0) return 0;
    const module_entry &entry = g_allmodules[row];

    line_sink sink{nullptr, -1};
    switch (destination_of(entry)) {
    case destination::standard_by_level:
        sink.stream = level_goes_to_stdout(level) ? stdout : stderr;
        break;
    case destination::standard_output:
        sink.stream = stdout;
        break;
    case destination::standard_error:
        sink.stream = stderr;
        break;
    case destination::file:
        // What "a+" opens, plus close-on-exec; created even if the message is then dropped.
        sink.fd = ::open(entry.outputto, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (sink.fd < 0) return 0;
        break;
    }

    std::int32_t result = 0;
    if (format != nullptr && filter_message(entry, submodule, file, level) == verdict::write) {
        std::va_list args;
        va_start(args, format);
        result = write_line(sink, file, line, module, submodule, level, format, args);
        va_end(args);
    }
    if (sink.fd >= 0 && ::close(sink.fd) != 0 && result > 0) result = -1;
    return result;
}
