// kestav-log: logs a line through libkestav.so.1 from the command line or
// each line of standard input, as logger(1) is to syslog(3), so that a shell
// script's lines go where /tmp/kestav.conf says, filtered as a program's are.
// It uses the public interface alone, through the shared object.
#include <kestav.h>
#include <kestav_version.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <strings.h>
#include <string>

namespace {

int usage(const char *msg) {
    if (msg != nullptr) std::fprintf(stderr, "kestav-log: %s\n", msg);
    std::fputs("usage: kestav-log [-s SUBMODULE] [-l LEVEL] [-f FILE] [-n LINE] MODULE "
               "[MESSAGE...]\n"
               "       kestav-log --version\n"
               "Logs MESSAGE (the words joined by spaces) or, without one, each line of\n"
               "standard input. LEVEL is DEBUG, INFO (the default), ERROR, CRIT or a number;\n"
               "FILE and LINE are the source position the line shows (kestav-log and 0, or\n"
               "the line's number on standard input).\n",
               stderr);
    return 2;
}

bool parse_number(const char *text, unsigned long long max, unsigned long long &value) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && value <= max;
}

// A level's name in any case, as logger(1) takes priorities, or its number.
bool parse_level(const char *text, std::uint32_t &level) {
    for (const level_str &row : g_levelstrs) {
        if (strcasecmp(text, row.name) == 0) {
            level = static_cast<std::uint32_t>(row.value);
            return true;
        }
    }
    unsigned long long v = 0;
    if (!parse_number(text, UINT32_MAX, v)) return false;
    level = static_cast<std::uint32_t>(v);
    return true;
}

struct options {
    const char *module = nullptr;
    const char *submodule = nullptr;
    const char *file = "kestav-log";
    std::int32_t line = 0;
    bool line_given = false;
    std::uint32_t level = KESTAV_LEVEL_INFO;
};

// One line: the message goes in as the argument of "%s", never as a format.
// Returns false when the library reported a write error; a line the
// configuration drops is no error, as with a program's own calls.
bool log_one(const options &o, std::int32_t line, const char *message) {
    return _kestav(o.file, line, o.module, o.submodule, o.level, "%s", message) >= 0;
}

}  // namespace

int main(int argc, char **argv) {
    enum { opt_version = 1 };
    static const option long_options[] = {{"submodule", required_argument, nullptr, 's'},
                                          {"level", required_argument, nullptr, 'l'},
                                          {"file", required_argument, nullptr, 'f'},
                                          {"line", required_argument, nullptr, 'n'},
                                          {"version", no_argument, nullptr, opt_version},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    options o;
    // "+": options end at the module, so a message may begin with '-'.
    for (int c; (c = getopt_long(argc, argv, "+s:l:f:n:h", long_options, nullptr)) != -1;) {
        unsigned long long v = 0;
        switch (c) {
        case 's': o.submodule = optarg; break;
        case 'l':
            if (!parse_level(optarg, o.level))
                return usage("LEVEL: DEBUG, INFO, ERROR, CRIT or a number");
            break;
        case 'f': o.file = optarg; break;
        case 'n':
            if (!parse_number(optarg, INT32_MAX, v))
                return usage("LINE: a number from 0 to 2147483647");
            o.line = static_cast<std::int32_t>(v);
            o.line_given = true;
            break;
        case opt_version:
            std::printf("kestav-log %d.%d.%d\n", KESTAV_VERSION_MAJOR, KESTAV_VERSION_MINOR,
                        KESTAV_VERSION_PATCH);
            return 0;
        case 'h': usage(nullptr); return 0;
        default: return usage(nullptr);
        }
    }
    if (optind >= argc) return usage("no MODULE");
    o.module = argv[optind++];

    std::string message;
    const bool from_stdin = optind == argc;
    for (int i = optind; i < argc; ++i) {
        if (i > optind) message += ' ';
        message += argv[i];
    }
    if (kestav_init() != 0) return 1;
    bool ok = true;
    if (!from_stdin) {
        ok = log_one(o, o.line, message.c_str());
    } else {
        // Each line of the input, its newline taken off, with its number as
        // the source line unless -n gave one; a last line without a newline
        // counts as a line.
        char *text = nullptr;
        std::size_t size = 0;
        std::int32_t number = 0;
        for (ssize_t n; (n = getline(&text, &size, stdin)) >= 0;) {
            if (number < INT32_MAX) ++number;
            if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
            ok = log_one(o, o.line_given ? o.line : number, text) && ok;
        }
        if (std::ferror(stdin)) {
            std::perror("kestav-log: standard input");
            ok = false;
        }
        std::free(text);
    }
    kestav_uninit();
    return ok ? 0 : 1;
}
