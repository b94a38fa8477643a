// Test helpers: scenarios in child processes, and exclusive use of the fixed
// configuration path.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kt {

inline constexpr const char *config_path = "/tmp/kestav.conf";

struct child_result {
    int exit_code = -1;     // exit status, or -1 when the child died
    int signal = 0;         // the signal that ended the child, or 0
    std::string out;        // everything the child wrote on stdout
    std::string err;        // ... and on stderr
};

// Runs body in a forked child with stdout and stderr captured; the child's
// exit code is body's result. Each scenario that calls kestav_init runs here,
// because the library's state and its signal handler are process-wide.
child_result run_child(const std::function<int()> &body);

// Replaces the configuration file (atomically, mode 0644).
void write_config(std::string_view text);
void remove_config();

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// A fresh directory, removed with its contents at the end of the scope.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

}  // namespace kt
