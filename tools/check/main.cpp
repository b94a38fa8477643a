// kestav-check: shows what the library makes of a configuration file, line by
// line, and whether a given message would be written.
#include "reports.h"

#include <kestav_version.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

namespace {

int usage(const char *msg) {
    if (msg != nullptr) std::fprintf(stderr, "kestav-check: %s\n", msg);
    std::fprintf(stderr,
                 "usage: kestav-check [--json] [FILE]\n"
                 "       kestav-check --version\n"
                 "       kestav-check [--json] --test MODULE SUBMODULE SOURCE LEVEL [FILE]\n"
                 "FILE defaults to %s. In --test, '-' stands for a null MODULE,\n"
                 "SUBMODULE or SOURCE file; LEVEL is DEBUG, INFO, ERROR, CRIT or a number.\n",
                 kestav::config_path);
    return 2;
}

bool parse_level(const char *text, std::uint32_t &level) {
    if (std::uint32_t named = kestav::level_from_name(text)) {
        level = named;
        return true;
    }
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
    level = static_cast<std::uint32_t>(v);
    return true;
}

std::optional<std::string> nullable(const char *arg) {
    if (std::strcmp(arg, "-") == 0) return std::nullopt;
    return std::string(arg);
}

// The report is assembled in memory and written at once, so that a failure
// to write it (a full disk, for example) is seen with its cause: exit status
// 2 and a message, as a silent success would be taken for the answer.
bool write_report(const char *text, std::size_t size) {
    errno = 0;
    const bool ok = std::fwrite(text, 1, size, stdout) == size && std::fflush(stdout) == 0;
    if (ok) return true;
    const int err = errno;
    std::fprintf(stderr, "kestav-check: cannot write the report%s%s\n", err ? ": " : "",
                 err ? std::strerror(err) : "");
    return false;
}

// What the command line asks for; `error` is set when it asks for nothing
// sensible (and `help` or `version` when it asks for those).
struct request {
    bool json = false;
    bool test = false;
    bool help = false;
    bool version = false;
    std::string error;
    check::test_query query;
    std::string path;
};

request parse_command_line(int argc, char **argv) {
    enum { opt_json = 1, opt_test, opt_version, opt_help = 'h' };
    static const option options[] = {{"json", no_argument, nullptr, opt_json},
                                     {"test", no_argument, nullptr, opt_test},
                                     {"version", no_argument, nullptr, opt_version},
                                     {"help", no_argument, nullptr, opt_help},
                                     {nullptr, 0, nullptr, 0}};
    request req;
    opterr = 0;  // the messages are ours, followed by the usage
    for (int c; (c = getopt_long(argc, argv, "h", options, nullptr)) != -1;) {
        switch (c) {
        case opt_json: req.json = true; break;
        case opt_test: req.test = true; break;
        case opt_help: req.help = true; return req;
        case opt_version: req.version = true; return req;
        default: {
            // optopt holds a short option's letter; a long one is the argument itself.
            const std::string given = std::isgraph(optopt) ? std::string("-") + char(optopt)
                                                           : std::string(argv[optind - 1]);
            req.error = "unknown option " + given;
            return req;
        }
        }
    }
    const std::vector<const char *> args(argv + optind, argv + argc);
    if (req.test) {
        if (args.size() < 4 || args.size() > 5) {
            req.error = "--test takes 4 or 5 arguments";
            return req;
        }
        req.query.module = nullable(args[0]);
        req.query.submodule = nullable(args[1]);
        req.query.file = nullable(args[2]);
        if (!parse_level(args[3], req.query.level)) {
            req.error = std::string("not a level: ") + args[3];
            return req;
        }
        req.path = args.size() == 5 ? args[4] : kestav::config_path;
    } else {
        if (args.size() > 1) {
            req.error = "at most one FILE";
            return req;
        }
        req.path = args.empty() ? kestav::config_path : args[0];
    }
    if (req.path.empty()) req.error = "empty FILE";
    return req;
}

void print_report(std::FILE *out, const request &req, const check::report &r) {
    if (req.test) {
        const check::test_result t = check::run_test(r, req.query);
        if (req.json) {
            check::print_json(out, r, &req.query, &t);
        } else {
            check::print_test_text(out, r, req.query, t);
        }
    } else if (req.json) {
        check::print_json(out, r);
    } else {
        check::print_text(out, r);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const request req = parse_command_line(argc, argv);
    if (req.help) {
        usage(nullptr);
        return 0;
    }
    if (req.version) {
        std::printf("kestav-check %d.%d.%d\n", KESTAV_VERSION_MAJOR, KESTAV_VERSION_MINOR,
                    KESTAV_VERSION_PATCH);
        return 0;
    }
    if (!req.error.empty()) return usage(req.error.c_str());

    check::report r;
    r.path = req.path;
    check::analyse(r);
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *out = ::open_memstream(&text, &size);
    if (out == nullptr) {
        std::perror("kestav-check: open_memstream");
        return 2;
    }
    print_report(out, req, r);
    if (std::fclose(out) != 0) {
        std::perror("kestav-check: report");
        std::free(text);
        return 2;
    }
    const bool written = write_report(text, size);
    std::free(text);
    if (!written) return 2;
    return r.loads() ? 0 : 1;
}
