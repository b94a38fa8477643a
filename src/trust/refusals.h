// Why the library refuses a path it was given: the configuration file or a
// destination. One row per refusal, with its one wording, shared by the
// library's diagnostics and kestav-check. Not installed.
#pragma once

namespace kestav {

// Names each outcome of the trust rules and ties it to the text shown for it. The rules return the
// first refusal they meet, the walker keeps it in `why` and sets EACCES, and refusal_of turns it
// into a row of refusal_rows. The value only identifies a row, so a new enumerator needs a row of
// its own; without one the lookup ends at the row of `none`, whose words are empty.
enum class refusal : unsigned char {
    none,
    not_regular,
    foreign_owner,
    // Tested before the link count and the group: a configuration file of mode 0666 with two links
    // is reported as this, not as hard_links.
    writable_by_others,
    hard_links,
    // With effective group 1000, a file of mode 0664 and group 50 gets this, privileged or not;
    // group 0 passes.
    foreign_group,
    // Only the configuration's walk gives this and the next one, and only unprivileged: this for a
    // link as last component, the next for one earlier on the way.
    foreign_link,
    foreign_directory_link,
    not_root_owned,
    not_root_link,
    // Left for a privileged program whose effective group is the file's own non-root group; any
    // other non-root group has already given foreign_group.
    group_not_root,
    cannot_examine,
    // For the configuration, the file opened has another device or inode than the one judged just
    // before, or the open met a link (ELOOP).
    kept_changing,
    // Unlike planted_directory, being the directory owner's is no excuse: with effective user
    // 1000, a link of user 1001 is refused even in a group-writable directory of 1001.
    planted_link,
    planted_directory,
    // A regular file of the directory's owner passes, but a FIFO or socket must be root's or the
    // effective user's.
    planted_file,
    shared_hard_links,
    not_root_directory,
    // Decided from the path's first character, before any directory is opened.
    relative_privileged,
    // Comes after the rules on the entry itself, so a foreign link in a directory of mode 0777 is
    // reported as planted_link. A missing last component gets it too.
    renamable_directory,
    // Also the answer when fstatfs fails on the link, so a file system that cannot be identified
    // is refused.
    magic_link,
    creates_none,
};

// The library writes "<path> <words>" on standard error; kestav-check shows
// the words, the code (--json) and why the rule is there.
struct refusal_row {
    refusal why;
    // Spells the enumerator's name in each row.
    const char *code;
    // Starts with a verb, since the path is printed before it as the subject.
    const char *words;
    const char *reason;
};

// Found by searching, not by position, so rows may be reordered, except that `none` must stay
// first: refusal_of falls back to row 0.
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
    {refusal::planted_link, "planted_link",
     "is reached through a link another user made in a directory others may write to",
     "anyone (of its group, or its owner) may put a link there; only root's and the program's "
     "effective user's are followed"},
    {refusal::planted_directory, "planted_directory",
     "is reached through a directory another user made in a directory others may write to",
     "anyone may put a directory there, and fill it with links; only root's, the program's "
     "effective user's and the directory owner's are entered"},
    {refusal::planted_file, "planted_file",
     "is a file another user made in a directory others may write to",
     "anyone may put a file, FIFO or socket there; only root's, the program's effective user's "
     "and, for a file in a directory where others may only add, the directory owner's are "
     "used"},
    {refusal::shared_hard_links, "shared_hard_links",
     "has more than one hard link in a directory others may write to",
     "where the kernel does not forbid it, anyone may give another user's file a second name "
     "there"},
    {refusal::not_root_directory, "not_root_directory",
     "is reached through a directory not owned by root (the program runs privileged)",
     "a privileged program enters only directories that root owns: the user who runs it must "
     "not steer it"},
    {refusal::relative_privileged, "relative_privileged",
     "is a relative path (the program runs privileged)",
     "the user who runs a privileged program chooses the directory it starts in"},
    {refusal::renamable_directory, "renamable_directory",
     "is reached through a directory anyone may rename in (writable by all without the sticky "
     "bit)",
     "without the sticky bit anyone may rename or remove what it holds, its owner's links, files "
     "and directories included, and put any of them where the program writes"},
    {refusal::magic_link, "magic_link",
     "is reached through a link of /proc or /dev/fd (the program runs privileged)",
     "the links of /proc/self, /proc/*/fd, /proc/*/cwd and /dev/fd are root's, but the user who "
     "runs a privileged program chose what they lead to"},
    {refusal::creates_none, "creates_none",
     "does not exist, and a privileged program whose effective user is not root creates no file",
     "a file it made would belong to the user who runs it, or to a group of theirs; it appends "
     "only to root's existing files"},
};

// The reference is to the static table, so it and its strings stay valid for the whole run.
inline const refusal_row &refusal_of(refusal why) noexcept {
    for (const refusal_row &row : refusal_rows) {
        if (row.why == why) return row;
    }
    return refusal_rows[0];
}

}  // namespace kestav
