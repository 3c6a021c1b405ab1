// The JSON reports: exact bytes, exit statuses, what runs, and that every
// output parses as JSON.
#include "utility/reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "tests/support/json_check.h"
#include "tests/support/leak_check.h"
#include "utility/blkdev.h"
#include "utility/cgroups.h"

using fakehost::Argv;
using fakehost::FakeHost;

namespace {

// The four controller bits the support set can hold. "pids" comes from a separate placement check,
// not from this set.
constexpr int kAll = CG_CPU | CG_CPUACCT | CG_MEMORY | CG_BLKIO;
// The argv the fake host records for the container check, the only command these reports run.
const Argv kDetectVirt = {"systemd-detect-virt", "-c"};
// Printed by get_vhosts_blk_io_dev_name when quiet is 0 and the host is judged an OpenVZ/Virtuozzo
// container.
const char kContainerMessage[] =
    "Failed to detect BlkIO device, disk I/O limits are not enforced inside OpenVZ/Virtuozzo "
    "containers\n";

// A host whose virtual hosts directory (from vrm.conf) lies on a throttleable
// disk with the given name: the scratch directory's own file system, shown
// as that disk.
void VhostsOnDisk(FakeHost &host, const std::string &name) {
    // The directory is created in scratch and named in vrm.conf under HTTPD_VHOSTS_D. A disk with
    // the scratch file system's device number is then registered under the given name, so looking
    // up the directory's device yields that name.
    const std::string dir = host.Scratch() + "/vhosts";
    mkdir(dir.c_str(), 0755);
    host.Write("/etc/vrm/vrm.conf", "# panel\nHTTPD_VHOSTS_D " + dir + "\n");
    const std::string num = host.ScratchDevice();
    // Splits the "major:minor" text at its colon; "253:0" gives major 253 and minor 0.
    unsigned major = std::stoul(num.substr(0, num.find(':')));
    unsigned minor = std::stoul(num.substr(num.find(':') + 1));
    host.Disk(name, major, minor);
}

// Runs one report (or any function) with the given support set.
fakehost::Result Report(FakeHost &host, int support, int (*report)()) {
    // Fixes cg_support to the given set, so the cpu, cpuacct, memory and blkio fields follow it,
    // as the per-controller cases show. stdout is flushed so printf output is captured before the
    // call returns. A leak turns the status into 99, which no report returns.
    return host.Call([support, report] {
        cg_support = support;
        int rc = report();
        fflush(stdout);
        return leakcheck::Leaks() ? 99 : rc;
    });
}

// An empty error string means the output parsed as JSON.
void ExpectJson(const fakehost::Result &r) {
    EXPECT_EQ(jsoncheck::JsonError(r.out), "") << r.out;
}

// --- --features ---

TEST(FeaturesReport, AllTrue) {
    FakeHost host;
    VhostsOnDisk(host, "vda");
    // With every controller bit set and the directory on a disk, vhosts_blkio is true. pids stays
    // false because the default fake host gives no pids placement. One detect-virt run is the
    // whole cost.
    auto r = Report(host, kAll, features_report);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "{\"cpu\": true, \"cpuacct\": true, \"memory\": true, \"blkio\": true, "
              "\"vhosts_blkio\": true, \"pids\": false}\n");
    EXPECT_EQ(r.err, "");
    ExpectJson(r);
    EXPECT_EQ(host.Calls(), std::vector<Argv>{kDetectVirt});
}

// blkio alone also turns vhosts_blkio on, since the device is looked up only when blkio is
// supported.
TEST(FeaturesReport, EachControllerOnItsOwn) {
    struct {
        int support;
        const char *out;
    } cases[] = {
        {0, "{\"cpu\": false, \"cpuacct\": false, \"memory\": false, \"blkio\": false, \"vhosts_blkio\": false, \"pids\": false}\n"},
        {CG_CPU, "{\"cpu\": true, \"cpuacct\": false, \"memory\": false, \"blkio\": false, \"vhosts_blkio\": false, \"pids\": false}\n"},
        {CG_CPUACCT, "{\"cpu\": false, \"cpuacct\": true, \"memory\": false, \"blkio\": false, \"vhosts_blkio\": false, \"pids\": false}\n"},
        {CG_MEMORY, "{\"cpu\": false, \"cpuacct\": false, \"memory\": true, \"blkio\": false, \"vhosts_blkio\": false, \"pids\": false}\n"},
        {CG_BLKIO, "{\"cpu\": false, \"cpuacct\": false, \"memory\": false, \"blkio\": true, \"vhosts_blkio\": true, \"pids\": false}\n"},
    };
    FakeHost host;
    VhostsOnDisk(host, "vda");
    for (const auto &c : cases) {
        // Calls are cleared per case so each case's count covers only its own report.
        host.ClearCalls();
        auto r = Report(host, c.support, features_report);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        ExpectJson(r);
        // Without blkio the vhosts device is not looked up at all.
        EXPECT_EQ(host.Calls().size(), (c.support & CG_BLKIO) ? 1u : 0u);
    }
}

// "pids" is true where systemd enforces TasksMax=: the pids controller on
// the cgroup2 mount, or its v1 hierarchy mounted at /sys/fs/cgroup/pids.
TEST(FeaturesReport, Pids) {
    const std::string v1 =
        "cgroup /sys/fs/cgroup/memory cgroup rw,nosuid,nodev,noexec,relatime,memory 0 0\n";
    const std::string v1_pids =
        "cgroup /sys/fs/cgroup/pids cgroup rw,nosuid,nodev,noexec,relatime,pids 0 0\n";
    const std::string hybrid =
        "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n";
    // v2 mounts cgroup2 at /sys/fs/cgroup itself, so its cgroup.controllers file decides pids.
    // Hybrid mounts it under unified, where an empty controllers file leaves pids to the v1 pids
    // mount.
    const std::string v2 = "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n";
    struct {
        const char *what;
        std::string mounts;
        const char *controllers_file;  // cgroup.controllers of the cgroup2 mount
        const char *controllers;
        bool pids;
    } cases[] = {
        {"v1 with pids", v1 + v1_pids, nullptr, nullptr, true},
        {"v1 without pids", v1, nullptr, nullptr, false},
        {"v1 pids mounted elsewhere",
         v1 + "cgroup /mnt/pids cgroup rw,nosuid,nodev,noexec,relatime,pids 0 0\n", nullptr, nullptr,
         false},
        {"hybrid: pids on v1", hybrid + v1 + v1_pids, "/sys/fs/cgroup/unified/cgroup.controllers", "",
         true},
        {"v2 with pids", v2, "/sys/fs/cgroup/cgroup.controllers", "cpu io memory pids\n", true},
        {"v2 without pids", v2, "/sys/fs/cgroup/cgroup.controllers", "cpu io memory\n", false},
        {"v2 pidsx is not pids", v2, "/sys/fs/cgroup/cgroup.controllers", "cpu pidsx\n", false},
    };
    // A fresh host per case with no controller bits, so only the pids field varies. A v1 pids
    // hierarchy counts only at /sys/fs/cgroup/pids, and "pidsx" must not match pids.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        host.Write("/proc/mounts", c.mounts);
        if (c.controllers_file) host.Write(c.controllers_file, c.controllers);
        auto r = Report(host, 0, features_report);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("{\"cpu\": false, \"cpuacct\": false, \"memory\": false, "
                                     "\"blkio\": false, \"vhosts_blkio\": false, \"pids\": ") +
                             (c.pids ? "true" : "false") + "}\n");
        EXPECT_EQ(r.err, "");
        ExpectJson(r);
    }
}

// Any detect-virt output containing "openvz" counts as a container, as does /proc/vz without
// /proc/vz/version. /proc/vz with a version file is the container host. Other container types keep
// vhosts_blkio.
TEST(FeaturesReport, ContainersHaveNoVhostsBlkio) {
    struct {
        const char *what;
        const char *virt;
        bool proc_vz, vz_version;
        bool vhosts;
    } cases[] = {
        {"openvz named", "openvz\n", false, false, false},
        {"openvz within other text", "lxc-openvz-x\n", false, false, false},
        {"/proc/vz without version", "none\n", true, false, false},
        {"/proc/vz with version: a container host", "none\n", true, true, true},
        {"other container", "lxc\n", false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        VhostsOnDisk(host, "vda");
        // Outputs beginning with 'n' ("none") exit 1, the others 0. The /proc/vz checks still
        // decide the "none" cases.
        host.Rule("systemd-detect-virt", "-c", c.virt[0] == 'n' ? 1 : 0, c.virt);
        if (c.proc_vz) host.Mkdir("/proc/vz");
        if (c.vz_version) host.Write("/proc/vz/version", "1\n");
        auto r = Report(host, kAll, features_report);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("{\"cpu\": true, \"cpuacct\": true, \"memory\": true, \"blkio\": true, "
                                     "\"vhosts_blkio\": ") +
                             (c.vhosts ? "true" : "false") + ", \"pids\": false}\n");
        EXPECT_EQ(r.err, "");
        ExpectJson(r);
    }
}

// --- --show-blk-io-devices ---

// The device names in the order the device listing finds them.
std::vector<std::string> ListedDevices(FakeHost &host) {
    // Runs the device listing directly and prints one name per line, so the report test can take
    // its expected order from the listing itself.
    auto r = host.Call([] {
        BlkIoDevList list;
        init_blk_io_devs(&list);
        int rc = get_blk_io_devs(1, &list);
        for (uint64_t i = 0; i < list.count; i++) printf("%s\n", list.items[i]);
        free_blk_io_devs(&list);
        return rc;
    });
    std::vector<std::string> names;
    // p marks the start of a line and nl its newline. Text after the last newline is not
    // collected.
    for (size_t p = 0, nl; (nl = r.out.find('\n', p)) != std::string::npos; p = nl + 1)
        names.push_back(r.out.substr(p, nl - p));
    return names;
}

// With no vrm.conf and no disks, the report still succeeds. It prints an empty array and {} for
// the vhosts device, since a missing vhosts device is not a failure here.
TEST(BlkIoDevsReport, EmptyListAndNoVhostsDevice) {
    FakeHost host;
    host.Remove("/etc/vrm/vrm.conf");
    auto r = Report(host, kAll, blk_io_devs_report);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{ \"blk_io_devs\": [], \"vhosts_blk_io_dev\": {}}\n");
    EXPECT_EQ(r.err, "");
    ExpectJson(r);
}

TEST(BlkIoDevsReport, DevicesInListingOrderAndTheVhostsDevice) {
    FakeHost host;
    host.Disk("sda", 8, 0);
    host.Partition("sda", "sda1", 8, 1);
    host.Disk("sdb", 8, 16);
    VhostsOnDisk(host, "vhd");
    // Three names come back from the four registered entries. The expected JSON is built from
    // them, so the test checks the report's order and format without fixing which three are
    // listed.
    auto names = ListedDevices(host);
    ASSERT_EQ(names.size(), 3u);
    std::string list;
    for (const std::string &n : names) list += (list.empty() ? "" : ", ") + ("{\"name\": \"" + n + "\"}");
    auto r = Report(host, kAll, blk_io_devs_report);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{ \"blk_io_devs\": [" + list + "], \"vhosts_blk_io_dev\": {\"name\": \"vhd\"}}\n");
    EXPECT_EQ(r.err, "");
    ExpectJson(r);
}

TEST(BlkIoDevsReport, NamesAreEscaped) {
    FakeHost host;
    // A disk name holding a quote, a backslash and a tab must be escaped identically in the list
    // and in the vhosts object.
    VhostsOnDisk(host, "q\"b\\s\tx");
    auto r = Report(host, kAll, blk_io_devs_report);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "{ \"blk_io_devs\": [{\"name\": \"q\\\"b\\\\s\\tx\"}], "
              "\"vhosts_blk_io_dev\": {\"name\": \"q\\\"b\\\\s\\tx\"}}\n");
    std::string canonical;
    // The canonical form shows the escapes decode back to the original name.
    ASSERT_TRUE(jsoncheck::JsonCanonical(r.out, &canonical)) << canonical;
    EXPECT_EQ(canonical,
              "{\"blk_io_devs\": [{\"name\": \"q\\\"b\\\\s\\tx\"}], "
              "\"vhosts_blk_io_dev\": {\"name\": \"q\\\"b\\\\s\\tx\"}}");
}

TEST(BlkIoDevsReport, FailedListingPrintsNothing) {
    FakeHost host;
    host.Remove("/dev/block");
    // A regular file where the block-device directory should be makes the listing fail. The report
    // returns 1 before printing, so stdout stays empty.
    host.Write("/dev/block", "not a directory\n");
    auto r = Report(host, kAll, blk_io_devs_report);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

// --- --show-vhosts-blk-io-devices and the vhosts device ---

TEST(VhostsBlkIoDevReport, FoundNotFoundAndEscaped) {
    // Status is 0 only when a name is found. Otherwise the object is {} with status 1: in the
    // openvz case a disk exists but is refused, and in the no-directory case there is no
    // configuration and the default directory is missing.
    struct {
        const char *what;
        const char *disk;  // null: no vhosts device
        bool openvz;
        int status;
        const char *out;
    } cases[] = {
        {"found", "vhd", false, 0, "{\"name\": \"vhd\"}\n"},
        {"escaped", "a\"b", false, 0, "{\"name\": \"a\\\"b\"}\n"},
        {"openvz", "vhd", true, 1, "{}\n"},
        {"no directory", nullptr, false, 1, "{}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        host.Remove("/etc/vrm/vrm.conf");
        if (c.disk) VhostsOnDisk(host, c.disk);
        if (c.openvz) host.Rule("systemd-detect-virt", "-c", 0, "openvz\n");
        auto r = Report(host, kAll, vhosts_blk_io_dev_report);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");  // the reports look the device up quietly
        ExpectJson(r);
        // The container check runs exactly once per report, even when no directory is found.
        EXPECT_EQ(host.Calls(), std::vector<Argv>{kDetectVirt});
    }
}

// Prints "(null)" for a null result so the outcome shows on stdout. The name is freed because the
// caller owns it, and a leak makes the status 99.
fakehost::Result VhostsName(FakeHost &host, int quiet) {
    return host.Call([quiet] {
        char *name = get_vhosts_blk_io_dev_name(quiet);
        printf("%s", name ? name : "(null)");
        free(name);
        return leakcheck::Leaks() ? 99 : 0;
    });
}

TEST(GetVhostsBlkIoDevName, ContainersAreRefusedWithAMessageUnlessQuiet) {
    // Pass 1 makes the host a container through /proc/vz without a version file. Pass 0 does it
    // through detect-virt reporting openvz. Both give null; only the loud call explains why.
    for (int proc_vz = 0; proc_vz < 2; proc_vz++) {
        FakeHost host;
        VhostsOnDisk(host, "vhd");
        if (proc_vz)
            host.Mkdir("/proc/vz");
        else
            host.Rule("systemd-detect-virt", "-c", 0, "openvz\n");
        auto loud = VhostsName(host, 0);
        EXPECT_EQ(loud.out, "(null)");
        EXPECT_EQ(loud.err, kContainerMessage);
        auto quiet = VhostsName(host, 1);
        EXPECT_EQ(quiet.out, "(null)");
        EXPECT_EQ(quiet.err, "");
    }
}

// The directory named in vrm.conf resolves to the disk registered for it, with nothing on stderr.
TEST(GetVhostsBlkIoDevName, DirectoryFromTheProductConfiguration) {
    FakeHost host;
    VhostsOnDisk(host, "vhd");
    auto r = VhostsName(host, 0);
    EXPECT_EQ(r.out, "vhd");
    EXPECT_EQ(r.err, "");
}

TEST(GetVhostsBlkIoDevName, DefaultDirectoryWithoutConfiguration) {
    struct stat st;
    // The expected message needs the default directory to be missing on the real machine, so the
    // test skips where it exists.
    if (stat("/var/www/vhosts", &st) == 0) GTEST_SKIP() << "/var/www/vhosts exists on this machine";
    FakeHost host;
    host.Remove("/etc/vrm/vrm.conf");
    // Without vrm.conf the lookup falls back to /var/www/vhosts. Its failed stat is reported
    // because quiet is 0.
    auto r = VhostsName(host, 0);
    EXPECT_EQ(r.out, "(null)");
    EXPECT_EQ(r.err,
              "Failed to detect BlkIO device, stat('/var/www/vhosts') returned error: No such file "
              "or directory\n");
    // A configuration without the key falls back the same way.
    host.Write("/etc/vrm/vrm.conf", "PRODUCT_ROOT_D /usr/local/vrm\n");
    // A vrm.conf lacking HTTPD_VHOSTS_D gives the same fallback and the same message.
    EXPECT_EQ(VhostsName(host, 0).err, r.err);
}

}  // namespace
