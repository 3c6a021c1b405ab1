// The fake host itself: what a program inside it sees, what the fakes
// record, and that nothing reaches the real machine.
#include "tests/support/fakehost.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using fakehost::Argv;
using fakehost::FakeHost;

namespace {

// Reads the whole file at path as the test process itself sees it, on the real machine and not
// inside the fake host, so a test can check that the fake's writes left the real file alone.
std::string real_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(FakeHost, ProcEntriesComeFromTheTestOthersFromTheKernel) {
    FakeHost host;
    host.Write("/proc/cgroups", "fixture cgroups\n");
    host.Write("/proc/mounts", "fixture mounts\n");
    host.Write("/proc/1/comm", "init\n");
    // Writing an empty /proc/vz/veinfo is enough for the shell to find the directory /proc/vz,
    // while /proc/vz/version stays absent, which gives "noversion".
    host.Write("/proc/vz/veinfo", "");
    // The files written above are read back from the fixtures, while /proc/self/fd is listed from
    // the kernel because the test never wrote it.
    auto r = host.Exec({"/bin/sh", "-c",
                        "cat /proc/cgroups /proc/mounts /proc/1/comm; "
                        "test -d /proc/vz && echo vz; test -e /proc/vz/version || echo noversion; "
                        "ls /proc/self/fd >/dev/null && echo fd"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "fixture cgroups\nfixture mounts\ninit\nvz\nnoversion\nfd\n");

    // Removing a fixture entry hides it, but kernel entries such as /proc/self/fd are still there.
    host.Remove("/proc/cgroups");
    EXPECT_FALSE(host.Exists("/proc/cgroups"));
    EXPECT_TRUE(host.Exists("/proc/self/fd"));
}

TEST(FakeHost, FakesRecordArgumentVectorsAndAnswerFromRules) {
    FakeHost host;
    host.Rule("systemctl", "show -p *", 0, "A=1\n");
    // With once=true the rule answers only the first matching call, so the second "stop x" gets
    // status 0 and no output, which gives "5" and then "0" in the expected output.
    host.Rule("systemctl", "stop *", 5, "", "no such unit\n", /*once=*/true);
    host.Rule("systemd-detect-virt", "*", 1, "openvz\n");
    // The overall status 1 comes from the last command, the detect-virt rule. Because of "exec
    // -a", the recorded call starts with the argv[0] the program received, not its path.
    auto r = host.Exec({"/bin/bash", "-c",
                        "/bin/systemctl show -p A u; /bin/systemctl stop x; echo $?; "
                        "/bin/systemctl stop x; echo $?; "
                        "exec -a systemd-detect-virt /usr/bin/systemd-detect-virt -c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "A=1\n5\n0\nopenvz\n");
    EXPECT_EQ(r.err, "no such unit\n");
    EXPECT_EQ(host.Calls(), (std::vector<Argv>{{"/bin/systemctl", "show", "-p", "A", "u"},
                                               {"/bin/systemctl", "stop", "x"},
                                               {"/bin/systemctl", "stop", "x"},
                                               {"systemd-detect-virt", "-c"}}));
    host.ClearCalls();
    // A tool outside systemd is recorded too, and ClearCalls above means only this call is left.
    host.Exec({"/usr/local/vrm/admin/sbin/register_service", "--list"});
    EXPECT_EQ(host.Calls(),
              (std::vector<Argv>{{"/usr/local/vrm/admin/sbin/register_service", "--list"}}));
}

TEST(FakeHost, WritesPersistAcrossRunsButNeverReachTheMachine) {
    FakeHost host;
    host.User("alice", 10001, 1001);
    host.Group("vrmcln", 1001);
    auto r = host.Exec({"/bin/sh", "-c",
                        "getent passwd alice && touch /etc/lumivor-probe "
                        "/var/lib/qarno/lumivor/lumivor-enable /usr/lib/systemd/system/probe.service "
                        "/run/lock/files/probe /usr/lib64/probe /sys/fs/cgroup/probe"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The passwd entry of a user set up by User() gets /home/NAME as its home and /bin/sh as its
    // shell.
    EXPECT_EQ(r.out, "alice:x:10001:1001::/home/alice:/bin/sh\n");
    for (const char *p : {"/etc/lumivor-probe", "/var/lib/qarno/lumivor/lumivor-enable",
                          "/usr/lib/systemd/system/probe.service", "/run/lock/files/probe",
                          "/usr/lib64/probe", "/sys/fs/cgroup/probe"}) {
        EXPECT_TRUE(host.Exists(p)) << p;
        // access() runs in the test process, so it looks at the real machine, where none of these
        // paths may exist.
        EXPECT_NE(access(p, F_OK), 0) << p << " reached the real machine";
    }
    EXPECT_EQ(real_file("/etc/passwd").find("alice:x:10001"), std::string::npos);

    // Remove also works on entries the test never wrote.
    host.Remove("/etc/hostname");
    EXPECT_FALSE(host.Exists("/etc/hostname"));
}

TEST(FakeHost, BlockDevicesAreLaidOutAsInSysfs) {
    FakeHost host;
    host.Disk("sda", 8, 0);
    host.Partition("sda", "sda2", 8, 2);
    host.Disk("loop0", 7, 0, /*queue=*/false);
    auto r = host.Exec({"/bin/sh", "-c",
                        "ls /dev/block; readlink /dev/block/8:2; cat /sys/dev/block/8:2/../dev; "
                        "test -e /sys/dev/block/8:0/queue/scheduler && echo q0; "
                        "test -e /sys/dev/block/8:2/queue/scheduler || echo noq2; "
                        "test -e /sys/dev/block/8:2/partition && echo part; "
                        "test -b /dev/sda2 && echo node; test -c /dev/null && echo null"});
    EXPECT_EQ(r.status, 0) << r.err;
    // ls sorts the device numbers. The link is relative, and "../dev" of the partition reads 8:0,
    // so the partition's directory sits inside its disk's. Only the whole disk has a queue, and
    // only the partition has a "partition" file.
    EXPECT_EQ(r.out, "7:0\n8:0\n8:2\n../sda2\n8:0\nq0\nnoq2\npart\nnode\nnull\n");

    host.Remove("/dev/block");
    EXPECT_FALSE(host.Exists("/dev/block"));
}

TEST(FakeHost, CallRunsAFunctionInsideTheHost) {
    FakeHost host;
    host.CgroupV2("memory\n");
    // The lambda's return value becomes the run's status and what it prints becomes r.out, so 7
    // proves the v2 subtree_control fixture was read inside the host.
    auto r = host.Call([] {
        std::ifstream in("/sys/fs/cgroup/cgroup.subtree_control");
        std::string s;
        in >> s;
        std::printf("%s\n", s.c_str());
        return s == "memory" ? 7 : 1;
    });
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "memory\n");
}
