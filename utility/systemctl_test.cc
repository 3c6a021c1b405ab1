// Running tools and reading unit properties back, on a fake host whose
// systemctl records every call and answers as its rules say.
#include "utility/systemctl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "tests/support/leak_check.h"
#include "tests/support/tool_calls.h"
#include "utility/systemctl_internal.h"

using fakehost::Argv;
using fakehost::FakeHost;
using toolcalls::Show;

namespace {

// Each case pairs a systemctl rule with a quiet flag. The "fail" case shows that on failure,
// unless quiet, stderr gets the program's stdout as it was ("x", with no line feed added), then
// the "execution failed:" line, then the program's stderr. So "fail-loudly" gives
// "out\n/bin/systemctl execution failed:\nerr\n".
TEST(UlForkExecvGetout, ReportsAFailureWithTheProgramsOutput) {
    FakeHost host;
    host.Rule("systemctl", "fail", 3, "x", "");
    host.Rule("systemctl", "fail-loudly", 2, "out\n", "err\n");
    host.Rule("systemctl", "ok", 0, "hello\n", "warning\n");
    struct {
        const char *arg;
        int quiet;
        int status;
        std::string out, err;
    } cases[] = {
        {"fail", 0, 3, "(null)", "x/bin/systemctl execution failed:\n"},
        {"fail", 1, 3, "(null)", ""},
        {"fail-loudly", 0, 2, "(null)", "out\n/bin/systemctl execution failed:\nerr\n"},
        {"ok", 0, 0, "[hello\n]", ""},  // stderr of a successful run is dropped
        {"ok", 1, 0, "[hello\n]", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.arg) + " quiet=" + std::to_string(c.quiet));
        auto r = host.Call([&] {
            const char *argv[] = {"/bin/systemctl", c.arg, nullptr};
            // Starts non-null so that a printed "(null)" shows the call itself set out to null on
            // failure.
            char *out = reinterpret_cast<char *>(1);
            int rc = ul_fork_execv_getout(&out, const_cast<char *const *>(argv), c.quiet);
            if (out)
                printf("[%s]", out);
            else
                printf("(null)");
            free(out);
            // Status 99 marks leaked allocations, so a leak fails the status comparison.
            return leakcheck::Leaks() ? 99 : rc;
        });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(UlForkExecvGetout, MissingProgram) {
    FakeHost host;
    auto r = host.Call([] {
        const char *argv[] = {"/nonexistent/program", "x", nullptr};
        char *out = nullptr;
        int rc = ul_fork_execv_getout(&out, const_cast<char *const *>(argv), 0);
        printf("%s", out ? "out" : "null");
        return rc;
    });
    // A program that cannot be run gives status 255 and null output; rfind at position 0 checks
    // only that stderr starts with the path and "execution failed:".
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "null");
    EXPECT_EQ(r.err.rfind("/nonexistent/program execution failed:\n", 0), 0u) << r.err;
}

// The cases show the walk stops at the first line without "=" (so a leading empty line gives
// null), and that only the first "=" of a line splits, e.g. "P=a=b" gives the single value "a=b".
TEST(GetUnitSdParam, SplitsLinesIntoValuesInPlace) {
    struct {
        const char *what;
        std::string shown;
        int status;
        std::string values;  // as printed by the child
    } cases[] = {
        {"two values", "P=a\nP=b c\n", 0, "2:[a][b c]"},
        {"no output", "", 0, "null"},
        {"empty value", "P=\n", 0, "1:[]"},
        {"first '=' splits", "P=a=b", 0, "1:[a=b]"},
        {"odd line ends the walk", "P=a\nodd\nP=b\n", 0, "1:[a]"},
        {"empty line ends the walk", "\nP=a\n", 0, "null"},
        {"failure", "", 4, "untouched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        // A failing rule also prints "denied\n" on stderr, which must not reach the values.
        host.Rule("systemctl", "show -p P some.unit", c.status, c.shown, c.status ? "denied\n" : "");
        const size_t shown_len = c.shown.size();
        auto r = host.Call([shown_len] {
            char *out = nullptr;
            // A local sentinel lets the test tell "untouched" (failure) from null (no values), and
            // it is not passed to free.
            char *sentinel[] = {nullptr};
            char **values = sentinel;
            int rc = get_unit_sd_param("some.unit", "P", &out, &values);
            if (values == sentinel) {
                printf("untouched%s", out ? " out!" : "");
            } else if (!values) {
                printf("null");
            } else {
                size_t n = 0;
                while (values[n]) n++;
                printf("%zu:", n);
                for (size_t i = 0; i < n; i++) {
                    // Values point into the captured output.
                    bool inside = out && values[i] > out && values[i] <= out + shown_len;
                    printf(inside ? "[%s]" : "<outside %s>", values[i]);
                }
            }
            free(values == sentinel ? nullptr : values);
            free(out);
            return leakcheck::Leaks() ? 99 : rc;
        });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.values);
        // Every case, the failing one included, makes exactly one "show -p P some.unit" call.
        EXPECT_EQ(host.Calls(), (std::vector<Argv>{Show("P", "some.unit")}));
    }
}

// A number is taken only when "systemd " opens the text and digits end at a blank, a line feed or
// the end. So "25x", a leading blank or an error line before it all give 0, as does a twenty-digit
// number.
TEST(SystemdVersionParse, TakesTheNumberAfterSystemd) {
    struct {
        const char *text;
        int version;
    } cases[] = {
        {"systemd 252 (252.39-1~deb12u1)\n+PAM +AUDIT\n", 252},
        {"systemd 262 (262.1-1)\n", 262},
        {"systemd 258 (258~rc3-1)", 258},
        {"systemd 257\n", 257},
        {"systemd 99", 99},
        {"", 0},
        {"systemd\n", 0},
        {"systemd (252)\n", 0},
        {"systemd 25x (25)\n", 0},
        {" systemd 252 (252)\n", 0},
        {"Failed to connect to bus\nsystemd 252 (252)\n", 0},
        {"systemd 99999999999999999999 (x)\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(systemd_version_parse(c.text), c.version);
    }
    EXPECT_EQ(systemd_version_parse(nullptr), 0);
}

// One "systemctl --version" per process, whatever it answered, and quietly:
// a host whose systemctl says nothing useful counts as version 0.
TEST(SystemdVersion, AsksOnceAndKeepsTheAnswer) {
    struct {
        const char *what;
        int status;
        std::string out;
        int version;
    } cases[] = {
        {"252", 0, "systemd 252 (252.39-1~deb12u1)\n+PAM\n", 252},
        {"262", 0, "systemd 262 (262.1-1)\n", 262},
        {"no answer", 0, "", 0},
        {"failing", 1, "systemd 262 (262.1-1)\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        host.Rule("systemctl", "--version", c.status, c.out, c.status ? "no bus\n" : "");
        auto r = host.Call([] {
            int first = systemd_version();
            int second = systemd_version();
            printf("%d %d", first, second);
            return leakcheck::Leaks() ? 99 : 0;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::to_string(c.version) + " " + std::to_string(c.version));
        // Quiet even for the failing rule, whose "no bus\n" stays off stderr.
        EXPECT_EQ(r.err, "");
        // Calls() is empty while AllCalls() holds only the --version query, so the second
        // systemd_version() ran nothing.
        EXPECT_EQ(host.AllCalls(), (std::vector<Argv>{{"/bin/systemctl", "--version"}}));
        EXPECT_EQ(host.VersionQueries(), 1);
        EXPECT_TRUE(host.Calls().empty());
    }
}

// Either phrasing is found anywhere in the text, after a first line too; "not loaded" is no such
// answer.
TEST(SystemdIgnoredAssignment, FindsSystemdsAnswers) {
    EXPECT_NE(systemd_ignored_assignment(
                  "D-Bus property CPUAccounting is deprecated, ignoring assignment\n"),
              nullptr);
    EXPECT_NE(systemd_ignored_assignment("x\nSupport for option MemoryLimit= has been removed and "
                                         "it is ignored\n"),
              nullptr);
    EXPECT_EQ(systemd_ignored_assignment("Unit user-1000.slice not loaded.\n"), nullptr);
    EXPECT_EQ(systemd_ignored_assignment(""), nullptr);
    EXPECT_EQ(systemd_ignored_assignment(nullptr), nullptr);
}

}  // namespace
