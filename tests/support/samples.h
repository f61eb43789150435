// samples.h - where the external sample cabinets are.
//
// The samples are a public cabinet test corpus (see the README): cabinets
// made by several other tools' compressors, damaged ones among
// them. They are not part of the repository. One setting finds them:
// PELLOR_SAMPLES in the environment, else the build's default
// (PELLOR_SAMPLES_DEFAULT, ../shared/cabs beside the checkout) when that
// folder exists. Without them, each test that needs one skips and says why.
#ifndef PELLOR_TESTS_SAMPLES_H
#define PELLOR_TESTS_SAMPLES_H

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#ifndef PELLOR_SAMPLES_DEFAULT
#define PELLOR_SAMPLES_DEFAULT ""
#endif

namespace samples {

// The sample directory, or "" when there is none.
inline std::string dir() {
    const char *env = getenv("PELLOR_SAMPLES");
    std::string d = env && *env ? env : PELLOR_SAMPLES_DEFAULT;
    struct stat st;
    if (d.empty() || stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    return d;
}

// The path of sample `name`, or "" when it is not there.
inline std::string path(const std::string &name) {
    std::string d = dir();
    if (d.empty()) return "";
    std::string p = d + "/" + name;
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? p : "";
}

// Why a test that needs `name` is skipped.
inline std::string missing(const std::string &name) {
    const char *env = getenv("PELLOR_SAMPLES");
    std::string where = env && *env ? env : PELLOR_SAMPLES_DEFAULT;
    return "sample cabinet " + name + " not found (looked in " + (where.empty() ? "nowhere" : where) +
           "; set PELLOR_SAMPLES to the sample directory)";
}

} // namespace samples

// Declares `var` as the path of sample `name`, or skips the test.
#define REQUIRE_SAMPLE(var, name)                                   \
    const std::string var = samples::path(name);                    \
    if (var.empty()) GTEST_SKIP() << samples::missing(name)

#endif
