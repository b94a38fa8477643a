// Where the configuration file is, and whether the library trusts it enough
// to read it: the rules, and the one wording of each refusal. Not installed.
#pragma once

#include <cstdio>
#include <sys/stat.h>

namespace kestav {

inline constexpr const char *config_path = "/tmp/kestav.conf";

enum class refusal : unsigned char {
    none,
    not_regular,
    foreign_owner,
    writable_by_others,
    hard_links,
    foreign_group,
    foreign_link,
    foreign_directory_link,
    not_root_owned,
    not_root_link,
    group_not_root,
    cannot_examine,
    kept_changing,
};

// One row per refusal: the library writes "<path> <words>, ignoring it" on
// standard error; kestav-check shows the words, the code (--json) and why
// the rule is there.
struct refusal_row {
    refusal why;
    const char *code;
    const char *words;
    const char *reason;
};

inline constexpr refusal_row refusal_rows[] = {
    {refusal::none, "none", "", ""},
    {refusal::not_regular, "not_regular", "is not a regular file",
     "a FIFO, device, socket or directory could block or never end"},
    {refusal::foreign_owner, "foreign_owner", "is owned by another user",
     "its owner, neither the program's effective user nor root, would choose where the program "
     "writes"},
    {refusal::writable_by_others, "writable_by_others", "is writable by others",
     "any user could change it"},
    {refusal::hard_links, "hard_links", "has more than one hard link",
     "whoever made the other name, possibly another user, chose which file is found here"},
    {refusal::foreign_group, "foreign_group", "is writable by another group",
     "it is group-writable and its group is neither root's nor the program's effective group"},
    {refusal::foreign_link, "foreign_link", "is a link owned by another user",
     "the link's owner, neither the program's effective user nor root, chose its target"},
    {refusal::foreign_directory_link, "foreign_directory_link",
     "is reached through a link owned by another user",
     "a link that stands for a directory on the way belongs to another user, who chose where it "
     "leads"},
    {refusal::not_root_owned, "not_root_owned",
     "is not owned by root (the program runs privileged)",
     "a set-user-ID, set-group-ID or file-capability program trusts only root's files: the user "
     "who runs it must not steer it"},
    {refusal::not_root_link, "not_root_link",
     "is reached through a link not owned by root (the program runs privileged)",
     "a privileged program follows only links that root owns"},
    {refusal::group_not_root, "group_not_root",
     "is writable by a group other than root's (the program runs privileged)",
     "a privileged program trusts no group but root's"},
    {refusal::cannot_examine, "cannot_examine", "cannot be examined", "fstat failed on it"},
    {refusal::kept_changing, "kept_changing", "changed while it was examined",
     "it was replaced again and again while the library checked it"},
};

const refusal_row &refusal_of(refusal why) noexcept;

// What open_config found.
struct config_verdict {
    refusal why = refusal::none;
    int error = 0;        // errno when it could not be opened at all (ENOENT: there is none)
    bool judged = false;  // st is the file judged, or the link that was refused
    struct stat st {};
};

// Resolves path one component at a time, judging every symbolic link met
// (those that stand for directories too) before following it, and opens the
// file it leads to without blocking, then judges what it opened: a regular
// file with one name, owned by the effective user or root, writable by no
// other user and by no group but root's or the effective group; reached
// through links owned by the effective user or root. A privileged program
// (AT_SECURE) trusts root alone, for the file, its group and the links.
// Returns the stream, or nullptr with v saying why. Not reentrant: callers
// take turns (the library's loads run under the writer lock).
std::FILE *open_config(const char *path, config_verdict &v) noexcept;

// The same, with *refusal the refusal's words, or nullptr when the file
// cannot be opened at all (errno says why).
std::FILE *open_config(const char *path, const char **refusal) noexcept;

}  // namespace kestav
