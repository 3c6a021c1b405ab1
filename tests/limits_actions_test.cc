// The limit actions of the command line as a black box: --set-limits,
// --set-default-limits and --stop-old-keepers, run as build/lumivor on a
// fake cgroup v1 host with every call of systemd's tools recorded.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "tests/support/tool_calls.h"

using fakehost::Argv;
using fakehost::FakeHost;
using namespace toolcalls;

namespace {

// A cgroup v1 host with every controller, disk sda and the hosting users
// alice (1000, also known as alias) and bob (1002).
class LimitsHost : public testing::Test {
protected:
    void SetUp() override {
        host.CgroupV1();
        host.Disk("sda", 8, 0);
        host.Group("vrmcln", 1001);
        host.User("alice", 1000, 1001);
        host.User("alias", 1000, 1001);
        host.User("bob", 1002, 1001);
    }
    FakeHost host;
};

const std::vector<std::string> kAllLimits = {
    "CPUQuota=50%",        "CPUAccounting=yes",
    "MemoryLimit=1024",    "MemoryAccounting=yes",
    "IOReadBandwidthMax=/dev/sda 1048576", "IOWriteBandwidthMax=/dev/sda 2048",
    "BlockIOAccounting=yes"};

// The no-limits set of a slice whose reads on sda are limited now.
const std::vector<std::string> kNoLimits = {
    "CPUQuota=",           "CPUAccounting=yes",
    "MemoryLimit=1098412116148224", "MemoryAccounting=yes", "TasksMax=infinity",
    "IOReadBandwidthMax=/dev/sda infinity", "IOReadBandwidthMax=", "BlockIOReadBandwidth=",
    "IOWriteBandwidthMax=", "BlockIOWriteBandwidth=", "BlockIOAccounting=yes"};

void LimitedReads(FakeHost &host, const std::string &slice) {
    host.Rule("systemctl", "show -p IOReadBandwidthMax " + slice, 0,
              "IOReadBandwidthMax=/dev/sda 1000\n");
    host.Rule("systemctl", "show -p IOWriteBandwidthMax " + slice, 0, "");
}

std::vector<Argv> ShowBandwidths(const std::string &slice) {
    return {Show("IOReadBandwidthMax", slice), Show("IOWriteBandwidthMax", slice)};
}

}  // namespace

// The assignments go out in one fixed order, whatever the order of the
// options, with a single percent sign after the quota.
TEST_F(LimitsHost, SetLimitsSendsOneSetPropertyBetweenKeeperStartAndSweep) {
    host.Enable();
    const Argv orders[] = {
        {"--cpu-quota=50", "--memory-limit=1024", "--blk-io-read=sda 1048576",
         "--blk-io-write=sda 2048"},
        {"--blk-io-read=sda 1048576", "--cpu-quota=50", "--memory-limit=1024", "--blk-io-write",
         "sda 2048"},
    };
    for (const Argv &options : orders) {
        host.ClearCalls();
        Argv args = {"--set-limits", "--user=alice"};
        args.insert(args.end(), options.begin(), options.end());
        auto r = host.Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        auto calls = host.Calls();
        EXPECT_EQ(calls, KeeperRun(KeeperOf(calls), "user-1000.slice",
                                   SetProperty("user-1000.slice", kAllLimits)))
            << options[0];
    }
}

TEST_F(LimitsHost, SetDefaultLimitsZeroesTheLimitedDevices) {
    LimitedReads(host, "user-1000.slice");
    auto r = host.Run({"--set-default-limits", "--user=alice"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = host.Calls();
    std::vector<Argv> expected = ShowBandwidths("user-1000.slice");
    std::vector<Argv> run = KeeperRun(KeeperOf(calls, 2), "user-1000.slice",
                                      SetProperty("user-1000.slice", kNoLimits));
    expected.insert(expected.end(), run.begin(), run.end());
    EXPECT_EQ(calls, expected);
}

// A change that systemd refuses is a failure, even though the reload after
// it succeeds: the keeper goes, no sweep follows, the reload comes last.
TEST_F(LimitsHost, AFailedChangeEndsWithTheReloadAndFails) {
    host.Enable();
    LimitedReads(host, "user-1000.slice");
    host.Rule("systemctl", "set-property *", 1, "", "Unit user-1000.slice not loaded.\n");
    struct Case {
        Argv args;
        std::vector<Argv> before;  // calls ahead of the keeper
        std::vector<std::string> assignments;
    } cases[] = {
        {{"--set-limits", "--user=alice", "--cpu-quota=50"},
         {},
         {"CPUQuota=50%", "CPUAccounting=yes", "MemoryAccounting=yes", "BlockIOAccounting=yes"}},
        {{"--set-default-limits", "--user=alice"}, ShowBandwidths("user-1000.slice"), kNoLimits},
    };
    for (const Case &c : cases) {
        host.ClearCalls();
        auto r = host.Run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find("Unit user-1000.slice not loaded."), std::string::npos) << r.err;
        auto calls = host.Calls();
        std::vector<Argv> expected = c.before;
        std::vector<Argv> run = KeeperRun(KeeperOf(calls, c.before.size()), "user-1000.slice",
                                          SetProperty("user-1000.slice", c.assignments));
        run.back() = kReload;  // no sweep, then the reload
        expected.insert(expected.end(), run.begin(), run.end());
        EXPECT_EQ(calls, expected) << c.args[0];
    }
}

// While the Resource Controller is off, --set-limits only reloads (and
// says why), and the reload's status is the result; --set-default-limits
// works all the same.
TEST_F(LimitsHost, WhileDisabled) {
    const std::string refused =
        "Can't set limits for user 'alice' because Resource Controller is disabled\n";
    auto r = host.Run({"--set-limits", "--user=alice", "--memory-limit=1024"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(host.Calls(), std::vector<Argv>{kReload});

    host.ClearCalls();
    host.Rule("systemctl", "daemon-reload", 1, "", "reload refused\n", /*once=*/true);
    r = host.Run({"--set-limits", "--user=alice"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(refused, 0), 0u) << r.err;
    EXPECT_EQ(host.Calls(), std::vector<Argv>{kReload});

    host.ClearCalls();
    r = host.Run({"--set-default-limits", "--user=bob"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = host.Calls();
    std::vector<Argv> expected = ShowBandwidths("user-1002.slice");
    std::vector<Argv> run =
        KeeperRun(KeeperOf(calls, 2), "user-1002.slice",
                  SetProperty("user-1002.slice",
                              {"CPUQuota=", "CPUAccounting=yes", "MemoryLimit=1098412116148224",
                               "MemoryAccounting=yes", "TasksMax=infinity", "IOReadBandwidthMax=", "BlockIOReadBandwidth=",
                               "IOWriteBandwidthMax=", "BlockIOWriteBandwidth=", "BlockIOAccounting=yes"}));
    expected.insert(expected.end(), run.begin(), run.end());
    EXPECT_EQ(calls, expected);
}

// The host's systemd decides the names the limits go out under: one
// "systemctl --version" ahead of every other call, then the same calls as
// ever up to 257 (and when the version can't be read), the modern
// properties from 258 on.
TEST_F(LimitsHost, TheSystemdVersionChoosesTheProperties) {
    const std::vector<std::string> modern = {
        "CPUQuota=50%",        "MemoryMax=1024", "MemoryAccounting=yes",
        "IOReadBandwidthMax=/dev/sda 1048576", "IOWriteBandwidthMax=/dev/sda 2048",
        "IOAccounting=yes"};
    const std::vector<std::string> modern_no_limits = {
        "CPUQuota=", "MemoryMax=infinity", "MemoryAccounting=yes", "TasksMax=infinity",
        "IOReadBandwidthMax=/dev/sda infinity", "IOReadBandwidthMax=",
        "IOWriteBandwidthMax=", "IOAccounting=yes"};
    struct {
        int version;  // 0: systemctl --version answers nothing
        const std::vector<std::string> &limits, &no_limits;
        const char *read_property;
    } cases[] = {
        {0, kAllLimits, kNoLimits, "IOReadBandwidthMax"},
        {252, kAllLimits, kNoLimits, "IOReadBandwidthMax"},
        {257, kAllLimits, kNoLimits, "IOReadBandwidthMax"},
        {258, modern, modern_no_limits, "IOReadBandwidthMax"},
        {262, modern, modern_no_limits, "IOReadBandwidthMax"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        FakeHost h;
        h.CgroupV1();
        h.Disk("sda", 8, 0);
        h.User("alice", 1000, 1001);
        h.Enable();
        if (c.version) h.SystemdVersion(c.version);
        // The bandwidths have the modern names on every version.
        const std::string write_property = "IOWriteBandwidthMax";
        h.Rule("systemctl", std::string("show -p ") + c.read_property + " user-1000.slice", 0,
               std::string(c.read_property) + "=/dev/sda 1000\n");

        auto r = h.Run({"--set-limits", "--user=alice", "--cpu-quota=50", "--memory-limit=1024",
                        "--blk-io-read=sda 1048576", "--blk-io-write=sda 2048"});
        EXPECT_EQ(r.status, 0) << r.err;
        auto calls = h.AllCalls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), (Argv{kSystemctl, "--version"}));
        calls.erase(calls.begin());
        EXPECT_EQ(calls, KeeperRun(KeeperOf(calls), "user-1000.slice",
                                   SetProperty("user-1000.slice", c.limits)));

        h.ClearCalls();
        r = h.Run({"--set-default-limits", "--user=alice"});
        EXPECT_EQ(r.status, 0) << r.err;
        calls = h.AllCalls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), (Argv{kSystemctl, "--version"}));
        calls.erase(calls.begin());
        std::vector<Argv> expected = {Show(c.read_property, "user-1000.slice"),
                                      Show(write_property, "user-1000.slice")};
        std::vector<Argv> run = KeeperRun(KeeperOf(calls, 2), "user-1000.slice",
                                          SetProperty("user-1000.slice", c.no_limits));
        expected.insert(expected.end(), run.begin(), run.end());
        EXPECT_EQ(calls, expected);
    }
}

// Nothing to change, nothing to ask: a refused --set-limits only reloads.
TEST_F(LimitsHost, NoVersionQueryWithoutAChange) {
    host.SystemdVersion(262);
    auto r = host.Run({"--set-limits", "--user=alice", "--memory-limit=1024"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(host.AllCalls(), std::vector<Argv>{kReload});
}

// A 258+ host whose version could not be read gets the legacy names, and
// systemd's answer that it ignored them fails the change with its words.
TEST_F(LimitsHost, ALimitSystemdIgnoredIsAFailure) {
    host.Enable();
    host.Rule("systemctl", "set-property *", 0, "",
              "D-Bus property MemoryLimit is deprecated, ignoring assignment\n"
              "D-Bus property CPUAccounting is deprecated, ignoring assignment\n");
    auto r = host.Run({"--set-limits", "--user=alice", "--memory-limit=1024"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "D-Bus property MemoryLimit is deprecated, ignoring assignment\n"
              "D-Bus property CPUAccounting is deprecated, ignoring assignment\n"
              "systemd ignored limits of user-1000.slice: they did not take effect\n");
    auto calls = host.Calls();
    std::vector<Argv> expected = KeeperRun(
        KeeperOf(calls), "user-1000.slice",
        SetProperty("user-1000.slice", {"CPUAccounting=yes", "MemoryLimit=1024",
                                        "MemoryAccounting=yes", "BlockIOAccounting=yes"}));
    expected.back() = kReload;  // no sweep, then the reload
    EXPECT_EQ(calls, expected);
}

TEST_F(LimitsHost, VhostsBandwidthOptionsUseTheDeviceOfTheVhostsDirectory) {
    host.Enable();
    // The virtual hosts live in the scratch directory, on a real disk of
    // this machine that the fake sysfs presents as "vhd".
    unsigned maj = 0, min = 0;
    ASSERT_EQ(std::sscanf(host.ScratchDevice().c_str(), "%u:%u", &maj, &min), 2);
    host.Disk("vhd", maj, min);
    host.Write("/etc/vrm/vrm.conf", "HTTPD_VHOSTS_D " + host.Scratch() + "  # vhosts\n");

    struct Case {
        Argv args;
        int status;
        std::string err;
        std::vector<std::string> blkio;  // block-I/O assignments sent
    } cases[] = {
        {{"--vhosts-blk-io-read=100", "--blk-io-read=vhd 100", "--vhosts-blk-io-write", "7"},
         0,
         "Skip same limit for the BlkIO device /dev/vhd: '100'\n",
         {"IOReadBandwidthMax=/dev/vhd 100", "IOWriteBandwidthMax=/dev/vhd 7"}},
        {{"--vhosts-blk-io-read=100", "--vhosts-blk-io-read=100"},
         0,
         "Skip same limit --vhosts-blk-io-read 100\n",
         {"IOReadBandwidthMax=/dev/vhd 100"}},
        {{"--vhosts-blk-io-write=100", "--vhosts-blk-io-write=200"},
         1,
         "Fail to set two different limits via --vhosts-blk-io-write\n"
         "Failed to parse command line arguments at option: --vhosts-blk-io-write 200\n",
         {}},
        {{"--vhosts-blk-io-read=1x"},
         1,
         "No or invalid value for speed for BlkIO device /dev/vhd, expected a number: '1x'\n"
         "Failed to parse command line arguments at option: --vhosts-blk-io-read 1x\n",
         {}},
    };
    for (const Case &c : cases) {
        host.ClearCalls();
        Argv args = {"--set-limits", "--user=alice"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = host.Run(args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        std::vector<std::string> blkio;
        for (const Argv &call : host.Calls())
            if (call.size() > 1 && call[1] == "set-property")
                for (const std::string &a : call)
                    if (a.rfind("IO", 0) == 0 && a.find("BandwidthMax=") != std::string::npos)
                        blkio.push_back(a);
        EXPECT_EQ(blkio, c.blkio) << c.args[0];
    }

    // Inside an OpenVZ container the vhosts options are refused.
    host.ClearCalls();
    host.Rule("systemd-detect-virt", "-c", 0, "openvz\n");
    auto r = host.Run({"--set-limits", "--user=alice", "--vhosts-blk-io-read=100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Failed to detect BlkIO device, disk I/O limits are not enforced inside "
              "OpenVZ/Virtuozzo containers\n"
              "Failed to parse command line arguments at option: --vhosts-blk-io-read 100\n");
    EXPECT_EQ(host.Calls(), (std::vector<Argv>{{"systemd-detect-virt", "-c"}}));
}

TEST_F(LimitsHost, StopOldKeepers) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    if (now < 200000000) GTEST_SKIP() << "machine up for less than 200 s";
    const std::string old_keeper = Keeper('o');
    const std::string young_keeper = Keeper('y');
    host.Rule("systemctl", "--no-legend *", 0,
              old_keeper + " loaded active exited echo\n" + young_keeper + " loaded active exited echo\n");
    host.Rule("systemctl", "show -p ExecMainExitTimestampMonotonic " + old_keeper, 0,
              "ExecMainExitTimestampMonotonic=" + std::to_string(now - 190000000) + "\n");
    host.Rule("systemctl", "show -p ExecMainExitTimestampMonotonic " + young_keeper, 0,
              "ExecMainExitTimestampMonotonic=" + std::to_string(now - 100000000) + "\n");

    auto r = host.Run({"--stop-old-keepers"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(host.Calls(),
              (std::vector<Argv>{kListKeepers,
                                 {kSystemctl, "show", "-p", "ExecMainExitTimestampMonotonic", old_keeper},
                                 {kSystemctl, "stop", old_keeper},
                                 {kSystemctl, "reset-failed", old_keeper},
                                 {kSystemctl, "show", "-p", "ExecMainExitTimestampMonotonic", young_keeper}}));

    host.ClearCalls();
    r = host.Run({"--stop-old-keepers", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(host.Calls(), (std::vector<Argv>{kListKeepers,
                                               {kSystemctl, "stop", old_keeper},
                                               {kSystemctl, "reset-failed", old_keeper},
                                               {kSystemctl, "stop", young_keeper},
                                               {kSystemctl, "reset-failed", young_keeper}}));
}

TEST_F(LimitsHost, StopOldKeepersListingFails) {
    host.Rule("systemctl", "--no-legend *", 1, "", "Failed to connect to bus\n");
    auto r = host.Run({"--stop-old-keepers", "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/bin/systemctl execution failed:\nFailed to connect to bus\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(host.Calls(), std::vector<Argv>{kListKeepers});
}


// ---- tasks, memory high and IOPS ----

namespace {

// The assignments of the one set-property call among calls (empty when
// there is none).
std::vector<std::string> SentAssignments(const std::vector<Argv> &calls) {
    for (const Argv &call : calls)
        if (call.size() > 3 && call[1] == "set-property") return {call.begin() + 3, call.end()};
    return {};
}

// A cgroup v2 host (every controller switched on at the root) with disk
// sda and the hosting user alice.
class V2Host : public testing::Test {
protected:
    void SetUp() override {
        host.CgroupV2("cpu io memory pids");
        host.Disk("sda", 8, 0);
        host.Group("vrmcln", 1001);
        host.User("alice", 1000, 1001);
        host.Enable();
    }
    FakeHost host;
};

}  // namespace

// On v1 the tasks limit works; memory high and IOPS are refused with the
// limit and the reason named, whatever else the run holds, and nothing
// runs: not even the keeper.
TEST_F(LimitsHost, NewLimitsOnCgroupV1) {
    host.Enable();
    auto r = host.Run({"--set-limits", "--user=alice", "--tasks-max=64", "--cpu-quota=50"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SentAssignments(host.Calls()),
              (std::vector<std::string>{"CPUQuota=50%", "CPUAccounting=yes", "MemoryAccounting=yes",
                                        "TasksMax=64", "BlockIOAccounting=yes"}));

    const std::string v2_only = " takes effect only with the %s controller on cgroup v2\n";
    struct Case {
        std::string option;
        std::string err;
    } cases[] = {
        {"--memory-high=1024",
         "Memory high limit is not supported on this OS configuration: MemoryHigh= takes effect "
         "only with the memory controller on cgroup v2\n"},
        {"--blk-io-read-iops=sda 100",
         "BlkIO IOPS limit is not supported on this OS configuration: IOReadIOPSMax= takes effect "
         "only with the io controller on cgroup v2\n"},
        {"--blk-io-write-iops=sda 100",
         "BlkIO IOPS limit is not supported on this OS configuration: IOWriteIOPSMax= takes effect "
         "only with the io controller on cgroup v2\n"},
        // Refused before the vhosts device is looked for.
        {"--vhosts-blk-io-read-iops=100",
         "BlkIO IOPS limit is not supported on this OS configuration: IOReadIOPSMax= takes effect "
         "only with the io controller on cgroup v2\n"},
        {"--vhosts-blk-io-write-iops=100",
         "BlkIO IOPS limit is not supported on this OS configuration: IOWriteIOPSMax= takes effect "
         "only with the io controller on cgroup v2\n"},
    };
    for (const Case &c : cases) {
        host.ClearCalls();
        r = host.Run({"--set-limits", "--user=alice", "--tasks-max=64", c.option});
        EXPECT_EQ(r.status, 1) << c.option;
        const std::string name = c.option.substr(2, c.option.find('=') - 2);
        const std::string value = c.option.substr(c.option.find('=') + 1);
        const std::string shown = value.find(' ') != std::string::npos ? "\"" + value + "\"" : value;
        EXPECT_EQ(r.err, c.err + "Failed to parse command line arguments at option: --" + name +
                             " " + shown + "\n");
        EXPECT_EQ(host.Calls(), std::vector<Argv>{}) << c.option;
    }
}

// A host without the pids controller refuses the tasks limit and leaves
// TasksMax= out of the no-limits set.
TEST(NewLimits, NoPidsController) {
    FakeHost host;
    host.CgroupV1();
    host.Write("/proc/mounts",
               "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n"
               "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n"
               "cgroup /sys/fs/cgroup/blkio cgroup rw,blkio 0 0\n");
    host.Group("vrmcln", 1001);
    host.User("alice", 1000, 1001);
    host.Enable();
    auto r = host.Run({"--set-limits", "--user=alice", "--tasks-max=64"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Tasks limit is not supported on this OS configuration: TasksMax= needs the pids "
              "cgroup controller\nFailed to parse command line arguments at option: --tasks-max 64\n");
    EXPECT_EQ(host.Calls(), std::vector<Argv>{});
    r = host.Run({"--set-default-limits", "--user=alice"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SentAssignments(host.Calls()),
              (std::vector<std::string>{"CPUQuota=", "CPUAccounting=yes", "MemoryLimit=1098412116148224",
                                        "MemoryAccounting=yes", "IOReadBandwidthMax=", "BlockIOReadBandwidth=",
                                        "IOWriteBandwidthMax=", "BlockIOWriteBandwidth=", "BlockIOAccounting=yes"}));
}

// Values are checked the way the other limits are: numbers only, tasks
// and IOPS above 0, a repeat skipped or refused.
TEST_F(V2Host, NewLimitValues) {
    struct Case {
        Argv options;
        int status;
        std::string err;
    } cases[] = {
        {{"--tasks-max=0"}, 1,
         "No or invalid value for tasks max, expected a positive number: '0'\n"
         "Failed to parse command line arguments at option: --tasks-max 0\n"},
        {{"--tasks-max=12x"}, 1,
         "No or invalid value for tasks max, expected a positive number: '12x'\n"
         "Failed to parse command line arguments at option: --tasks-max 12x\n"},
        {{"--tasks-max=-5"}, 1,
         "No or invalid value for tasks max, expected a positive number: '-5'\n"
         "Failed to parse command line arguments at option: --tasks-max -5\n"},
        {{"--tasks-max=10", "--tasks-max=10"}, 0, "Skip same limit for the tasks max: '10'\n"},
        {{"--tasks-max=10", "--tasks-max=11"}, 1,
         "Fail to set two different limits for the tasks max: '10' and '11'\n"
         "Failed to parse command line arguments at option: --tasks-max 11\n"},
        {{"--memory-high="}, 1,
         "No or invalid value for memory high, expected a number: ''\n"
         "Failed to parse command line arguments at option: --memory-high \n"},
        {{"--memory-high=18446744073709551616"}, 1,
         "No or invalid value for memory high, expected a number: '18446744073709551616'\n"
         "Failed to parse command line arguments at option: --memory-high 18446744073709551616\n"},
        {{"--memory-high=5", "--memory-high=6"}, 1,
         "Fail to set two different limits for the memory high: '5' and '6'\n"
         "Failed to parse command line arguments at option: --memory-high 6\n"},
        {{"--blk-io-read-iops=sda 0"}, 1,
         "No or invalid value for IOPS for BlkIO device /dev/sda, expected a positive number: '0'\n"
         "Failed to parse command line arguments at option: --blk-io-read-iops \"sda 0\"\n"},
        {{"--blk-io-write-iops=sda"}, 1,
         "No or invalid value for IOPS for BlkIO device /dev/sda, expected a positive number: ''\n"
         "Failed to parse command line arguments at option: --blk-io-write-iops sda\n"},
        {{"--blk-io-read-iops=sda 10", "--blk-io-read-iops=sda 20"}, 1,
         "Fail to set two different limits for the BlkIO device /dev/sda: '10' and '20'\n"
         "Failed to parse command line arguments at option: --blk-io-read-iops \"sda 20\"\n"},
        // IOPS and bandwidth of one device are different limits.
        {{"--blk-io-read-iops=sda 10", "--blk-io-read=sda 20"}, 0, ""},
    };
    for (const Case &c : cases) {
        host.ClearCalls();
        Argv args = {"--set-limits", "--user=alice"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = host.Run(args);
        EXPECT_EQ(r.status, c.status) << c.options.back();
        EXPECT_EQ(r.err, c.err) << c.options.back();
        if (c.status != 0) {
            EXPECT_EQ(host.Calls(), std::vector<Argv>{}) << c.options.back();
        }
    }
}

// On v2 every new limit goes out; a memory limit goes out under its modern
// name as well, which systemd 252 reads instead of the legacy one once a
// slice has MemoryHigh=. Bandwidths have the modern names anyway.
TEST_F(V2Host, SetLimitsSendsTheNewLimits) {
    auto r = host.Run({"--set-limits", "--user=alice", "--memory-limit=4096", "--memory-high=2048",
                       "--tasks-max=100", "--blk-io-read=sda 1000", "--blk-io-write-iops=sda 30",
                       "--blk-io-read-iops=sda 20"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = host.Calls();
    // No read-back: the run sets the memory limit itself, and the slice has
    // no bandwidth under the legacy names.
    EXPECT_EQ(calls[0][0], "/usr/bin/systemd-run");
    EXPECT_EQ(SentAssignments(calls),
              (std::vector<std::string>{
                  "CPUAccounting=yes", "MemoryLimit=4096", "MemoryMax=4096", "MemoryHigh=2048",
                  "MemoryAccounting=yes", "TasksMax=100", "IOReadBandwidthMax=/dev/sda 1000",
                  "IOReadIOPSMax=/dev/sda 20", "IOWriteIOPSMax=/dev/sda 30",
                  "BlockIOAccounting=yes"}));
}

// Limits set before memory high and IOPS came to the slice live under the
// legacy names only: they are carried over to the modern ones, except
// those this run sets itself. The legacy bandwidths come from the drop-ins
// set-property wrote: systemd before 258 has lost the read direction by
// then (the write drop-in's empty assignment clears both lists), so it
// shows nothing for it.
TEST_F(V2Host, LegacyLimitsCarriedOver) {
    host.Disk("sdb", 8, 16);
    const std::string dir = "/etc/systemd/system.control/user-1000.slice.d/";
    const std::string head = "# set-property\n[Slice]\n";
    host.Write(dir + "50-BlockIOReadBandwidth.conf",
               head + "BlockIOReadBandwidth=\nBlockIOReadBandwidth=/dev/sda 500\n"
                      "BlockIOReadBandwidth=/dev/sdb 600\n");
    host.Write(dir + "50-BlockIOWriteBandwidth.conf",
               head + "BlockIOWriteBandwidth=\nBlockIOWriteBandwidth=/dev/sdb 0\n"
                      "BlockIOWriteBandwidth=/dev/sda 700\n");
    // The first rule that matches answers: each read-back answers once.
    host.Rule("systemctl", "show -p MemoryLimit user-1000.slice", 0, "MemoryLimit=8192\n", "", true);
    auto r = host.Run({"--set-limits", "--user=alice", "--memory-high=2048",
                       "--blk-io-read=sdb 900", "--blk-io-read-iops=sda 20"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SentAssignments(host.Calls()),
              (std::vector<std::string>{
                  "CPUAccounting=yes", "MemoryMax=8192", "MemoryHigh=2048", "MemoryAccounting=yes",
                  "IOReadBandwidthMax=/dev/sdb 900", "IOReadBandwidthMax=/dev/sda 500",
                  "IOWriteBandwidthMax=/dev/sda 700", "IOReadIOPSMax=/dev/sda 20",
                  "BlockIOAccounting=yes"}));
    host.Remove(dir + "50-BlockIOReadBandwidth.conf");
    host.Remove(dir + "50-BlockIOWriteBandwidth.conf");

// A slice without a memory limit gets none.
    host.ClearCalls();
    host.Rule("systemctl", "show -p MemoryLimit user-1000.slice", 0, "MemoryLimit=infinity\n", "",
              true);
    r = host.Run({"--set-limits", "--user=alice", "--memory-high=2048"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = host.Calls();
    EXPECT_EQ(calls[0], Show("MemoryLimit", "user-1000.slice"));
    EXPECT_EQ(SentAssignments(calls),
              (std::vector<std::string>{"CPUAccounting=yes", "MemoryHigh=2048",
                                        "MemoryAccounting=yes", "BlockIOAccounting=yes"}));

    // A failed read-back: nothing applied, the run fails.
    host.ClearCalls();
    host.Rule("systemctl", "show -p MemoryLimit user-1000.slice", 1, "", "Failed to connect to bus\n");
    r = host.Run({"--set-limits", "--user=alice", "--memory-high=2048"});
    EXPECT_EQ(r.status, 1);
    for (const Argv &call : host.Calls()) EXPECT_NE(call[0], "/usr/bin/systemd-run");
}

// The no-limits set on v2 lifts every new limit too.
TEST_F(V2Host, DefaultLimitsLiftTheNewLimits) {
    host.Rule("systemctl", "show -p IOReadBandwidthMax user-1000.slice", 0,
              "IOReadBandwidthMax=/dev/sda 500\n");
    auto r = host.Run({"--set-default-limits", "--user=alice"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = host.Calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(SentAssignments(calls),
              (std::vector<std::string>{
                  "CPUQuota=", "CPUAccounting=yes", "MemoryLimit=1098412116148224",
                  "MemoryMax=1098412116148224", "MemoryHigh=infinity", "MemoryAccounting=yes",
                  "TasksMax=infinity", "IOReadBandwidthMax=/dev/sda infinity",
                  "IOReadBandwidthMax=", "BlockIOReadBandwidth=", "IOWriteBandwidthMax=",
                  "BlockIOWriteBandwidth=", "IOReadIOPSMax=", "IOWriteIOPSMax=",
                  "BlockIOAccounting=yes"}));
}

// The vhosts IOPS options use the disk of the virtual hosts directory, and
// a repeat is judged the way the vhosts bandwidth options judge it.
TEST_F(V2Host, VhostsIopsOptions) {
    unsigned maj = 0, min = 0;
    ASSERT_EQ(std::sscanf(host.ScratchDevice().c_str(), "%u:%u", &maj, &min), 2);
    host.Disk("vhd", maj, min);
    host.Write("/etc/vrm/vrm.conf", "HTTPD_VHOSTS_D " + host.Scratch() + "\n");
    struct Case {
        Argv options;
        int status;
        std::string err;
        std::vector<std::string> iops;  // IOPS assignments sent
    } cases[] = {
        {{"--vhosts-blk-io-read-iops=100", "--vhosts-blk-io-write-iops=50"},
         0,
         "",
         {"IOReadIOPSMax=/dev/vhd 100", "IOWriteIOPSMax=/dev/vhd 50"}},
        {{"--vhosts-blk-io-read-iops=100", "--vhosts-blk-io-read-iops=100"},
         0,
         "Skip same limit --vhosts-blk-io-read-iops 100\n",
         {"IOReadIOPSMax=/dev/vhd 100"}},
        {{"--vhosts-blk-io-write-iops=100", "--vhosts-blk-io-write-iops=200"},
         1,
         "Fail to set two different limits via --vhosts-blk-io-write-iops\n"
         "Failed to parse command line arguments at option: --vhosts-blk-io-write-iops 200\n",
         {}},
        {{"--vhosts-blk-io-read-iops=0"},
         1,
         "No or invalid value for IOPS for BlkIO device /dev/vhd, expected a positive number: '0'\n"
         "Failed to parse command line arguments at option: --vhosts-blk-io-read-iops 0\n",
         {}},
        // The vhosts bandwidth and IOPS of one disk are different limits.
        {{"--vhosts-blk-io-read=100", "--vhosts-blk-io-read-iops=100"},
         0,
         "",
         {"IOReadIOPSMax=/dev/vhd 100"}},
    };
    for (const Case &c : cases) {
        host.ClearCalls();
        Argv args = {"--set-limits", "--user=alice"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = host.Run(args);
        EXPECT_EQ(r.status, c.status) << c.options[0];
        EXPECT_EQ(r.err, c.err) << c.options[0];
        std::vector<std::string> iops;
        for (const std::string &a : SentAssignments(host.Calls()))
            if (a.find("IOPSMax=") != std::string::npos) iops.push_back(a);
        EXPECT_EQ(iops, c.iops) << c.options[0];
    }
}
