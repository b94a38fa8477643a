// Formats one log line into a buffer, once per call; it hands nothing over:
// each destination's writer hands over its own bytes from it. Not installed.
#pragma once

#include "core/message.h"

#include <cstddef>
#include <cstdlib>

namespace kestav {

// The line's storage, in the writer's frame: most lines fit on the stack;
// longer ones take exactly the heap they need.
class line_buffer {
public:
    line_buffer() noexcept = default;
    line_buffer(const line_buffer &) = delete;
    line_buffer &operator=(const line_buffer &) = delete;
    ~line_buffer() {
        if (data_ != stack_) std::free(data_);
    }

    char *data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    // At least `size` bytes in the fresh buffer; false when the heap has none,
    // or for more than a line whose length a result can count.
    bool reserve(std::size_t size) noexcept;
    // Exactly `size` bytes, the first `keep` copied over; false when the
    // heap has none (the buffer is then gone).
    bool grow_keeping(std::size_t size, std::size_t keep) noexcept;
    // The message of `len` bytes after the first `header_len` copied as the
    // line shows it (line_text.h), `grows` bytes longer, into a buffer of
    // exactly the line's size; false as grow_keeping.
    bool rewrite_message(std::size_t header_len, std::size_t len, std::size_t grows) noexcept;

private:
    char stack_[4096];
    char *data_ = stack_;
    std::size_t size_ = sizeof stack_;
};

// A formatted line, "[stamp] LEVEL:(file,line) module[.submodule]: message\n",
// at the start of its buffer: its length and where its parts begin.
struct formatted_line {
    std::size_t len = 0;         // with its newline; 0 when it could not be made
    std::size_t level_at = 0;    // where the level begins, after "[stamp] "
    std::size_t message_at = 0;  // where the message begins
};

// Where one of the caller's names is in a formatted line, as the line shows
// it: its offset from the buffer's start and its length.
struct name_in_line {
    std::size_t at = 0, len = 0;
};
// The source file (or "(null)"), the module and the sub-module (len 0 when
// there is none) of a formatted line.
struct names_in_line {
    name_in_line file, module, submodule;
};

// The line of the call `m` (its args set) in `buf`; `len` 0 when the message
// cannot be formatted, would make the line longer than a result can count,
// or the heap has no room for it. The caller's newlines are followed by a
// tab, which keeps the caller's text from starting a line that looks like
// one of the library's. Where the names are in it goes to `names` when that
// is given.
formatted_line format_line(line_buffer &buf, const message &m,
                           names_in_line *names = nullptr) noexcept;

// The same with the caller's newlines as the caller wrote them, for a record
// whose fields carry their own lengths (a journal entry), and where the
// names are in it, for the record's fields of their own.
formatted_line format_line_newlines_as_written(line_buffer &buf, const message &m,
                                               names_in_line &names) noexcept;

}  // namespace kestav
