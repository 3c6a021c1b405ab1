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
    // The hierarchy is set up before the disk is added. Every test of this fixture starts from a
    // new host with disk sda as 8:0, which the device report below is expected to list as {"name":
    // "sda"}.
    void SetUp() override {
        host.CgroupV1();
        host.Disk("sda", 8, 0);
    }
    // One host lasts for the whole test. Files written and rules added with Rule stay in effect
    // for every later Run on it, so the order of the steps in a test matters.
    FakeHost host;
};

}  // namespace

TEST_F(ReportHost, FeaturesDevicesAndVhosts) {
    // The vhosts directory is created under the scratch area, and vrm.conf points HTTPD_VHOSTS_D
    // at it.
    const std::string dir = host.Scratch() + "/vhosts";
    mkdir(dir.c_str(), 0755);
    host.Write("/etc/vrm/vrm.conf", "HTTPD_VHOSTS_D " + dir + "\n");
    const std::string num = host.ScratchDevice();
    // ScratchDevice gives "major:minor", for example "253:4". That string is split at the colon
    // into the numbers of a disk named vhd. The device report and the vhosts report are then
    // expected to name vhd as the device that holds the vhosts directory.
    host.Disk("vhd", std::stoul(num.substr(0, num.find(':'))), std::stoul(num.substr(num.find(':') + 1)));

    auto features = host.Run({"--features"});
    EXPECT_EQ(features.status, 0);
    EXPECT_EQ(features.out,
              "{\"cpu\": true, \"cpuacct\": true, \"memory\": true, \"blkio\": true, \"vhosts_blkio\": true, "
              "\"pids\": true}\n");
    // Besides matching byte for byte, the output must also parse as JSON.
    EXPECT_EQ(jsoncheck::JsonError(features.out), "");

    auto devices = host.Run({"--show-blk-io-devices"});
    EXPECT_EQ(devices.status, 0);
    std::string canonical;
    // The device report is compared in canonical form and searched for parts of it, so the test
    // does not depend on key order or spacing.
    ASSERT_TRUE(jsoncheck::JsonCanonical(devices.out, &canonical)) << devices.out;
    EXPECT_NE(canonical.find("{\"name\": \"sda\"}"), std::string::npos) << canonical;
    EXPECT_NE(canonical.find("\"vhosts_blk_io_dev\": {\"name\": \"vhd\"}"), std::string::npos) << canonical;

    // The plural option and its singular spelling are both accepted, and each prints only the
    // vhosts device.
    for (const char *option : {"--show-vhosts-blk-io-devices", "--show-vhosts-blk-io-device"}) {
        auto vhosts = host.Run({option});
        EXPECT_EQ(vhosts.status, 0) << option;
        EXPECT_EQ(vhosts.out, "{\"name\": \"vhd\"}\n") << option;
    }

    // From here on, systemd-detect-virt -c answers openvz. The same vhosts report is then refused:
    // it exits with 1, prints "{}" and writes nothing to stderr. The rule comes last because it
    // would also change every run made after it.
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
    // On this v2-only host, cpuacct and blkio still read true, though the v2 controllers listed
    // are only cpu and io. vhosts_blkio is false here.
    EXPECT_EQ(features.out,
              "{\"cpu\": true, \"cpuacct\": true, \"memory\": true, \"blkio\": true, \"vhosts_blkio\": "
              "false, \"pids\": true}\n");
    EXPECT_EQ(features.err, "");
    EXPECT_EQ(host.VersionQueries(), 0);
}

// ---- --show-limits ----

namespace {

// A host with hosting users alice (1000) and a user whose name needs
// escaping in JSON.
void Users(FakeHost &host) {
    host.Group("vrmcln", 1001);
    host.User("alice", 1000, 1001);
    host.User("we\"ird\\name", 1003, 1001);
}

// This is the exact argument string the rule below must match. The program must ask systemctl for
// these properties, in this order, for the slice of uid 1000.
const char kShowLimits[] =
    "show -p CPUQuotaPerSecUSec -p MemoryMax -p MemoryLimit -p MemoryHigh -p TasksMax -p "
    "BlockIOReadBandwidth -p BlockIOWriteBandwidth -p IOReadBandwidthMax -p IOWriteBandwidthMax "
    "-p IOReadIOPSMax -p IOWriteIOPSMax user-1000.slice";

}  // namespace

TEST_F(ReportHost, ShowLimits) {
    Users(host);
    // Worked cpu_quota values: 500ms of each second gives 50, "1s 500ms" gives 150, and 5ms gives
    // 0.50 with two decimals. infinity gives null.
    struct Case {
        const char *what;
        std::string shown;  // systemctl show's output
        // The expected line for each case. Devices are listed in blk_io, and a device is left out
        // when every one of its values reads as no limit. In "modern names first", sdc (only 0)
        // and sdd (only the largest value) are dropped, while sda keeps read_bps 200 from
        // IOReadBandwidthMax over BlockIOReadBandwidth's 100.
        std::string out;
    } cases[] = {
        {"every limit",
         "CPUQuotaPerSecUSec=500ms\nMemoryMax=infinity\nMemoryLimit=1024\nMemoryHigh=512\n"
         "TasksMax=100\nBlockIOReadBandwidth=/dev/sda 1048576\nIOReadIOPSMax=/dev/sda 20\n"
         "IOWriteBandwidthMax=/dev/sdb 30\nIOWriteIOPSMax=/dev/sdb 40\n",
         "{\"user\": \"alice\", \"uid\": 1000, \"cpu_quota\": 50, \"memory_limit\": 1024, "
         "\"memory_high\": 512, \"tasks_max\": 100, \"blk_io\": [{\"device\": \"/dev/sda\", "
         "\"read_bps\": 1048576, \"write_bps\": null, \"read_iops\": 20, \"write_iops\": null}, "
         "{\"device\": \"/dev/sdb\", \"read_bps\": null, \"write_bps\": 30, \"read_iops\": null, "
         "\"write_iops\": 40}]}\n"},
        {"nothing set",
         "CPUQuotaPerSecUSec=infinity\nMemoryMax=infinity\nMemoryLimit=infinity\n"
         "MemoryHigh=infinity\nTasksMax=infinity\n",
         "{\"user\": \"alice\", \"uid\": 1000, \"cpu_quota\": null, \"memory_limit\": null, "
         "\"memory_high\": null, \"tasks_max\": null, \"blk_io\": []}\n"},
        // MemoryMax is what systemd writes when both are set; a bandwidth
        // of 0 and the largest value are no limit.
        {"modern names first",
         "CPUQuotaPerSecUSec=1s 500ms\nMemoryMax=2048\nMemoryLimit=1024\n"
         "IOReadBandwidthMax=/dev/sda 200\nBlockIOReadBandwidth=/dev/sda 100\n"
         "BlockIOWriteBandwidth=/dev/sda 0\nBlockIOReadBandwidth=/dev/sdc 0\n"
         "IOWriteIOPSMax=/dev/sdd 18446744073709551615\n",
         "{\"user\": \"alice\", \"uid\": 1000, \"cpu_quota\": 150, \"memory_limit\": 2048, "
         "\"memory_high\": null, \"tasks_max\": null, \"blk_io\": [{\"device\": \"/dev/sda\", "
         "\"read_bps\": 200, \"write_bps\": null, \"read_iops\": null, \"write_iops\": null}]}\n"},
        // What the no-limits set leaves on systemd 252 (MemoryLimit= of
        // 999 TiB beside MemoryMax=infinity) and the kernel's largest
        // values read as no limit too, like infinity on systemd 258.
        {"every form of no limit",
         "CPUQuotaPerSecUSec=infinity\nMemoryMax=infinity\nMemoryLimit=1098412116148224\n"
         "MemoryHigh=9223372036854771712\nTasksMax=18446744073709551615\n"
         "IOReadBandwidthMax=/dev/sda 9223372036854775807\n"
         "IOReadIOPSMax=/dev/sda 18446744073709551615\nIOWriteBandwidthMax=/dev/sda 1098412116148223\n",
         "{\"user\": \"alice\", \"uid\": 1000, \"cpu_quota\": null, \"memory_limit\": null, "
         "\"memory_high\": null, \"tasks_max\": null, \"blk_io\": [{\"device\": \"/dev/sda\", "
         "\"read_bps\": null, \"write_bps\": 1098412116148223, \"read_iops\": null, "
         "\"write_iops\": null}]}\n"},
        {"fractions of a percent and odd values",
         "CPUQuotaPerSecUSec=5ms\nMemoryLimit=12ab\nTasksMax=-1\n"
         "BlockIOReadBandwidth=/dev/disk/by-id/a\"b\\c 7\nBlockIOReadBandwidth=nodevice\n",
         "{\"user\": \"alice\", \"uid\": 1000, \"cpu_quota\": 0.50, \"memory_limit\": null, "
         "\"memory_high\": null, \"tasks_max\": null, \"blk_io\": [{\"device\": "
         "\"/dev/disk/by-id/a\\\"b\\\\c\", \"read_bps\": 7, \"write_bps\": null, \"read_iops\": "
         "null, \"write_iops\": null}]}\n"},
    };
    // Each case runs on a fresh host, because rules from earlier cases would otherwise stay in
    // effect. In "odd values", MemoryLimit=12ab and TasksMax=-1 read as null, and the line
    // "nodevice" with no value is skipped.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost fresh;
        Users(fresh);
        fresh.Rule("systemctl", kShowLimits, 0, c.shown);
        auto r = fresh.Run({"--show-limits", "--user=alice"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(jsoncheck::JsonError(r.out), "") << r.out;
        // A single systemctl call per run, so the program does not retry or ask for properties one
        // at a time.
        EXPECT_EQ(fresh.Calls().size(), 1u);
    }

    // The user's name as typed, escaped.
    auto r = host.Run({"--show-limits", "--user=we\"ird\\name"});
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind at position 0 checks a prefix. The name is escaped exactly as typed, and the uid comes
    // from the user database.
    EXPECT_EQ(r.out.rfind("{\"user\": \"we\\\"ird\\\\name\", \"uid\": 1003, ", 0), 0u) << r.out;
    EXPECT_EQ(jsoncheck::JsonError(r.out), "") << r.out;

    // systemctl failing is a failure, with nothing on standard output.
    host.Rule("systemctl", "show *", 1, "", "Failed to connect to bus\n");
    // The failing show rule is added only after the successful runs, since it also matches the
    // earlier argument string.
    r = host.Run({"--show-limits", "--user=alice"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Failed to connect to bus"), std::string::npos) << r.err;

    // Without --user, the run fails before any systemctl call.
    r = host.Run({"--show-limits"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Parameter --user is required. Use --help for help\n");
}

// ---- --usage ----

namespace {

// Each case pairs the files to create with the expected figures for alice alone. The figures for
// bob always equal all_null.
struct UsageCase {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::string alice;  // the figures of alice after "active"
};

}  // namespace

// Figures come from the cgroup files of the slice; what a host has no file
// for is null. bob (1002) has no slice at all; root is not a hosting user.
TEST(UsageReport, FromTheCgroupFiles) {
    // The v2 slice path is absolute. The v1 path below is relative and is placed under each
    // controller's mount, for example /sys/fs/cgroup/memory + v1.
    const std::string v2 = "/sys/fs/cgroup/user.slice/user-1000.slice";
    const std::string all_null =
        "\"cpu_usage_ns\": null, \"cpu_throttled_ns\": null, \"cpu_throttled_count\": null, "
        "\"memory_current\": null, \"memory_peak\": null, \"memory_max_hits\": null, "
        "\"memory_high_hits\": null, \"memory_oom_kills\": null, \"tasks_current\": null, "
        "\"tasks_max_hits\": null, \"io_read_bytes\": null, \"io_write_bytes\": null";
    const std::string v1 = "/user.slice/user-1000.slice";
    // Traces for v2: usage_usec 1500 becomes 1500000 ns. tasks_max_hits is the sum of max in the
    // slice and its descendants, 1 + 7 + 2 = 10. When pids.events.local exists, pids.events is
    // taken as already hierarchical, so 4 stays 4 rather than 4 + 4. An empty io.stat gives 0, not
    // null.
    const UsageCase cases[] = {
        {"cgroup v2",
         {{v2 + "/cpu.stat", "usage_usec 1500\nuser_usec 1000\nsystem_usec 500\nnr_periods 10\n"
                             "nr_throttled 3\nthrottled_usec 250\n"},
          {v2 + "/memory.current", "4096\n"},
          {v2 + "/memory.peak", "8192\n"},
          {v2 + "/memory.events", "low 0\nhigh 4\nmax 2\noom 1\noom_kill 1\n"},
          {v2 + "/pids.current", "5\n"},
          {v2 + "/pids.events", "max 1\n"},
          // Before Linux 6.15 a refused fork counts where the task forked.
          {v2 + "/session-3.scope/pids.events", "max 7\n"},
          {v2 + "/app.slice/x.service/pids.events", "max 2\n"},
          {v2 + "/io.stat", "8:0 rbytes=100 wbytes=20 rios=1 wios=2 dbytes=0 dios=0\n"}},
         "\"cpu_usage_ns\": 1500000, \"cpu_throttled_ns\": 250000, \"cpu_throttled_count\": 3, "
         "\"memory_current\": 4096, \"memory_peak\": 8192, \"memory_max_hits\": 2, "
         "\"memory_high_hits\": 4, \"memory_oom_kills\": 1, \"tasks_current\": 5, "
         "\"tasks_max_hits\": 10, \"io_read_bytes\": 100, \"io_write_bytes\": 20"},
        {"cgroup v2 with hierarchical pids.events",
         {{v2 + "/pids.events", "max 4\n"},
          {v2 + "/pids.events.local", "max 0\n"},
          {v2 + "/session-3.scope/pids.events", "max 4\n"},
          {v2 + "/io.stat", ""}},
         "\"cpu_usage_ns\": null, \"cpu_throttled_ns\": null, \"cpu_throttled_count\": null, "
         "\"memory_current\": null, \"memory_peak\": null, \"memory_max_hits\": null, "
         "\"memory_high_hits\": null, \"memory_oom_kills\": null, \"tasks_current\": null, "
         "\"tasks_max_hits\": 4, \"io_read_bytes\": 0, \"io_write_bytes\": 0"},
        {"cgroup v2, slice without controllers", {{v2 + "/cgroup.procs", ""}}, all_null},
        {"cgroup v1",
         {{"/sys/fs/cgroup/systemd" + v1 + "/cgroup.procs", ""},
          {"/sys/fs/cgroup/cpu,cpuacct" + v1 + "/cpuacct.usage", "123456789\n"},
          {"/sys/fs/cgroup/cpu,cpuacct" + v1 + "/cpu.stat",
           "nr_periods 9\nnr_throttled 4\nthrottled_time 5000\n"},
          {"/sys/fs/cgroup/memory" + v1 + "/memory.usage_in_bytes", "4096\n"},
          {"/sys/fs/cgroup/memory" + v1 + "/memory.max_usage_in_bytes", "9000\n"},
          {"/sys/fs/cgroup/memory" + v1 + "/memory.failcnt", "6\n"},
          {"/sys/fs/cgroup/memory" + v1 + "/memory.oom_control",
           "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n"},
          {"/sys/fs/cgroup/pids" + v1 + "/pids.current", "3\n"},
          {"/sys/fs/cgroup/pids" + v1 + "/pids.events", "max 0\n"},
          {"/sys/fs/cgroup/pids" + v1 + "/session-1.scope/pids.events", "max 3\n"},
          {"/sys/fs/cgroup/blkio" + v1 + "/blkio.throttle.io_service_bytes_recursive",
           "8:0 Read 4096\n8:0 Write 512\n8:0 Total 4608\nTotal 4608\n"}},
         "\"cpu_usage_ns\": 123456789, \"cpu_throttled_ns\": 5000, \"cpu_throttled_count\": 4, "
         "\"memory_current\": 4096, \"memory_peak\": 9000, \"memory_max_hits\": 6, "
         "\"memory_high_hits\": null, \"memory_oom_kills\": 2, \"tasks_current\": 3, "
         "\"tasks_max_hits\": 3, \"io_read_bytes\": 4096, \"io_write_bytes\": 512"},
        {"cgroup v1, slice in the systemd hierarchy only",
         {{"/sys/fs/cgroup/systemd" + v1 + "/cgroup.procs", ""}},
         all_null},
    };
    // Traces for v1: cpuacct.usage is already in ns. Read and Write lines are summed, and the
    // Total lines are ignored. tasks_max_hits is 0 + 3. memory_high_hits has no v1 file, so it
    // stays null.
    for (const UsageCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        // The hierarchy is picked from the case name, so renaming a case to include or drop "v2"
        // changes the host it runs on.
        if (std::string(c.what).find("v2") != std::string::npos) {
            host.CgroupV2("cpu io memory pids");
        } else {
            host.CgroupV1();
        }
        host.Group("vrmcln", 1001);
        host.User("alice", 1000, 1001);
        host.User("bob", 1002, 1001);
        // A slice counts as active as soon as any of its files exists, as the cgroup.procs-only
        // cases show, even when every figure is null.
        for (const auto &f : c.files) host.Write(f.first, f.second);
        auto r = host.Run({"--usage"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\"users\": [{\"user\": \"alice\", \"uid\": 1000, \"active\": true, " +
                             c.alice +
                             "}, {\"user\": \"bob\", \"uid\": 1002, \"active\": false, " +
                             all_null + "}]}\n");
        EXPECT_EQ(jsoncheck::JsonError(r.out), "") << r.out;
        // --usage only reads files and runs no external command.
        EXPECT_EQ(host.Calls(), std::vector<fakehost::Argv>{});

        // One user by name, hosting user or not.
        r = host.Run({"--usage", "--user=root"});
        // root, named directly, is reported even though it is not in the hosting group. It appears
        // as inactive and with all null, even when alice's files are present.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\"users\": [{\"user\": \"root\", \"uid\": 0, \"active\": false, " +
                             all_null + "}]}\n");
    }
}

// A hybrid host: systemd makes a slice's cpuacct group only for CPU
// settings, but the cgroup2 mount counts the CPU time of every group.
TEST(UsageReport, HybridCpuTimeFromTheUnifiedHierarchy) {
    FakeHost host;
    host.CgroupV1();
    // A cgroup2 mount is added beside the v1 mounts, with only hugetlb as its controller.
    host.Write("/proc/mounts",
               host.Read("/proc/mounts") +
                   "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n");
    host.Write("/sys/fs/cgroup/unified/cgroup.controllers", "hugetlb\n");
    // cpu.stat under the unified mount is read even without the cpu controller there. usage_usec
    // 77 becomes 77000 ns, and cpu_throttled_ns stays null.
    host.Write("/sys/fs/cgroup/unified/user.slice/user-1000.slice/cpu.stat",
               "usage_usec 77\nuser_usec 70\nsystem_usec 7\n");
    host.Group("vrmcln", 1001);
    host.User("alice", 1000, 1001);
    auto r = host.Run({"--usage"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"users\": [{\"user\": \"alice\", \"uid\": 1000, \"active\": true, "
                          "\"cpu_usage_ns\": 77000, \"cpu_throttled_ns\": null, ",
                          0),
              0u)
        << r.out;
}

TEST(UsageReport, NamesEscapedAndNoHostingGroup) {
    FakeHost host;
    host.CgroupV2("cpu io memory pids");
    host.Group("vrmcln", 1001);
    host.User("we\"ird\\name", 1003, 1001);
    auto r = host.Run({"--usage"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string canonical;
    ASSERT_TRUE(jsoncheck::JsonCanonical(r.out, &canonical)) << r.out;
    // The escaped name is searched in canonical form, so the order of the fields does not matter.
    EXPECT_NE(canonical.find("\"user\": \"we\\\"ird\\\\name\""), std::string::npos) << canonical;

    FakeHost bare;
    bare.CgroupV2("cpu io memory pids");
    r = bare.Run({"--usage"});
    // Without a vrmcln group, --usage fails with nothing on stdout and only the getgrnam message
    // on stderr.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "getgrnam('vrmcln') failed\n");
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
        // The /proc/cgroups list leaves out memory, which is what forces the version question.
        host.ProcCgroups({"cpu", "cpuacct", "blkio", "devices", "pids"});
        if (c.version) host.SystemdVersion(c.version);
        auto features = host.Run({"--features"});
        EXPECT_EQ(features.status, 0) << features.err;
        EXPECT_EQ(features.out, "{\"cpu\": true, \"cpuacct\": true, \"memory\": " + c.memory +
                                    ", \"blkio\": true, \"vhosts_blkio\": false, \"pids\": true}\n");
        // The version is asked once per run, but that query is counted apart from Calls, which
        // holds only the container check.
        EXPECT_EQ(host.VersionQueries(), 1);
        EXPECT_EQ(host.Calls(), (std::vector<fakehost::Argv>{{"systemd-detect-virt", "-c"}}));
    }
}
