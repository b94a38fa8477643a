// The two presentations of the checker's model: text for people, JSON for
// scripts. Each is written while the file is read: the verdict first, then
// each line as the loader reads it, then what the load made of it.
#pragma once

#include "model.h"

#include <cstdio>

namespace check {

class presenter : public line_listener {
public:
    virtual ~presenter() = default;
    // Everything after the lines: the failure, the rows, the outcome.
    virtual void finish(const report &r) = 0;
};

// The report of a file, line by line.
class text_report final : public presenter {
public:
    explicit text_report(std::FILE *out) : out_(out) {}
    void judged(const report &r) override;
    void line(const line_event &e, const line_event *previous) override;
    void finish(const report &r) override;

private:
    std::FILE *out_;
    const report *r_ = nullptr;
};

// The answer to --test: the verdict, the outcome and the message's fate.
class test_text_report final : public presenter {
public:
    test_text_report(std::FILE *out, const test_query &q) : out_(out), q_(q) {}
    void judged(const report &) override {}
    void line(const line_event &, const line_event *) override {}
    void finish(const report &r) override;

private:
    std::FILE *out_;
    const test_query &q_;
};

// The report as one JSON object; with a query, its result as the "test" member.
class json_report final : public presenter {
public:
    json_report(std::FILE *out, const test_query *q) : out_(out), q_(q) {}
    void judged(const report &r) override;
    void line(const line_event &e, const line_event *previous) override;
    void finish(const report &r) override;

private:
    std::FILE *out_;
    const test_query *q_;
    int lines_ = 0;
};

}  // namespace check
