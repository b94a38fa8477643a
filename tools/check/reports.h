// The two presentations of the checker's model: text for people, JSON for
// scripts.
#pragma once

#include "model.h"

#include <cstdio>

namespace check {

void print_text(std::FILE *out, const report &r);
void print_test_text(std::FILE *out, const report &r, const test_query &q, const test_result &t);

// The report as one JSON object; with a query, its result as the "test" member.
void print_json(std::FILE *out, const report &r, const test_query *q = nullptr,
                const test_result *t = nullptr);

}  // namespace check
