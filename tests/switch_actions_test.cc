// The switch actions of the command line as a black box: --enable,
// --disable and --status (with --force), run as build/lumivor on a fake
// cgroup v1 hosting server whose panel lists sshd with the Resource
// Controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "tests/support/tool_calls.h"

using fakehost::Argv;
using fakehost::FakeHost;
using namespace toolcalls;

namespace {

const std::string kFlag = "/var/lib/qarno/lumivor/lumivor-enable";

const std::string kListing =
    "{\"services\": [{\"name\": \"sshd\", \"with_resource_controller\": true}]}";

// Hosting user alice, and sshd listed with the Resource Controller (unless
// listed=false: then the test's own rules answer first).
struct SwitchHost : FakeHost {
    explicit SwitchHost(bool listed = true) {
        CgroupV1();
        Group("vrmcln", 1500);
        User("alice", 1001, 1500);
        if (listed) Rule("register_service", "--list", 0, kListing);
    }
};

// The faults a switch can meet on its way, each set up on a fresh host.
enum class Fault { kListingFails, kListingGarbage, kNoFileLockDir, kSystemdDown, kRestartFails };

void Inject(FakeHost &host, Fault fault) {
    switch (fault) {
    case Fault::kListingFails:
        host.Rule("register_service", "--list", 1, "", "database is locked\n");
        break;
    case Fault::kListingGarbage:
        host.Rule("register_service", "--list", 0, "Traceback (most recent call last):\n");
        break;
    case Fault::kNoFileLockDir:
        host.Remove("/run/lock/files");
        break;
    case Fault::kSystemdDown:
        for (const char *tool : {"systemctl", "systemd-run"})
            host.Rule(tool, "*", 1, "", "Failed to connect to bus: No such file or directory\n");
        break;
    case Fault::kRestartFails:
        host.Rule("systemctl", "reload-or-try-restart sshd*", 1, "", "Job failed\n");
        break;
    }
    host.Rule("register_service", "--list", 0, kListing);
}

bool EndsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// One switch after another on the same host: what each step prints, and
// the flag file and drop-in it leaves.
TEST(SwitchActions, EnableStatusDisable) {
    SwitchHost host;
    struct Step {
        Argv args;
        std::string out;
        bool on;
    } steps[] = {
        {{"--status"}, "disabled\n", false},
        {{"--disable"}, "Resource Controller is already disabled\n", false},
        {{"--enable"}, "", true},
        {{"--status"}, "enabled\n", true},
        {{"--enable"}, "Resource Controller is already enabled\n", true},
        {{"--enable", "--force"}, "", true},
        {{"--disable"}, "", false},
        {{"--status"}, "disabled\n", false},
        {{"--disable", "--force"}, "", false},
    };
    for (const Step &s : steps) {
        auto r = host.Run(s.args);
        EXPECT_EQ(r.status, 0) << s.args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, s.out) << s.args[0];
        EXPECT_EQ(r.err, "") << s.args[0];
        EXPECT_EQ(host.Exists(kFlag), s.on) << s.args[0];
        EXPECT_EQ(host.Exists(DropIn("sshd.service")), s.on) << s.args[0];
    }
}

TEST(SwitchActions, EnableFailuresLeaveTheHostDisabled) {
    struct Case {
        const char *what;
        bool cloudlinux;
        bool flag_dir;
        std::string err;
    } cases[] = {
        {"CloudLinux", true, true,
         "Qarno Resource Controller does not support your version of Linux\n"},
        {"no flag directory", false, false,
         "Create file '/var/lib/qarno/lumivor/lumivor-enable' failed: No such file or "
         "directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SwitchHost host;
        if (c.cloudlinux) host.Rule("osdetect", "r", 0, "CloudLinux\n");
        if (!c.flag_dir) host.Remove("/var/lib/qarno/lumivor");
        auto r = host.Run({"--enable"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(host.Exists(DropInDir("sshd.service")));
        EXPECT_FALSE(host.Exists(kFlag));
    }
}

// A service that cannot be prepared does not stop --enable: the switch is
// made, and the run fails with a one-line summary as its last words.
// --disable tries every step and fails when one did; while a listed service
// keeps its drop-in the flag stays too, so the two never disagree.
TEST(SwitchActions, SwitchesThatFailedAStepExitWithOneAndLeaveTheHostConsistent) {
    const std::string kEnabled = "Resource Controller is enabled, but ";
    const std::string kStays = "Resource Controller stays enabled: ";
    const std::string kUnlisted = "the services could not be listed, none was ";
    const std::string kOneOfOne = "1 of 1 listed services could not be ";
    struct Case {
        const char *what;
        Argv args;
        Fault fault;
        std::string summary;
    } cases[] = {
        {"listing fails", {"--enable"}, Fault::kListingFails, kEnabled + kUnlisted + "prepared"},
        {"listing is garbage", {"--enable"}, Fault::kListingGarbage,
         kEnabled + kUnlisted + "prepared"},
        {"no /run/lock/files", {"--enable"}, Fault::kNoFileLockDir,
         kEnabled + kOneOfOne + "prepared"},
        {"systemd unreachable", {"--enable"}, Fault::kSystemdDown,
         kEnabled + kOneOfOne + "prepared"},
        {"restart fails", {"--enable"}, Fault::kRestartFails, kEnabled + kOneOfOne + "prepared"},
        {"systemd unreachable", {"--disable"}, Fault::kSystemdDown,
         kStays + kOneOfOne + "released"},
        {"restart fails", {"--disable", "--force"}, Fault::kRestartFails,
         kStays + kOneOfOne + "released"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + ", " + c.what);
        const bool disabling = c.args[0] == "--disable";
        SwitchHost host(/*listed=*/false);
        if (disabling) {
            host.Enable();
            host.Write(DropIn("sshd.service"), kDropInText);
        }
        Inject(host, c.fault);
        auto r = host.Run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(EndsWith(r.err, c.summary + "\n")) << r.err;
        EXPECT_TRUE(host.Exists(kFlag));
        if (disabling)
            EXPECT_EQ(host.Read(DropIn("sshd.service")), kDropInText);
        else
            EXPECT_FALSE(host.Exists(DropInDir("sshd.service")));
    }
}

// --disable does not depend on the panel's listing: the drop-ins are found
// by their file name under the unit directories, listed or not, so a
// failing helper (say while the package is removed) still leaves the host
// off, and what is printed is what holds.
TEST(SwitchActions, DisableFindsTheDropInsByName) {
    const std::string kNoneLeft = "No drop-in of lumivor is left under the unit directories\n";
    const std::string kEtcDropIn = "/etc/systemd/system/old.service.d/" + kDropInName;
    struct Case {
        const char *what;
        bool on;
        Argv args;
        Fault fault;
        std::vector<std::string> drop_ins;  // present before the run
        int status;
        std::string err_tail;
    } cases[] = {
        {"listing fails", true, {"--disable"}, Fault::kListingFails,
         {DropIn("sshd.service"), DropIn("exim.service")}, 0, kNoneLeft},
        {"listing is garbage", true, {"--disable", "--force"}, Fault::kListingGarbage,
         {DropIn("sshd.service"), kEtcDropIn}, 0, kNoneLeft},
        {"off already, listing fails", false, {"--disable", "--force"}, Fault::kListingFails, {}, 0,
         kNoneLeft},
        {"off, a drop-in of an interrupted enable", false, {"--disable"}, Fault::kListingFails,
         {DropIn("exim.service")}, 0, kNoneLeft},
        {"off, a drop-in that cannot go", false, {"--disable"}, Fault::kRestartFails,
         {DropIn("sshd.service")}, 1,
         "Resource Controller is disabled, but 1 of 1 listed services could not be released\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SwitchHost host(/*listed=*/false);
        if (c.on) host.Enable();
        for (const std::string &d : c.drop_ins) host.Write(d, kDropInText);
        host.Write(kUnitDir + "exim.service", "[Service]\nExecStart=/bin/true\n");
        Inject(host, c.fault);
        auto r = host.Run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(EndsWith(r.err, c.err_tail)) << r.err;
        EXPECT_EQ(r.err.find("stays enabled"), std::string::npos) << r.err;
        EXPECT_EQ(host.Exists(kFlag), false);
        for (const std::string &d : c.drop_ins) {
            EXPECT_EQ(host.Exists(d), c.status != 0) << d;
            EXPECT_FALSE(host.Exists(d + ".old")) << d;
        }
    }
}
