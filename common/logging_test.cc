// Logging module: console sink, levels, syslog sink and error reports.
//
// Every case runs in a forked child (FakeHost::Call) so that the module's
// process-wide state, the environment and the standard streams of the test
// program stay untouched; the child's stdout and stderr come back captured.
// Syslog lines are caught on a datagram socket bound at /dev/log inside the
// fake host's private /dev.
#include "common/logging.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"

namespace {

using fakehost::FakeHost;
using fakehost::Result;

// Fixture that shares one FakeHost across the whole suite: it is made before the first case and
// deleted after the last, and every case reaches it only through Call, so each case's logging
// state starts from a fresh fork of a parent that never sets the module up.
class LoggingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host_ = new FakeHost(); }
    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
    }
    static Result Call(const std::function<int()> &fn) { return host_->Call(fn); }
    static FakeHost *host_;
};
FakeHost *LoggingTest::host_ = nullptr;

// --- console sink ---

TEST_F(LoggingTest, InitialStateWritesUpToInfoOnBothStreams) {
    // With nothing set up, qarno_log is the console sink with level 6 and no sink name, so lines
    // go to both streams. Priority 12 carries a facility bit (8 | 4), so 12 > 6 drops it, just
    // like the debug line at 7.
    Result r = Call([] {
        qarno_log(3, "error %s %d", "text", 42);
        qarno_log(6, "info");
        qarno_log(7, "debug is above the threshold");
        qarno_log(12, "facility bits make it a syslog-only line");
        qarno_log(4, "ends in newline\n");
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // The last line already ends in a newline and the sink adds another, which gives the "\n\n" at
    // the end.
    const std::string expected = "error text 42\ninfo\nends in newline\n\n";
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, expected);
}

TEST_F(LoggingTest, SinkNameChoosesTheStreams) {
    struct Case {
        const char *sink;
        bool to_err;
        bool to_out;
    };
    // Names are compared with strcasecmp, so case does not matter. Only "console" reaches stdout.
    // A file path or an empty (non-null) name still selects the console sink's functions but
    // writes nothing.
    const Case cases[] = {
        {"console", true, true},  {"CoNsOlE", true, true},       {"stderr", true, false},
        {"STDERR", true, false},  {"/var/log/lumivor.log", false, false},
        {"", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sink);
        // Capturing c by reference is fine here, because the forked child works on its own copy of
        // the loop variable.
        Result r = Call([&] {
            qarno_log_init(c.sink, 6, LOG_USER, 0, "ident");
            qarno_log(3, "line %d", 1);
            return 0;
        });
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.to_err ? "line 1\n" : "");
        EXPECT_EQ(r.out, c.to_out ? "line 1\n" : "");
    }
}

TEST_F(LoggingTest, SinkNameLeavesSyslogStateAlone) {
    // Syslog set-up stores options 0x40 | 0x02 | LOG_PID = 0x43. A later console init sets only
    // the sink pointers, location and facility, so the stored options stay and the ident "second"
    // is never copied.
    Result r = Call([] {
        qarno_log_init(nullptr, 6, LOG_USER, 0x40 | 0x02, "first");
        int opts_after_syslog = qarno_log_get_opts();
        qarno_log_init("console", 6, LOG_USER, 0x00, "second");
        bool console = qarno_log == _qarno_utility_log && qarno_logv == _qarno_utility_logv;
        return (qarno_log_get_opts() == opts_after_syslog && opts_after_syslog == 0x43 && console)
                   ? 0
                   : 1;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// The effective threshold, found by logging at every priority (every
// console sink writes to stderr, a file in the fake host).
int ProbeLevel() {
    // Gives the highest priority whose call moved stderr's file position, or -1 when nothing was
    // written.
    int level = -1;
    for (int p = 0; p <= 7; p++) {
        long before = std::ftell(stderr);
        qarno_log(p, "%d", p);
        if (std::ftell(stderr) != before) level = p;
    }
    return level;
}

TEST_F(LoggingTest, LevelBitsAndEnvironmentVariable) {
    struct Case {
        const char *env;  // null: unset
        int arg;
        int expected;
    };
    // Traces: "7" with 6|8 raises the level to 7. "3" would lower it, so it is ignored. "77", "8",
    // " 7" and "" are not a single digit 0-7. 0x0F gives 7 from its low bits with no variable set.
    // 0x11 gives 1, because bit 0x10 is ignored and bit 8 is clear. 1|0x18 lets "4" raise 1 to 4.
    const Case cases[] = {
        {"7", 6 | 8, 7},    {"7", 6, 6},        {"3", 6 | 8, 6},   {"77", 6 | 8, 6},
        {"a", 6 | 8, 6},    {"8", 6 | 8, 6},    {"", 6 | 8, 6},    {" 7", 6 | 8, 6},
        {"debug", 6 | 8, 6}, {nullptr, 6 | 8, 6}, {"5", 2 | 8, 5},  {"0", 0 | 8, 0},
        {nullptr, 0x0F, 7}, {nullptr, 0x11, 1}, {"4", 1 | 0x18, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " arg " + std::to_string(c.arg));
        Result r = Call([&] {
            if (c.env)
                setenv("QARNO_LOG_LEVEL", c.env, 1);
            else
                unsetenv("QARNO_LOG_LEVEL");
            qarno_log_set_level(c.arg);
            // The offset of 10 turns the -1 from ProbeLevel into exit status 9, since an exit
            // status cannot be negative.
            return ProbeLevel() + 10;
        });
        EXPECT_EQ(r.status, c.expected + 10) << r.err;
    }
}

TEST_F(LoggingTest, InitPassesTheEnvironmentBitOn) {
    // qarno_log_init hands its level, with the environment bit, to qarno_log_set_level, so "7"
    // raises 3 to 7. The "stderr" sink keeps stdout empty.
    Result r = Call([] {
        setenv("QARNO_LOG_LEVEL", "7", 1);
        qarno_log_init("stderr", 3 | 8, 0, 0, nullptr);
        return ProbeLevel() + 10;
    });
    EXPECT_EQ(r.status, 17) << r.err;
    EXPECT_EQ(r.out, "");
}

// --- syslog sink ---

// Binds a datagram socket at /dev/log (inside the fake host's /dev).
int BindDevLog() {
    // Removes a socket file that an earlier case left in the shared fake /dev; without this, bind
    // would fail because the path already exists.
    unlink("/dev/log");
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;
    return s;
}

// Writes every datagram waiting on s to stdout, one per line.
void DrainDevLog(int s) {
    static char buf[65536];
    for (;;) {
        // MSG_DONTWAIT ends the loop once the queue is empty. The sink's lines are already queued,
        // because each sendmsg finished before the drain began.
        ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A trailing newline does not add an empty last element.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Splits "<pri>Mmm dd hh:mm:ss rest" into pri and rest.
struct SyslogLine {
    int pri = -1;
    std::string rest;
};
// pri stays -1 when the line does not start with "<". rest stays empty when the line is shorter
// than the 16-character timestamp.
SyslogLine ParseSyslog(const std::string &line) {
    SyslogLine l;
    size_t close = line.find('>');
    if (line.empty() || line[0] != '<' || close == std::string::npos) return l;
    l.pri = std::atoi(line.substr(1, close - 1).c_str());
    // The timestamp is "Mmm dd hh:mm:ss " (16 characters).
    if (line.size() >= close + 1 + 16) l.rest = line.substr(close + 1 + 16);
    return l;
}

TEST_F(LoggingTest, SyslogSinkWithIdentPidAndMask) {
    Result r = Call([] {
        int s = BindDevLog();
        if (s < 0) return 2;
        std::printf("%ld\n", static_cast<long>(getpid()));
        qarno_log_init(nullptr, 4, LOG_DAEMON, 0, "myident");
        qarno_log(4, "warning %s", "one");
        qarno_log(5, "notice is masked");
        // LOG_PRI gives 3, which is within level 4. Because the priority already has a facility,
        // LOG_DAEMON is not added to it.
        qarno_log(LOG_LOCAL0 | 3, "with its own facility");
        // The environment can raise the mask later.
        setenv("QARNO_LOG_LEVEL", "6", 1);
        qarno_log_set_level(4 | 8);
        qarno_log(6, "info now passes");
        qarno_log(7, "debug still masked");
        // Back to the console: the syslog lines stop.
        qarno_log_init("nowhere", 7, 0, 0, nullptr);
        qarno_log(3, "not to syslog");
        std::fflush(stdout);
        DrainDevLog(s);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    const std::string pid = lines[0];
    SyslogLine a = ParseSyslog(lines[1]), b = ParseSyslog(lines[2]), c = ParseSyslog(lines[3]);
    EXPECT_EQ(a.pri, LOG_DAEMON | 4);
    EXPECT_EQ(a.rest, "myident[" + pid + "]: warning one");
    EXPECT_EQ(b.pri, LOG_LOCAL0 | 3);
    EXPECT_EQ(b.rest, "myident[" + pid + "]: with its own facility");
    EXPECT_EQ(c.pri, LOG_DAEMON | 6);
    EXPECT_EQ(c.rest, "myident[" + pid + "]: info now passes");
    EXPECT_EQ(r.err, "");
}

TEST_F(LoggingTest, TraceIdMadeFromProgramNameAndPid) {
    // Setting the program name before an init with a null ident makes it both the ident and the
    // source of the generated id: toupper('c') followed by the pid gives "C<pid>". The variable is
    // unset first so that an id is generated rather than inherited.
    Result r = Call([] {
        int s = BindDevLog();
        if (s < 0) return 2;
        program_invocation_short_name = const_cast<char *>("crond");
        unsetenv("QARNO_LOG_TRACE_ID");
        std::printf("%ld\n", static_cast<long>(getpid()));
        qarno_log_init(nullptr, 6, LOG_CRON, QARNO_LOG_TRACE_ID_OPT, nullptr);
        qarno_log(6, "job %d started", 7);
        const char *env = getenv("QARNO_LOG_TRACE_ID");
        std::printf("%s\n", env ? env : "(unset)");
        std::fflush(stdout);
        DrainDevLog(s);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const std::string pid = lines[0];
    EXPECT_EQ(lines[1], "C" + pid);  // exported for child processes
    SyslogLine l = ParseSyslog(lines[2]);
    EXPECT_EQ(l.pri, LOG_CRON | 6);
    // The trace id sits between the "ident[pid]: " header and the message.
    EXPECT_EQ(l.rest, "crond[" + pid + "]: C" + pid + ": job 7 started");
}

TEST_F(LoggingTest, TraceIdTakenFromEnvironmentAndCut) {
    // 80 characters are longer than the 63 that the name copies can hold.
    const std::string long_id(80, 't');
    Result r = Call([&] {
        int s = BindDevLog();
        if (s < 0) return 2;
        std::printf("%ld\n", static_cast<long>(getpid()));
        setenv("QARNO_LOG_TRACE_ID", "req-17", 1);
        qarno_log_init(nullptr, 6, LOG_USER, QARNO_LOG_TRACE_ID_OPT, "svc");
        qarno_log(3, "first");
        std::printf("%s\n", getenv("QARNO_LOG_TRACE_ID"));
        // A long id is cut to 63 characters; the variable keeps its value.
        setenv("QARNO_LOG_TRACE_ID", long_id.c_str(), 1);
        qarno_log_init(nullptr, 6, LOG_USER, QARNO_LOG_TRACE_ID_OPT, "svc");
        qarno_log(3, "second");
        std::printf("%s\n", getenv("QARNO_LOG_TRACE_ID"));
        // Without the option the id is not written.
        qarno_log_init(nullptr, 6, LOG_USER, 0, "svc");
        qarno_log(3, "third");
        std::fflush(stdout);
        DrainDevLog(s);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    const std::string pid = lines[0];
    EXPECT_EQ(lines[1], "req-17");
    EXPECT_EQ(lines[2], long_id);
    EXPECT_EQ(ParseSyslog(lines[3]).rest, "svc[" + pid + "]: req-17: first");
    EXPECT_EQ(ParseSyslog(lines[4]).rest, "svc[" + pid + "]: " + long_id.substr(0, 63) + ": second");
    EXPECT_EQ(ParseSyslog(lines[5]).rest, "svc[" + pid + "]: third");
}

TEST_F(LoggingTest, TraceLineCutAndIdentCut) {
    // The ident is cut to 63 characters by the same copy as the trace id. The 10000-character
    // message is longer than the 8192-byte text buffer.
    const std::string ident(70, 'i');
    const std::string message(10000, 'x');
    Result r = Call([&] {
        int s = BindDevLog();
        if (s < 0) return 2;
        std::printf("%ld\n", static_cast<long>(getpid()));
        setenv("QARNO_LOG_TRACE_ID", "T1", 1);
        qarno_log_init(nullptr, 6, LOG_USER, QARNO_LOG_TRACE_ID_OPT, ident.c_str());
        qarno_log(3, "%s", message.c_str());
        std::fflush(stdout);
        DrainDevLog(s);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u);
    // 8191 characters in all: "T1: " and the first 8187 of the message.
    EXPECT_EQ(ParseSyslog(lines[1]).rest,
              ident.substr(0, 63) + "[" + lines[0] + "]: T1: " + message.substr(0, 8187));
}

// The count includes the descriptor opendir holds, but that descriptor is there on every call, so
// differences between two counts are still exact.
int CountOpenFds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

TEST_F(LoggingTest, OptionsKeptWithPidButOpenlogGetsOnlyItsOwn) {
    Result r = Call([] {
        int s = BindDevLog();
        if (s < 0) return 2;
        int before = CountOpenFds();
        // 0x08 is LOG_NDELAY for openlog: were it passed on, the connection
        // to /dev/log would be opened here already.
        qarno_log_init(nullptr, 6, LOG_USER, QARNO_LOG_TRACE_ID_OPT | 0x08, "x");
        int at_init = CountOpenFds();
        std::printf("%#x %d\n", qarno_log_get_opts(), at_init - before);
        // LOG_PERROR is one of the options that do reach openlog.
        qarno_log_init(nullptr, 6, LOG_USER, LOG_PERROR, "y");
        // LOG_PERROR makes the sink also write "y[pid]: copied to stderr" to stderr, whether or
        // not the send succeeds.
        qarno_log(3, "copied to stderr");
        std::printf("%#x\n", qarno_log_get_opts());
        std::fflush(stdout);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0x49 0\n0x21\n");
    EXPECT_NE(r.err.find("copied to stderr"), std::string::npos) << r.err;
}

TEST_F(LoggingTest, InitialOptionsAreLogPid) {
    // The parent never sets the module up, so the child sees the static initial options, and
    // LOG_PID (1) comes back as the exit status.
    Result r = Call([] { return qarno_log_get_opts(); });
    EXPECT_EQ(r.status, LOG_PID);
}

// --- error reports ---

TEST_F(LoggingTest, ReportTexts) {
    struct Case {
        int err;
        int flag;
        std::string text;
        std::string expected;
    };
    const std::string b4095(4095, 'b'), c4096(4096, 'c'), d10000(10000, 'd');
    // Traces: "msg\n" keeps its newline, then gets the suffix and a final newline. c4096 makes
    // vsnprintf report 4096, which is at least the 4096-byte buffer, so the buffer grows to 4097
    // and is formatted again. b4095 fits at first, but 4095 + suffix + 1 does not, so the suffix
    // step grows the buffer. d10000 takes both growth paths. The flag changes nothing.
    const Case cases[] = {
        {0, 0, "plain", "plain\n"},
        {0, 1, "plain", "plain\n"},
        {0, 0, "ends in newline\n", "ends in newline\n"},
        {ENOENT, 0, "msg\n", "msg\n\nSystem error 2: No such file or directory\n"},
        {EACCES, 1, "denied", "denied\nSystem error 13: Permission denied\n"},
        {0, 0, c4096, c4096 + "\n"},
        {ENOENT, 0, b4095, b4095 + "\nSystem error 2: No such file or directory\n"},
        {ENOENT, 0, c4096, c4096 + "\nSystem error 2: No such file or directory\n"},
        {EIO, 0, d10000, d10000 + "\nSystem error 5: Input/output error\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + " errno " + std::to_string(c.err));
        Result r = Call([&] {
            // vmesslog2 reads errno as soon as it starts, so the value set here decides whether
            // the "System error" suffix appears.
            errno = c.err;
            messlog2(0, c.flag, "%s", c.text.c_str());
            return 0;
        });
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.expected);
        EXPECT_EQ(r.out, c.expected);
    }
}

TEST_F(LoggingTest, ReportFormatsItsArguments) {
    Result r = Call([] {
        errno = 0;
        messlog2(0, 0, "%s=%d%c", "value", -12, '!');
        return 0;
    });
    EXPECT_EQ(r.err, "value=-12!\n");
    EXPECT_EQ(r.out, "value=-12!\n");
}

TEST_F(LoggingTest, ReportWithExitStatusEndsTheProcess) {
    Result r = Call([] {
        errno = EPERM;
        // vmesslog2 writes and flushes the report, then calls exit(1), so "after" never reaches
        // stdout.
        messlog2(1, 0, "fatal %d", 7);
        std::printf("after\n");
        return 0;
    });
    EXPECT_EQ(r.status, 1);
    const std::string expected = "fatal 7\nSystem error 1: Operation not permitted\n";
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, expected);
}

TEST_F(LoggingTest, ExMesslog) {
    Result r = Call([] {
        int a = ex_messlog("done\n", 0);
        // An empty text counts as lacking a newline, so it still produces one "\n" on each stream.
        int b = ex_messlog("", 0);
        return a == 0 && b == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    // An empty text still gives a line.
    EXPECT_EQ(r.err, "done\n\n");
    EXPECT_EQ(r.out, "done\n\n");

    r = Call([] {
        ex_messlog("bye", 3);
        std::printf("after\n");
        return 0;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "bye\n");
    EXPECT_EQ(r.out, "bye\n");
}

// --- the process's own syslog set-up ---

// Lists the open descriptors with what they refer to, one line each.
std::string DescribeOpenFds() {
    std::string list;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            // The descriptor of the directory being read is skipped, so the list holds only
            // descriptors that stay open once the listing is done.
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(d)) continue;
            char target[4096];
            ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target,
                                 sizeof target - 1);
            // readlink does not add a terminator, and a failed call (n < 0) leaves an empty
            // target.
            target[n > 0 ? n : 0] = '\0';
            list += std::string(e->d_name) + " " + target + ";";
        }
        closedir(d);
    }
    return list;
}

TEST_F(LoggingTest, SyslogSinkLeavesTheProcessSyslogSetUpAlone) {
    // A program with its own syslog set-up (ident, pid, facility daemon, a
    // mask without notice) that also uses the module's syslog sink: its own
    // lines keep its ident, facility and mask, its connection stays the same
    // socket, and the module's lines go out under the module's set-up,
    // leaving errno as it was ("%m" reads the caller's).
    Result r = Call([] {
        int s = BindDevLog();
        if (s < 0) return 2;
        std::printf("%ld\n", static_cast<long>(getpid()));
        const int mask = LOG_UPTO(LOG_DEBUG) & ~LOG_MASK(LOG_NOTICE);
        // Without LOG_NDELAY, glibc opens its connection at the first syslog() call. The snapshot
        // below is taken after that call, so it includes the host's own socket.
        openlog("hostapp", LOG_PID, LOG_DAEMON);
        setlogmask(mask);
        syslog(LOG_INFO, "host before");
        const std::string fds = DescribeOpenFds();
        qarno_log_init(nullptr, 6, LOG_USER, LOG_PID, "qarno_lumivor");
        // The sink restores the saved errno before formatting, so "%m" expands to the text for
        // EACCES. It restores errno again before returning, so errno_after stays EACCES.
        errno = EACCES;
        qarno_log(LOG_ERR, "ours: %m");
        qarno_log(LOG_DEBUG, "ours at debug is dropped");
        // This raises only the module's own level. Under the host's unchanged mask, "host debug"
        // still passes and notice stays masked, which together with the pid and status lines makes
        // six lines.
        qarno_log_set_level(7);
        const int errno_after = errno;
        std::printf("%s %s %d\n", setlogmask(0) == mask ? "mask kept" : "mask changed",
                    DescribeOpenFds() == fds ? "fds kept" : ("fds " + fds + " -> " + DescribeOpenFds()).c_str(),
                    errno_after);
        syslog(LOG_DEBUG, "host debug");
        syslog(LOG_NOTICE, "host notice is masked");
        syslog(LOG_INFO, "host after");
        std::fflush(stdout);
        DrainDevLog(s);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    const std::string pid = lines[0];
    EXPECT_EQ(lines[1], "mask kept fds kept " + std::to_string(EACCES));
    const int pri[] = {LOG_DAEMON | LOG_INFO, LOG_USER | LOG_ERR, LOG_DAEMON | LOG_DEBUG,
                       LOG_DAEMON | LOG_INFO};
    const std::string rest[] = {"hostapp[" + pid + "]: host before",
                                "qarno_lumivor[" + pid + "]: ours: " + std::strerror(EACCES),
                                "hostapp[" + pid + "]: host debug", "hostapp[" + pid + "]: host after"};
    for (int i = 0; i < 4; i++) {
        SyslogLine l = ParseSyslog(lines[2 + i]);
        EXPECT_EQ(l.pri, pri[i]) << lines[2 + i];
        EXPECT_EQ(l.rest, rest[i]) << lines[2 + i];
        // The form glibc's syslog() sends: "<PRI>Mmm dd hh:mm:ss ".
        EXPECT_TRUE(std::regex_search(lines[2 + i], std::regex(R"(^<\d+>[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d [^ ])")))
            << lines[2 + i];
    }
}

TEST_F(LoggingTest, SyslogSinkWritesToAStreamSocketToo) {
    // Some syslog daemons listen on a stream socket at /dev/log; glibc then
    // ends each line with a NUL, and so does the sink.
    Result r = Call([] {
        // connect() with a datagram socket to a stream listener fails with EPROTOTYPE, which sends
        // the sink down its stream path.
        unlink("/dev/log");
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(s, 4) != 0)
            return 2;
        qarno_log_init(nullptr, 6, LOG_MAIL, 0, "streamed");
        qarno_log(LOG_WARNING, "over a stream");
        int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return 3;
        char buf[512];
        ssize_t n = recv(c, buf, sizeof buf, 0);
        // The sink ends each stream line with a NUL, so checking the last byte confirms it, and
        // printf stops at that NUL.
        if (n <= 0 || buf[n - 1] != '\0') return 4;
        std::printf("%s\n", buf);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    SyslogLine l = ParseSyslog(Lines(r.out).at(0));
    EXPECT_EQ(l.pri, LOG_MAIL | LOG_WARNING);
    EXPECT_EQ(l.rest.substr(0, 9), "streamed[");
    EXPECT_NE(l.rest.find("]: over a stream"), std::string::npos) << r.out;
}

}  // namespace
