// The reading of the limits file's text: its sections, keys and repeats,
// refused with the file and line, and the overrides of later files.
#include "apply/limits_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The result of Parse: the last return code, everything written to stderr, and the merged file.
struct Parsed {
    int rc;
    std::string err;
    LimitsFile file;
};

// Parses the texts as files f1.conf, f2.conf, ... in order, then checks
// the plans, as the reading of the files does.
Parsed Parse(std::initializer_list<const char *> texts) {
    Parsed p;
    // Capturing stderr lets the tests compare the exact "FILE:LINE: message" text.
    testing::internal::CaptureStderr();
    int n = 0;
    p.rc = 0;
    // Stops at the first file refused, so later texts are not parsed and the plans are not
    // checked.
    for (const char *text : texts) {
        const std::string name = "f" + std::to_string(++n) + ".conf";
        p.rc = limits_file_parse(name.c_str(), text, &p.file);
        if (p.rc != 0) break;
    }
    // Runs only when every file parsed, as limits_file_read does.
    if (p.rc == 0) p.rc = limits_file_check_plans(p.file);
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

}  // namespace

// Each case is one text parsed as f1.conf; the expected message fixes both the line number and the
// wording, such as "[Defaults" refused for lacking its ']' and "cpu-quota 50" for lacking '='.
TEST(LimitsFile, RefusedTextsNameFileAndLine) {
    struct Case {
        const char *text;
        const char *err;
    } cases[] = {
        {"[Default]\ncpu-quota=50\n",
         "f1.conf:1: unknown section [Default], expected [Defaults], [Plan NAME] or [User NAME]\n"},
        {"# comment\n[Plan]\n",
         "f1.conf:2: unknown section [Plan], expected [Defaults], [Plan NAME] or [User NAME]\n"},
        {"[User a b]\n",
         "f1.conf:1: unknown section [User a b], expected [Defaults], [Plan NAME] or [User NAME]\n"},
        {"[Defaults\n",
         "f1.conf:1: unknown section [Defaults, expected [Defaults], [Plan NAME] or [User NAME]\n"},
        {"cpu-quota=50\n", "f1.conf:1: Key=value line before the first section\n"},
        {"[Defaults]\ncpu-quota 50\n", "f1.conf:2: expected a [section] or a Key=value line\n"},
        {"[Defaults]\ncpu_quota=50\n", "f1.conf:2: unknown key 'cpu_quota' in [Defaults]\n"},
        {"[Defaults]\nCPUQuota=50%\n", "f1.conf:2: unknown key 'CPUQuota' in [Defaults]\n"},
        {"[Defaults]\nPlan=gold\n", "f1.conf:2: Plan= belongs in a [User NAME] section\n"},
        {"[Plan gold]\nPlan=silver\n", "f1.conf:2: Plan= belongs in a [User NAME] section\n"},
        {"[Defaults]\ncpu-quota=\n", "f1.conf:2: no value for cpu-quota (infinity lifts a limit)\n"},
        {"[Defaults]\ncpu-quota=50\n; x\n\n cpu-quota = 60\n",
         "f1.conf:5: cpu-quota given twice in [Defaults] (first at line 2)\n"},
        {"[User a]\ntasks-max=5\n[User b]\n[User a]\ntasks-max=6\n",
         "f1.conf:5: tasks-max given twice in [User a] (first at line 2)\n"},
        {"[Plan p]\nblk-io-read=sda 1M\nblk-io-read=sda\t2M\n",
         "f1.conf:3: blk-io-read given twice in [Plan p] (first at line 2)\n"},
        {"[User a]\nPlan=gold\n", "f1.conf:2: plan 'gold' does not exist\n"},
        {"[User a]\nPlan=gold\nPlan=gold\n", "f1.conf:3: Plan given twice in [User a] (first at line 2)\n"},
    };
    // SCOPED_TRACE prints the failing case's text beside any failed expectation.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = Parse({c.text});
        EXPECT_EQ(p.rc, -1);
        EXPECT_EQ(p.err, c.err);
    }
}

// One text exercising comments, blanks around keys and values, a CRLF ending, two devices of one
// per-device key, a plan, a user's Plan= and a user section with no lines.
TEST(LimitsFile, GoodTexts) {
    Parsed p = Parse({
        "# the whole fleet\n"
        "; a comment too\n"
        "\n"
        "[Defaults]\n"
        "  cpu-quota = 100  \n"
        "memory-limit=1G\r\n"
        "blk-io-read=sda 10M\n"
        "blk-io-read=sdb 20M\n"
        "[Plan gold]\n"
        "cpu-quota=200\n"
        "[User site1]\n"
        "Plan=gold\n"
        "tasks-max=infinity\n"
        "[User site2]\n",
    });
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_TRUE(p.file.has_defaults);
    // Four identities: cpu-quota, memory-limit and one blk-io-read per device, sda and sdb.
    ASSERT_EQ(p.file.defaults.size(), 4u);
    EXPECT_EQ(p.file.defaults["cpu-quota"].value, "100");
    EXPECT_EQ(p.file.defaults["cpu-quota"].line, 5u);
    // The trailing carriage return is trimmed from the value.
    EXPECT_EQ(p.file.defaults["memory-limit"].value, "1G");
    // The identity names the device while the value still carries it.
    EXPECT_EQ(p.file.defaults["blk-io-read sda"].value, "sda 10M");
    EXPECT_EQ(p.file.defaults["blk-io-read sdb"].value, "sdb 20M");
    EXPECT_EQ(p.file.plans["gold"]["cpu-quota"].value, "200");
    EXPECT_EQ(p.file.users["site1"]["Plan"].value, "gold");
    EXPECT_EQ(p.file.users["site1"]["tasks-max"].value, "infinity");
    EXPECT_EQ(p.file.users.count("site2"), 1u);
    // "[User site2]" with no lines still creates the user's entry.
    EXPECT_TRUE(p.file.users["site2"].empty());
}

// A later file replaces a key of an earlier one, and may name a plan that
// only an earlier (or later) file defines.
TEST(LimitsFile, LaterFilesOverride) {
    // f2 replaces f1's cpu-quota, leaves its memory-limit, and adds tasks-max to user a; a's
    // Plan=p resolves because f3 defines plan p.
    Parsed p = Parse({
        "[Defaults]\ncpu-quota=100\nmemory-limit=1G\n[User a]\nPlan=p\n",
        "[Defaults]\ncpu-quota=50\n[User a]\ntasks-max=9\n",
        "[Plan p]\ncpu-quota=300\n",
    });
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.file.defaults["cpu-quota"].value, "50");
    // file records which text a kept line came from.
    EXPECT_EQ(p.file.defaults["cpu-quota"].file, "f2.conf");
    EXPECT_EQ(p.file.defaults["memory-limit"].file, "f1.conf");
    EXPECT_EQ(p.file.users["a"]["Plan"].value, "p");
    EXPECT_EQ(p.file.users["a"]["tasks-max"].value, "9");
}

// A file with only a user section is accepted, and has_defaults stays false.
TEST(LimitsFile, NoDefaultsSection) {
    Parsed p = Parse({"[User a]\ncpu-quota=10\n"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_FALSE(p.file.has_defaults);
}
