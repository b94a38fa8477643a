// Where the configuration file is, and whether the library trusts it enough
// to read it. Its rules and the walk that applies them are path_trust's, the
// wording of each refusal refusals.h's. Not installed.
#pragma once

#include "trust/path_trust.h"
#include "trust/refusals.h"

namespace kestav {

inline constexpr const char *config_path = "/tmp/kestav.conf";

// What open_config found.
using config_verdict = walk_verdict;

// Opens path for reading as open_judged does (path_trust.h); a file replaced
// between its judgement and its opening is judged again, and only one that
// keeps changing is refused. Returns the descriptor (close-on-exec), or -1
// with v saying why.
int open_config(const char *path, config_verdict &v) noexcept;

// The same, with *refusal the refusal's words, or nullptr when the file
// cannot be opened at all (errno says why).
int open_config(const char *path, const char **refusal) noexcept;

}  // namespace kestav
