// --apply as a black box: the limits file read strictly, the precedence of
// [Defaults], plans and users, the diff against what systemd shows, the
// changes made and the JSON, run as build/lumivor on a fake cgroup v1 host
// with every call of systemd's tools recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "tests/support/tool_calls.h"

using fakehost::Argv;
using fakehost::FakeHost;
using namespace toolcalls;

namespace {

const std::string kFile = "/etc/lumivor/limits.conf";

// The properties --apply reads of each slice, as systemctl gets them.
const std::string kShowArgs =
    "show -p Id -p CPUQuotaPerSecUSec -p MemoryMax -p MemoryLimit -p MemoryHigh -p TasksMax "
    "-p BlockIOReadBandwidth -p BlockIOWriteBandwidth -p IOReadBandwidthMax "
    "-p IOWriteBandwidthMax -p IOReadIOPSMax -p IOWriteIOPSMax";

// A cgroup v1 host with every controller, disk sda, the hosting users
// alice (1000), bob (1002) and erin (1003), and carol (1004), who is not a
// hosting user.
struct ApplyHost : FakeHost {
    ApplyHost() {
        CgroupV1();
        Disk("sda", 8, 0);
        Group("vrmcln", 1001);
        Group("staff", 50);
        User("alice", 1000, 1001);
        User("bob", 1002, 1001);
        User("erin", 1003, 1001);
        User("carol", 1004, 50);
    }
};

// Defaults for everyone, a plan for alice with her own memory line, bob
// named without lines, and two names this host does not have as hosting
// users.
const char kFleetFile[] =
    "# the fleet's limits\n"
    "[Defaults]\n"
    "cpu-quota=100\n"
    "memory-limit=1G\n"
    "tasks-max=256\n"
    "\n"
    "[Plan gold]\n"
    "cpu-quota=200\n"
    "memory-limit=2G\n"
    "blk-io-read=sda 10M\n"
    "\n"
    "[User alice]\n"
    "Plan=gold\n"
    "memory-limit=512M\n"
    "[User bob]\n"
    "[User carol]\n"
    "cpu-quota=10\n"
    "[User dave]\n"
    "cpu-quota=10\n";

// One slice's block of a walk's show, holding the limits of kFleetFile
// (alice's when gold, else the defaults').
std::string Block(const std::string &slice, bool gold) {
    std::string b = "Id=" + slice + "\n";
    b += gold ? "CPUQuotaPerSecUSec=2s\nMemoryLimit=536870912\n"
              : "CPUQuotaPerSecUSec=1s\nMemoryLimit=1073741824\n";
    b += "MemoryMax=infinity\nTasksMax=256\n";
    if (gold) b += "IOReadBandwidthMax=/dev/sda 10000000\n";
    return b;
}

// The answer to the show of the three hosting users' slices when they hold
// what kFleetFile asks for.
std::string AllInPlace() {
    return Block("user-1000.slice", true) + "\n" + Block("user-1002.slice", false) + "\n" +
           Block("user-1003.slice", false);
}

// The answer to the show of the three hosting users' slices when they hold
// no limits.
const char kNoneInPlace[] =
    "Id=user-1000.slice\n\nId=user-1002.slice\n\nId=user-1003.slice\n";

const char kSkipped[] =
    "\"skipped\": [{\"user\": \"carol\", \"reason\": \"not a hosting user on this host\"}, "
    "{\"user\": \"dave\", \"reason\": \"no such user on this host\"}]";

const std::string kChanged =
    "\"changed\": [{\"user\": \"alice\", \"uid\": 1000, \"limits\": {"
    "\"cpu-quota\": {\"old\": null, \"new\": 200}, "
    "\"memory-limit\": {\"old\": null, \"new\": 536870912}, "
    "\"tasks-max\": {\"old\": null, \"new\": 256}, "
    "\"blk-io-read /dev/sda\": {\"old\": null, \"new\": 10000000}}}, "
    "{\"user\": \"bob\", \"uid\": 1002, \"limits\": {"
    "\"cpu-quota\": {\"old\": null, \"new\": 100}, "
    "\"memory-limit\": {\"old\": null, \"new\": 1073741824}, "
    "\"tasks-max\": {\"old\": null, \"new\": 256}}}, "
    "{\"user\": \"erin\", \"uid\": 1003, \"limits\": {"
    "\"cpu-quota\": {\"old\": null, \"new\": 100}, "
    "\"memory-limit\": {\"old\": null, \"new\": 1073741824}, "
    "\"tasks-max\": {\"old\": null, \"new\": 256}}}]";

bool IsShow(const Argv &call) { return call.size() > 1 && call[1] == "show"; }

}  // namespace

// A dry run on slices without limits: every hosting user would change,
// each by the precedence of defaults, plan and own lines, and nothing but
// the slices' show runs.
TEST(ApplyActions, DryRunShowsWhatWouldChange) {
    ApplyHost host;
    host.Write(kFile, kFleetFile);
    auto r = host.Run({"--apply", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"dry_run\": true, " + kChanged + ", \"unchanged\": 0, " + kSkipped +
                         ", \"failed\": []}\n");
    auto calls = host.Calls();
    ASSERT_FALSE(calls.empty());
    for (const Argv &call : calls) EXPECT_TRUE(IsShow(call)) << call[1];
    EXPECT_EQ(calls[0], (Argv{kSystemctl, "show", "-p", "Id", "-p", "CPUQuotaPerSecUSec", "-p",
                              "MemoryMax", "-p", "MemoryLimit", "-p", "MemoryHigh", "-p", "TasksMax",
                              "-p", "BlockIOReadBandwidth", "-p", "BlockIOWriteBandwidth", "-p",
                              "IOReadBandwidthMax", "-p", "IOWriteBandwidthMax", "-p", "IOReadIOPSMax",
                              "-p", "IOWriteIOPSMax", "user-1000.slice", "user-1002.slice",
                              "user-1003.slice"}));
}

// The real apply: one keeper, set-property and the walk's stop per
// differing user, one batch show before and one after; then a second
// apply, with the slices holding the limits, changes nothing and starts
// no keeper.
TEST(ApplyActions, ApplyChangesOnlyDifferingUsersAndReadsThemBack) {
    ApplyHost host;
    host.Enable();
    host.Write(kFile, kFleetFile);
    // Before the change the slices hold nothing; after it, the limits.
    host.Rule("systemctl", kShowArgs + " *", 0, kNoneInPlace, "", true);
    host.Rule("systemctl", kShowArgs + " *", 0, AllInPlace());
    auto r = host.Run({"--apply"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"dry_run\": false, " + kChanged + ", \"unchanged\": 0, " + kSkipped +
                         ", \"failed\": []}\n");
    auto calls = host.Calls();
    int keepers = 0, shows = 0;
    std::vector<Argv> set_properties;
    for (const Argv &call : calls) {
        if (call[0] == "/usr/bin/systemd-run") keepers++;
        if (IsShow(call)) shows++;
        if (call.size() > 1 && call[1] == "set-property") set_properties.push_back(call);
    }
    EXPECT_EQ(keepers, 3);
    EXPECT_EQ(shows, 2);
    ASSERT_EQ(set_properties.size(), 3u);
    // The users change side by side, in any order.
    std::sort(set_properties.begin(), set_properties.end());
    EXPECT_EQ(set_properties[0],
              SetProperty("user-1000.slice",
                          {"CPUQuota=200%", "CPUAccounting=yes", "MemoryLimit=536870912",
                           "MemoryAccounting=yes", "TasksMax=256",
                           "IOReadBandwidthMax=/dev/sda 10000000", "BlockIOAccounting=yes"}));

    host.ClearCalls();
    r = host.Run({"--apply"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"dry_run\": false, \"changed\": [], \"unchanged\": 3, " +
                         std::string(kSkipped) + ", \"failed\": []}\n");
    calls = host.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(IsShow(calls[0]));
}

// A limit systemd does not hold after the change did not take effect: the
// user fails, the others are reported changed, and the run exits 1.
TEST(ApplyActions, ALimitNotInEffectAfterTheChangeFailsItsUser) {
    ApplyHost host;
    host.Enable();
    host.Write(kFile, kFleetFile);
    host.Rule("systemctl", kShowArgs + " *", 0, kNoneInPlace, "", true);
    // bob's slice keeps no tasks limit.
    std::string after = AllInPlace();
    after.replace(after.find("TasksMax=256", after.find("user-1002")), 12, "TasksMax=infinity");
    host.Rule("systemctl", kShowArgs + " *", 0, after);
    auto r = host.Run({"--apply"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Limits of user 'bob' not in effect after the change: tasks-max\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\"failed\": [{\"user\": \"bob\", \"uid\": 1002, \"error\": \"not in "
                         "effect after the change: tasks-max\"}]}\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("{\"user\": \"bob\", \"uid\": 1002, \"limits\""), std::string::npos);
}

// A failing set-property fails that user only; the daemon-reload follows,
// as after a failed --set-limits.
TEST(ApplyActions, AFailingUserDoesNotStopTheOthers) {
    ApplyHost host;
    host.Enable();
    host.Write(kFile, kFleetFile);
    host.Rule("systemctl", kShowArgs + " *", 0, kNoneInPlace, "", true);
    // Only the slices changed are read back.
    host.Rule("systemctl", kShowArgs + " user-1000.slice user-1003.slice", 0,
              Block("user-1000.slice", true) + "\n" + Block("user-1003.slice", false));
    host.Rule("systemctl", "set-property user-1002.slice *", 1, "", "Unit not loaded\n");
    auto r = host.Run({"--apply"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("{\"user\": \"alice\", \"uid\": 1000, \"limits\""), std::string::npos);
    EXPECT_NE(r.out.find("{\"user\": \"erin\", \"uid\": 1003, \"limits\""), std::string::npos);
    EXPECT_NE(r.out.find("\"failed\": [{\"user\": \"bob\", \"uid\": 1002, \"error\": \"the limits "
                         "could not be set\"}]}\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("Apply user limits to user 'bob' failed\n"), std::string::npos) << r.err;
    // systemd reads its units again, as after a failed --set-limits, before
    // the changed slices are read back.
    auto calls = host.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], kReload);
    EXPECT_TRUE(IsShow(calls.back()));
}

// With --user only that user is looked at, and skipped when it is no
// hosting user.
TEST(ApplyActions, OneUser) {
    ApplyHost host;
    host.Write(kFile, kFleetFile);
    host.Rule("systemctl", kShowArgs + " user-1002.slice", 0, "Id=user-1002.slice\n");
    auto r = host.Run({"--apply", "--dry-run", "--user=bob"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"dry_run\": true, \"changed\": [{\"user\": \"bob\", \"uid\": 1002, "
                     "\"limits\": {\"cpu-quota\": {\"old\": null, \"new\": 100}, "
                     "\"memory-limit\": {\"old\": null, \"new\": 1073741824}, "
                     "\"tasks-max\": {\"old\": null, \"new\": 256}}}], \"unchanged\": 0, "
                     "\"skipped\": [], \"failed\": []}\n");
    EXPECT_EQ(host.Calls(), (std::vector<Argv>{Argv{kSystemctl, "show", "-p", "Id", "-p",
                                                    "CPUQuotaPerSecUSec", "-p", "MemoryMax", "-p",
                                                    "MemoryLimit", "-p", "MemoryHigh", "-p", "TasksMax",
                                                    "-p", "BlockIOReadBandwidth", "-p",
                                                    "BlockIOWriteBandwidth", "-p", "IOReadBandwidthMax",
                                                    "-p", "IOWriteBandwidthMax", "-p", "IOReadIOPSMax",
                                                    "-p", "IOWriteIOPSMax", "user-1002.slice"}}));
    r = host.Run({"--apply", "--dry-run", "--user=carol"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"dry_run\": true, \"changed\": [], \"unchanged\": 0, \"skipped\": "
                     "[{\"user\": \"carol\", \"reason\": \"not a hosting user on this host\"}], "
                     "\"failed\": []}\n");
}

// Users without a section of their own and without [Defaults] are left
// alone; "infinity" lifts a limit.
TEST(ApplyActions, OnlyNamedUsersWithoutDefaults) {
    ApplyHost host;
    host.Write(kFile, "[User erin]\ncpu-quota=infinity\ntasks-max=infinity\n");
    host.Rule("systemctl", kShowArgs + " *", 0,
              "Id=user-1003.slice\nCPUQuotaPerSecUSec=500ms\nTasksMax=4915\n");
    auto r = host.Run({"--apply", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"dry_run\": true, \"changed\": [{\"user\": \"erin\", \"uid\": 1003, "
                     "\"limits\": {\"cpu-quota\": {\"old\": 50, \"new\": null}, \"tasks-max\": "
                     "{\"old\": 4915, \"new\": null}}}], \"unchanged\": 0, \"skipped\": [], "
                     "\"failed\": []}\n");
}

// A refused file changes nothing: the reason as FILE:LINE, exit 1, no JSON
// and no call of systemd's tools.
TEST(ApplyActions, RefusedFilesChangeNothing) {
    struct Case {
        const char *what;
        std::string main, drop_in;  // limits.conf, limits.d/20-site.conf ("": none)
        std::string err;
    } cases[] = {
        {"bad CPU quota", "[Defaults]\n\ncpu-quota=abc\n", "",
         "/etc/lumivor/limits.conf:3: No or invalid value for CPU quota, expected a number: 'abc'\n"},
        {"bad size suffix", "[User bob]\nmemory-limit=1X\n", "",
         "/etc/lumivor/limits.conf:2: No or invalid value for memory, expected a number: '1X'\n"},
        {"no tasks at all", "[Plan p]\ntasks-max=0\n", "",
         "/etc/lumivor/limits.conf:2: No or invalid value for tasks max, expected a positive "
         "number: '0'\n"},
        {"memory high on cgroup v1", "[Defaults]\nmemory-high=1G\n", "",
         "/etc/lumivor/limits.conf:2: Memory high limit is not supported on this OS "
         "configuration: MemoryHigh= takes effect only with the memory controller on cgroup v2\n"},
        {"a bandwidth without a value", "[Defaults]\nblk-io-write=sda\n", "",
         "/etc/lumivor/limits.conf:2: No or invalid value for speed for BlkIO device /dev/sda, "
         "expected a number: ''\n"},
        {"in a later file", "[Defaults]\ncpu-quota=50\n", "[User alice]\n\ncpu-quota=-1\n",
         "/etc/lumivor/limits.d/20-site.conf:3: No or invalid value for CPU quota, expected a "
         "number: '-1'\n"},
        {"a plan of no file", "[User alice]\nPlan=gold\n", "[Plan silver]\n",
         "/etc/lumivor/limits.conf:2: plan 'gold' does not exist\n"},
        {"unknown key", "[Defaults]\ncpu-quota=50\n", "[User x]\nmemory=1G\n",
         "/etc/lumivor/limits.d/20-site.conf:2: unknown key 'memory' in [User x]\n"},
        {"no file", "", "",
         "No limits file: neither /etc/lumivor/limits.conf nor /etc/lumivor/limits.d/*.conf "
         "exists\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ApplyHost host;
        host.Enable();
        host.Mkdir("/etc/lumivor");
        host.Mkdir("/etc/lumivor/limits.d");
        if (!c.main.empty()) host.Write(kFile, c.main);
        if (!c.drop_in.empty()) host.Write("/etc/lumivor/limits.d/20-site.conf", c.drop_in);
        for (const char *dry : {"--dry-run", ""}) {
            Argv args = {"--apply"};
            if (*dry) args.push_back(dry);
            auto r = host.Run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(host.Calls().empty());
        }
    }
}

// Files and directories that another user could have written are refused
// before a line of them is read.
TEST(ApplyActions, FilesOnlyRootCanWrite) {
    struct Case {
        const char *what;
        std::function<void(FakeHost &)> make;
        std::string err;
    } cases[] = {
        {"group-writable file", [](FakeHost &h) { h.Write(kFile, "[Defaults]\n", 0664); },
         "/etc/lumivor/limits.conf:0: is not owned by root and writable only by root\n"},
        {"file of another user",
         [](FakeHost &h) {
             h.Write(kFile, "[Defaults]\n", 0644);
             h.Call([] { return chown(kFile.c_str(), 1000, 0); });
         },
         "/etc/lumivor/limits.conf:0: is not owned by root and writable only by root\n"},
        {"symbolic link",
         [](FakeHost &h) {
             h.Write("/etc/lumivor/real.conf", "[Defaults]\n");
             h.Symlink("real.conf", kFile);
         },
         "/etc/lumivor/limits.conf:0: is not a regular file\n"},
        {"world-writable drop-in directory",
         [](FakeHost &h) {
             h.Write(kFile, "[Defaults]\n");
             h.Mkdir("/etc/lumivor/limits.d", 0777);
             h.Call([] { return chmod("/etc/lumivor/limits.d", 0777); });
         },
         "/etc/lumivor/limits.d:0: is not owned by root and writable only by root\n"},
        {"a directory as a drop-in",
         [](FakeHost &h) {
             h.Write(kFile, "[Defaults]\n");
             h.Mkdir("/etc/lumivor/limits.d/10-x.conf");
         },
         "/etc/lumivor/limits.d/10-x.conf:0: is not a regular file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ApplyHost host;
        host.Enable();
        host.Mkdir("/etc/lumivor");
        c.make(host);
        auto r = host.Run({"--apply", "--dry-run"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(host.Calls().empty());
    }
}

// A real apply needs the Resource Controller on; a dry run does not.
TEST(ApplyActions, DisabledHost) {
    ApplyHost host;
    host.Write(kFile, kFleetFile);
    auto r = host.Run({"--apply"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't apply limits because Resource Controller is disabled\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(host.Calls().empty());
    r = host.Run({"--status", "--dry-run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Parameter --dry-run works only with --apply\n");
}

// The example the package ships is a file --apply takes as it stands.
TEST(ApplyActions, TheShippedExampleIsAccepted) {
    ApplyHost host;
    std::string example;
    {
        FILE *f = fopen(LUMIVOR_SOURCE_DIR "/dist/examples/limits.conf", "re");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) example.append(buf, n);
        fclose(f);
    }
    host.Write(kFile, example);
    auto r = host.Run({"--apply", "--dry-run", "--user=alice"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("{\"user\": \"alice\", \"uid\": 1000, \"limits\": {\"cpu-quota\": {\"old\": "
                         "null, \"new\": 100}, \"memory-limit\": {\"old\": null, \"new\": 1073741824}, "
                         "\"tasks-max\": {\"old\": null, \"new\": 256}}}"),
              std::string::npos)
        << r.out;
}
