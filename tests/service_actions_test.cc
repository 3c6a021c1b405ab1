// The service actions of the command line as a black box:
// --register-service, --unregister-service and --show-services, run as
// build/lumivor on a fake cgroup v1 host (drop-ins left on disk, systemctl
// calls recorded).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "tests/support/json_check.h"
#include "tests/support/tool_calls.h"

using fakehost::Argv;
using fakehost::FakeHost;
using namespace toolcalls;

namespace {

const std::string kRegisterService = "/usr/local/vrm/admin/sbin/register_service";
const std::string kReloadLine = "/bin/systemctl daemon-reload";
std::string RestartLine(const std::string &unit) {
    return "/bin/systemctl reload-or-try-restart " + unit;
}

// A cgroup v1 host with sshd.service installed, the Resource Controller on
// unless asked otherwise.
struct ServiceHost : FakeHost {
    explicit ServiceHost(bool enabled = true) {
        CgroupV1();
        if (enabled) Enable();
        Write(kUnitDir + "sshd.service", "[Service]\nExecStart=/usr/sbin/sshd -D\n");
    }
};

}  // namespace

// One registration after another on the same host: each step's messages,
// and the drop-in it leaves.
TEST(ServiceActions, RegisterAgainThenUnregister) {
    ServiceHost host;
    struct Step {
        Argv args;
        std::string err;
        bool registered;
    } steps[] = {
        {{"--register-service=sshd"}, "", true},
        {{"--register-service", "sshd.service"},
         "Service 'sshd.service' is already registered, re-enable it.\n",
         true},
        {{"--unregister-service=sshd"}, "", false},
        {{"--unregister-service=sshd"}, "Service 'sshd.service' is not registered\n", false},
    };
    for (const Step &s : steps) {
        auto r = host.Run(s.args);
        EXPECT_EQ(r.status, 0) << s.args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, "") << s.args[0];
        EXPECT_EQ(r.err, s.err) << s.args[0];
        if (s.registered)
            EXPECT_EQ(host.Read(DropIn("sshd.service")), kDropInText) << s.args[0];
        else
            EXPECT_FALSE(host.Exists(DropInDir("sshd.service"))) << s.args[0];
    }
    EXPECT_EQ(Joined(host.Calls()),
              (std::vector<std::string>{kReloadLine, RestartLine("sshd.service"), kReloadLine,
                                        RestartLine("sshd.service"), kReloadLine,
                                        RestartLine("sshd.service")}));
}

TEST(ServiceActions, RegistrationFailuresExitWithOneAndLeaveNoDropIn) {
    struct Case {
        const char *what;
        Argv args;
        bool restart_fails;
        std::string err;  // what standard error starts with
    } cases[] = {
        {"unknown unit", {"--register-service=nosuch"}, false,
         "Service 'nosuch.service' doesn't exist\n"},
        {"restart fails", {"--register-service=sshd"}, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServiceHost host;
        if (c.restart_fails)
            host.Rule("systemctl", "reload-or-try-restart sshd.service", 1, "", "Job failed\n",
                      /*once=*/true);
        auto r = host.Run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_FALSE(host.Exists(DropInDir("sshd.service")));
        EXPECT_FALSE(host.Exists(DropInDir("nosuch.service")));
    }
}

TEST(ServiceActions, RegistrationWhileDisabledIsSilent) {
    ServiceHost host(/*enabled=*/false);
    for (const char *option : {"--register-service=sshd", "--unregister-service=sshd"}) {
        auto r = host.Run({option});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.out, "") << option;
        EXPECT_EQ(r.err, "") << option;
    }
    EXPECT_FALSE(host.Exists(DropInDir("sshd.service")));
    EXPECT_TRUE(host.Calls().empty());
}

TEST(ServiceActions, ShowServices) {
    struct Case {
        const char *what;
        std::string listing;
        int status;
        std::string out, err;
    } cases[] = {
        {"escaped names stay valid JSON",
         "{\"services\": [{\"name\": \"sshd\", \"with_resource_controller\": true}, "
         "{\"name\": \"we\\\"ird\", \"with_resource_controller\": true}]}",
         0,
         "{\"services\": [{\"name\": \"sshd\", \"is_enabled\": true}, "
         "{\"name\": \"we\\\"ird\", \"is_enabled\": false}]}\n",
         ""},
        {"unparsable listing",
         "{\"services\": [{\"name\": \"caf\xc3\xa9\", \"with_resource_controller\": true}]}",
         1,
         "{\"services\": []}\n",
         "Failed to parse output from " + kRegisterService +
             ": Invalid character found in string. Check that strings do not contain "
             "control characters. Error occured at offset 27, character '\\xc3'. \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServiceHost host;
        host.Rule("register_service", "--list", 0, c.listing);
        host.Write(DropIn("sshd.service"), kDropInText);
        auto r = host.Run({"--show-services"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(jsoncheck::JsonError(r.out), "");
    }
}

// A registration or unregistration that fails leaves the drop-in exactly as
// it was: the old text byte for byte, or no file, and no directory that the
// run created (one that was there before stays).
TEST(ServiceActions, FailedChangesLeaveTheDropInAsItWas) {
    const std::string kEdited = "[Service]\nEnvironment=\"LD_PRELOAD=/old.so\"\n# edited";
    enum Before { kNone, kEmptyDir, kEdited_ };
    enum Fault { kNoFileLockDir, kSystemdDown, kRestartFails };
    struct Case {
        const char *what;
        const char *option;
        Before before;
        Fault fault;
    } cases[] = {
        {"re-register, no /run/lock/files", "--register-service=sshd", kEdited_, kNoFileLockDir},
        {"re-register, systemd down", "--register-service=sshd", kEdited_, kSystemdDown},
        {"re-register, restart fails", "--register-service=sshd", kEdited_, kRestartFails},
        {"first, no /run/lock/files", "--register-service=sshd", kNone, kNoFileLockDir},
        {"first, systemd down", "--register-service=sshd", kNone, kSystemdDown},
        {"first, into an empty directory", "--register-service=sshd", kEmptyDir, kRestartFails},
        {"unregister, systemd down", "--unregister-service=sshd", kEdited_, kSystemdDown},
        {"unregister, restart fails", "--unregister-service=sshd", kEdited_, kRestartFails},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServiceHost host;
        if (c.before == kEmptyDir) host.Mkdir(DropInDir("sshd.service"));
        if (c.before == kEdited_) host.Write(DropIn("sshd.service"), kEdited, 0640);
        switch (c.fault) {
        case kNoFileLockDir:
            host.Remove("/run/lock/files");
            break;
        case kSystemdDown:
            host.Rule("systemctl", "*", 1, "", "Failed to connect to bus: No such file or directory\n");
            break;
        case kRestartFails:
            host.Rule("systemctl", "reload-or-try-restart *", 1, "", "Job failed\n");
            break;
        }
        auto r = host.Run({c.option});
        EXPECT_EQ(r.status, 1) << r.err;
        if (c.before == kEdited_) {
            EXPECT_EQ(host.Read(DropIn("sshd.service")), kEdited);
            EXPECT_EQ(host.Exec({"/usr/bin/stat", "-c", "%a", DropIn("sshd.service")}).out, "640\n");
        } else {
            EXPECT_FALSE(host.Exists(DropIn("sshd.service")));
        }
        EXPECT_EQ(host.Exists(DropInDir("sshd.service")), c.before != kNone);
        EXPECT_FALSE(host.Exists(DropIn("sshd.service") + ".tmp"));
        EXPECT_FALSE(host.Exists(DropIn("sshd.service") + ".old"));
    }
}

// A run killed half-way through a change leaves the drop-in kept aside
// (".old") or a temporary one (".tmp"), and systemd still holding the old
// state. Running the same action again finishes it: nothing is left beside
// the drop-in, and systemd reloads and restarts the service.
TEST(ServiceActions, ARunAgainFinishesAnInterruptedChange) {
    const std::string kOld = DropIn("sshd.service") + ".old";
    const std::string kTmp = DropIn("sshd.service") + ".tmp";
    struct Case {
        const char *what;
        Argv args;
        std::vector<std::string> left;  // files an interrupted run left
        bool registered;                // the drop-in afterwards
    } cases[] = {
        {"unregister killed after moving the drop-in aside", {"--unregister-service=sshd"},
         {kOld}, false},
        {"unregister after a killed register's temporary file", {"--unregister-service=sshd"},
         {kTmp}, false},
        {"unregister killed with the drop-in kept twice", {"--unregister-service=sshd"},
         {DropIn("sshd.service"), kOld}, false},
        {"disable killed after moving the drop-in aside", {"--disable"}, {kOld}, false},
        {"register killed after keeping the old drop-in", {"--register-service=sshd"},
         {DropIn("sshd.service"), kOld, kTmp}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServiceHost host;
        host.Group("vrmcln", 1500);
        host.Rule("register_service", "--list", 0,
                  "{\"services\": [{\"name\": \"sshd\", \"with_resource_controller\": true}]}");
        for (const std::string &f : c.left) host.Write(f, kDropInText);
        auto r = host.Run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(host.Exists(kOld));
        EXPECT_FALSE(host.Exists(kTmp));
        EXPECT_EQ(host.Exists(DropIn("sshd.service")), c.registered);
        // The walk of --disable names the service as the panel lists it.
        const std::vector<std::string> calls = Joined(host.Calls());
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string &call) {
            return call.rfind(RestartLine("sshd"), 0) == 0;
        }));
    }
}
