// libqarno_setuid: the built file (readelf/nm) and real processes that make
// interposed calls on a fake host, with test PAM stacks for the service
// "qarno_lumivor" and syslog captured at /dev/log inside the namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"

namespace {

using fakehost::Argv;
using fakehost::FakeHost;
using Lines = std::vector<std::string>;

std::string Command(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "re");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

Lines Split(const std::string &text) {
    Lines lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------------------
// The built file.

const std::string kLib = QARNO_SETUID_LIB;

TEST(LibraryFile, SonameAndNeededLibraries) {
    std::string dynamic = Command("readelf -dW '" + kLib + "'");
    ASSERT_NE(dynamic, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dynamic, m, std::regex(R"(\(SONAME\)\s+Library soname: \[(.*)\])")));
    EXPECT_EQ(m[1], "libqarno_setuid.so");

    std::set<std::string> needed;
    std::regex needed_re(R"(\(NEEDED\)\s+Shared library: \[(.*)\])");
    for (auto it = std::sregex_iterator(dynamic.begin(), dynamic.end(), needed_re);
         it != std::sregex_iterator(); ++it)
        needed.insert((*it)[1]);
    // No C++ runtime, no libgcc_s, no sanitizer runtime: the library goes
    // into every registered service. The C library has dlsym() itself.
    EXPECT_EQ(needed, (std::set<std::string>{"libc.so.6", "libpam.so.0", "libpam_misc.so.0"}));
}

TEST(LibraryFile, RunsNoCodeAtLoadOrUnload) {
    std::string dynamic = Command("readelf -dW '" + kLib + "'");
    ASSERT_NE(dynamic, "");
    for (const char *tag : {"(INIT)", "(FINI)", "(INIT_ARRAY)", "(FINI_ARRAY)", "(PREINIT_ARRAY)"})
        EXPECT_EQ(dynamic.find(tag), std::string::npos) << tag << " in\n" << dynamic;
    EXPECT_EQ(dynamic.find("(TEXTREL)"), std::string::npos);
}

TEST(LibraryFile, ExportsExactlyItsInterface) {
    Lines exported;
    for (const std::string &line : Split(Command("nm -D --defined-only '" + kLib + "'"))) {
        std::istringstream in(line);
        std::string addr, type, name;
        in >> addr >> type >> name;
        exported.push_back(type + " " + name);
    }
    std::sort(exported.begin(), exported.end());
    EXPECT_EQ(exported, (Lines{"D qarno_log", "D qarno_logv", "T move_to_cgroup",
                               "T qarno_log_get_opts", "T qarno_log_init", "T qarno_log_set_level",
                               "T setresuid", "T setreuid", "T setuid"}));
}

TEST(LibraryFile, ImportsNoAllocatorAndNoRuntimeSupport) {
    // The library's own code never touches the heap (the host may be in the
    // middle of a privilege drop), so it imports no allocating function;
    // nor anything of the C++ runtime, the unwinder or a sanitizer runtime.
    const std::set<std::string> allocating = {
        "malloc", "calloc",  "realloc",  "reallocarray", "free",     "strdup",
        "strndup", "asprintf", "vasprintf", "posix_memalign", "aligned_alloc", "memalign",
        "valloc", "getpwuid", "getpwnam", "open_memstream", "getline"};
    Lines imports = Split(Command("nm -D --undefined-only '" + kLib + "'"));
    ASSERT_FALSE(imports.empty());
    for (const std::string &line : imports) {
        std::istringstream in(line);
        std::string type, name;
        in >> type >> name;
        name = name.substr(0, name.find('@'));
        EXPECT_EQ(allocating.count(name), 0u) << name;
        for (const char *prefix : {"_Z", "__cxa", "_Unwind", "__gxx", "__ubsan", "__asan"})
            EXPECT_NE(name.rfind(prefix, 0), 0u) << name;
    }
}

// ---------------------------------------------------------------------------
// Real processes on a fake host.

// Where session modules record what they saw: PAM_TYPE, PAM_USER and the
// effective uid of the module's process.
constexpr const char *kRecordDir = "/var/lib/qarno-test";
constexpr const char *kRecordScript = "/etc/qarno-test/record.sh";

// PAM stacks for the service.
const std::string kRecordStack = std::string("session required pam_exec.so ") + kRecordScript + "\n";
const std::string kDenyStack = "session required pam_deny.so\n";
const std::string kCloseFailsStack =
    std::string("session required pam_exec.so ") + kRecordScript +
    "\nsession required pam_debug.so open_session=success close_session=perm_denied\n";

// How the library is present in the process.
struct Variant {
    const char *name;
    const char *driver;
    bool preloaded;  // LD_PRELOAD of the built library (else linked in)
};

const Variant kVariants[] = {
    {"Preloaded", QARNO_SETUID_DRIVER, true},
    // The library's code linked into the driver, with the sanitizers of
    // this configuration.
    {"Linked", QARNO_SETUID_LINKED, false},
};

struct Outcome {
    int status = -1;
    Lines report;  // call results, fds, task uids, overrides
    Lines log;     // syslog lines as "<PRI>ident[PID]: text" (no timestamp)
    std::string err;
};

class SetuidTest : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        // The fake host's /proc entries link into its scratch directory; a
        // driver that became another user must still reach them (the leak
        // checker of the sanitizer build reads /proc/<pid>/task at exit).
        namespace fs = std::filesystem;
        fs::permissions(host_.Scratch(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        host_.User("alice", 10000, 10000);
        host_.User("bob", 10001, 10001);
        // Only the files (no nss-systemd), so that accounts are exactly
        // those of the fake /etc/passwd.
        host_.Write("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n");
        host_.Write(kRecordScript,
                    // -p: the shell must not drop an effective uid that
                    // differs from the real one, the module's uid is what
                    // is recorded. umask: later writers may be non-root.
                    "#!/bin/sh -p\numask 0\necho \"$PAM_TYPE $PAM_USER $(id -u)\" >> " +
                        std::string(kRecordDir) + "/record\n",
                    0755);
        host_.Mkdir(kRecordDir, 01777);
        Stack(kRecordStack);
        host_.Enable();
    }

    void Stack(const std::string &config) { host_.Write("/etc/pam.d/qarno_lumivor", config); }

    void ClearSessions() {
        std::filesystem::remove(host_.Scratch() + "/up/var_lib/qarno-test/record");
    }

    // PAM sessions recorded so far, "TYPE USER EUID" each.
    Lines Sessions() {
        std::ifstream in(host_.Scratch() + "/up/var_lib/qarno-test/record");
        std::stringstream ss;
        ss << in.rdbuf();
        return Split(ss.str());
    }

    Outcome Drive(const Argv &commands, std::vector<std::string> env = {},
                  const std::vector<std::string> &preload_first = {}) {
        const Variant &v = GetParam();
        Argv argv = {v.driver};
        argv.insert(argv.end(), commands.begin(), commands.end());
        if (v.preloaded) {
            std::string preload;
            for (const std::string &p : preload_first) preload += p + ":";
            env.push_back("LD_PRELOAD=" + preload + QARNO_SETUID_LIB);
        }
        fakehost::Result r = host_.Exec(argv, env);
        Outcome o;
        o.status = r.status;
        o.err = r.err;
        static const std::regex result_re(
            R"(^((setuid|setreuid|setresuid|move|seteuid)\(|fds |fd |mask |task |override ))");
        static const std::regex log_re(R"(^log: (<\d+>)\w{3} [ \d]\d \d\d:\d\d:\d\d (.*)$)");
        static const std::regex pid_re(R"(^([^ \[:]+)\[\d+\]: )");
        for (const std::string &line : Split(r.out)) {
            std::smatch m;
            if (std::regex_search(line, result_re)) {
                o.report.push_back(line);
            } else if (std::regex_match(line, m, log_re)) {
                o.log.push_back(m[1].str() + std::regex_replace(m[2].str(), pid_re, "$1[PID]: "));
            }
        }
        return o;
    }

    // The lines of facility user (priority value below 16): the library's
    // own lines and the host's; PAM's modules log to authpriv.
    static Lines UserLines(const Lines &log) {
        Lines user;
        for (const std::string &l : log)
            if (std::stoi(l.substr(1)) < 16) user.push_back(l);
        return user;
    }

    FakeHost host_;
};

// Prints the variant's name in test output instead of its bytes.
void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }

bool Contains(const Lines &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Dump(const Outcome &o) {
    std::string s = "status " + std::to_string(o.status) + "\n";
    for (const std::string &l : o.report) s += "  " + l + "\n";
    for (const std::string &l : o.log) s += "  log " + l + "\n";
    return s + "stderr: " + o.err;
}

TEST_P(SetuidTest, SystemUidsAreNeverMoved) {
    // Only the first argument counts: effective and saved uids above 9999
    // do not make a move.
    struct Case {
        Argv call;
        std::string result;
    } cases[] = {
        {{"setuid", "9999"}, "setuid(9999) = 0 uids=9999,9999,9999"},
        {{"setuid", "0"}, "setuid(0) = 0 uids=0,0,0"},
        {{"setreuid", "9999", "10000"}, "setreuid(9999,10000) = 0 uids=9999,10000,10000"},
        {{"setresuid", "0", "10000", "10001"}, "setresuid(0,10000,10001) = 0 uids=0,10000,10001"},
    };
    for (const Case &c : cases) {
        Outcome o = Drive(c.call);
        EXPECT_EQ(o.status, 0) << Dump(o);
        EXPECT_EQ(o.report, Lines{c.result}) << Dump(o);
        EXPECT_EQ(o.log, Lines{}) << Dump(o);
    }
    EXPECT_EQ(Sessions(), Lines{});
}

TEST_P(SetuidTest, HostingUserIsMovedAsRootBeforeTheIdentityChanges) {
    struct Case {
        Argv call;
        std::string result;
    } cases[] = {
        {{"setuid", "10000"}, "setuid(10000) = 0 uids=10000,10000,10000"},
        {{"setreuid", "10000", "10000"}, "setreuid(10000,10000) = 0 uids=10000,10000,10000"},
        // Effective and saved uid back to root: still a move for 10000.
        {{"setresuid", "10000", "0", "0"}, "setresuid(10000,0,0) = 0 uids=10000,0,0"},
    };
    for (const Case &c : cases) {
        ClearSessions();
        Outcome o = Drive(c.call);
        EXPECT_EQ(o.status, 0) << Dump(o);
        EXPECT_EQ(o.report, Lines{c.result}) << Dump(o);
        EXPECT_EQ(o.log, Lines{}) << Dump(o);
        // Opened then closed, by a process that was still root.
        EXPECT_EQ(Sessions(), (Lines{"open_session alice 0", "close_session alice 0"})) << Dump(o);
    }
}

TEST_P(SetuidTest, EveryCallRepeatsTheMove) {
    Outcome o = Drive({"setresuid", "10000", "0", "0", "setresuid", "10000", "0", "0"});
    EXPECT_EQ(o.report.size(), 2u) << Dump(o);
    EXPECT_EQ(Sessions(), (Lines{"open_session alice 0", "close_session alice 0",
                                 "open_session alice 0", "close_session alice 0"}));
}

TEST_P(SetuidTest, SwitchedOffMeansNoLookupAndNoSession) {
    host_.Remove("/var/lib/qarno/lumivor/lumivor-enable");
    // 10002 has no account: a lookup would log its failure. "lumivor is
    // off" is at debug priority, below the library's syslog mask.
    Outcome o = Drive({"setuid", "10002"});
    EXPECT_EQ(o.report, Lines{"setuid(10002) = 0 uids=10002,10002,10002"}) << Dump(o);
    EXPECT_EQ(o.log, Lines{}) << Dump(o);
    EXPECT_EQ(Sessions(), Lines{});

    // The flag is tested anew at every call.
    host_.Enable();
    o = Drive({"setuid", "10000"});
    EXPECT_EQ(o.report, Lines{"setuid(10000) = 0 uids=10000,10000,10000"}) << Dump(o);
    EXPECT_EQ(Sessions().size(), 2u);
}

TEST_P(SetuidTest, SwitchedOffIsLoggedAtDebugPriority) {
    host_.Remove("/var/lib/qarno/lumivor/lumivor-enable");
    // The library's syslog set-up with the level raised to debug, then the
    // move without an interposed call (which would lower it again).
    Outcome o = Drive({"logsetup", "7", "move", "10000", "logsetup", "6", "move", "10000"});
    EXPECT_EQ(o.report, (Lines{"move(10000) = 0 uids=0,0,0", "move(10000) = 0 uids=0,0,0"}))
        << Dump(o);
    EXPECT_EQ(o.log, Lines{"<15>qarno_lumivor[PID]: lumivor is off"}) << Dump(o);
}

TEST_P(SetuidTest, AllOnesRealUidIsLookedUpAndTheRealCallStillMade) {
    // setreuid(-1, 10000): -1 keeps the real uid, but as a uid it is above
    // 9999, so the account lookup runs for it and finds nothing.
    Outcome o = Drive({"setreuid", "-1", "10000"});
    EXPECT_EQ(o.status, 0) << Dump(o);
    EXPECT_EQ(o.report, Lines{"setreuid(-1,10000) = 0 uids=0,10000,10000"}) << Dump(o);
    EXPECT_EQ(o.log, Lines{"<11>qarno_lumivor[PID]: getpwuid() failed: Success; pwp is (nil)"})
        << Dump(o);
    EXPECT_EQ(Sessions(), Lines{});
}

TEST_P(SetuidTest, MoveCalledDirectlyReportsItsOwnResult) {
    // Without an interposed call first, the logging module is in its
    // initial state (console: priorities up to info on stderr and stdout),
    // so the lines are not syslog's.
    struct Case {
        Argv call;
        std::string result;
        std::string out_line;  // expected on stdout as well, "" for none
    } cases[] = {
        {{"move", "9999"}, "move(9999) = 0 uids=0,0,0", ""},
        {{"move", "10000"}, "move(10000) = 0 uids=0,0,0", ""},
        // Lookup failure: errno is the lookup's code, 0 for "no account".
        {{"move", "10002"}, "move(10002) = -1 errno=0 uids=0,0,0",
         "getpwuid() failed: Success; pwp is (nil)"},
        {{"move", "-1"}, "move(-1) = -1 errno=0 uids=0,0,0", "getpwuid() failed: Success; pwp is (nil)"},
    };
    for (const Case &c : cases) {
        const Variant &v = GetParam();
        Argv argv = {v.driver};
        argv.insert(argv.end(), c.call.begin(), c.call.end());
        std::vector<std::string> env;
        if (v.preloaded) env.push_back(std::string("LD_PRELOAD=") + QARNO_SETUID_LIB);
        fakehost::Result r = host_.Exec(argv, env);
        EXPECT_EQ(r.status, 0) << r.err;
        Lines out = Split(r.out);
        EXPECT_TRUE(Contains(out, c.result)) << r.out;
        if (!c.out_line.empty()) {
            EXPECT_TRUE(Contains(out, c.out_line)) << r.out;
            EXPECT_NE(r.err.find(c.out_line + "\n"), std::string::npos) << r.err;
        }
        for (const std::string &l : out) EXPECT_EQ(l.rfind("log: ", 0), std::string::npos) << l;
    }
    EXPECT_EQ(Sessions(), (Lines{"open_session alice 0", "close_session alice 0"}));
}

TEST_P(SetuidTest, FailedMoveNeverChangesTheRealCallsOutcome) {
    struct Case {
        const char *name;
        std::function<void()> make;
        std::string line;  // the library's line, "" when the move succeeds
    };
    const Case stacks[] = {
        {"sessions succeed", [this] { Stack(kRecordStack); }, ""},
        {"open fails", [this] { Stack(kDenyStack); },
         "<11>qarno_lumivor[PID]: move_to_cgroup(): pam_open_session() failed 14: "
         "Cannot make/remove an entry for the specified session"},
        {"close fails", [this] { Stack(kCloseFailsStack); },
         "<11>qarno_lumivor[PID]: move_to_cgroup(): pam_close_session() failed 6: "
         "Permission denied"},
        // No configuration for the service and none for "other": PAM
        // cannot even start.
        {"start fails",
         [this] {
             host_.Remove("/etc/pam.d/qarno_lumivor");
             host_.Remove("/etc/pam.d/other");
         },
         "<11>qarno_lumivor[PID]: move_to_cgroup(): pam_start() failed 26: "
         "Critical error - immediate abort"},
    };
    for (const Case &s : stacks) {
        SCOPED_TRACE(s.name);
        s.make();
        // As root the identity change succeeds.
        Outcome o = Drive({"setuid", "10000"});
        EXPECT_EQ(o.report, Lines{"setuid(10000) = 0 uids=10000,10000,10000"}) << Dump(o);
        EXPECT_EQ(UserLines(o.log), s.line.empty() ? Lines{} : Lines{s.line}) << Dump(o);

        // With effective uid 10001 and real uid 0, setuid(10000) is not
        // allowed: -1 and EPERM whatever the move did.
        o = Drive({"seteuid", "10001", "setuid", "10000"});
        EXPECT_EQ(o.report, (Lines{"seteuid(10001) = 0 uids=0,10001,0",
                                   "setuid(10000) = -1 errno=1 uids=0,10001,0"}))
            << Dump(o);
        EXPECT_EQ(UserLines(o.log), s.line.empty() ? Lines{} : Lines{s.line}) << Dump(o);
    }
}

TEST_P(SetuidTest, HostSyslogSetUpAndDescriptorsAreKeptByEveryCall) {
    // A host with its own syslog set-up (ident, pid, facility daemon and a
    // mask of everything but notice) switches to a system uid, a hosting
    // user and a uid without an account, back to root after each, and at
    // last for good; after every call it reads its mask and logs at info and
    // at debug. Its lines keep its ident, facility and mask; the library's
    // only line (the failed lookup) goes out under the library's own name,
    // and the descriptors are those the host had, its syslog connection the
    // same socket.
    const std::string mask = "0xdf";
    struct Step {
        Argv call;
        std::string name;
        bool logs_lookup;  // the library logs the failed account lookup
    };
    const Step steps[] = {
        {{"setresuid", "9999", "9999", "0"}, "9999", false},
        {{"setresuid", "10000", "10000", "0"}, "alice", false},
        {{"setresuid", "10002", "10002", "0"}, "no account", true},
        {{"setuid", "10000"}, "alice for good", false},
    };
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "Resource Controller on" : "Resource Controller off");
        if (on)
            host_.Enable();
        else
            host_.Remove("/var/lib/qarno/lumivor/lumivor-enable");
        Argv commands = {"hostsyslog", "hostapp", mask, "hostlog", "6", "before", "fdlist"};
        Lines want = {"<30>hostapp[PID]: before"};
        for (const Step &step : steps) {
            if (&step != &steps[0]) commands.insert(commands.end(), {"setresuid", "0", "0", "0"});
            commands.insert(commands.end(), step.call.begin(), step.call.end());
            commands.insert(commands.end(), {"mask", "hostlog", "6", "after " + step.name,
                                             "hostlog", "7", "debug after " + step.name});
            if (on && step.logs_lookup)
                want.push_back("<11>qarno_lumivor[PID]: getpwuid() failed: Success; pwp is (nil)");
            want.push_back("<30>hostapp[PID]: after " + step.name);
            want.push_back("<31>hostapp[PID]: debug after " + step.name);
        }
        commands.push_back("fdlist");
        Outcome o = Drive(commands);
        ASSERT_EQ(o.status, 0) << Dump(o);
        EXPECT_EQ(o.log, want) << Dump(o);

        Lines fds_before, fds_after, masks;
        bool calls_seen = false;
        for (const std::string &line : o.report) {
            if (line.rfind("fd ", 0) == 0) {
                (calls_seen ? fds_after : fds_before).push_back(line);
            } else if (line.rfind("mask ", 0) == 0) {
                masks.push_back(line);
            } else {
                calls_seen = true;
                EXPECT_NE(line.find(") = 0 "), std::string::npos) << line;
            }
        }
        EXPECT_EQ(masks, Lines(std::size(steps), "mask " + mask)) << Dump(o);
        EXPECT_FALSE(fds_before.empty()) << Dump(o);
        EXPECT_EQ(fds_after, fds_before) << Dump(o);
    }
}

TEST_P(SetuidTest, ErrnoIsTheCallersAfterSuccessAndTheRealCallsAfterFailure) {
    // errno is set to 4242 before each call. A successful call leaves it
    // there, whatever the library did before it; a failed one shows the
    // real call's (EPERM: effective uid 10001 may not become 10000).
    struct Case {
        const char *name;
        std::function<void()> make;
        Argv calls;
        Lines want;
    };
    const auto on = [this](const std::string &stack) {
        return [this, stack] {
            Stack(stack);
            host_.Enable();
        };
    };
    const auto off = [this] { host_.Remove("/var/lib/qarno/lumivor/lumivor-enable"); };
    const Case cases[] = {
        {"moved", on(kRecordStack), {"setuid", "10000"},
         {"setuid(10000) = 0 errno=4242 uids=10000,10000,10000"}},
        {"session refused", on(kDenyStack), {"setuid", "10000"},
         {"setuid(10000) = 0 errno=4242 uids=10000,10000,10000"}},
        {"no account", on(kRecordStack), {"setresuid", "10002", "10002", "10002"},
         {"setresuid(10002,10002,10002) = 0 errno=4242 uids=10002,10002,10002"}},
        {"all-ones real uid", on(kRecordStack), {"setreuid", "-1", "10000"},
         {"setreuid(-1,10000) = 0 errno=4242 uids=0,10000,10000"}},
        {"system uid", on(kRecordStack), {"setuid", "9999"},
         {"setuid(9999) = 0 errno=4242 uids=9999,9999,9999"}},
        {"switched off", off, {"setuid", "10000"},
         {"setuid(10000) = 0 errno=4242 uids=10000,10000,10000"}},
        {"real call fails after a move", on(kRecordStack),
         {"seteuid", "10001", "setuid", "10000"},
         {"seteuid(10001) = 0 errno=4242 uids=0,10001,0", "setuid(10000) = -1 errno=1 uids=0,10001,0"}},
        {"real call fails, switched off", off, {"seteuid", "10001", "setuid", "10000"},
         {"seteuid(10001) = 0 errno=4242 uids=0,10001,0", "setuid(10000) = -1 errno=1 uids=0,10001,0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        Argv commands = {"errno", "4242"};
        commands.insert(commands.end(), c.calls.begin(), c.calls.end());
        Outcome o = Drive(commands);
        EXPECT_EQ(o.status, 0) << Dump(o);
        EXPECT_EQ(o.report, c.want) << Dump(o);
    }
}

TEST_P(SetuidTest, NoDescriptorLeaksAcrossManyCalls) {
    // Each call is made once, then many times: the descriptors open after
    // one call (the syslog connection of a call that logged, say) must be
    // all there is after many.
    const Argv calls[] = {{"setresuid", "10000", "0", "0"},  // full PAM session
                          {"setreuid", "-1", "0"}};          // failed lookup, logged
    for (const std::string *stack : {&kRecordStack, &kDenyStack}) {
        Stack(*stack);
        for (const Argv &call : calls) {
            Argv commands = {"loop", "1"};
            commands.insert(commands.end(), call.begin(), call.end());
            commands.push_back("fds");
            commands.insert(commands.end(), {"loop", "100"});
            commands.insert(commands.end(), call.begin(), call.end());
            commands.push_back("fds");
            Outcome o = Drive(commands);
            ASSERT_EQ(o.status, 0) << Dump(o);
            ASSERT_EQ(o.report.size(), 4u) << Dump(o);
            EXPECT_EQ(o.report[0], o.report[2]) << Dump(o);
            EXPECT_EQ(o.report[1], o.report[3]) << Dump(o);
        }
    }
}

TEST_P(SetuidTest, ConcurrentFirstCallsFromSeveralThreads) {
    Outcome o = Drive({"threads", "6", "setresuid", "10000", "0", "0", "taskuids"});
    ASSERT_EQ(o.status, 0) << Dump(o);
    ASSERT_EQ(o.report.size(), 7u) << Dump(o);
    Lines results(o.report.begin(), o.report.end() - 1);
    EXPECT_EQ(results, Lines(6, "setresuid(10000,0,0) = 0 uids=10000,0,0")) << Dump(o);
    Lines sessions = Sessions();
    EXPECT_EQ(std::count(sessions.begin(), sessions.end(), "open_session alice 0"), 6);
    EXPECT_EQ(std::count(sessions.begin(), sessions.end(), "close_session alice 0"), 6);
    EXPECT_EQ(UserLines(o.log), Lines{}) << Dump(o);
}

TEST_P(SetuidTest, MultiThreadedHostChangesEveryThread) {
    // The C library applies setuid() to all threads; the interposer must
    // leave that to it.
    Outcome o = Drive({"thread", "setuid", "10000", "taskuids"});
    ASSERT_EQ(o.status, 0) << Dump(o);
    EXPECT_EQ(o.report, (Lines{"setuid(10000) = 0 uids=10000,10000,10000",
                               "task uids=10000,10000,10000", "task uids=10000,10000,10000"}))
        << Dump(o);
    EXPECT_EQ(Sessions(), (Lines{"open_session alice 0", "close_session alice 0"}));
}

INSTANTIATE_TEST_SUITE_P(, SetuidTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Tests that need the library as a preloaded object.

class PreloadedTest : public SetuidTest {};

TEST_P(PreloadedTest, MissingNextDefinitionFailsTheCallAndIsLookedUpAgain) {
    struct Case {
        const char *name;
        std::vector<std::string> env;
        std::string line;
    } cases[] = {
        {"with error text", {"QARNO_TEST_DLSYM_FAIL=1"},
         "<11>qarno_lumivor[PID]: dlsym(setuid) failed: shim: no next definition"},
        {"without error text", {"QARNO_TEST_DLSYM_FAIL=1", "QARNO_TEST_DLSYM_NOERROR=1"},
         "<11>qarno_lumivor[PID]: dlsym(setuid) failed: (null)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearSessions();
        Outcome o = Drive({"setuid", "10000", "setuid", "10000", "setuid", "10000", "setresuid",
                           "10000", "10000", "10000"},
                          c.env, {QARNO_TEST_DLSYM_SHIM});
        EXPECT_EQ(o.status, 0) << Dump(o);
        // The failed lookup: EPERM, identity kept, no move.
        EXPECT_EQ(o.report, (Lines{"setuid(10000) = -1 errno=1 uids=0,0,0",
                                   "setuid(10000) = 0 uids=10000,10000,10000",
                                   "setuid(10000) = 0 uids=10000,10000,10000",
                                   "setresuid(10000,10000,10000) = 0 uids=10000,10000,10000"}))
            << Dump(o);
        EXPECT_EQ(o.log, Lines{c.line}) << Dump(o);
        // Looked up again after the failure, then cached; each function has
        // its own cache.
        EXPECT_EQ(o.err, "shim: lookup setuid\nshim: lookup setuid\nshim: lookup setresuid\n");
        EXPECT_EQ(Sessions(),
                  (Lines{"open_session alice 0", "close_session alice 0", "open_session alice 10000",
                         "close_session alice 10000", "open_session alice 10000",
                         "close_session alice 10000"}));
    }
}

TEST_P(PreloadedTest, OwnCallsGoThroughTheDynamicSymbolTable) {
    // Definitions earlier in the lookup order win for the library's own
    // calls of move_to_cgroup() and the logging set-up.
    Outcome o = Drive({"setuid", "10000", "setreuid", "-1", "10001"}, {}, {QARNO_TEST_OVERRIDE});
    EXPECT_EQ(o.status, 0) << Dump(o);
    EXPECT_EQ(o.report, (Lines{"override qarno_log_init(NULL, 6, 8, 1, qarno_lumivor)",
                               "override move_to_cgroup(10000)",
                               "setuid(10000) = 0 uids=10000,10000,10000",
                               "override qarno_log_init(NULL, 6, 8, 1, qarno_lumivor)",
                               "override move_to_cgroup(4294967295)",
                               "setreuid(-1,10001) = -1 errno=1 uids=10000,10000,10000"}))
        << Dump(o);
    EXPECT_EQ(Sessions(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(, PreloadedTest, ::testing::Values(kVariants[0]),
                         [](const ::testing::TestParamInfo<Variant> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
