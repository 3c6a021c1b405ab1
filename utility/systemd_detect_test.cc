// Recognising systemd as process 1 on fake hosts: by name, by program path,
// and by the link a generic init path names.
#include "utility/systemd_detect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/support/fakehost.h"

using fakehost::FakeHost;

namespace {

// Ends every argument with a NUL as /proc/1/cmdline does: {"a", "b"} gives the four bytes
// "a\0b\0".
std::string Args(std::initializer_list<std::string> args) {
    std::string s;
    for (const auto &a : args) s += a + '\0';
    return s;
}

struct InitCase {
    const char *name;
    std::optional<std::string> comm;     // nullopt: /proc/1/comm absent
    std::optional<std::string> cmdline;  // nullopt: /proc/1/cmdline absent
    std::function<void(FakeHost &)> setup;
    int expected;
    std::string err;
    const char *cwd = nullptr;  // where a relative program path is resolved
};

// Lets gtest name a failing parameter by its case name.
void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

void Nothing(FakeHost &) {}

void InitIsLink(FakeHost &h, const std::string &target) {
    h.Symlink(target, "/usr/local/sbin/init");
}

// 11 bytes of "/usr/local/" plus 116 make 127, all that is_systemd's 128-byte buffer takes from
// cmdline, so "/systemd" after it is never read.
const std::string kLongDir = "/usr/local/" + std::string(116, 'a');  // 127 bytes

// The 127-character name is cut by fgets before "systemd", and with no cmdline that gives 0. Only
// the first argument is searched, so "--systemd" after the first NUL is missed. readlink of a
// regular file fails with EINVAL and of a missing path with ENOENT, both reported. An empty comm
// gives 0 before cmdline is read, though cmdline names systemd.
const InitCase kInitCases[] = {
    {"NameIsSystemd", "systemd\n", std::nullopt, Nothing, 1, ""},
    {"NameCutAt127Characters", std::string(127, 'x') + "systemd\n", std::nullopt, Nothing, 0, ""},
    {"ProgramPathContainsSystemd", "init\n", Args({"/usr/lib/systemd/systemd", "--system"}),
     Nothing, 1, ""},
    {"GenericInitLinkingToSystemd", "init\n", Args({"/usr/local/sbin/init"}),
     [](FakeHost &h) { InitIsLink(h, "../lib/systemd/systemd"); }, 1, ""},
    {"RelativeProgramPathResolvedFromCwd", "init\n", Args({"sbin/init"}),
     [](FakeHost &h) { InitIsLink(h, "/lib/systemd/systemd"); }, 1, "", "/usr/local"},
    {"GenericInitLinkingElsewhere", "init\n", Args({"/usr/local/sbin/init"}),
     [](FakeHost &h) { InitIsLink(h, "/bin/busybox"); }, 0, ""},
    {"OnlyTheFirstArgumentCounts", "init\n", Args({"/usr/local/sbin/init", "--systemd"}),
     [](FakeHost &h) { InitIsLink(h, "/bin/busybox"); }, 0, ""},
    {"RealProgramAtInitPath", "init\n", Args({"/usr/local/sbin/init"}),
     [](FakeHost &h) { h.Write("/usr/local/sbin/init", "#!/bin/sh\n", 0755); }, 0,
     "readlink(cmdline) failed: Invalid argument\n"},
    // Only the first 127 bytes, the directory, are looked at.
    {"ProgramPathCutAt127Bytes", "init\n", Args({kLongDir + "/systemd"}),
     [](FakeHost &h) { h.Mkdir(kLongDir); }, 0, "readlink(cmdline) failed: Invalid argument\n"},
    {"MissingProgramPath", "init\n", Args({"/usr/local/sbin/init"}), Nothing, 0,
     "readlink(cmdline) failed: No such file or directory\n"},
    {"EmptyName", "", Args({"/usr/lib/systemd/systemd"}), Nothing, 0, ""},
    {"NoCmdline", "init\n", std::nullopt, Nothing, 0, ""},
    {"EmptyCmdline", "init\n", "", Nothing, 0, ""},
};

class IsSystemd : public testing::TestWithParam<InitCase> {};

TEST_P(IsSystemd, LooksAtProcessOne) {
    const InitCase &c = GetParam();
    FakeHost host;
    // Both files go first so each case sees only what it writes; a nullopt field leaves the file
    // absent.
    host.Remove("/proc/1/comm");
    host.Remove("/proc/1/cmdline");
    if (c.comm) host.Write("/proc/1/comm", *c.comm);
    if (c.cmdline) host.Write("/proc/1/cmdline", *c.cmdline);
    c.setup(host);

    const char *cwd = c.cwd;
    auto r = host.Call([cwd] {
        // Status 100 keeps a failed chdir apart from is_systemd's 0 and 1.
        if (cwd && chdir(cwd) != 0) return 100;
        return is_systemd();
    });

    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Hosts, IsSystemd, testing::ValuesIn(kInitCases),
                         [](const testing::TestParamInfo<InitCase> &i) {
                             return std::string(i.param.name);
                         });

// Without /proc/1 the read of comm fails first, giving 0 and nothing on stderr.
TEST(IsSystemdWithoutProc, IsZeroAndSilent) {
    FakeHost host;
    host.Remove("/proc/1");
    auto r = host.Call([] { return is_systemd(); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace
