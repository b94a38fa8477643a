// What the reload storm tests log and how they swap the configuration, for
// every kind of destination they cover.
#pragma once

#include "harness.h"

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kt {

// The call's line number tells the writer and its sequence number apart.
constexpr long line_of(int writer, int seq) { return writer * 1000000L + seq; }

// Every 97th line is longer than a page, so reloads also meet large writes.
inline std::size_t length_of(int seq) { return seq % 97 == 0 ? 5000 + seq % 3000 : 20 + seq % 50; }

// Every 5th line is a DEBUG line: the first file drops it, the second writes it.
inline bool is_debug(int seq) { return seq % 5 == 4; }

// Write the whole file beside, then rename: a reader sees the old file or the new one.
inline void swap_config(const std::string &scratch, const std::string &text) {
    {
        std::ofstream f(scratch, std::ios::binary | std::ios::trunc);
        f << text;
    }
    chmod(scratch.c_str(), 0644);
    if (std::rename(scratch.c_str(), config_path) != 0) _exit(90);
}

}  // namespace kt
