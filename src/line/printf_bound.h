// The most bytes vsnprintf can print for a format and its arguments, found
// without printing them. Not installed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace kestav {

inline constexpr std::size_t no_bound = SIZE_MAX;

// At least as many bytes as vsnprintf prints for `format` and `*args` (which
// it reads, as vsnprintf would), or no_bound for what it does not know:
// positional arguments, the ' and I flags, a conversion a program
// registered, a width or precision over INT_MAX, or a total over INT_MAX.
// Leaves errno as it was.
std::size_t printf_bound(const char *format, std::va_list *args) noexcept;

}  // namespace kestav
