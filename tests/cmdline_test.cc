// The command line of lumivor as a black box: messages, exit statuses and
// what runs, on a fake host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/support/fakehost.h"
#include "tests/support/tool_calls.h"

using fakehost::Argv;
using fakehost::FakeHost;
using Calls = std::vector<Argv>;
using toolcalls::kReload;

namespace {

std::string usage() {
    std::ifstream in(LUMIVOR_SOURCE_DIR "/tests/data/usage.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return "Usage: " LUMIVOR_BIN " [OPTIONS]...\n\n" + ss.str();
}

// A host where every controller is usable, with a disk and a hosting user.
void full_host(FakeHost &host) {
    host.CgroupV1();
    host.Disk("sda", 8, 0);
    host.Group("vrmcln", 1001);
    host.User("alice", 10001, 1001);
    host.User("alias", 10001, 1001);  // a second name for the same uid
    host.User("bob", 10002, 1001);
}

}  // namespace

TEST(CommandLine, HelpPrintsTheUsageTextAfterValidatingEverything) {
    FakeHost host;
    full_host(host);
    for (const Argv &args : {Argv{"--help"}, Argv{"-h"}, Argv{"--he"},
                             Argv{"--user=alice", "--memory-limit=1", "--help"}}) {
        auto r = host.Run(args);
        EXPECT_EQ(r.status, 0) << args.back();
        EXPECT_EQ(r.out, usage());
        EXPECT_EQ(r.err, "");
    }
    // Validation comes first: a bad parameter fails even with --help.
    auto r = host.Run({"--help", "--cpu-quota=abc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "No or invalid value for CPU quota, expected a number: 'abc'\n"
              "Failed to parse command line arguments at option: --cpu-quota abc\n");
    EXPECT_EQ(host.Calls(), Calls{});
}

TEST(CommandLine, MalformedCommandLines) {
    FakeHost host;
    full_host(host);
    struct Case {
        Argv args;
        int status;
        std::string out, err;
    } cases[] = {
        {{}, 1, "Use --help for help\n", "Action is not specified\n"},
        {{"--force"}, 1, "Use --help for help\n", "Action is not specified\n"},
        {{"--status", "word"}, 1, "", "Additional unknown arguments found\n"},
        {{"--status", "--status"},
         1,
         "",
         "More than one action is not supported\n"
         "Failed to parse command line arguments at option: --status\n"},
        {{"--help", "--status"},
         1,
         "",
         "More than one action is not supported\n"
         "Failed to parse command line arguments at option: --status\n"},
        {{"--status", "--register-service", "sshd"},
         1,
         "",
         "More than one action is not supported\n"
         "Failed to parse command line arguments at option: --register-service sshd\n"},
        {{"--user=nosuch", "--status"},
         1,
         "",
         "Invalid username nosuch\n"
         "Failed to parse command line arguments at option: --user nosuch\n"},
        {{"--set-limits", "--user=alice", "--user=bob"},
         1,
         "",
         "More than one username is not supported\n"
         "Failed to parse command line arguments at option: --user bob\n"},
        {{"--status", "--blk-io-read=sda 1x"},
         1,
         "",
         "No or invalid value for speed for BlkIO device /dev/sda, expected a number: '1x'\n"
         "Failed to parse command line arguments at option: --blk-io-read \"sda 1x\"\n"},
        {{"--set-limits"}, 1, "", "Parameter --user is required. Use --help for help\n"},
        {{"--set-default-limits"}, 1, "", "Parameter --user is required. Use --help for help\n"},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.args) label += a + " ";
        auto r = host.Run(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
    EXPECT_EQ(host.Calls(), Calls{});
}

TEST(CommandLine, ParseErrorsGetTheParserDiagnosticAndTheUsageAndFail) {
    // A panel that mistypes an option must not believe the limits were
    // set: the text stays the parser's diagnostic and the usage, the
    // status is 1 and nothing runs.
    FakeHost host;
    full_host(host);
    host.Enable();
    const std::string prog = LUMIVOR_BIN ": ";
    struct Case {
        Argv args;
        std::string diagnostic;  // the parser's line on stderr
    } cases[] = {
        {{"--set-limits", "--user=alice", "--memory-limti=5"},
         "unrecognized option '--memory-limti=5'"},
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"--set-limits", "--user=alice", "--memory-limit"},
         "option '--memory-limit' requires an argument"},
        {{"--user"}, "option '--user' requires an argument"},
        {{"--status=x"}, "option '--status' doesn't allow an argument"},
        {{"--s"}, "option '--s' is ambiguous; possibilities:"},
        {{"--set-limits", "--user=alice", "-x"}, "invalid option -- 'x'"},
        // Options before the bad word were valid and taken; still nothing runs.
        {{"--register-service=sshd", "--bogus"}, "unrecognized option '--bogus'"},
    };
    for (const Case &c : cases) {
        auto r = host.Run(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.out, usage()) << c.args.back();
        EXPECT_EQ(r.err.rfind(prog + c.diagnostic, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // that line alone
    }
    EXPECT_EQ(host.Calls(), Calls{});
}

TEST(CommandLine, VersionPrintsThePackageVersionAndIsAnAction) {
    // The version is the one of the newest debian/changelog entry, which
    // the package is built with too.
    std::ifstream in(LUMIVOR_SOURCE_DIR "/debian/changelog");
    std::string head;
    std::getline(in, head);
    size_t open = head.find('('), close = head.find(')');
    ASSERT_TRUE(head.rfind("lumivor (", 0) == 0 && close != std::string::npos) << head;
    const std::string version = head.substr(open + 1, close - open - 1);

    FakeHost host;
    full_host(host);
    for (const Argv &args : {Argv{"--version"}, Argv{"--vers"}, Argv{"--user=alice", "--version"}}) {
        auto r = host.Run(args);
        EXPECT_EQ(r.status, 0) << args.back();
        EXPECT_EQ(r.out, "lumivor " + version + "\n");
        EXPECT_EQ(r.err, "");
    }
    auto r = host.Run({"--status", "--version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "More than one action is not supported\n"
                     "Failed to parse command line arguments at option: --version\n");
    EXPECT_EQ(host.Calls(), Calls{});
}

TEST(CommandLine, UsageReleasesTheRunState) {
    // The usage text ends the run like any other exit: the limit set and
    // the names collected so far are released. Without the stack as a root,
    // the sanitizer build's leak check sees what was still held.
    FakeHost host;
    full_host(host);
    const std::vector<std::string> env = {"LSAN_OPTIONS=use_stacks=0:use_registers=0"};
    for (const Argv &args : {Argv{"--user=alice", "--cpu-quota=50", "--help"},
                             Argv{"--register-service=sshd", "--bogus"}}) {
        auto r = host.Run(args, env);
        EXPECT_EQ(r.status, args.back() == "--help" ? 0 : 1) << args.back();
        EXPECT_EQ(r.out, usage()) << args.back();
        EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
    }
}

TEST(CommandLine, SameUserTwiceIsSkippedAndTheLaterNameIsUsed) {
    FakeHost host;
    full_host(host);
    auto r = host.Run({"--user=alice", "--set-limits", "--user", "alias"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "Skip same username alias\n"
              "Can't set limits for user 'alias' because Resource Controller is disabled\n");
    EXPECT_EQ(host.Calls(), Calls{kReload});
}

TEST(CommandLine, LongValuesAreTakenWholeOrRefusedNamingTheOption) {
    // No value is cut to fit a buffer: it is either used whole or, where a
    // real limit exists, refused naming the option, before anything runs.
    // The limits: one systemctl argument (the kernel's 32 pages), 4095
    // characters for a vhosts value with its device, 255 for a unit name.
    FakeHost host;
    full_host(host);
    host.Enable();
    unsigned maj = 0, min = 0;
    ASSERT_EQ(std::sscanf(host.ScratchDevice().c_str(), "%u:%u", &maj, &min), 2);
    host.Disk("vhd", maj, min);
    host.Write("/etc/vrm/vrm.conf", "HTTPD_VHOSTS_D " + host.Scratch() + "\n");

    const size_t max_value = 32 * 4096 - 1 - 32;  // longest limit value taken
    const std::string zeros(4090, '0');
    const std::string quota = std::string(300, '0') + "50";
    const std::string at_max = std::string(max_value - 2, '0') + "50";
    const std::string over_max = std::string(max_value - 1, '0') + "50";
    const std::string disk_over_max = "sda " + std::string(max_value - 5, '0') + "50";
    const std::string vhosts_over = std::string(4092, '0');  // "vhd " + it: 4096
    const std::string unit_max(247, 'a');                    // + ".service": 255
    const std::string unit_over(248, 'a');
    auto failure = [](const std::string &option, const std::string &value) {
        return "Too long value for option --" + option +
               "\nFailed to parse command line arguments at option: --" + option +
               (value.find(' ') != std::string::npos ? " \"" + value + "\"\n" : " " + value + "\n");
    };
    struct Case {
        const char *label;
        Argv args;
        int status;
        std::string err;
        std::string sent;  // an assignment set-property must carry; "" none
    } cases[] = {
        {"blank run", {"--blk-io-read=sda" + std::string(4091, ' ') + "5000000"}, 0, "",
         "IOReadBandwidthMax=/dev/sda 5000000"},
        {"leading zeros", {"--blk-io-read=sda " + zeros + "5000000"}, 0, "",
         "IOReadBandwidthMax=/dev/sda " + zeros + "5000000"},
        {"cpu quota", {"--cpu-quota=" + quota}, 0, "", "CPUQuota=" + quota + "%"},
        {"same cpu quota twice", {"--cpu-quota=" + quota, "--cpu-quota=" + quota}, 0,
         "Skip same limit for the CPU quota: '" + quota + "'\n", "CPUQuota=" + quota + "%"},
        {"vhosts within 4095", {"--vhosts-blk-io-write=" + zeros.substr(0, 4000) + "7"}, 0, "",
         "IOWriteBandwidthMax=/dev/vhd " + zeros.substr(0, 4000) + "7"},
        {"cpu quota at the limit", {"--cpu-quota=" + at_max}, 0, "", "CPUQuota=" + at_max + "%"},
        {"cpu quota over", {"--cpu-quota=" + over_max}, 1, failure("cpu-quota", over_max), ""},
        {"memory over", {"--memory-limit=" + over_max}, 1, failure("memory-limit", over_max), ""},
        {"device entry over", {"--blk-io-write=" + disk_over_max}, 1,
         failure("blk-io-write", disk_over_max), ""},
        {"vhosts over", {"--vhosts-blk-io-read=" + vhosts_over}, 1,
         failure("vhosts-blk-io-read", vhosts_over), ""},
    };
    for (const Case &c : cases) {
        host.ClearCalls();
        Argv args = {"--set-limits", "--user=alice"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = host.Run(args);
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(r.err, c.err) << c.label;
        bool carried = false, changed = false;
        for (const Argv &call : host.Calls()) {
            if (call[0] == "systemd-run" || (call.size() > 1 && call[1] == "set-property"))
                changed = true;
            for (const std::string &a : call) carried = carried || a == c.sent;
        }
        EXPECT_EQ(carried, !c.sent.empty()) << c.label;
        EXPECT_EQ(changed, c.status == 0) << c.label;
    }

    // Service names: systemd takes unit names of up to 255 characters.
    struct ServiceCase {
        Argv args;
        int status;
        std::string err;
    } services[] = {
        {{"--register-service=" + unit_over}, 1, failure("register-service", unit_over)},
        {{"--unregister-service", unit_over + ".service"},
         1,
         failure("unregister-service", unit_over + ".service")},
        // At the limit the name is taken; this unit just does not exist.
        {{"--register-service=" + unit_max},
         1,
         "Service '" + unit_max + ".service' doesn't exist\n"},
    };
    for (const ServiceCase &c : services) {
        host.ClearCalls();
        auto r = host.Run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0].substr(0, 24);
        EXPECT_EQ(r.err, c.err) << c.args[0].substr(0, 24);
        EXPECT_EQ(host.Calls(), Calls{}) << c.args[0].substr(0, 24);
    }
}

TEST(CommandLine, StartupReportsControllerDetectionFailuresWhateverTheAction) {
    FakeHost host;
    host.Remove("/proc/cgroups");
    auto r = host.Run({"--status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "disabled\n");
    EXPECT_EQ(r.err, "Open '/proc/cgroups' failed: No such file or directory\n");
}

// Every action that changes the host waits for the run lock, and says so
// once the wait has lasted a second; actions that only read never wait.
// All runs start together while the test holds the lock.
TEST(CommandLine, HostChangingActionsWaitForTheRunLockReadOnlyOnesDoNot) {
    FakeHost host;
    full_host(host);
    host.Enable();
    host.Write("/usr/lib/systemd/system/sshd.service", "[Service]\n");
    struct Case {
        Argv args;
        bool waits;
    } cases[] = {
        {{"--status"}, false},
        {{"--show-services"}, false},
        {{"--features"}, false},
        {{"--show-blk-io-devices"}, false},
        {{"--show-vhosts-blk-io-devices"}, false},
        {{"--version"}, false},
        {{"--help"}, false},
        {{"--enable", "--force"}, true},
        {{"--disable"}, true},
        {{"--register-service=sshd"}, true},
        {{"--unregister-service=sshd"}, true},
        {{"--set-limits", "--user=alice", "--memory-limit=1048576"}, true},
        {{"--set-default-limits", "--user=alice"}, true},
        {{"--stop-old-keepers"}, true},
        {{"--migrate-limits"}, true},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    auto r = host.Call([&] {
        mkdir("/run/lumivor", 0700);
        int lock = open("/run/lumivor/lumivor.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) return 90;
        pid_t pids[kCases];
        int errs[kCases];
        for (size_t i = 0; i < kCases; i++) {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) return 91;
            pids[i] = fork();
            if (pids[i] == 0) {
                dup2(p[1], 2);
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                std::vector<char *> argv = {const_cast<char *>(LUMIVOR_BIN)};
                for (const std::string &a : cases[i].args) argv.push_back(const_cast<char *>(a.c_str()));
                argv.push_back(nullptr);
                execv(argv[0], argv.data());
                _exit(127);
            }
            close(p[1]);
            errs[i] = p[0];
        }
        // The read-only runs end while the lock is held; the others are
        // still waiting after three seconds (time enough for their message
        // even on a loaded machine).
        bool done_early[kCases];
        for (size_t i = 0; i < kCases; i++) {
            done_early[i] = !cases[i].waits && waitpid(pids[i], nullptr, 0) == pids[i];
        }
        usleep(3000 * 1000);
        for (size_t i = 0; i < kCases; i++) {
            if (cases[i].waits) done_early[i] = waitpid(pids[i], nullptr, WNOHANG) == pids[i];
        }
        close(lock);
        for (size_t i = 0; i < kCases; i++) {
            if (!done_early[i]) waitpid(pids[i], nullptr, 0);
            std::string err;
            char buf[4096];
            ssize_t n;
            while ((n = read(errs[i], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
            close(errs[i]);
            bool said = err.rfind("waiting for another lumivor run\n", 0) == 0;
            printf("%s %d %d\n", cases[i].args[0].c_str(), done_early[i] ? 0 : 1, said ? 1 : 0);
        }
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (const Case &c : cases)
        expected += c.args[0] + (c.waits ? " 1 1\n" : " 0 0\n");
    EXPECT_EQ(r.out, expected);
}

namespace {

struct Ran {
    int status = -1;
    std::string err;
};

// Runs build/lumivor from inside FakeHost::Call (in the same namespace as
// the caller, so that a lock the caller holds is the one lumivor meets),
// with stdout discarded. The fake /proc was made before this process
// existed and lacks its entry, which the sanitizer build's leak check
// reads at exit: that check is left to the runs of FakeHost::Run.
Ran RunHere(const Argv &args) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        std::vector<char *> argv = {const_cast<char *>(LUMIVOR_BIN)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    Ran ran;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) ran.err.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

}  // namespace

// The run lock lives in /run/lumivor, which must be root's alone: lumivor
// makes it 0700 when it is missing, and refuses anything a hosting user
// could have made or could write, before the action changes anything.
// The lock file itself is never followed through a link.
TEST(CommandLine, TheRunLockDirectoryIsRootsAlone) {
    const std::string refused = "Refusing directory '/run/lumivor': ";
    struct Case {
        const char *name;
        void (*prepare)(FakeHost &);
        int status;
        std::string err;
    } cases[] = {
        {"missing, made 0700", [](FakeHost &h) { h.Remove("/run/lumivor"); }, 0, ""},
        {"root's, 0700", [](FakeHost &h) { h.Mkdir("/run/lumivor", 0700); }, 0, ""},
        {"root's, 0755", [](FakeHost &h) { h.Mkdir("/run/lumivor", 0755); }, 0, ""},
        {"a hosting user's",
         [](FakeHost &h) {
             h.Mkdir("/run/lumivor", 0700);
             h.Chown("/run/lumivor", 10001, 1001);
         },
         1, refused + "it is owned by uid 10001, not by root\n"},
        {"writable by all", [](FakeHost &h) { h.Mkdir("/run/lumivor", 01777); }, 1,
         refused + "it is writable by others than root (mode 1777)\n"},
        {"writable by its group", [](FakeHost &h) { h.Mkdir("/run/lumivor", 0770); }, 1,
         refused + "it is writable by others than root (mode 0770)\n"},
        {"a symlink to a directory of root's",
         [](FakeHost &h) {
             h.Mkdir("/run/lock/elsewhere", 0700);
             h.Symlink("/run/lock/elsewhere", "/run/lumivor");
         },
         1, refused + "it is a symlink or not a directory\n"},
        {"a file", [](FakeHost &h) { h.Write("/run/lumivor", "", 0600); }, 1,
         refused + "it is a symlink or not a directory\n"},
        {"the lock a symlink",
         [](FakeHost &h) {
             h.Mkdir("/run/lumivor", 0700);
             h.Write("/etc/victim", "precious\n", 0600);
             h.Symlink("/etc/victim", "/run/lumivor/lumivor.lock");
         },
         1,
         "Can't open lock file '/run/lumivor/lumivor.lock': Too many levels of symbolic links\n"},
        {"the lock a hosting user's file",
         [](FakeHost &h) {
             h.Mkdir("/run/lumivor", 0700);
             h.Write("/run/lumivor/lumivor.lock", "", 0600);
             h.Chown("/run/lumivor/lumivor.lock", 10001, 1001);
         },
         1, "Refusing file '/run/lumivor/lumivor.lock': it is owned by uid 10001, not by root\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        full_host(host);
        c.prepare(host);
        auto r = host.Run({"--stop-old-keepers", "--force"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status == 0) {
            EXPECT_FALSE(host.Calls().empty());
            auto mode = host.Call([] {
                struct stat st;
                if (lstat("/run/lumivor", &st) != 0) return 99;
                return S_ISDIR(st.st_mode) && st.st_uid == 0 ? static_cast<int>(st.st_mode & 077)
                                                             : 98;
            });
            EXPECT_EQ(mode.status, std::string(c.name) == "root's, 0755" ? 055 : 0);
        } else {
            EXPECT_EQ(host.Calls(), Calls{});
        }
        if (std::string(c.name) == "the lock a symlink") {
            EXPECT_EQ(host.Read("/etc/victim"), "precious\n");
        }
    }
}

// The holder of the run lock writes its pid and action into the lock file;
// a run that waits names them, and gives up after --lock-timeout seconds
// (0: at once) with status 1, before it has changed anything.
TEST(CommandLine, AWaitForTheRunLockNamesTheHolderAndEnds) {
    FakeHost host;
    full_host(host);
    host.Enable();
    const std::string gave_up =
        "Another lumivor run (pid 4242, --enable) still holds '/run/lumivor/lumivor.lock' after "
        "%u s; giving up (--lock-timeout sets the wait)\n";
    auto r = host.Call([&] {
        mkdir("/run/lumivor", 0700);
        int lock = open("/run/lumivor/lumivor.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) return 90;
        if (write(lock, "4242 --enable\n", 14) != 14) return 91;
        for (const char *timeout : {"0", "2"}) {
            Ran ran = RunHere({std::string("--lock-timeout=") + timeout, "--set-limits",
                               "--user=alice", "--memory-limit=1048576"});
            printf("%d\n%s", ran.status, ran.err.c_str());
        }
        close(lock);
        // Free again: this run takes the lock and leaves its own line.
        Ran ran = RunHere({"--lock-timeout=0", "--set-default-limits", "--user=alice"});
        char line[64] = {};
        int fd = open("/run/lumivor/lumivor.lock", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || read(fd, line, sizeof line - 1) < 0) return 92;
        close(fd);
        printf("%d\n%s%s", ran.status, ran.err.c_str(), line);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    char zero[256], two[256];
    snprintf(zero, sizeof zero, gave_up.c_str(), 0u);
    snprintf(two, sizeof two, gave_up.c_str(), 2u);
    const std::string waiting = "waiting for another lumivor run (pid 4242, --enable)\n";
    const std::string prefix = std::string("1\n") + zero + "1\n" + waiting + two + "0\n";
    ASSERT_EQ(r.out.substr(0, prefix.size()), prefix);
    const std::string own = r.out.substr(prefix.size());
    EXPECT_TRUE(own.size() > 1 && own.find_first_not_of("0123456789") > 0 &&
                own.substr(own.find_first_not_of("0123456789")) == " --set-default-limits\n")
        << own;
    // Only the last run changed anything: its keeper, set-property and sweep.
    for (const Argv &call : host.Calls())
        for (const std::string &arg : call) EXPECT_EQ(arg.find("MemoryLimit=1048576"), std::string::npos);
}

TEST(CommandLine, LockTimeoutTakesSecondsUpToADay) {
    FakeHost host;
    full_host(host);
    for (const char *value : {"", "-1", "+5", " 5", "5s", "86401", "18446744073709551616"}) {
        auto r = host.Run({std::string("--lock-timeout=") + value, "--stop-old-keepers"});
        EXPECT_EQ(r.status, 1) << value;
        EXPECT_EQ(r.err, std::string("No or invalid value for lock timeout, expected a number of "
                                     "seconds up to 86400: '") +
                             value + "'\nFailed to parse command line arguments at option: "
                                     "--lock-timeout" +
                             (strchr(value, ' ') ? std::string(" \"") + value + "\"\n"
                                                 : std::string(" ") + value + "\n"));
    }
    EXPECT_EQ(host.Calls(), Calls{});
    for (const char *value : {"0", "86400"}) {
        auto r = host.Run({std::string("--lock-timeout=") + value, "--stop-old-keepers"});
        EXPECT_EQ(r.status, 0) << value << r.err;
    }
}

// Root's slice holds root's own logins and services: no action changes it,
// under whatever name uid 0 is given. Reading its limits stays allowed.
TEST(CommandLine, RootsSliceIsNeverChanged) {
    FakeHost host;
    full_host(host);
    host.User("toor", 0, 0);
    host.Enable();
    host.SystemdVersion(262);
    for (const Argv &args : {Argv{"--set-limits", "--user=root", "--memory-limit=1048576"},
                             Argv{"--user=toor", "--set-limits", "--cpu-quota=5"},
                             Argv{"--set-default-limits", "--user=root"},
                             Argv{"--migrate-limits", "--user=root"}}) {
        auto r = host.Run(args);
        const std::string action = args[0][2] == 'u' ? args[1] : args[0];
        EXPECT_EQ(r.status, 1) << action;
        EXPECT_EQ(r.err, "Refusing to change the limits of root (uid 0): " + action +
                             " is for hosting users\n");
    }
    EXPECT_EQ(host.Calls(), Calls{});
    EXPECT_FALSE(host.Exists("/run/lumivor/lumivor.lock"));
    EXPECT_EQ(host.Run({"--show-limits", "--user=root"}).status, 0);
}

// Values are plain: numbers are digits alone, devices plain names of block
// devices under /dev reached without leaving it, a service a name.
TEST(CommandLine, ValuesThatAreNotPlainAreRefused) {
    FakeHost host;
    full_host(host);
    host.Mkdir("/run/x");
    host.Symlink("/dev/sda", "/run/x/sdalink");
    host.Symlink("/dev/sda", "/dev/abslink");
    host.Symlink("../run/x/sdalink", "/dev/outlink");
    host.Symlink("../../sda", "/dev/disk/by-id/inlink");
    const char *dev = "Failed to detect BlkIO device, ";
    struct Case {
        Argv args;
        std::string err;
    } cases[] = {
        {{"--status", "--tasks-max=+5"},
         "No or invalid value for tasks max, expected a positive number: '+5'\n"
         "Failed to parse command line arguments at option: --tasks-max +5\n"},
        {{"--status", "--memory-limit= 1048576"},
         "No or invalid value for memory, expected a number: ' 1048576'\n"
         "Failed to parse command line arguments at option: --memory-limit \" 1048576\"\n"},
        {{"--status", "--cpu-quota=+50"},
         "No or invalid value for CPU quota, expected a number: '+50'\n"
         "Failed to parse command line arguments at option: --cpu-quota +50\n"},
        {{"--status", "--blk-io-read=sda +10"},
         "No or invalid value for speed for BlkIO device /dev/sda, expected a number: '+10'\n"
         "Failed to parse command line arguments at option: --blk-io-read \"sda +10\"\n"},
        {{"--status", "--blk-io-write=../../run/x/sdalink 10"},
         std::string(dev) + "'../../run/x/sdalink' is not a plain device name under /dev\n"
         "Failed to parse command line arguments at option: --blk-io-write "
         "\"../../run/x/sdalink 10\"\n"},
        {{"--status", "--blk-io-read=/dev/sda 10"},
         std::string(dev) + "'/dev/sda' is not a plain device name under /dev\n"
         "Failed to parse command line arguments at option: --blk-io-read \"/dev/sda 10\"\n"},
        {{"--status", "--blk-io-read=./sda 10"},
         std::string(dev) + "'./sda' is not a plain device name under /dev\n"
         "Failed to parse command line arguments at option: --blk-io-read \"./sda 10\"\n"},
        {{"--status", "--blk-io-read=outlink 10"},
         std::string(dev) + "'outlink' leads out of /dev\n"
         "Failed to parse command line arguments at option: --blk-io-read \"outlink 10\"\n"},
        {{"--status", "--blk-io-read=abslink 10"},
         std::string(dev) + "'abslink' leads out of /dev\n"
         "Failed to parse command line arguments at option: --blk-io-read \"abslink 10\"\n"},
        {{"--unregister-service="},
         "No service name given\n"
         "Failed to parse command line arguments at option: --unregister-service \n"},
        {{"--register-service="},
         "No service name given\n"
         "Failed to parse command line arguments at option: --register-service \n"},
    };
    for (const Case &c : cases) {
        auto r = host.Run(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
    EXPECT_EQ(host.Calls(), Calls{});
    // A link that stays within /dev is a plain name still.
    auto r = host.Run({"--status", "--blk-io-read=disk/by-id/inlink 10"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Runs that only read leave the cgroup tree as it was: nothing is switched
// on where the v2 mount has what it needs (v2) or offers nothing (hybrid),
// and nothing is printed about it.
TEST(ReadOnlyRuns, WriteNothingUnderTheCgroupTree) {
    struct HostCase {
        const char *name;
        std::function<void(FakeHost &)> setup;
    } hosts[] = {
        {"v2", [](FakeHost &h) { h.CgroupV2("cpu io memory pids\n"); }},
        {"hybrid",
         [](FakeHost &h) {
             h.CgroupV1();
             h.Write("/proc/mounts", h.Read("/proc/mounts") +
                                         "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,nsdelegate 0 0\n");
             h.Write("/sys/fs/cgroup/unified/cgroup.controllers", "");
             h.Write("/sys/fs/cgroup/unified/cgroup.subtree_control", "");
         }},
    };
    for (const HostCase &hc : hosts) {
        for (const Argv &args : {Argv{"--status"}, Argv{"--version"}}) {
            SCOPED_TRACE(std::string(hc.name) + " " + args[0]);
            FakeHost host;
            hc.setup(host);
            // Every file under the tree with its content and modification
            // time: a write of the same text still moves the time.
            auto snapshot = [&] {
                std::string all;
                const std::string root = host.Scratch() + "/sys/fs/cgroup";
                for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
                    struct stat st {};
                    lstat(e.path().c_str(), &st);
                    all += e.path().string() + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec) + "\n";
                    if (e.is_regular_file()) all += host.Read(e.path().string().substr(host.Scratch().size()));
                }
                return all;
            };
            const std::string before = snapshot();
            auto r = host.Run(args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(snapshot(), before);
        }
    }
}
