// The configuration's bytes, from a stream or a descriptor, as the pieces of
// its lines. Not installed; for config_parser.cpp only.
#pragma once

#include "table/module_table.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <unistd.h>

namespace kestav {

// The bytes of a stream, for the checker and the tests.
class stream_bytes {
public:
    explicit stream_bytes(std::FILE *in) noexcept : in_(in) {}
    // The next byte, or EOF at the end or after a read error (errno then says why).
    int get() noexcept { return getc_unlocked(in_); }
    void put_back(int c) noexcept { ungetc(c, in_); }
    bool failed() const noexcept { return std::ferror(in_) != 0; }
    bool ended() const noexcept { return std::feof(in_) != 0; }

private:
    std::FILE *in_;
};

// The bytes of a descriptor, read in blocks into the caller's buffer: no
// stream is made, as opening or closing one takes the C library's list of
// streams (rule 1 in state.h).
class descriptor_bytes {
public:
    descriptor_bytes(int fd, char *block, std::size_t size) noexcept
        : fd_(fd), block_(block), size_(size) {}
    int get() noexcept {
        if (at_ == end_ && !refill()) return EOF;
        return static_cast<unsigned char>(block_[at_++]);
    }
    // Only the byte get() returned last.
    void put_back(int) noexcept { --at_; }
    bool failed() const noexcept { return failed_; }
    bool ended() const noexcept { return ended_; }

private:
    bool refill() noexcept {
        if (failed_ || ended_) return false;
        ssize_t n;
        do {
            n = ::read(fd_, block_, size_);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            (n == 0 ? ended_ : failed_) = true;
            return false;
        }
        at_ = 0;
        end_ = static_cast<std::size_t>(n);
        return true;
    }

    int fd_;
    char *block_;
    std::size_t size_;
    std::size_t at_ = 0, end_ = 0;
    bool failed_ = false, ended_ = false;
};

// Reads what fgets would read into a buffer of line_buffer_size bytes, but
// also returns the length, so that NUL bytes cannot hide a newline. A read
// error leaves its errno in *error.
template <typename Bytes>
std::size_t read_piece(Bytes &in, char *buf, int *error) noexcept {
    std::size_t n = 0;
    while (n < line_buffer_size - 1) {
        const int c = in.get();
        if (c == EOF) {
            if (in.failed()) *error = errno;
            break;
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    // Like fgets: a read error yields nothing, not the piece it cut short.
    if (in.failed()) n = 0;
    buf[n] = '\0';
    return n;
}

// The source's lines, read in pieces of at most line_buffer_size - 1 bytes,
// and where the last piece read stands: a line longer than that is read as
// several pieces with the same line number.
template <typename Bytes>
struct piece_reader {
    explicit piece_reader(Bytes &source) noexcept : in(source) {}

    Bytes &in;
    char text[line_buffer_size];
    int line_no = 0;
    int piece = 0;
    bool line_ended = true;
    int read_error = 0;
    std::size_t size = 0;  // of the last piece, without its newline, NUL bytes included

    // The next piece without its newline, or nullptr when nothing was read.
    char *next() noexcept {
        std::size_t len = read_piece(in, text, &read_error);
        if (len == 0) return nullptr;
        if (line_ended) {
            ++line_no;
            piece = 0;
        }
        ++piece;
        line_ended = text[len - 1] == '\n';
        if (line_ended) text[--len] = '\0';
        size = len;
        return text;
    }
    // The line a read error was in: the next one, unless a piece of it was read.
    int line_of_read_error() const noexcept { return line_ended ? line_no + 1 : line_no; }
};

// True when the source still has data; what is read to see it is put back.
template <typename Bytes>
bool more_data(Bytes &in) noexcept {
    const int c = in.get();
    if (c == EOF) return false;
    in.put_back(c);
    return true;
}

}  // namespace kestav
