// The caller's errno, kept: a logging call leaves errno as it found it, and
// "%m" shows the caller's value. Not installed.
#pragma once

#include <cerrno>

namespace kestav {

// errno as it was, put back at the end of the scope, and by put_back()
// before a step that reads it. Put in place around the steps that may change
// it, not on a path that changes nothing.
class errno_kept {
public:
    errno_kept() noexcept : where_(&errno), saved_(*where_) {}
    ~errno_kept() { put_back(); }
    errno_kept(const errno_kept &) = delete;
    errno_kept &operator=(const errno_kept &) = delete;

    void put_back() const noexcept { *where_ = saved_; }

private:
    int *where_;
    int saved_;
};

}  // namespace kestav
