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
#include <unistd.h>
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

// Standard output for the report, which is written while the file is read:
// the first failed write is kept with its errno, so that a report that did
// not reach its reader (on a full disk, for example) ends with exit status 2
// and its cause, as a silent success would be taken for the answer.
struct report_output {
    int error = 0;

    static ssize_t write(void *cookie, const char *buf, std::size_t size) {
        auto &o = *static_cast<report_output *>(cookie);
        for (std::size_t done = 0; o.error == 0 && done < size;) {
            const ssize_t n = ::write(STDOUT_FILENO, buf + done, size - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n == 0 || errno != EINTR) {
                o.error = n == 0 ? EIO : errno;
            }
        }
        return o.error == 0 ? static_cast<ssize_t>(size) : -1;
    }
};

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

// Writes the report of r.path to out while the file is read.
void write_report(std::FILE *out, const request &req, check::report &r) {
    check::text_report text(out);
    check::test_text_report test_text(out, req.query);
    check::json_report as_json(out, req.test ? &req.query : nullptr);
    check::presenter &p = req.json   ? static_cast<check::presenter &>(as_json)
                          : req.test ? static_cast<check::presenter &>(test_text)
                                     : static_cast<check::presenter &>(text);
    check::analyse(r, p);
    p.finish(r);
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

    report_output output;
    std::FILE *out = ::fopencookie(&output, "w", {nullptr, report_output::write, nullptr, nullptr});
    if (out == nullptr) {
        std::perror("kestav-check: fopencookie");
        return 2;
    }
    static char buffer[1 << 16];
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
    check::report r;
    r.path = req.path;
    write_report(out, req, r);
    if (std::fclose(out) != 0 || output.error != 0) {
        const int err = output.error;
        std::fprintf(stderr, "kestav-check: cannot write the report%s%s\n", err ? ": " : "",
                     err ? std::strerror(err) : "");
        return 2;
    }
    return r.loads() ? 0 : 1;
}
