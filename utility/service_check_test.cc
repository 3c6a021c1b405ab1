// Whether a service's main process carries the preload library: the reading
// of a memory map, and the check after a reload with its one restart, on a
// fake host whose /proc holds the main processes' maps.
#include "utility/service_check.h"
#include "utility/service_check_internal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "tests/support/leak_check.h"
#include "tests/support/tool_calls.h"

using fakehost::FakeHost;
using leakcheck::Checked;

namespace {

const std::string kLib = "/usr/lib64/kv/libqarno_setuid.so";

// One mapping of a file, as the kernel lists it.
std::string MapLine(const std::string &path, unsigned long inode) {
    return "7f3a1c000000-7f3a1c002000 r-xp 00001000 fd:01 " + std::to_string(inode) +
           "                    " + path + "\n";
}

// The maps of a process that mapped nothing of ours: the program, libc, an
// anonymous mapping and the stack.
const std::string kPlainMaps =
    MapLine("/usr/sbin/sshd", 1201) + MapLine("/usr/lib/x86_64-linux-gnu/libc.so.6", 1202) +
    "7f3a1c100000-7f3a1c101000 rw-p 00000000 00:00 0 \n"
    "7ffd2a000000-7ffd2a021000 rw-p 00000000 00:00 0                          [stack]\n";

int StateOf(const std::string &maps, const char *alias, ino_t installed) {
    FILE *f = fmemopen(const_cast<char *>(maps.data()), maps.size(), "r");
    int state = preload_state_in_maps(f, kLib.c_str(), alias, installed);
    fclose(f);
    return state;
}

}  // namespace

TEST(PreloadStateInMaps, LoadedAbsentOrStale) {
    struct Case {
        const char *what;
        std::string maps;
        ino_t installed;
        int state;
    } cases[] = {
        {"nothing of ours", kPlainMaps, 77, PRELOAD_ABSENT},
        {"an empty map (a kernel thread)", "", 77, PRELOAD_ABSENT},
        {"the installed file", kPlainMaps + MapLine(kLib, 77) + MapLine(kLib, 77), 77,
         PRELOAD_LOADED},
        {"a file renamed over it since", kPlainMaps + MapLine(kLib, 76), 77, PRELOAD_STALE},
        {"a file removed since", MapLine(kLib + " (deleted)", 77), 77, PRELOAD_STALE},
        {"nothing installed now", MapLine(kLib, 77), 0, PRELOAD_STALE},
        {"an old copy beside the new one", MapLine(kLib, 77) + MapLine(kLib, 76), 77,
         PRELOAD_STALE},
        {"a longer name", MapLine(kLib + ".1", 77) + MapLine("/opt" + kLib, 77), 77,
         PRELOAD_ABSENT},
        {"the path through its resolved name", MapLine("/real/kv/libqarno_setuid.so", 77), 77,
         PRELOAD_LOADED},
        {"a line cut short", "7f3a1c000000-7f3a1c002000 r-xp 00001000 fd:01", 77,
         PRELOAD_ABSENT},
    };
    for (const Case &c : cases)
        EXPECT_EQ(StateOf(c.maps, "/real/kv/libqarno_setuid.so", c.installed), c.state) << c.what;
    EXPECT_STREQ(preload_state_name(PRELOAD_LOADED), "loaded");
    EXPECT_STREQ(preload_state_name(PRELOAD_STALE), "stale");
    EXPECT_STREQ(preload_state_name(PRELOAD_ABSENT), "absent");
}

namespace {

const std::string kShowPid = "/bin/systemctl show -p MainPID sshd";
const std::string kTryRestart = "/bin/systemctl try-restart sshd";

// A host with the library installed, whose fake systemctl names main
// processes whose maps the test gives.
struct Host : FakeHost {
    Host() { Write(kLib, "an ELF file\n"); }
    unsigned long LibInode() {
        return std::stoul(Exec({"/usr/bin/stat", "-c", "%i", kLib}).out);
    }
    // The main pid that the next show of sshd's MainPID answers.
    void NextMainPid(int pid) {
        Rule("systemctl", "show -p MainPID sshd", 0, "MainPID=" + std::to_string(pid) + "\n", "",
             /*once=*/true);
    }
    // Process pid, mapping the installed library or not.
    void Process(int pid, bool loaded) {
        Write("/proc/" + std::to_string(pid) + "/maps",
              kPlainMaps + (loaded ? MapLine(kLib, LibInode()) : ""));
    }
};

}  // namespace

// After the drop-in was added (or removed) and systemd reloaded the
// service: a service whose reload was enough, or which does not run, is
// left alone; one whose main process kept its state is restarted once,
// with a line saying why; what is still wrong then fails the step.
TEST(ServiceSettle, RestartsOnlyWhatAReloadLeftAsItWas) {
    enum Fault { kNone, kRestartFails, kStopsOnRestart, kStillWrong };
    const std::string kLoadLine =
        "Service 'sshd' restarted: its main process (pid 100) did not load the preload library "
        "after a reload\n";
    const std::string kUnloadLine =
        "Service 'sshd' restarted: its main process (pid 100) still had the preload library "
        "after a reload\n";
    struct Case {
        const char *what;
        bool preloaded;        // the drop-in is there now
        int pid_before;        // 0: not running
        bool loaded_before;    // its main process maps the library
        Fault fault;
        int status;
        std::vector<std::string> calls;
        std::string line;      // the restart line on stdout, if any
        std::string err;       // what stderr ends with
    } cases[] = {
        {"stopped service stays stopped", true, 0, false, kNone, 0, {kShowPid}, "", ""},
        {"a restart took the drop-in", true, 100, true, kNone, 0, {kShowPid}, "", ""},
        {"an unregistration took", false, 100, false, kNone, 0, {kShowPid}, "", ""},
        {"reloaded in place, restarted with the library", true, 100, false, kNone, 0,
         {kShowPid, kTryRestart, kShowPid}, kLoadLine, ""},
        {"reloaded in place, restarted without it", false, 100, true, kNone, 0,
         {kShowPid, kTryRestart, kShowPid}, kUnloadLine, ""},
        {"the restart fails", true, 100, false, kRestartFails, 1, {kShowPid, kTryRestart}, "",
         "Service 'sshd' could not be restarted to load the preload library\n"},
        {"the service stops on its restart", true, 100, false, kStopsOnRestart, 255,
         {kShowPid, kTryRestart, kShowPid}, kLoadLine,
         "Service 'sshd' is not running after its restart\n"},
        {"still without it after the restart", true, 100, false, kStillWrong, 255,
         {kShowPid, kTryRestart, kShowPid}, kLoadLine,
         "Service 'sshd' was restarted, but its main process (pid 200) does not carry the "
         "preload library (absent)\n"},
        {"still with it after the restart", false, 100, true, kStillWrong, 255,
         {kShowPid, kTryRestart, kShowPid}, kUnloadLine,
         "Service 'sshd' was restarted, but its main process (pid 200) still carries the "
         "preload library (loaded)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Host host;
        host.NextMainPid(c.pid_before);
        if (c.pid_before) host.Process(c.pid_before, c.loaded_before);
        host.NextMainPid(c.fault == kStopsOnRestart ? 0 : 200);
        host.Process(200, c.fault == kStillWrong ? c.loaded_before : c.preloaded);
        if (c.fault == kRestartFails)
            host.Rule("systemctl", "try-restart sshd", 1, "", "Job for sshd.service failed.\n");
        const bool preloaded = c.preloaded;
        auto r = Checked(host, [preloaded] { return service_settle("sshd", preloaded); });
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(toolcalls::Joined(host.Calls()), c.calls);
        // The line on its own, and no other: stdout also carries the report
        // of a failed systemctl.
        EXPECT_EQ(r.out.find("restarted:"), r.out.rfind("restarted:")) << r.out;
        if (c.line.empty())
            EXPECT_EQ(r.out.find("restarted:"), std::string::npos) << r.out;
        else
            EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        ASSERT_GE(r.err.size(), c.err.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << r.err;
    }
}

// A copy of the library that a package upgrade has replaced counts as
// neither loaded nor absent: the service is restarted either way.
TEST(ServiceSettle, AReplacedCopyIsRestartedAway) {
    Host host;
    host.NextMainPid(100);
    host.Write("/proc/100/maps", kPlainMaps + MapLine(kLib + " (deleted)", 1));
    host.NextMainPid(200);
    host.Process(200, true);
    auto r = Checked(host, [] { return service_settle("sshd", true); });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Service 'sshd' restarted: its main process (pid 100) still ran a replaced copy of "
              "the preload library after a reload\n");
}

TEST(ServiceMainPid, AnswersOfSystemctl) {
    struct Case {
        const char *what;
        int status;
        std::string out;
        int rc;
        int pid;
    } cases[] = {
        {"running", 0, "MainPID=4321\n", 0, 4321},
        {"not running", 0, "MainPID=0\n", 0, 0},
        {"no such property", 0, "", 0, 0},
        {"systemd down", 1, "", 1, -1},
        {"garbage", 0, "MainPID=12x\n", 255, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        host.Rule("systemctl", "show -p MainPID sshd", c.status, c.out);
        auto r = Checked(host, [] {
            pid_t pid = -1;
            int rc = service_main_pid("sshd", &pid);
            printf("%d", static_cast<int>(pid));
            return rc;
        });
        EXPECT_EQ(r.status, c.rc) << r.err;
        EXPECT_EQ(r.out, std::to_string(c.pid));
    }
}

// A main process that systemd has just started is watched a little longer:
// its age comes from the start time in /proc/PID/stat.
TEST(ProcessAge, FromTheStartTimeInStat) {
    // Fields 3 to 21, then starttime: 2500 ticks of 100 per second = 25 s.
    const std::string tail = " S 1 100 100 0 -1 4194560 200 0 0 0 1 2 0 0 20 0 1 0 2500 "
                             "1000000 300 18446744073709551615\n";
    struct Case {
        const char *what;
        std::string stat;
        double now;
        double age;
    } cases[] = {
        {"a plain name", "100 (sshd)" + tail, 27.5, 2.5},
        {"a name with blanks and parentheses", "100 (a) b (c)" + tail, 125, 100},
        {"started at this very tick", "100 (sshd)" + tail, 25, 0},
        {"a clock a little behind", "100 (sshd)" + tail, 24.99, 0},
        {"cut short", "100 (sshd) S 1 100", 30, -1},
        {"no name", "100 sshd S 1", 30, -1},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(process_age_from_stat(c.stat.c_str(), 100, c.now), c.age) << c.what;
    EXPECT_EQ(process_age_from_stat(nullptr, 100, 1), -1);
    // This process: started before now, and not long ago.
    const double own = process_age_seconds(getpid());
    EXPECT_GE(own, 0);
    EXPECT_LT(own, 600);
}
