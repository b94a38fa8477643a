// The walk of a path one component at a time, each looked up in a directory
// held open and judged by the rules (rules.h) before the walk goes on, so
// that nothing renamed meanwhile redirects it. Not installed.
#pragma once

#include "trust/last_step.h"
#include "trust/refusals.h"
#include "trust/rules.h"

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

namespace kestav {

// What a judging walk saw.
struct judgement {
    bool stable = true;          // nothing before the last component can change but by its owners
    bool final_link = false;     // the last component was a link (followed)
    bool followed_link = false;  // a link anywhere on the way
    directory_class last_class = directory_class::kept;  // of the last component's directory
    uid_t directory_owner = 0;                           // of that directory
    refusal found = refusal::none;  // what a judging walk found refused, as it is now
};

enum class purpose {
    judge,        // fills the judgement, opens nothing
    destination,  // opens with the caller's flags; O_CREAT creates the last component
    configuration,
    list_open,  // reports each directory others may change
};

// Walks path; run returns the opened descriptor, or 0 for purpose::judge and
// list_open; -1 with errno on failure (EACCES and `why` for a refusal).
class walker {
public:
    walker(purpose p, const rules &r, int flags, mode_t mode) noexcept
        : purpose_(p), rules_(r), step_(last_step::of(r, flags, mode)) {}
    ~walker();
    walker(const walker &) = delete;
    walker &operator=(const walker &) = delete;

    int run(const char *path) noexcept;

    // After a destination was opened with no link on the way: the directory
    // that holds it, open (O_PATH), now the caller's, and its status; -1
    // otherwise.
    int take_directory(struct stat &dir_st) noexcept;

    judgement judged;
    refusal why = refusal::none;
    bool examined = false;  // st holds what was judged last
    struct stat st {};
    void (*found)(const char *dir, void *data) = nullptr;
    void *found_data = nullptr;

private:
    struct component {
        char name[256];
        std::size_t end;  // where the name ends in what is left to walk
        bool last;        // nothing but slashes after it
        bool bare;        // and not even those
    };
    bool start(const char *path) noexcept;
    bool next_component(std::size_t pos, component &c) noexcept;
    int step(std::size_t &pos, int &links) noexcept;
    int at_directory() noexcept;
    int at_last(int fd, const char *name) noexcept;
    int open_configuration(const char *name) noexcept;
    int open_last(const char *name) noexcept;
    bool follow_link(int fd, bool last, std::size_t end, int &links) noexcept;
    bool descend(int fd, const char *name) noexcept;
    bool enter(const char *where) noexcept;
    void note_walked(const char *name) noexcept;
    void report_if_open() noexcept;
    int fail(int err) noexcept;
    int unstable() noexcept;
    int refuse(refusal r) noexcept;

    purpose purpose_;
    rules rules_;
    last_step step_;
    bool opened_ = false;
    int dir_ = -1;
    struct stat dir_st_ {};
    // What is left to walk, a link's target while it is put in place, and
    // the directories walked so far (for reports). Not on the stack: a
    // logging call may run on a small one. From a pool claimed without a
    // lock, the heap only when the pool is in use: a walk allocates nothing,
    // also in a child forked while another thread held the allocator's lock.
    struct paths {
        char rest[4096];
        char target[4096];
        char walked[4096];
    };
    paths *paths_ = nullptr;
    int pooled_ = -1;  // paths_'s place in the pool, or -1: from the heap
    bool claim() noexcept;
    std::size_t walked_len_ = 0;
};

}  // namespace kestav
