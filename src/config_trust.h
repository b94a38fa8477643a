// Where the configuration file is, and whether the library trusts it enough
// to read it. Not installed.
#pragma once

#include <cstdio>

namespace kestav {

inline constexpr const char *config_path = "/tmp/kestav.conf";

// Opens a configuration file without blocking on FIFOs or devices and accepts
// it only if it is a regular file owned by the effective user or root and not
// writable by others, reached through symbolic links (if any) owned by the
// effective user or root. On refusal returns nullptr with *refusal set to the
// reason; when the file cannot be opened at all *refusal is nullptr.
std::FILE *open_config(const char *path, const char **refusal) noexcept;
inline constexpr const char *refusal_foreign_link = "is a link owned by another user";

}  // namespace kestav
