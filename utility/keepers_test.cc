// Keeper names, the age test of the sweep and the sweep's calls on a fake
// host.
#include "utility/keepers.h"
#include "utility/keepers_internal.h"

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "tests/support/leak_check.h"
#include "tests/support/tool_calls.h"

using fakehost::Argv;
using fakehost::FakeHost;
using namespace toolcalls;

namespace {

// The systemctl show call the sweep makes to read one keeper's exit time; the expected call lists
// are built from it.
Argv ShowExit(const std::string &unit) { return Show("ExecMainExitTimestampMonotonic", unit); }

// The two calls a stop makes for one unit, stop before reset-failed; host.Calls() is compared in
// order, so this order is part of what each test checks.
void StopAndReset(std::vector<Argv> *calls, const std::string &unit) {
    calls->push_back(StopUnit(unit));
    calls->push_back(ResetUnit(unit));
}

// Reads the same monotonic clock the sweep uses, so ages built from it line up with keeper_is_old;
// nanoseconds are truncated, e.g. 5 s and 999999999 ns give 5999999.
uint64_t MonotonicNowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// --- the age test ---

TEST(KeeperIsOld, OnlyMoreThan180SecondsBeforeNow) {
    // UINT64_MAX is what keeper_clock_us returns for a failed reading. The rows show the test is
    // strictly "more than 180 s" and never wraps: {0, max} would give 1 if now - exit were taken
    // without exit <= now first.
    const uint64_t max = UINT64_MAX;
    struct {
        uint64_t now, exit;
        int old;
    } cases[] = {
        {180000000 + 5, 5, 0},  // exactly 180 s: left alone
        {180000001 + 5, 5, 1},  // one microsecond more: old
        {180000000, 0, 0},
        {180000001, 0, 1},
        {1000, 1000, 0},        // exit == now
        {1000, 2000, 0},        // exit in the future
        {0, max, 0},
        {max, 0, 1},            // failed clock: everything with an exit time is old
        {max, max - 180000000, 0},
        {max, max - 180000001, 1},
        {max, max, 0},
    };
    // The streamed values name the failing row, since the table has no labels.
    for (const auto &c : cases)
        EXPECT_EQ(keeper_is_old(c.now, c.exit), c.old) << "now " << c.now << " exit " << c.exit;
}

// The largest row is exactly 18446744073709551615 µs (18446744073709 s plus 551615 µs) and passes
// silently; 1 µs more cannot be held in 64 bits and is reported, as is a negative second count.
TEST(KeeperClockUs, ConvertsAndRejectsImplausibleReadings) {
    struct {
        const char *what;
        int clock_result;
        int err;
        time_t sec;
        long nsec;
        uint64_t us;
        std::string message;
    } cases[] = {
        {"normal", 0, 0, 5, 999999999, 5999999, ""},
        {"zero", 0, 0, 0, 0, 0, ""},
        {"largest representable", 0, 0, 18446744073709, 551615000, UINT64_MAX, ""},
        {"one microsecond over", 0, 0, 18446744073709, 551616000, UINT64_MAX,
         "Strange result of clock_gettime(CLOCK_MONOTONIC, &ts)\n"},
        {"seconds -1", 0, 0, -1, 0, UINT64_MAX, "Strange result of clock_gettime(CLOCK_MONOTONIC, &ts)\n"},
        {"clock failed", -1, EINVAL, 7, 0, UINT64_MAX,
         std::string("clock_gettime(CLOCK_MONOTONIC, &ts) failed: ") + strerror(EINVAL) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct timespec ts = {};
        ts.tv_sec = c.sec;
        ts.tv_nsec = c.nsec;
        // Stderr is captured around each call so the exact message, or its absence, is checked.
        testing::internal::CaptureStderr();
        // errno is set just before the call because the failure message is built with strerror
        // from it.
        errno = c.err;
        uint64_t us = keeper_clock_us(c.clock_result, &ts);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(us, c.us);
        EXPECT_EQ(err, c.message);
    }
}

// --- names ---

// Names drawn by many runs started together all differ: nothing of the
// name depends on the time or on the C library's generator.
TEST(KeeperName, ShapeAndNoCollisionAcrossSimultaneousRuns) {
    // 64 forked children seed rand identically and run in the same second; 64 distinct names in
    // the set show neither seed nor time decides the name.
    constexpr int kRuns = 64;
    int pipes[kRuns][2];
    pid_t pids[kRuns];
    for (int i = 0; i < kRuns; i++) {
        ASSERT_EQ(pipe(pipes[i]), 0);
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            // Every child has the same seed state and the same clock second.
            srand(4242);
            char name[KEEPER_NAME_LEN + 1];
            int rc = ul_make_keeper_name(name);
            // The child sends the name's KEEPER_NAME_LEN bytes without the terminator; a failed
            // draw or short write turns into exit status 1.
            if (rc == 0 && write(pipes[i][1], name, KEEPER_NAME_LEN) != KEEPER_NAME_LEN) rc = 1;
            // _exit leaves the child without running the parent's exit handlers or test teardown.
            _exit(rc == 0 ? 0 : 1);
        }
        // The parent drops its copy of the write end, so a child that dies without writing gives a
        // read of 0 bytes instead of a read that never returns.
        close(pipes[i][1]);
    }
    std::set<std::string> names;
    for (int i = 0; i < kRuns; i++) {
        // Zeroed so the KEEPER_NAME_LEN bytes read end in a terminator for std::string.
        char buf[KEEPER_NAME_LEN + 1] = {};
        ssize_t n = read(pipes[i][0], buf, KEEPER_NAME_LEN);
        close(pipes[i][0]);
        int status = 0;
        waitpid(pids[i], &status, 0);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(n, KEEPER_NAME_LEN);
        std::string name(buf);
        EXPECT_EQ(fnmatch("lumivor-keeper-*.service", name.c_str(), 0), 0) << name;
        // Position 15 is just past the prefix "lumivor-keeper-"; 15 + 40 + 8 for ".service" makes
        // the 63 of KEEPER_NAME_LEN.
        EXPECT_EQ(name.substr(15, 40).find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"),
                  std::string::npos)
            << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(kRuns));
    EXPECT_EQ(std::string(keeper_chars), "0123456789abcdefghijklmnopqrstuvwxyz");
}

// With no rules the fake host answers every tool call with success, so this test checks only the
// argument vectors: one systemd-run start, then stop and reset-failed.
TEST(KeeperStartStop, ArgumentVectors) {
    FakeHost host;
    auto r = host.Call([] {
        std::string name = Keeper('a');
        int rc = ul_start_keeper(name.data(), "user-1000.slice");
        ul_stop_keeper(Keeper('a').c_str());
        return rc;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Argv> expected = {
        {"/usr/bin/systemd-run", "-r", "--unit", Keeper('a'), "--slice", "user-1000.slice", "echo"}};
    StopAndReset(&expected, Keeper('a'));
    EXPECT_EQ(host.Calls(), expected);
}

// systemd 258 and later queue a stop job for the slice of a user whose last
// session just ended; a keeper started meanwhile is refused. The start is
// tried again, under a new name, once the job is done; any other failure
// is reported at once.
TEST(KeeperStartStop, RefusedWhileTheSliceStopsIsTriedAgain) {
    // The wording systemd-run prints when the slice has a stop job queued;
    // keeper_refused_as_destructive must recognise it.
    const std::string refused =
        "Failed to start transient service unit: Transaction for " + Keeper('a') +
        "/start is destructive (user-1000.slice has 'stop' job queued, but 'start' is included "
        "in transaction).\n";
    struct {
        const char *what;
        std::string err;
        int refusals;  // answers of the failing rule before systemd-run succeeds
        int status;
        size_t starts;
    } cases[] = {
        {"destructive, twice", refused, 2, 0, 3},
        {"other failure", "Failed to start transient service unit: Access denied\n", 1, 1, 1},
    };
    for (const auto &c : cases) {
        FakeHost host;
        // One failing answer per refusal; after those, systemd-run succeeds. "destructive, twice"
        // thus expects three starts and status 0; "other failure" expects its single start and
        // status 1.
        for (int i = 0; i < c.refusals; i++) host.Rule("systemd-run", "*", 1, "", c.err, true);
        std::string name = Keeper('a');
        // name is the buffer ul_start_keeper writes each new name into.
        auto r = host.Call([&name] { return ul_start_keeper(name.data(), "user-1000.slice"); });
        EXPECT_EQ(r.status, c.status) << c.what;
        std::vector<std::string> units;
        for (const Argv &call : host.Calls()) {
            // Each call is the full systemd-run vector of seven words: index 3 is the unit after
            // --unit, index 5 the slice after --slice.
            ASSERT_EQ(call.size(), 7u) << c.what;
            EXPECT_EQ(call[5], "user-1000.slice") << c.what;
            units.push_back(call[3]);
        }
        ASSERT_EQ(units.size(), c.starts) << c.what;
        // The first try uses the name the caller passed.
        EXPECT_EQ(units[0], Keeper('a')) << c.what;
        // Each try after a refusal has a name of its own.
        EXPECT_EQ(std::set<std::string>(units.begin(), units.end()).size(), units.size()) << c.what;
        if (c.status != 0) {
            // The refusal's text must reach the user, on either stream.
            EXPECT_NE((r.out + r.err).find("Access denied"), std::string::npos) << r.err;
        }
    }
}

// --- the sweep ---

fakehost::Result Sweep(FakeHost &host, int force) {
    // Every sweep runs through leakcheck::Checked on the given host.
    return leakcheck::Checked(host, [force] { return ul_stop_old_keepers(force); });
}

// One list-units line per unit, the name in the first column, as the sweep parses it.
std::string Listing(const std::vector<std::string> &units) {
    std::string text;
    for (const std::string &u : units) text += u + " loaded active exited /usr/bin/echo\n";
    return text;
}

TEST(UlStopOldKeepers, WithoutForceStopsOnlyKeepersOlderThan180Seconds) {
    const uint64_t now = MonotonicNowUs();
    // Row 'a' needs now above 190 s so the subtraction does not wrap, and row 'g' (exit 0) is old
    // only once now passes 180 s.
    if (now < 200000000) GTEST_SKIP() << "machine up for less than 200 s";
    FakeHost host;
    struct {
        char id;
        std::string exit;  // the value "show" prints; "FAIL": show fails
        bool stopped;
    } keepers[] = {
        {'a', std::to_string(now - 190000000), true},    // 190 s ago
        {'b', std::to_string(now - 170000000), false},   // 170 s ago
        {'c', std::to_string(now + 3600000000), false},  // later than now
        {'d', "", false},                                // no exit time
        {'e', "12abc", false},                           // not a number
        {'f', "FAIL", false},                            // show fails
        {'g', "0", true},                                // exited at boot
    };
    std::vector<std::string> units;
    for (const auto &k : keepers) {
        units.push_back(Keeper(k.id));
        const std::string glob = "show -p ExecMainExitTimestampMonotonic " + Keeper(k.id);
        if (k.exit == "FAIL")
            host.Rule("systemctl", glob, 1, "", "Failed to get properties\n");
        else
            host.Rule("systemctl", glob, 0, "ExecMainExitTimestampMonotonic=" + k.exit + "\n");
    }
    // The listing rule answers the list call; the show rules above answer one keeper each.
    host.Rule("systemctl", "--no-legend *", 0, Listing(units));
    auto r = Sweep(host, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    // Only keeper 'f's failed show is reported; a keeper that cannot be read is left alone and the
    // sweep still returns 0.
    EXPECT_EQ(r.err, "/bin/systemctl execution failed:\nFailed to get properties\n");
    // Listing first, then per keeper in listing order a show, directly followed by stop and
    // reset-failed when that keeper is old, before the next keeper's show.
    std::vector<Argv> expected = {kListKeepers};
    for (const auto &k : keepers) {
        expected.push_back(ShowExit(Keeper(k.id)));
        if (k.stopped) StopAndReset(&expected, Keeper(k.id));
    }
    EXPECT_EQ(host.Calls(), expected);
}

// With force no show call appears: every listed keeper is stopped and reset in listing order.
TEST(UlStopOldKeepers, ForceStopsEveryListedKeeperWithoutReadingItsAge) {
    FakeHost host;
    host.Rule("systemctl", "--no-legend *", 0, Listing({Keeper('a'), Keeper('b')}));
    auto r = Sweep(host, 1);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Argv> expected = {kListKeepers};
    StopAndReset(&expected, Keeper('a'));
    StopAndReset(&expected, Keeper('b'));
    EXPECT_EQ(host.Calls(), expected);
}

TEST(UlStopOldKeepers, ListingShapes) {
    // systemd 252 prints a status column before the name even with
    // --no-legend: blanks, or a mark for failed units. Lines naming other
    // units are never acted upon.
    const std::string k1 = Keeper('1'), k2 = Keeper('2'), k3 = Keeper('3'), k4 = Keeper('4');
    // The lines cover a blank status column, two kinds of failure marks, a foreign service, an
    // empty line, a keeper-prefixed socket that is no keeper service, and a last keeper name with
    // no newline.
    const std::string listing = "  " + k1 + " loaded active exited echo\n"
                                "\xe2\x97\x8f " + k2 + " loaded failed failed echo\n"
                                "* " + k3 + " loaded failed failed echo\n"
                                "sshd.service loaded active running OpenSSH\n"
                                "\n"
                                "lumivor-keeper-x.socket loaded active running x\n" +
                                k4;  // last line without a newline or a blank
    FakeHost host;
    host.Rule("systemctl", "--no-legend *", 0, listing);
    auto r = Sweep(host, 1);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Argv> expected = {kListKeepers};
    // Exactly k1 to k4 are stopped, in the order they are listed.
    for (const std::string &k : {k1, k2, k3, k4}) StopAndReset(&expected, k);
    EXPECT_EQ(host.Calls(), expected);
}

// With no rule the listing is empty: only the list call is made and nothing is printed, with or
// without force.
TEST(UlStopOldKeepers, NoKeepers) {
    for (int force : {0, 1}) {
        FakeHost host;
        auto r = Sweep(host, force);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(host.Calls(), std::vector<Argv>{kListKeepers});
    }
}

// The listing exits 3 with output; the sweep returns that status and reports output and error on
// stderr.
TEST(UlStopOldKeepers, FailedListingStopsNothing) {
    FakeHost host;
    host.Rule("systemctl", "--no-legend *", 3, Listing({Keeper('a')}), "Failed to list units\n");
    auto r = Sweep(host, 1);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, Listing({Keeper('a')}) + "/bin/systemctl execution failed:\nFailed to list units\n");
    // Though a keeper is listed, a failed listing is never acted upon.
    EXPECT_EQ(host.Calls(), std::vector<Argv>{kListKeepers});
}

}  // namespace

namespace {

// 450 slots with i % 3 == 2 empty leave 300 names, so the calls split into 256 and 44. The 26
// letters repeat, so the batches contain duplicates, passed on as given.
TEST(UlStopKeepers, OneStopAndOneResetPerBatchOfNamedKeepers) {
    // 450 slots, every third one empty (a user whose keeper never started):
    // 300 keepers, in batches of 256 units.
    fakehost::FakeHost host;
    std::vector<std::string> names;
    for (int i = 0; i < 450; i++)
        names.push_back(i % 3 == 2 ? "" : toolcalls::Keeper(static_cast<char>('a' + i % 26)));
    auto r = leakcheck::Checked(host, [&] {
        // A calloc'd array of KEEPER_NAME_LEN + 1 byte slots, the layout ul_stop_keepers takes,
        // made and freed within the checked call.
        auto slots = static_cast<char(*)[KEEPER_NAME_LEN + 1]>(
            calloc(names.size(), KEEPER_NAME_LEN + 1));
        for (size_t i = 0; i < names.size(); i++)
            snprintf(slots[i], sizeof slots[i], "%s", names[i].c_str());
        ul_stop_keepers(slots, names.size());
        free(slots);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> named;
    for (const std::string &n : names)
        if (!n.empty()) named.push_back(n);
    auto batch = [&](const char *verb, size_t from, size_t to) {
        Argv a = {toolcalls::kSystemctl, verb};
        a.insert(a.end(), named.begin() + from, named.begin() + to);
        return a;
    };
    // Each batch's stop comes before its reset-failed, and the first batch finishes before the
    // second begins.
    EXPECT_EQ(host.Calls(), (std::vector<Argv>{batch("stop", 0, 256), batch("reset-failed", 0, 256),
                                               batch("stop", 256, 300),
                                               batch("reset-failed", 256, 300)}));
}

}  // namespace
