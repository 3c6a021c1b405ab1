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

// Hosting user alice, and sshd listed with the Resource Controller.
struct SwitchHost : FakeHost {
    SwitchHost() {
        CgroupV1();
        Group("vrmcln", 1500);
        User("alice", 1001, 1500);
        Rule("register_service", "--list", 0,
             "{\"services\": [{\"name\": \"sshd\", \"with_resource_controller\": true}]}");
    }
};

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
