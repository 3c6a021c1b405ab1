// The report actions of the command line as a black box: --features,
// --show-blk-io-devices and --show-vhosts-blk-io-devices, run as
// build/lumivor on a fake cgroup v1 host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "tests/support/json_check.h"

using fakehost::FakeHost;

namespace {

// A cgroup v1 host with every controller and disk sda.
class ReportHost : public testing::Test {
protected:
    void SetUp() override {
        host.CgroupV1();
        host.Disk("sda", 8, 0);
    }
    FakeHost host;
};

}  // namespace

TEST_F(ReportHost, FeaturesDevicesAndVhosts) {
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

// systemd 258 and later run only on the unified hierarchy: there the
// controllers of the v2 mount are what works, and --features says so
// without asking systemd for its version.
TEST(ReportActions, FeaturesOnAUnifiedOnlyModernHost) {
    FakeHost host;
    host.CgroupV2("cpu io memory pids");
    host.SystemdVersion(262);
    auto features = host.Run({"--features"});
    EXPECT_EQ(features.status, 0) << features.err;
    EXPECT_EQ(features.out,
              "{\"cpu\": true, \"cpuacct\": true, \"memory\": true, \"blkio\": true, \"vhosts_blkio\": "
              "false}\n");
    EXPECT_EQ(features.err, "");
    EXPECT_EQ(host.VersionQueries(), 0);
}

// A kernel without cgroup v1 memory accounting leaves "memory" out of
// /proc/cgroups. On systemd 258 and later, which run on cgroup v2 alone,
// the v2 mount decides, and only then is systemd asked for its version.
TEST(ReportActions, FeaturesWhenProcCgroupsLacksAV2Controller) {
    struct {
        int version;
        std::string memory;
    } cases[] = {{262, "true"}, {258, "true"}, {257, "false"}, {0, "false"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        FakeHost host;
        host.CgroupV2("cpu io memory pids");
        host.ProcCgroups({"cpu", "cpuacct", "blkio", "devices", "pids"});
        if (c.version) host.SystemdVersion(c.version);
        auto features = host.Run({"--features"});
        EXPECT_EQ(features.status, 0) << features.err;
        EXPECT_EQ(features.out, "{\"cpu\": true, \"cpuacct\": true, \"memory\": " + c.memory +
                                    ", \"blkio\": true, \"vhosts_blkio\": false}\n");
        EXPECT_EQ(host.VersionQueries(), 1);
        EXPECT_EQ(host.Calls(), (std::vector<fakehost::Argv>{{"systemd-detect-virt", "-c"}}));
    }
}
