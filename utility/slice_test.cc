// Applying limit sets to user slices, on a fake host whose systemctl and
// systemd-run record every call: the exact argument vectors and their order.
#include "utility/slice.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "tests/support/leak_check.h"
#include "tests/support/tool_calls.h"
#include "utility/cgroups.h"
#include "utility/keepers.h"
#include "utility/limits.h"

using fakehost::Argv;
using fakehost::FakeHost;
using namespace toolcalls;

namespace {

// Every controller bit the tests use. With all four in cg_support, each group of assignments (CPU,
// memory, block I/O) is built, as the first row of each table shows.
constexpr int kAll = CG_CPU | CG_CPUACCT | CG_MEMORY | CG_BLKIO;

// What a limit set holds, as the option parser would have stored it.
struct Limits {
    const char *cpu = nullptr;     // "CPUQuota=..."
    const char *memory = nullptr;  // "MemoryLimit=..."
    // Each entry is one "device bandwidth" string. MakeLimits hands it to add_blk_io_limit under
    // the property name of its direction.
    std::vector<std::string> reads = {};   // "/dev/sda 100"
    std::vector<std::string> writes = {};
};

// calloc leaves every absent field null or zero, and present strings are strdup'ed, so the set can
// be released with ul_destroy like one built by the option parser.
UserLimits *MakeLimits(const Limits &l) {
    UserLimits *ul = static_cast<UserLimits *>(calloc(1, sizeof(UserLimits)));
    if (l.cpu) ul->cpu_quota = strdup(l.cpu);
    if (l.memory) ul->memory_limit = strdup(l.memory);
    for (const std::string &e : l.reads) add_blk_io_limit(&ul->blk_io_read, e.c_str(), "BlockIOReadBandwidth");
    for (const std::string &e : l.writes) add_blk_io_limit(&ul->blk_io_write, e.c_str(), "BlockIOWriteBandwidth");
    return ul;
}

// Runs ul_set_limits inside the host with the given support set.
fakehost::Result SetLimits(FakeHost &host, int support, const Limits &l, uid_t uid = 1000) {
    // cg_support is a global that ul_set_limits reads, so it is set inside the checked call,
    // before the set is built. The set is destroyed before returning, so all the test allocates is
    // freed within Checked.
    return leakcheck::Checked(host, [&] {
        cg_support = support;
        UserLimits *ul = MakeLimits(l);
        int rc = ul_set_limits(uid, ul);
        ul_destroy(ul);
        return rc;
    });
}

fakehost::Result SetNoLimits(FakeHost &host, int support, uid_t uid = 1000) {
    // Same shape as SetLimits, but with no limit set: ul_set_no_limits builds its own set from
    // cg_support and, for block I/O, from what the host answers to show.
    return leakcheck::Checked(host, [&] {
        cg_support = support;
        return ul_set_no_limits(uid);
    });
}

// The whole successful run: keeper, set-property, keeper gone, sweep.
std::vector<Argv> FullRun(const std::string &keeper, const Argv &set_property,
                          const std::string &slice = "user-1000.slice") {
    // The keeper name is a parameter because it differs from run to run (see
    // SuccessiveRunsUseDifferentKeepers). Callers read it back from the recorded calls with
    // KeeperOf and build the expected sequence around it.
    return KeeperRun(keeper, slice, set_property);
}

// One row of a table test: support is the cg_support mask, and assignments are the exact
// set-property arguments expected, in order.
struct SetCase {
    const char *what;
    int support;
    Limits limits;
    std::vector<std::string> assignments;
};

TEST(UlSetLimits, SendsTheAssignmentsOfTheSupportedControllers) {
    // Order is fixed: quota then CPUAccounting, memory limit then MemoryAccounting, read devices,
    // write devices, then BlockIOAccounting. Accounting is sent even for an empty set, but
    // CPUAccounting only with CG_CPUACCT: compare "only cpu" with "quota lifted", where an empty
    // "CPUQuota=" is still sent.
    const SetCase cases[] = {
        {"all controllers, empty set", kAll, {}, {"CPUAccounting=yes", "MemoryAccounting=yes", "BlockIOAccounting=yes"}},
        {"all controllers, every limit",
         kAll,
         {"CPUQuota=50%", "MemoryLimit=1024", {"/dev/sda 1048576", "/dev/sdb 5"}, {"/dev/sda 7"}},
         {"CPUQuota=50%", "CPUAccounting=yes", "MemoryLimit=1024", "MemoryAccounting=yes",
          "IOReadBandwidthMax=/dev/sda 1048576", "IOReadBandwidthMax=/dev/sdb 5",
          "IOWriteBandwidthMax=/dev/sda 7", "BlockIOAccounting=yes"}},
        {"only cpu, with a quota", CG_CPU, {"CPUQuota=50%"}, {"CPUQuota=50%"}},
        {"quota lifted", CG_CPU | CG_CPUACCT, {"CPUQuota="}, {"CPUQuota=", "CPUAccounting=yes"}},
        {"limits of unsupported controllers are not sent",
         CG_MEMORY,
         {"CPUQuota=50%", "MemoryLimit=1024", {"/dev/sda 1"}, {}},
         {"MemoryLimit=1024", "MemoryAccounting=yes"}},
        {"blkio only", CG_BLKIO, {nullptr, nullptr, {}, {"/dev/sdb 9"}},
         {"IOWriteBandwidthMax=/dev/sdb 9", "BlockIOAccounting=yes"}},
    };
    for (const SetCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh host per row, so rules and recorded calls never carry over between rows.
        FakeHost host;
        auto r = SetLimits(host, c.support, c.limits);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        auto calls = host.Calls();
        // The keeper is not predicted. Its name is taken from what was actually run and then used
        // to build the whole expected run.
        std::string keeper = KeeperOf(calls);
        EXPECT_EQ(calls, FullRun(keeper, SetProperty("user-1000.slice", c.assignments)));
    }
}

TEST(UlSetLimits, NothingToSendRunsNothing) {
    // Two ways to an empty assignment list. CG_CPU alone without a quota sends nothing, since
    // CPUAccounting needs CG_CPUACCT. A zero mask drops every limit. Either way the status is 0,
    // the message is printed and no keeper is started.
    const SetCase cases[] = {
        {"only cpu, no quota", CG_CPU, {}, {}},
        {"no controllers, full set", 0, {"CPUQuota=50%", "MemoryLimit=1", {"/dev/sda 1"}, {"/dev/sda 1"}}, {}},
    };
    for (const SetCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        auto r = SetLimits(host, c.support, c.limits);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "Limits aren't defined\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(host.Calls().empty());
    }
}

TEST(UlSetLimits, SliceNameCarriesTheUid) {
    FakeHost host;
    // A uid near the top of the 32-bit range must appear in full and unsigned, both in
    // set-property's target and in the slice given to the keeper.
    auto r = SetLimits(host, CG_CPU, {"CPUQuota=10%"}, 4294967294u);
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = host.Calls();
    EXPECT_EQ(calls, FullRun(KeeperOf(calls), SetProperty("user-4294967294.slice", {"CPUQuota=10%"}),
                             "user-4294967294.slice"));
}

TEST(UlSetLimits, KeeperThatCannotStartStopsEverything) {
    struct {
        int status;
        const char *err;
    } cases[] = {{1, "Failed to start transient service unit: Access denied\n"},
                 {255, "fork_execv: execv(\"/usr/bin/systemd-run\") failed: No such file or directory\n"}};
    // A keeper that cannot start ends the run before anything else. Examples are a refused start
    // (1) and systemd-run that cannot be executed (255). Its status is returned, and its stderr
    // follows the execution-failed header.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        FakeHost host;
        // The "*" pattern makes any systemd-run call answer with this status and stderr.
        host.Rule("systemd-run", "*", c.status, "", c.err);
        auto r = SetLimits(host, kAll, {"CPUQuota=50%"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(std::string("/usr/bin/systemd-run execution failed:\n") + c.err),
                  std::string::npos)
            << r.err;
        auto calls = host.Calls();
        ASSERT_EQ(calls.size(), 1u);  // no set-property, no stop, no sweep
        EXPECT_EQ(calls[0][0], "/usr/bin/systemd-run");
    }
}

TEST(UlSetLimits, FailedSetPropertyStillRemovesTheKeeperButDoesNotSweep) {
    // set-property's status (1) becomes the result, and its stderr follows the header. The keeper
    // is still stopped and reset, but the trailing sweep is dropped from the expected run.
    FakeHost host;
    host.Rule("systemctl", "set-property *", 1, "", "Unit user-1000.slice not loaded.\n");
    // Failures of the keeper's stop and reset are not reported.
    host.Rule("systemctl", "stop *", 5, "", "stop failed\n");
    host.Rule("systemctl", "reset-failed *", 1, "", "reset failed\n");
    auto r = SetLimits(host, CG_CPU, {"CPUQuota=50%"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "/bin/systemctl execution failed:\nUnit user-1000.slice not loaded.\n");
    auto calls = host.Calls();
    std::vector<Argv> expected = FullRun(KeeperOf(calls), SetProperty("user-1000.slice", {"CPUQuota=50%"}));
    expected.pop_back();  // no sweep
    EXPECT_EQ(calls, expected);
}

TEST(UlSetLimits, KeeperStopFailuresAreIgnored) {
    // With stop and reset-failed both failing, the run is indistinguishable from a clean one:
    // status 0 and empty stderr. Their results are discarded.
    FakeHost host;
    host.Rule("systemctl", "stop *", 5, "", "stop failed\n");
    host.Rule("systemctl", "reset-failed *", 1, "", "reset failed\n");
    auto r = SetLimits(host, CG_CPU, {"CPUQuota=50%"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto calls = host.Calls();
    EXPECT_EQ(calls, FullRun(KeeperOf(calls), SetProperty("user-1000.slice", {"CPUQuota=50%"})));
}

TEST(UlSetLimits, SuccessiveRunsUseDifferentKeepers) {
    FakeHost host;
    auto r = host.Call([] {
        cg_support = CG_CPU;
        UserLimits *ul = MakeLimits({"CPUQuota=50%"});
        // Bitwise | rather than || so the second call always runs; a nonzero status from either
        // makes rc nonzero.
        int rc = ul_set_limits(1000, ul) | ul_set_limits(1001, ul);
        ul_destroy(ul);
        return rc;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = host.Calls();
    // Five calls per user, so calls[0] and calls[5] are the two keeper starts.
    ASSERT_EQ(calls.size(), 10u);
    EXPECT_EQ(calls[0][5], "user-1000.slice");
    EXPECT_EQ(calls[5][5], "user-1001.slice");
    // The two starts differ in argument 3, so the second keeper does not reuse the first one's
    // name.
    EXPECT_NE(calls[0][3], calls[5][3]);
}

// --- the no-limits set ---

const std::vector<std::string> kNoCpuMemory = {"CPUQuota=", "CPUAccounting=yes",
                                               "MemoryLimit=1098412116148224", "MemoryAccounting=yes"};

// reads_shown and writes_shown are the host's answers to the two show queries. err is the expected
// stderr, which carries the duplicate-device message.
struct NoLimitsCase {
    const char *what;
    std::string reads_shown, writes_shown;
    std::vector<std::string> blkio;  // assignments between memory and BlockIOAccounting
    std::string err;
};

TEST(UlSetNoLimits, LiftsEveryLimitAndZeroesLimitedDevices) {
    // Each device with a finite limit gets "device infinity", in the order shown. Then each list
    // is cleared with empty IO*BandwidthMax= and BlockIO*Bandwidth=, reads before writes. Skipped:
    // values already at infinity or at the large lifted value, values with no bandwidth after the
    // device, and everything after a line without '='. A repeated device is sent once, with a
    // message.
    const NoLimitsCase cases[] = {
        {"one device read-limited",
         "IOReadBandwidthMax=/dev/sda 1000\n",
         "",
         {"IOReadBandwidthMax=/dev/sda infinity", "IOReadBandwidthMax=", "BlockIOReadBandwidth=", "IOWriteBandwidthMax=", "BlockIOWriteBandwidth="},
         ""},
        {"two devices each way, in order",
         "IOReadBandwidthMax=/dev/sda 1000\nIOReadBandwidthMax=/dev/sdb 2000\n",
         "IOWriteBandwidthMax=/dev/sdb 3\nIOWriteBandwidthMax=/dev/mapper/vg0-data 4\n",
         {"IOReadBandwidthMax=/dev/sda infinity", "IOReadBandwidthMax=/dev/sdb infinity",
          "IOReadBandwidthMax=", "BlockIOReadBandwidth=", "IOWriteBandwidthMax=/dev/sdb infinity",
          "IOWriteBandwidthMax=/dev/mapper/vg0-data infinity", "IOWriteBandwidthMax=",
          "BlockIOWriteBandwidth="},
         ""},
        {"already lifted is skipped",
         "IOReadBandwidthMax=/dev/sda 18446744073709551615\n",
         "IOWriteBandwidthMax=/dev/sdb infinity\n",
         {"IOReadBandwidthMax=", "BlockIOReadBandwidth=", "IOWriteBandwidthMax=", "BlockIOWriteBandwidth="},
         ""},
        {"same device twice",
         "IOReadBandwidthMax=/dev/sda 1000\nIOReadBandwidthMax=/dev/sda 2000\n",
         "",
         {"IOReadBandwidthMax=/dev/sda infinity", "IOReadBandwidthMax=", "BlockIOReadBandwidth=", "IOWriteBandwidthMax=", "BlockIOWriteBandwidth="},
         "Skip same limit for the BlkIO device /dev/sda: 'infinity'\n"},
        {"a line without '=' ends the values",
         "IOReadBandwidthMax=/dev/sda 1\nnot a property\nIOReadBandwidthMax=/dev/sdb 2\n",
         "\nIOWriteBandwidthMax=/dev/sdc 3\n",
         {"IOReadBandwidthMax=/dev/sda infinity", "IOReadBandwidthMax=", "BlockIOReadBandwidth=", "IOWriteBandwidthMax=", "BlockIOWriteBandwidth="},
         ""},
        {"values without a bandwidth are skipped",
         "BlockIOReadBandwidth=\nIOReadBandwidthMax=/dev/sda\nIOReadBandwidthMax=/dev/sdb \n"
         "IOReadBandwidthMax=/dev/sdc 5",
         "",
         {"IOReadBandwidthMax=/dev/sdc infinity", "IOReadBandwidthMax=", "BlockIOReadBandwidth=", "IOWriteBandwidthMax=", "BlockIOWriteBandwidth="},
         ""},
    };
    for (const NoLimitsCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        // Rules keyed on the exact show command line, so each direction gets its own answer.
        host.Rule("systemctl", "show -p IOReadBandwidthMax user-1000.slice", 0, c.reads_shown);
        host.Rule("systemctl", "show -p IOWriteBandwidthMax user-1000.slice", 0, c.writes_shown);
        auto r = SetNoLimits(host, kAll);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        std::vector<std::string> assignments = kNoCpuMemory;
        assignments.insert(assignments.end(), c.blkio.begin(), c.blkio.end());
        assignments.push_back("BlockIOAccounting=yes");
        auto calls = host.Calls();
        ASSERT_GE(calls.size(), 2u);
        std::vector<Argv> expected = {Show("IOReadBandwidthMax", "user-1000.slice"),
                                      Show("IOWriteBandwidthMax", "user-1000.slice")};
        // KeeperOf sees only the calls after the two shows. The empty name covers a run that
        // stopped after them, which then fails the comparison instead of crashing.
        std::vector<Argv> run = FullRun(calls.size() > 2 ? KeeperOf({calls.begin() + 2, calls.end()}) : "",
                                        SetProperty("user-1000.slice", assignments));
        expected.insert(expected.end(), run.begin(), run.end());
        EXPECT_EQ(calls, expected);
    }
}

TEST(UlSetNoLimits, OnlyTheSupportedControllers) {
    FakeHost host;
    // Without CG_BLKIO no show is run and no block I/O assignment is sent. Without CG_CPUACCT,
    // CPUAccounting is left out while the quota is still lifted.
    auto r = SetNoLimits(host, CG_CPU | CG_MEMORY);
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = host.Calls();  // no show without blkio
    EXPECT_EQ(calls, FullRun(KeeperOf(calls),
                             SetProperty("user-1000.slice", {"CPUQuota=", "MemoryLimit=1098412116148224",
                                                             "MemoryAccounting=yes"})));
}

TEST(UlSetNoLimits, EmptySupportSetSendsNothing) {
    FakeHost host;
    // An empty mask gives an empty set, which is reported and not applied, as with ul_set_limits.
    auto r = SetNoLimits(host, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Limits aren't defined\n");
    EXPECT_TRUE(host.Calls().empty());
}

TEST(UlSetNoLimits, FailedShowAppliesNothing) {
    struct {
        const char *failing;
        std::vector<Argv> calls;
    } cases[] = {
        {"show -p IOReadBandwidthMax *", {Show("IOReadBandwidthMax", "user-1000.slice")}},
        {"show -p IOWriteBandwidthMax *",
         {Show("IOReadBandwidthMax", "user-1000.slice"), Show("IOWriteBandwidthMax", "user-1000.slice")}},
    };
    // A failing show ends the run at once, and its status (4) is returned. The failed call's
    // stdout ("partial") reaches stderr ahead of the header and its stderr. No keeper or
    // set-property follows, and a failed read query means the write query is never made.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failing);
        FakeHost host;
        // The failing rule comes first, so it wins over the answer below.
        host.Rule("systemctl", c.failing, 4, "partial", "Failed to get properties: Access denied\n");
        // Lets the read query succeed in the second row, so the write query is reached and fails
        // there.
        host.Rule("systemctl", "show -p IOReadBandwidthMax *", 0, "IOReadBandwidthMax=/dev/sda 5\n");
        auto r = SetNoLimits(host, kAll);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, "partial/bin/systemctl execution failed:\nFailed to get properties: Access denied\n");
        EXPECT_EQ(host.Calls(), c.calls);
    }
}

// --- systemd 258 and later ---

// The same sets on a host whose systemd takes only the modern properties:
// MemoryMax, IO*BandwidthMax and IOAccounting, and no CPUAccounting at all.
TEST(UlSetLimits, ModernSystemdGetsTheModernProperties) {
    // MemoryLimit=1024 in the set is sent as MemoryMax=1024 with its value kept. The CPU quota is
    // still sent, and the relative order of the groups is unchanged.
    const SetCase cases[] = {
        {"all controllers, empty set", kAll, {}, {"MemoryAccounting=yes", "IOAccounting=yes"}},
        {"all controllers, every limit",
         kAll,
         {"CPUQuota=50%", "MemoryLimit=1024", {"/dev/sda 1048576", "/dev/sdb 5"}, {"/dev/sda 7"}},
         {"CPUQuota=50%", "MemoryMax=1024", "MemoryAccounting=yes",
          "IOReadBandwidthMax=/dev/sda 1048576", "IOReadBandwidthMax=/dev/sdb 5",
          "IOWriteBandwidthMax=/dev/sda 7", "IOAccounting=yes"}},
        {"quota lifted", CG_CPU | CG_CPUACCT, {"CPUQuota="}, {"CPUQuota="}},
        {"blkio only", CG_BLKIO, {nullptr, nullptr, {}, {"/dev/sdb 9"}},
         {"IOWriteBandwidthMax=/dev/sdb 9", "IOAccounting=yes"}},
    };
    // 258 and 262 both take the modern path, so the choice is a threshold on the version rather
    // than an exact match.
    for (int version : {258, 262}) {
        for (const SetCase &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", systemd " + std::to_string(version));
            FakeHost host;
            host.SystemdVersion(version);
            auto r = SetLimits(host, c.support, c.limits);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            auto calls = host.Calls();
            EXPECT_EQ(calls, FullRun(KeeperOf(calls), SetProperty("user-1000.slice", c.assignments)));
            // The version is asked once per run, with systemctl --version, before any other call.
            // Calls leaves that query out; AllCalls includes it.
            EXPECT_EQ(host.VersionQueries(), 1);
            EXPECT_EQ(host.AllCalls().front(), (Argv{kSystemctl, "--version"}));
        }
    }
}

// CPU accounting is always on from 258: a host with only the cpu controller
// and no quota to send has nothing to send.
TEST(UlSetLimits, ModernSystemdWithoutAQuotaSendsNothingForCpu) {
    FakeHost host;
    host.SystemdVersion(258);
    // With no quota and no CPUAccounting to send, the CPU group is empty, and with no other
    // controller so is the whole set.
    auto r = SetLimits(host, CG_CPU | CG_CPUACCT, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Limits aren't defined\n");
    EXPECT_TRUE(host.Calls().empty());
}

// 257 is the last systemd that gets what every host got so far.
TEST(UlSetLimits, UpTo257TheLegacyProperties) {
    // 252 and 257 keep MemoryLimit, CPUAccounting and BlockIOAccounting, yet the version is still
    // queried once.
    for (int version : {252, 257}) {
        SCOPED_TRACE(version);
        FakeHost host;
        host.SystemdVersion(version);
        auto r = SetLimits(host, kAll, {nullptr, "MemoryLimit=1024", {"/dev/sda 5"}, {}});
        EXPECT_EQ(r.status, 0) << r.err;
        auto calls = host.Calls();
        EXPECT_EQ(calls, FullRun(KeeperOf(calls),
                                 SetProperty("user-1000.slice",
                                             {"CPUAccounting=yes", "MemoryLimit=1024",
                                              "MemoryAccounting=yes", "IOReadBandwidthMax=/dev/sda 5",
                                              "BlockIOAccounting=yes"})));
        EXPECT_EQ(host.VersionQueries(), 1);
    }
}

// systemd 258+ exits 0 when it ignores a property: the change fails all the
// same, with what systemd said; the keeper goes, no sweep follows.
TEST(UlSetLimits, AnAssignmentSystemdIgnoredFailsTheChange) {
    const std::string deprecated = "D-Bus property MemoryLimit is deprecated, ignoring assignment\n";
    const std::string removed =
        "Support for option BlockIOReadBandwidth= has been removed and it is ignored\n";
    // Either known ignore message, on stdout or stderr, turns exit 0 into -1. The tool's output is
    // echoed, then the message naming the slice, and the sweep is skipped as for any failed
    // set-property. Another warning leaves status 0 and stderr empty: output is not echoed on
    // success.
    struct {
        const char *what;
        std::string out, err;
        int status;
    } cases[] = {
        {"deprecated, on stderr", "", deprecated, -1},
        {"deprecated, on stdout", deprecated, "", -1},
        {"removed", "", removed, -1},
        {"another warning is no failure", "", "Warning: something else\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        host.Rule("systemctl", "set-property *", 0, c.out, c.err);
        auto r = host.Call([] {
            cg_support = CG_MEMORY;
            UserLimits *ul = MakeLimits({nullptr, "MemoryLimit=1024"});
            int rc = ul_set_limits(1000, ul);
            ul_destroy(ul);
            // -1 is mapped to 9 inside the call, and the expectation checks for 9.
            return rc == -1 ? 9 : rc;
        });
        auto calls = host.Calls();
        std::vector<Argv> expected = FullRun(
            KeeperOf(calls), SetProperty("user-1000.slice", {"MemoryLimit=1024", "MemoryAccounting=yes"}));
        if (c.status == 0) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 9);
            EXPECT_EQ(r.err, c.out + c.err +
                                 "systemd ignored limits of user-1000.slice: they did not take "
                                 "effect\n");
            expected.pop_back();  // no sweep
        }
        EXPECT_EQ(calls, expected);
    }
}

TEST(UlSetNoLimits, ModernSystemdLiftsWithInfinity) {
    // Memory is lifted with MemoryMax=infinity, and limited devices still get "device infinity".
    // No BlockIO* empties are sent, and IOAccounting closes the list. A bandwidth of 0 counts as a
    // limit and is lifted.
    struct {
        const char *what;
        std::string reads_shown, writes_shown;
        std::vector<std::string> io;  // between MemoryAccounting and IOAccounting
    } cases[] = {
        {"limited devices",
         "IOReadBandwidthMax=/dev/sda 1000\nIOReadBandwidthMax=/dev/sdb 2000\n",
         "IOWriteBandwidthMax=/dev/sdb 3\n",
         {"IOReadBandwidthMax=/dev/sda infinity", "IOReadBandwidthMax=/dev/sdb infinity",
          "IOReadBandwidthMax=", "IOWriteBandwidthMax=/dev/sdb infinity", "IOWriteBandwidthMax="}},
        {"lifted devices are skipped, 0 is a limit",
         "IOReadBandwidthMax=/dev/sda 18446744073709551615\nIOReadBandwidthMax=/dev/sdb infinity\n",
         "IOWriteBandwidthMax=/dev/sdc 0\n",
         {"IOReadBandwidthMax=", "IOWriteBandwidthMax=/dev/sdc infinity", "IOWriteBandwidthMax="}},
        {"nothing limited", "", "", {"IOReadBandwidthMax=", "IOWriteBandwidthMax="}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        host.SystemdVersion(262);
        host.Rule("systemctl", "show -p IOReadBandwidthMax user-1000.slice", 0, c.reads_shown);
        host.Rule("systemctl", "show -p IOWriteBandwidthMax user-1000.slice", 0, c.writes_shown);
        auto r = SetNoLimits(host, kAll);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> assignments = {"CPUQuota=", "MemoryMax=infinity",
                                                "MemoryAccounting=yes"};
        assignments.insert(assignments.end(), c.io.begin(), c.io.end());
        assignments.push_back("IOAccounting=yes");
        auto calls = host.Calls();
        ASSERT_GE(calls.size(), 3u);
        std::vector<Argv> expected = {Show("IOReadBandwidthMax", "user-1000.slice"),
                                      Show("IOWriteBandwidthMax", "user-1000.slice")};
        // The 2 skips the two show calls when looking for the keeper.
        std::vector<Argv> run = FullRun(KeeperOf(calls, 2), SetProperty("user-1000.slice", assignments));
        expected.insert(expected.end(), run.begin(), run.end());
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(host.VersionQueries(), 1);
    }
}

TEST(UlShowSlices, OneShowPerBatchOfSlicesEachBlockToItsUser) {
    // 300 users: a batch of 256 slices and one of 44; each batch answered
    // once, one block per slice with the uid in its value.
    FakeHost host;
    // Each block starts with Id naming its slice, so a block can be matched back to its user.
    std::vector<uid_t> uids;
    std::string first, second;
    for (uid_t i = 0; i < 300; i++) {
        uids.push_back(20000 + i);
        std::string block = "Id=user-" + std::to_string(20000 + i) +
                            ".slice\nIOReadBandwidthMax=/dev/sda " + std::to_string(i) + "\n";
        std::string &batch = i < 256 ? first : second;
        // The blank line goes only between blocks, so neither batch starts or ends with one.
        batch += (batch.empty() ? "" : "\n") + block;
    }
    // Two rules with the same pattern; the last argument makes each answer only once, so the first
    // show gets the 256-slice batch and the second the rest.
    host.Rule("systemctl", "show -p Id *", 0, first, "", true);
    host.Rule("systemctl", "show -p Id *", 0, second, "", true);
    auto r = leakcheck::Checked(host, [&] {
        std::vector<char *> shown(uids.size());
        ul_show_slices(uids.data(), uids.size(), shown.data());
        // A slot left null or holding the wrong block prints a line, which the empty stdout check
        // below catches.
        for (size_t i = 0; i < shown.size(); i++) {
            std::string expected = "Id=user-" + std::to_string(20000 + i) +
                                   ".slice\nIOReadBandwidthMax=/dev/sda " + std::to_string(i) + "\n";
            if (!shown[i] || shown[i] != expected) printf("user %zu: %s\n", i, shown[i]);
            // The blocks belong to the caller, so each one is freed here inside the leak check.
            free(shown[i]);
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    auto calls = host.Calls();
    ASSERT_EQ(calls.size(), 2u);
    std::vector<std::string> slices;
    for (uid_t uid : uids) slices.push_back("user-" + std::to_string(uid) + ".slice");
    // Batches keep uid order: the first 256 slices, then the remaining 44.
    EXPECT_EQ(calls[0], ShowSlices({slices.begin(), slices.begin() + 256}));
    EXPECT_EQ(calls[1], ShowSlices({slices.begin() + 256, slices.end()}));
}

TEST(UlApplyLimits, RunsDaemonReload) {
    // daemon-reload's status passes through unchanged, and on failure its stderr reaches the
    // output.
    for (int status : {0, 1}) {
        FakeHost host;
        host.Rule("systemctl", "daemon-reload", status, "", status ? "Access denied\n" : "");
        auto r = host.Call([] { return ul_apply_limits(); });
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(host.Calls(), (std::vector<Argv>{{kSystemctl, "daemon-reload"}}));
        if (status) {
            EXPECT_NE(r.err.find("Access denied"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
