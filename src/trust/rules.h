// Who may have chosen what a path meets, judged one component at a time:
// the directory classes and the rules for what each may hold. Used by the
// walker and by the checks of the last component. Not installed.
#pragma once

#include "trust/process_ids.h"
#include "trust/refusals.h"

#include <cstdint>
#include <sys/stat.h>

namespace kestav {

// A directory, by who besides root and the effective user may change what
// it holds. Trust in a directory is trust in everyone who can change it.
enum class directory_class : std::uint8_t {
    kept,  // no one else
    // Writable by all with the sticky bit, or sticky and writable by its
    // group (/tmp): anyone may add entries, only their owners (and the
    // directory's) rename or remove them.
    shared,
    // Writable by its group without the sticky bit, or owned by another
    // user: the group's members, or the owner, may rename or remove
    // anything it holds. The rules are the shared ones.
    narrowed,
    // Writable by all without the sticky bit: anyone may rename anything it
    // holds, the owner's entries and directories included. Refused.
    renamable,
};

directory_class class_of(const struct stat &dir, uid_t euid) noexcept;

// Only root and the effective user decide what may not be trusted blindly.
inline bool trusted_owner(uid_t owner, const process_ids &ids) noexcept {
    return owner == 0 || owner == ids.euid;
}

struct rules {
    process_ids ids;
    bool configuration;  // the configuration's own rules apply too

    static rules of_process(bool configuration) noexcept { return {current_ids(), configuration}; }

    // A link held by link_fd (status st) in the directory dir.
    refusal link(int link_fd, const struct stat &st, const struct stat &dir,
                 bool last) const noexcept;
    // A directory on the way, in the directory dir.
    refusal directory(const struct stat &st, const struct stat &dir) const noexcept;
    // What the path names, once it is known not to be a link, in a directory
    // of that class and owner.
    refusal final(const struct stat &st, uid_t directory_owner, directory_class in) const noexcept;
    // The configuration file itself.
    refusal file(const struct stat &st) const noexcept;
};

}  // namespace kestav
