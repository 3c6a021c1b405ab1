// Carrying limits over from legacy drop-ins as a black box: --migrate-limits
// and --enable, run as build/lumivor on a fake cgroup v1 host whose systemd
// says it is 262, with the drop-ins that set-property of systemd 257 and
// earlier left under /etc/systemd/system.control.
//
// The fake systemctl keeps no state, so what systemd holds before and after
// a carry-over is given as answers to "show": a one-time answer for the
// reading before the change, a lasting one for the reading back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "tests/support/tool_calls.h"

using fakehost::Argv;
using fakehost::FakeHost;
using namespace toolcalls;

namespace {

const std::string kControl = "/etc/systemd/system.control/";
const std::string kHead =
    "# This is a drop-in unit file extension, created via \"systemctl set-property\"\n"
    "# or an equivalent operation. Do not edit.\n[Slice]\n";

std::string DropInPath(unsigned uid, const std::string &property) {
    return kControl + "user-" + std::to_string(uid) + ".slice.d/50-" + property + ".conf";
}

// An upgraded hosting server: hosting users alice (1000) and bob (1002),
// disk sda, sshd registered, systemd 262.
struct UpgradedHost : FakeHost {
    UpgradedHost(int version = 262) {
        CgroupV1();
        Disk("sda", 8, 0);
        Group("vrmcln", 1500);
        User("alice", 1000, 1500);
        User("bob", 1002, 1500);
        Rule("register_service", "--list", 0,
             "{\"services\": [{\"name\": \"sshd\", \"with_resource_controller\": true}]}");
        SystemdVersion(version);
    }
    // What set-property of systemd 257 left for a user with these limits.
    void Legacy(unsigned uid, const std::string &memory, const std::vector<std::string> &reads) {
        Write(DropInPath(uid, "MemoryLimit"), kHead + "MemoryLimit=" + memory + "\n");
        std::string text = kHead + "BlockIOReadBandwidth=\n";
        for (const std::string &r : reads) text += "BlockIOReadBandwidth=" + r + "\n";
        Write(DropInPath(uid, "BlockIOReadBandwidth"), text);
        Write(DropInPath(uid, "BlockIOAccounting"), kHead + "BlockIOAccounting=yes\n");
        Write(DropInPath(uid, "CPUAccounting"), kHead + "CPUAccounting=yes\n");
    }
    bool LegacyLeft(unsigned uid) {
        for (const char *p : {"MemoryLimit", "BlockIOReadBandwidth", "BlockIOAccounting",
                              "CPUAccounting"})
            if (Exists(DropInPath(uid, p))) return true;
        return false;
    }
    // systemd's value of a modern property of a slice: before the change
    // (once), and from then on.
    void Shows(const std::string &slice, const std::string &property, const std::string &before,
               const std::string &after) {
        Rule("systemctl", "show -p " + property + " " + slice, 0, before, "", /*once=*/true);
        Rule("systemctl", "show -p " + property + " " + slice, 0, after);
    }
};

// The reads of the modern properties of a slice, in the order they are made.
std::vector<Argv> ModernReads(const std::string &slice) {
    return {Show("MemoryMax", slice), Show("IOReadBandwidthMax", slice),
            Show("IOAccounting", slice)};
}

std::vector<Argv> Concat(std::initializer_list<std::vector<Argv>> parts) {
    std::vector<Argv> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

// Each legacy limit goes out under its modern name in one set-property, is
// read back, and only then does its drop-in go; a lifted bandwidth (0) and
// the CPU accounting (always on from 258) need nothing in their place.
// Sizes are read as systemd reads them (suffixes of 1024 for memory, of
// 1000 for bandwidths), and go out and are read back in bytes.
TEST(MigrateLimits, CarriesTheLegacyLimitsOver) {
    struct {
        const char *what;
        std::string memory, read;        // in the legacy drop-ins
        std::string memory_b, read_b;    // in bytes
    } cases[] = {
        {"bytes", "268435456", "/dev/sda 1048576", "268435456", "/dev/sda 1048576"},
        {"suffixes", "512M", "/dev/sda 1M", "536870912", "/dev/sda 1000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UpgradedHost host;
        host.Legacy(1000, c.memory, {c.read, "/dev/sdb 0"});
        host.Shows("user-1000.slice", "MemoryMax", "MemoryMax=infinity\n",
                   "MemoryMax=" + c.memory_b + "\n");
        host.Shows("user-1000.slice", "IOReadBandwidthMax", "",
                   "IOReadBandwidthMax=" + c.read_b + "\n");
        host.Shows("user-1000.slice", "IOAccounting", "IOAccounting=no\n", "IOAccounting=yes\n");

        auto r = host.Run({"--migrate-limits"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "{\"users\": [{\"user\": \"alice\", \"uid\": 1000, \"carried\": "
                         "[\"MemoryMax=" + c.memory_b + "\", \"IOReadBandwidthMax=" + c.read_b +
                             "\", \"IOAccounting=yes\"], \"kept\": [], \"failed\": []}]}\n");
        auto calls = host.Calls();
        ASSERT_GT(calls.size(), 3u);
        EXPECT_EQ(calls, Concat({ModernReads("user-1000.slice"),
                                 KeeperRun(KeeperOf(calls, 3), "user-1000.slice",
                                           SetProperty("user-1000.slice",
                                                       {"MemoryMax=" + c.memory_b,
                                                        "MemoryAccounting=yes",
                                                        "IOReadBandwidthMax=" + c.read_b,
                                                        "IOAccounting=yes"})),
                                 ModernReads("user-1000.slice"),
                                 {kReload}}));
        EXPECT_EQ(host.VersionQueries(), 1);
        EXPECT_FALSE(host.LegacyLeft(1000));
    }
}

// A modern property that is set already wins; a legacy value that set no
// limit (the no-limits set of 257, an emptied bandwidth list) is dropped;
// a slice with nothing left to set gets no set-property. Users in uid
// order; a uid without a user is null.
TEST(MigrateLimits, ModernValuesWinAndNoLimitIsNothingToCarry) {
    UpgradedHost host;
    host.Legacy(1002, "268435456", {"/dev/sda 100"});
    host.Legacy(1000, "1098412116148224", {});
    host.Legacy(4242, "5000", {});
    host.Rule("systemctl", "show -p MemoryMax user-1002.slice", 0, "MemoryMax=1024\n");
    host.Rule("systemctl", "show -p IOReadBandwidthMax user-1002.slice", 0,
              "IOReadBandwidthMax=/dev/sdb 7\nIOReadBandwidthMax=/dev/sda 200\n");
    host.Rule("systemctl", "show -p IOAccounting *", 0, "IOAccounting=yes\n");
    host.Rule("systemctl", "show -p MemoryMax user-4242.slice", 0, "MemoryMax=5000\n");

    auto r = host.Run({"--migrate-limits"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\"users\": [{\"user\": \"alice\", \"uid\": 1000, \"carried\": "
              "[\"IOAccounting=yes\"], \"kept\": [], \"failed\": []}, "
              "{\"user\": \"bob\", \"uid\": 1002, \"carried\": [\"IOAccounting=yes\"], "
              "\"kept\": [\"MemoryMax=1024\", \"IOReadBandwidthMax=/dev/sda 200\"], \"failed\": []}, "
              "{\"user\": null, \"uid\": 4242, \"carried\": [\"MemoryMax=5000\", "
              "\"IOAccounting=yes\"], \"kept\": [], \"failed\": []}]}\n");
    for (const Argv &call : host.Calls()) EXPECT_NE(call[1], "set-property");
    for (unsigned uid : {1000u, 1002u, 4242u}) EXPECT_FALSE(host.LegacyLeft(uid)) << uid;
    EXPECT_EQ(host.Calls().back(), kReload);
}

// A carry-over that did not take effect keeps its drop-in and fails the
// run: systemd refusing the change, ignoring it, or holding another value
// when read back.
TEST(MigrateLimits, AFailedCarryOverKeepsTheDropInAndFails) {
    struct {
        const char *what;
        int status;
        std::string err;          // set-property's standard error
        std::string memory_after; // MemoryMax read back
        std::string reported;     // what lumivor adds on stderr before its own lines
    } cases[] = {
        {"refused", 1, "Unit user-1000.slice not loaded.\n", "MemoryMax=infinity\n",
         "/bin/systemctl execution failed:\nUnit user-1000.slice not loaded.\n"},
        {"ignored", 0, "D-Bus property MemoryMax is deprecated, ignoring assignment\n",
         "MemoryMax=infinity\n",
         "D-Bus property MemoryMax is deprecated, ignoring assignment\n"
         "systemd ignored limits of user-1000.slice: they did not take effect\n"},
        {"another value read back", 0, "", "MemoryMax=268431360\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UpgradedHost host;
        host.Legacy(1000, "268435456", {});
        host.Shows("user-1000.slice", "MemoryMax", "MemoryMax=infinity\n", c.memory_after);
        host.Rule("systemctl", "show -p IOAccounting *", 0, "IOAccounting=yes\n");
        host.Rule("systemctl", "set-property *", c.status, "", c.err);

        auto r = host.Run({"--migrate-limits"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "{\"users\": [{\"user\": \"alice\", \"uid\": 1000, \"carried\": "
                  "[\"IOAccounting=yes\"], \"kept\": [], \"failed\": [\"MemoryMax=268435456\"]}]}\n");
        EXPECT_NE(r.err.find(c.reported), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Failed to carry MemoryLimit=268435456 of user-1000.slice over to "
                             "MemoryMax=268435456\n"),
                  std::string::npos)
            << r.err;
        // The memory limit's drop-in stays; the others held nothing that
        // failed and go.
        EXPECT_TRUE(host.Exists(DropInPath(1000, "MemoryLimit")));
        EXPECT_FALSE(host.Exists(DropInPath(1000, "BlockIOReadBandwidth")));
        EXPECT_FALSE(host.Exists(DropInPath(1000, "CPUAccounting")));
    }
}

// Before 258 the legacy properties still work, except the bandwidths: the
// empty assignment that opens 50-BlockIOWriteBandwidth.conf empties the
// read list too, so a read limit is gone at the next daemon-reload. The
// two bandwidth drop-ins alone are carried over to IO*BandwidthMax (read
// from the files, as systemd shows no read limit any more); the others stay.
TEST(MigrateLimits, Before258TheBandwidthsAlone) {
    for (int version : {252, 257}) {
        SCOPED_TRACE(version);
        UpgradedHost host(version);
        host.Legacy(1000, "268435456", {"/dev/sda 1000000"});
        host.Write(DropInPath(1000, "BlockIOWriteBandwidth"),
                   kHead + "BlockIOWriteBandwidth=\nBlockIOWriteBandwidth=/dev/sda 2000000\n");
        host.Shows("user-1000.slice", "IOReadBandwidthMax", "", "IOReadBandwidthMax=/dev/sda 1000000\n");
        host.Shows("user-1000.slice", "IOWriteBandwidthMax", "",
                   "IOWriteBandwidthMax=/dev/sda 2000000\n");
        auto r = host.Run({"--migrate-limits"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "{\"users\": [{\"user\": \"alice\", \"uid\": 1000, \"carried\": "
                  "[\"IOReadBandwidthMax=/dev/sda 1000000\", \"IOWriteBandwidthMax=/dev/sda 2000000\"], "
                  "\"kept\": [], \"failed\": []}]}\n");
        std::vector<std::string> sent;
        for (const Argv &call : host.Calls())
            if (call.size() > 3 && call[1] == "set-property")
                sent.assign(call.begin() + 3, call.end());
        EXPECT_EQ(sent, (std::vector<std::string>{"CPUAccounting=yes", "MemoryAccounting=yes",
                                                  "IOReadBandwidthMax=/dev/sda 1000000",
                                                  "IOWriteBandwidthMax=/dev/sda 2000000",
                                                  "BlockIOAccounting=yes"}));
        EXPECT_EQ(host.Calls().back(), kReload);
        EXPECT_FALSE(host.Exists(DropInPath(1000, "BlockIOReadBandwidth")));
        EXPECT_FALSE(host.Exists(DropInPath(1000, "BlockIOWriteBandwidth")));
        EXPECT_TRUE(host.Exists(DropInPath(1000, "MemoryLimit")));
        EXPECT_TRUE(host.Exists(DropInPath(1000, "BlockIOAccounting")));
    }
}

// --enable resets every hosting user, then carries the legacy limits over,
// so that the users keep them; also when it is enabled already. A failed
// carry-over does not stop enabling but fails the run.
TEST(MigrateLimits, EnableCarriesTheLimitsOver) {
    struct {
        const char *what;
        bool enabled, force, fail;
        int status;
        std::string out;
    } cases[] = {
        {"enable", false, false, false, 0, ""},
        {"enabled already", true, false, false, 0, "Resource Controller is already enabled\n"},
        {"forced", true, true, false, 0, ""},
        {"failed carry-over", false, false, true, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UpgradedHost host;
        if (c.enabled) host.Enable();
        host.Legacy(1000, "268435456", {});
        host.Shows("user-1000.slice", "MemoryMax", "MemoryMax=infinity\n",
                   c.fail ? "MemoryMax=infinity\n" : "MemoryMax=268435456\n");
        host.Rule("systemctl", "show -p IOAccounting *", 0, "IOAccounting=yes\n");

        Argv args = {"--enable"};
        if (c.force) args.push_back("--force");
        auto r = host.Run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(host.Exists(DropInPath(1000, "MemoryLimit")), c.fail);
        EXPECT_TRUE(host.Exists("/var/lib/qarno/lumivor/lumivor-enable"));
        EXPECT_EQ(host.VersionQueries(), 1);

        std::vector<std::string> sets;
        for (const std::string &call : Joined(host.Calls()))
            if (call.find(" set-property ") != std::string::npos) sets.push_back(call);
        std::vector<std::string> expected;
        const std::string carry =
            "/bin/systemctl set-property user-1000.slice MemoryMax=268435456 MemoryAccounting=yes "
            "IOAccounting=yes";
        if (!c.enabled || c.force) {
            for (const char *slice : {"user-1000.slice", "user-1002.slice"})
                expected.push_back(std::string("/bin/systemctl set-property ") + slice +
                                   " CPUQuota= MemoryMax=infinity MemoryAccounting=yes TasksMax=infinity "
                                   "IOReadBandwidthMax= IOWriteBandwidthMax= IOAccounting=yes");
        }
        expected.push_back(carry);
        // The resets of the users run side by side, in any order; the
        // carry-over follows them all.
        if (!sets.empty()) std::sort(sets.begin(), sets.end() - 1);
        EXPECT_EQ(sets, expected);
    }
}

// --user limits the carry-over to that user's slice: the other slices keep
// their legacy drop-ins and systemd is not asked about them.
TEST(MigrateLimits, UserLimitsItToThatUsersSlice) {
    UpgradedHost host;
    for (unsigned uid : {1000u, 1002u}) {
        const std::string slice = "user-" + std::to_string(uid) + ".slice";
        host.Legacy(uid, "268435456", {"/dev/sda 1048576"});
        host.Shows(slice, "MemoryMax", "MemoryMax=infinity\n", "MemoryMax=268435456\n");
        host.Shows(slice, "IOReadBandwidthMax", "", "IOReadBandwidthMax=/dev/sda 1048576\n");
        host.Shows(slice, "IOAccounting", "IOAccounting=no\n", "IOAccounting=yes\n");
    }

    auto r = host.Run({"--migrate-limits", "--user=bob"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"users\": [{\"user\": \"bob\", \"uid\": 1002, \"carried\": "
                     "[\"MemoryMax=268435456\", \"IOReadBandwidthMax=/dev/sda 1048576\", "
                     "\"IOAccounting=yes\"], \"kept\": [], \"failed\": []}]}\n");
    EXPECT_TRUE(host.LegacyLeft(1000));
    EXPECT_FALSE(host.LegacyLeft(1002));
    for (const Argv &call : host.Calls())
        for (const std::string &arg : call) EXPECT_EQ(arg.find("user-1000"), std::string::npos);
}

// A carried-over drop-in is renamed out of systemd's sight and deleted only
// after the reload: a run killed in between leaves "<name>.conf.migrated",
// and the next run reloads and removes it although nothing is left to carry.
TEST(MigrateLimits, ARunAgainFinishesAKilledOne) {
    for (int version : {252, 262}) {
        SCOPED_TRACE(version);
        UpgradedHost host(version);
        const std::string left = DropInPath(1000, "BlockIOReadBandwidth") + ".migrated";
        host.Write(left, kHead + "BlockIOReadBandwidth=/dev/sda 1\n");
        auto r = host.Run({"--migrate-limits"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\"users\": []}\n");
        EXPECT_EQ(host.Calls(), std::vector<Argv>{kReload});
        EXPECT_FALSE(host.Exists(left));
    }
}
