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
// After each reload: whether the service runs, and so has a main process
// to look at.
std::string MainPidLine(const std::string &unit) {
    return "/bin/systemctl show -p MainPID " + unit;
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
              (std::vector<std::string>{kReloadLine, RestartLine("sshd.service"),
                                        MainPidLine("sshd.service"), kReloadLine,
                                        RestartLine("sshd.service"), MainPidLine("sshd.service"),
                                        kReloadLine, RestartLine("sshd.service"),
                                        MainPidLine("sshd.service")}));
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

namespace {

const std::string kLib = "/usr/lib64/kv/libqarno_setuid.so";

// A host whose services the panel lists, with main processes whose maps
// the test gives: the installed library, mapped or not.
struct DaemonHost : ServiceHost {
    explicit DaemonHost(bool enabled = true) : ServiceHost(enabled) {
        Write(kLib, "an ELF file\n");
        Write(kUnitDir + "cron.service", "[Service]\nExecStart=/usr/sbin/cron -f\n");
    }
    unsigned long LibInode() { return std::stoul(Exec({"/usr/bin/stat", "-c", "%i", kLib}).out); }
    // The main pid of unit that the next show answers (once), or every one.
    void MainPid(const std::string &unit, int pid, bool once = true) {
        Rule("systemctl", "show -p MainPID " + unit, 0, "MainPID=" + std::to_string(pid) + "\n",
             "", once);
    }
    // Process pid, mapping the library as state says: "loaded", "stale"
    // (a copy renamed over since) or "absent".
    void Process(int pid, const std::string &state) {
        std::string maps = "55d0c0000000-55d0c0010000 r-xp 00000000 fd:01 1201 /usr/sbin/daemon\n";
        if (state != "absent")
            maps += "7f3a1c000000-7f3a1c002000 r-xp 00001000 fd:01 " +
                    std::to_string(state == "loaded" ? LibInode() : LibInode() + 1) + "  " +
                    kLib + "\n";
        Write("/proc/" + std::to_string(pid) + "/maps", maps);
    }
    void List(const std::vector<std::string> &names) {
        std::string listing = "{\"services\": [";
        for (size_t i = 0; i < names.size(); i++)
            listing += (i ? ", " : "") + std::string("{\"name\": \"") + names[i] +
                       "\", \"with_resource_controller\": true}";
        Rule("register_service", "--list", 0, listing + "]}");
    }
};

}  // namespace

// Each action that adds or removes a drop-in leaves a running service's
// main process carrying the library exactly when the drop-in is there: a
// reload that kept the old process (sshd's HUP) is followed by a restart,
// named on stdout; a restart that does not bring the service back with the
// right state fails the action, and a registration is rolled back.
TEST(ServiceActions, MainProcessesFollowTheirDropIns) {
    enum After { kRight, kStopped, kStillWrong, kRestartFails };
    struct Case {
        const char *what;
        Argv args;
        bool enabled, registered;  // before the run
        After after;               // what the restart gives
        int status;
        bool dropin_after;
        std::string err;  // what standard error ends with
    } cases[] = {
        {"register", {"--register-service=sshd"}, true, false, kRight, 0, true, ""},
        {"unregister", {"--unregister-service=sshd"}, true, true, kRight, 0, false, ""},
        {"enable", {"--enable"}, false, false, kRight, 0, true, ""},
        {"disable", {"--disable"}, true, true, kRight, 0, false, ""},
        {"register, stopped by the restart", {"--register-service=sshd"}, true, false, kStopped,
         1, false, ""},
        {"register, still without it", {"--register-service=sshd"}, true, false, kStillWrong, 1,
         false, ""},
        {"register, restart fails", {"--register-service=sshd"}, true, false, kRestartFails, 1,
         false, ""},
        {"unregister, still with it", {"--unregister-service=sshd"}, true, true, kStillWrong, 1,
         true, ""},
        {"enable, stopped by the restart", {"--enable"}, false, false, kStopped, 1, false,
         "Resource Controller is enabled, but 1 of 1 listed services could not be prepared\n"},
        {"disable, restart fails", {"--disable"}, true, true, kRestartFails, 1, true,
         "Resource Controller stays enabled: 1 of 1 listed services could not be released\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DaemonHost host(c.enabled);
        host.Group("vrmcln", 1500);
        host.List({"sshd"});
        if (c.registered) host.Write(DropIn("sshd.service"), kDropInText);
        const bool want = !c.registered;  // what the action asks for
        // The reload keeps process 100 as it was; the restart makes 200.
        host.MainPid("sshd", 100);
        host.MainPid("sshd.service", 100);
        host.Process(100, c.registered ? "loaded" : "absent");
        if (c.after == kRestartFails)
            host.Rule("systemctl", "try-restart *", 1, "", "Job for sshd.service failed.\n");
        const int after_pid = c.after == kStopped ? 0 : 200;
        host.MainPid("sshd", after_pid, /*once=*/false);
        host.MainPid("sshd.service", after_pid, /*once=*/false);
        host.Process(200, (c.after == kStillWrong ? !want : want) ? "loaded" : "absent");
        auto r = host.Run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(host.Exists(DropIn("sshd.service")), c.dropin_after);
        // One line for the one restart, when systemd did restart it.
        size_t lines = 0;
        for (size_t at = 0; (at = r.out.find("' restarted: ", at)) != std::string::npos; at++)
            lines++;
        EXPECT_EQ(lines, c.after == kRestartFails ? 0u : 1u) << r.out;
        if (c.status != 0) {
            EXPECT_NE(r.err.find("Service 'sshd"), std::string::npos) << r.err;
        }
        ASSERT_GE(r.err.size(), c.err.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << r.err;
    }
}

TEST(ServiceActions, VerifyServices) {
    struct Service {
        std::string name;
        bool dropin;
        int pid;            // 0: not running
        std::string state;  // of its main process
    };
    struct Case {
        const char *what;
        bool enabled;
        std::vector<Service> services;
        int status;
        std::string json;  // the objects of the services
        std::string err;
    } cases[] = {
        {"every running one carries it", true,
         {{"sshd", true, 100, "loaded"}, {"cron", true, 0, "absent"}}, 0,
         "{\"name\": \"sshd\", \"running\": true, \"drop_in\": true, \"library\": \"loaded\"}, "
         "{\"name\": \"cron\", \"running\": false, \"drop_in\": true, \"library\": \"absent\"}",
         ""},
        {"one reloaded in place", true,
         {{"sshd", true, 100, "absent"}, {"cron", true, 101, "loaded"}}, 1,
         "{\"name\": \"sshd\", \"running\": true, \"drop_in\": true, \"library\": \"absent\"}, "
         "{\"name\": \"cron\", \"running\": true, \"drop_in\": true, \"library\": \"loaded\"}",
         "Service 'sshd' (pid 100) needs a restart: its main process runs without the library "
         "that its drop-in preloads\n"},
        {"unregistered, still listed by the panel", true, {{"cron", false, 101, "absent"}}, 0,
         "{\"name\": \"cron\", \"running\": true, \"drop_in\": false, \"library\": \"absent\"}",
         ""},
        {"after an upgrade", true, {{"sshd", true, 100, "stale"}}, 1,
         "{\"name\": \"sshd\", \"running\": true, \"drop_in\": true, \"library\": \"stale\"}",
         "Service 'sshd' (pid 100) needs a restart: its main process runs a replaced copy of the "
         "library\n"},
        {"disabled, none carries it", false, {{"sshd", false, 100, "absent"}}, 0,
         "{\"name\": \"sshd\", \"running\": true, \"drop_in\": false, \"library\": \"absent\"}",
         ""},
        {"disabled, one still carries it", false, {{"sshd", false, 100, "loaded"}}, 1,
         "{\"name\": \"sshd\", \"running\": true, \"drop_in\": false, \"library\": \"loaded\"}",
         "Service 'sshd' (pid 100) needs a restart: its main process still runs with the library, "
         "though its drop-in is gone\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DaemonHost host(c.enabled);
        std::vector<std::string> names;
        for (const Service &s : c.services) {
            names.push_back(s.name);
            if (s.dropin) host.Write(DropIn(s.name + ".service"), kDropInText);
            host.MainPid(s.name, s.pid, /*once=*/false);
            if (s.pid) host.Process(s.pid, s.state);
        }
        host.List(names);
        auto r = host.Run({"--verify-services"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "{\"services\": [" + c.json + "]}\n");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(jsoncheck::JsonError(r.out), "");
        // Read-only: it asks systemd, and changes nothing.
        for (const Argv &call : host.Calls()) {
            if (call[0] == kSystemctl) {
                EXPECT_EQ(call[1], "show");
            }
        }
    }
}

TEST(ServiceActions, VerifyServicesFailures) {
    struct Case {
        const char *what;
        bool listing_fails, show_fails;
        std::string out;
    } cases[] = {
        {"the listing fails", true, false, "{\"services\": []}\n"},
        {"systemd does not answer", false, true, "{\"services\": []}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DaemonHost host;
        if (c.listing_fails)
            host.Rule("register_service", "--list", 1, "", "database locked\n");
        else
            host.List({"sshd"});
        if (c.show_fails) host.Rule("systemctl", "show *", 1, "", "Failed to connect to bus\n");
        auto r = host.Run({"--verify-services"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err, "");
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
