// The limit and report actions end to end: build/lumivor on a fake cgroup v1
// host, with every call of systemd's tools recorded.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "tests/support/json_check.h"

using fakehost::Argv;
using fakehost::FakeHost;

namespace {

const char kSystemctl[] = "/bin/systemctl";
const Argv kListKeepers = {kSystemctl, "--no-legend", "--state", "exited,failed", "list-units",
                           "lumivor-keeper-*.service"};

std::string KeeperOf(const std::vector<Argv> &calls, size_t at) {
    if (calls.size() <= at || calls[at].size() != 7) return "";
    const std::string &name = calls[at][3];
    EXPECT_EQ(name.size(), 63u);
    EXPECT_EQ(fnmatch("lumivor-keeper-*.service", name.c_str(), 0), 0) << name;
    return name;
}

std::vector<Argv> KeeperRun(const std::string &keeper, const std::string &slice,
                            const Argv &set_property) {
    return {{"/usr/bin/systemd-run", "-r", "--unit", keeper, "--slice", slice, "echo"},
            set_property,
            {kSystemctl, "stop", keeper},
            {kSystemctl, "reset-failed", keeper},
            kListKeepers};
}

// A cgroup v1 host with every controller, user alice (1000) and disk sda.
class LimitsHost : public testing::Test {
protected:
    void SetUp() override {
        host.CgroupV1();
        host.User("alice", 1000, 1000);
        host.Disk("sda", 8, 0);
    }
    FakeHost host;
};

TEST_F(LimitsHost, SetLimits) {
    host.Enable();
    auto r = host.Run({"--set-limits", "--user=alice", "--cpu-quota=50", "--memory-limit=1024",
                       "--blk-io-read=sda 1048576", "--blk-io-write=sda 2048"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = host.Calls();
    EXPECT_EQ(calls, KeeperRun(KeeperOf(calls, 0), "user-1000.slice",
                               {kSystemctl, "set-property", "user-1000.slice", "CPUQuota=50%",
                                "CPUAccounting=yes", "MemoryLimit=1024", "MemoryAccounting=yes",
                                "BlockIOReadBandwidth=/dev/sda 1048576",
                                "BlockIOWriteBandwidth=/dev/sda 2048", "BlockIOAccounting=yes"}));
}

TEST_F(LimitsHost, SetLimitsFailureEndsWithDaemonReload) {
    host.Enable();
    host.Rule("systemctl", "set-property *", 1, "", "Unit user-1000.slice not loaded.\n");
    auto r = host.Run({"--set-limits", "--user=alice", "--cpu-quota=50"});
    EXPECT_EQ(r.status, 1) << r.err;  // the change failed, although the reload succeeded
    EXPECT_NE(r.err.find("Unit user-1000.slice not loaded."), std::string::npos) << r.err;
    auto calls = host.Calls();
    std::vector<Argv> expected =
        KeeperRun(KeeperOf(calls, 0), "user-1000.slice",
                  {kSystemctl, "set-property", "user-1000.slice", "CPUQuota=50%", "CPUAccounting=yes",
                   "MemoryAccounting=yes", "BlockIOAccounting=yes"});
    expected.back() = {kSystemctl, "daemon-reload"};  // no sweep, then the reload
    EXPECT_EQ(calls, expected);
}

TEST_F(LimitsHost, SetDefaultLimits) {
    host.Rule("systemctl", "show -p BlockIOReadBandwidth user-1000.slice", 0,
              "BlockIOReadBandwidth=/dev/sda 1000\n");
    host.Rule("systemctl", "show -p BlockIOWriteBandwidth user-1000.slice", 0, "");
    auto r = host.Run({"--set-default-limits", "--user=alice"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = host.Calls();
    std::vector<Argv> expected = {
        {kSystemctl, "show", "-p", "BlockIOReadBandwidth", "user-1000.slice"},
        {kSystemctl, "show", "-p", "BlockIOWriteBandwidth", "user-1000.slice"}};
    std::vector<Argv> run = KeeperRun(
        KeeperOf(calls, 2), "user-1000.slice",
        {kSystemctl, "set-property", "user-1000.slice", "CPUQuota=", "CPUAccounting=yes",
         "MemoryLimit=1098412116148224", "MemoryAccounting=yes", "BlockIOReadBandwidth=/dev/sda 0",
         "BlockIOReadBandwidth=", "BlockIOWriteBandwidth=", "BlockIOAccounting=yes"});
    expected.insert(expected.end(), run.begin(), run.end());
    EXPECT_EQ(calls, expected);
}

TEST_F(LimitsHost, StopOldKeepers) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    if (now < 200000000) GTEST_SKIP() << "machine up for less than 200 s";
    const std::string old_keeper = "lumivor-keeper-" + std::string(40, 'o') + ".service";
    const std::string young_keeper = "lumivor-keeper-" + std::string(40, 'y') + ".service";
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

TEST_F(LimitsHost, Reports) {
    const std::string dir = host.Scratch() + "/vhosts";
    mkdir(dir.c_str(), 0755);
    host.Write("/etc/vrm/vrm.conf", "HTTPD_VHOSTS_D " + dir + "\n");
    const std::string num = host.ScratchDevice();
    host.Disk("vhd", std::stoul(num.substr(0, num.find(':'))), std::stoul(num.substr(num.find(':') + 1)));

    auto features = host.Run({"--features"});
    EXPECT_EQ(features.status, 0);
    EXPECT_EQ(features.out,
              "{\"cpu\": true, \"cpuacct\": true, \"memory\": true, \"blkio\": true, \"vhosts_blkio\": true}\n");
    EXPECT_EQ(jsoncheck::JsonError(features.out), "");

    auto devices = host.Run({"--show-blk-io-devices"});
    EXPECT_EQ(devices.status, 0);
    std::string canonical;
    ASSERT_TRUE(jsoncheck::JsonCanonical(devices.out, &canonical)) << devices.out;
    EXPECT_NE(canonical.find("{\"name\": \"sda\"}"), std::string::npos) << canonical;
    EXPECT_NE(canonical.find("\"vhosts_blk_io_dev\": {\"name\": \"vhd\"}"), std::string::npos) << canonical;

    for (const char *option : {"--show-vhosts-blk-io-devices", "--show-vhosts-blk-io-device"}) {
        auto vhosts = host.Run({option});
        EXPECT_EQ(vhosts.status, 0) << option;
        EXPECT_EQ(vhosts.out, "{\"name\": \"vhd\"}\n") << option;
    }

    host.Rule("systemd-detect-virt", "-c", 0, "openvz\n");
    auto refused = host.Run({"--show-vhosts-blk-io-devices"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "{}\n");
    EXPECT_EQ(refused.err, "");
}

}  // namespace
