// Process execution against real programs: small shell scripts written to a
// scratch directory, and /bin tools. Cases whose reports or log lines matter
// run in a forked child (FakeHost::Call) whose stdout and stderr come back
// captured; the others run in the test process itself.
#include "common/exec.h"
#include "common/exec_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"

namespace {

using fakehost::FakeHost;
using fakehost::Result;

class ExecTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/lumivor-exec-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = new std::string(tmpl);
        Script("silent", "exit 0\n");
        Script("fail3", "echo 'some output'\necho 'bad thing happened' >&2\nexit 3\n");
        Script("both", "printf 'to out'\nprintf 'to err' >&2\n");
        Script("big", "printf '%10000s' '' | tr ' ' a\n");
        Script("killed", "echo before\nkill -KILL $$\necho after\n");
        // The background sleep inherits the capture pipes and keeps them
        // open after the script itself has exited.
        Script("background", "sleep 30 &\necho $!\nexit 4\n");
        Script("background_quiet", "sleep 30 &\necho $! > \"$0.pid\"\nexit 5\n");
        // Hung programs: one that keeps its output open, one that closed
        // it but does not exit. Each leaves its pid (kept by exec) beside it.
        Script("hang_open", "echo $$ > \"$0.pid\"\necho started\nexec sleep 30\n");
        Script("hang_closed", "echo $$ > \"$0.pid\"\nexec >&- 2>&-\nexec sleep 30\n");
        host_ = new FakeHost();
    }
    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
        std::filesystem::remove_all(*dir_);
        delete dir_;
        dir_ = nullptr;
    }
    static void Script(const std::string &name, const std::string &body) {
        const std::string path = Path(name);
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
    }
    static std::string Path(const std::string &name) { return *dir_ + "/" + name; }
    static Result Call(const std::function<int()> &fn) { return host_->Call(fn); }

    static std::string *dir_;
    static FakeHost *host_;
};
std::string *ExecTest::dir_ = nullptr;
FakeHost *ExecTest::host_ = nullptr;

// A malloc'ed text handed back by the layer, as a string; "(null)" for none.
std::string Take(char *text) {
    if (text == nullptr) return "(null)";
    std::string s(text);
    free(text);
    return s;
}

void KillBackground(const std::string &pid_text) {
    long pid = std::strtol(pid_text.c_str(), nullptr, 10);
    if (pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
}

// --- capture ---

TEST_F(ExecTest, SilentProgramGivesEmptyTextNotNull) {
    char *out = reinterpret_cast<char *>(1);
    const std::string p = Path("silent");
    EXPECT_EQ(fork_execl_getout(&out, p.c_str(), p.c_str(), nullptr), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Take(out), "");
}

TEST_F(ExecTest, LargeOutputArrivesWholeAndTerminated) {
    char *out = nullptr;
    const std::string p = Path("big");
    EXPECT_EQ(fork_execl_getout(&out, p.c_str(), p.c_str(), nullptr), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(strlen(out), 10000u);
    EXPECT_EQ(std::string(out), std::string(10000, 'a'));
    free(out);
}

TEST_F(ExecTest, OutputAndErrorCapturedApart) {
    char *out = nullptr, *err = nullptr;
    const std::string p = Path("both");
    char *const argv[] = {const_cast<char *>(p.c_str()), nullptr};
    EXPECT_EQ(fork_execv_getouterr(&out, &err, p.c_str(), argv), 0);
    EXPECT_EQ(Take(out), "to out");
    EXPECT_EQ(Take(err), "to err");
}

TEST_F(ExecTest, ArgumentVectorAndElementZero) {
    // Element 0 is what the child sees; the path is what runs. No limit on
    // the number of trailing arguments.
    char *out = nullptr;
    EXPECT_EQ(fork_execl_getout(&out, "/bin/sh", "my-name", "-c",
                                "tr '\\0' ' ' < /proc/$$/cmdline; echo; echo \"$#:$*\"",
                                "zero", "a", "b c", "d", "e", "f", "g", "h", "i", "j", "k", "l",
                                nullptr),
              0);
    std::string text = Take(out);
    EXPECT_EQ(text.rfind("my-name -c ", 0), 0u) << text;
    EXPECT_NE(text.find("\n11:a b c d e f g h i j k l\n"), std::string::npos) << text;
}

TEST_F(ExecTest, BackgroundChildHoldingThePipe) {
    char *out = nullptr;
    const std::string p = Path("background");
    auto t0 = std::chrono::steady_clock::now();
    int rc = fork_execl_getout(&out, p.c_str(), p.c_str(), nullptr);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string text = Take(out);
    KillBackground(text);
    EXPECT_EQ(rc, 4);
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]+\n"))) << text;
    // The script exits at once; the capture gives up on the pipe about one
    // quiet second later instead of waiting 30 s for the sleep.
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 2.5);
    RecordProperty("background_child_return_seconds", std::to_string(elapsed));
    std::printf("background child case returned after %.3f s\n", elapsed);
}

TEST_F(ExecTest, ReadStepGrowsTheBufferAndKeepsRoomForNul) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
    int fd = p[0];
    char *buf = nullptr;
    int capacity = 0, length = 0;

    // Empty pipe, writer still there: the buffer is allocated, nothing else.
    read_to_buf(&fd, &buf, &capacity, &length);
    EXPECT_EQ(fd, p[0]);
    EXPECT_NE(buf, nullptr);
    EXPECT_EQ(capacity, 4096);
    EXPECT_EQ(length, 0);

    const std::string data(10000, 'z');
    ASSERT_EQ(write(p[1], data.data(), data.size()), (ssize_t)data.size());
    close(p[1]);
    std::vector<std::pair<int, int>> steps;  // (capacity, length) after each step
    while (fd >= 0) {
        read_to_buf(&fd, &buf, &capacity, &length);
        steps.emplace_back(capacity, length);
    }
    const std::vector<std::pair<int, int>> expected = {
        {4096, 4095}, {8192, 8191}, {16384, 10000}, {16384, 10000}};
    EXPECT_EQ(steps, expected);
    buf[length] = '\0';
    EXPECT_EQ(std::string(buf), data);
    free(buf);
}

TEST_F(ExecTest, ReadStepFailureClosesTheStream) {
    Result r = Call([] {
        int p[2];
        if (pipe(p) != 0) return 2;
        int fd = p[1];  // reading a write end fails with EBADF
        char *buf = nullptr;
        int capacity = 0, length = 0;
        read_to_buf(&fd, &buf, &capacity, &length);
        bool ok = fd == -1 && errno == 0 && fcntl(p[1], F_GETFD) == -1 && length == 0;
        free(buf);
        return ok ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "fork_exec*: read(pipe) failed: Bad file descriptor\n");
    EXPECT_EQ(r.out, "");
}

// --- reports ---

TEST_F(ExecTest, FailureReportWithErrorText) {
    const std::string p = Path("fail3");
    Result r = Call([&] { return fork_execl_log(p.c_str(), p.c_str(), "arg", nullptr); });
    EXPECT_EQ(r.status, 3);
    const std::string report = p + " execution failed:\nbad thing happened\n";
    // The program's standard output goes to stderr first, unchanged.
    EXPECT_EQ(r.err, "some output\n" + report);
    EXPECT_EQ(r.out, report);
}

TEST_F(ExecTest, MissingProgramIs255WithExecvText) {
    const std::string p = "/nonexistent/lumivor-test-program";
    Result r = Call([&] { return fork_execl_log(p.c_str(), p.c_str(), nullptr); });
    EXPECT_EQ(r.status, 255);
    const std::string report = p + " execution failed:\nfork_execv: execv(\"" + p +
                               "\") failed: No such file or directory\n";
    EXPECT_EQ(r.err, report);
    EXPECT_EQ(r.out, report);

    // Capturing standard output only: the child's text lands on our stderr.
    r = Call([&] {
        char *out = nullptr;
        int rc = fork_execl_getout(&out, p.c_str(), "x", nullptr);
        std::printf("[%s]", out ? out : "(null)");
        free(out);
        return rc;
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "fork_execv: execv(\"" + p + "\") failed: No such file or directory\n");
    EXPECT_EQ(r.out, "[]");
}

TEST_F(ExecTest, QuietFailureWritesNothing) {
    const std::string p = Path("fail3");
    Result r = Call([&] {
        char *const argv[] = {const_cast<char *>(p.c_str()), nullptr};
        return fork_execv_log(p.c_str(), argv, 1);
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

TEST_F(ExecTest, NoOutputReportWhenStreamsWereNeverRead) {
    // The script exits while a background process holds both pipes without
    // writing: no read step ever ran on standard error.
    const std::string p = Path("background_quiet");
    Result r = Call([&] { return fork_execl_log(p.c_str(), p.c_str(), nullptr); });
    std::ifstream pidfile(p + ".pid");
    std::string pid;
    std::getline(pidfile, pid);
    KillBackground(pid);
    unlink((p + ".pid").c_str());
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, p + " execution failed (no output)\n");
    EXPECT_EQ(r.out, p + " execution failed (no output)\n");
}

TEST_F(ExecTest, KilledChildIsMinusOneWithWarning) {
    const std::string p = Path("killed");
    Result r = Call([&] {
        char *out = nullptr;
        int rc = fork_execl_getout(&out, p.c_str(), p.c_str(), nullptr);
        bool text_ok = out != nullptr && std::string(out) == "before\n";
        free(out);
        return rc == -1 && text_ok ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    const std::regex line("waitpid\\(([0-9]+)\\)=([0-9]+): process '(.*)' killed by signal 9\n");
    ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_EQ(m[3], p);
    EXPECT_EQ(r.out, r.err);  // the console sink writes both streams
}

// A run past its time limit is killed, reaped and named on stderr, whether
// the program still held its output open or had closed it.
TEST_F(ExecTest, HungProgramIsKilledAtItsTimeLimit) {
    for (const char *name : {"hang_open", "hang_closed"}) {
        SCOPED_TRACE(name);
        const std::string p = Path(name);
        auto t0 = std::chrono::steady_clock::now();
        Result r = Call([&] {
            char *argv[] = {const_cast<char *>(p.c_str()), nullptr};
            char *out = nullptr;
            int rc = fork_execv_report_within(&out, p.c_str(), argv, FORK_EXEC_STDERR, 1);
            free(out);
            return rc == -1 ? 0 : 1;
        });
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.rfind(p + " did not finish within 1 s and was killed\n", 0), 0u) << r.err;
        EXPECT_GE(elapsed, 0.9);
        EXPECT_LT(elapsed, 5.0);
        std::ifstream pid_file(p + ".pid");
        long pid = 0;
        pid_file >> pid;
        ASSERT_GT(pid, 1);
        // Reaped, not only signalled: no such process is left.
        EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

// A program that exits in time is waited for without a time-out message,
// and returns before the limit: the wait is no fixed pause.
TEST_F(ExecTest, ProgramWithinItsTimeLimitIsNotKilled) {
    const std::string p = Path("fail3");
    Result r = Call([&] {
        char *argv[] = {const_cast<char *>(p.c_str()), nullptr};
        auto t0 = std::chrono::steady_clock::now();
        int rc = fork_execv_report_within(nullptr, p.c_str(), argv, FORK_EXEC_QUIET, 1);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return rc == 3 && s < 0.9 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// --- waiting ---

TEST_F(ExecTest, WaitResults) {
    Result r = Call([] {
        int status = 0;
        // Exit status, with the raw status handed back.
        pid_t pid = fork();
        if (pid == 0) _exit(7);
        int rc = fork_exec_waitpid(pid, "seven", &status);
        std::printf("exit=%d raw=%d\n", rc, WIFEXITED(status) ? WEXITSTATUS(status) : -2);
        std::fflush(stdout);
        // A stopped child: reported, and -1; then continued and reaped.
        pid = fork();
        if (pid == 0) {
            raise(SIGSTOP);
            _exit(0);
        }
        rc = fork_exec_waitpid(pid, nullptr, &status);
        std::printf("stopped=%d raw=%d pid=%ld\n", rc, WIFSTOPPED(status) ? WSTOPSIG(status) : -2,
                    (long)pid);
        std::fflush(stdout);
        kill(pid, SIGCONT);
        std::printf("continued-then-exit=%d\n", fork_exec_waitpid(pid, "x", nullptr));
        std::fflush(stdout);
        // Not our child; fork failed before.
        std::printf("other=%d\n", fork_exec_waitpid(1, "init", nullptr));
        std::fflush(stdout);
        std::printf("negative=%d\n", fork_exec_waitpid(-1, "prog", nullptr));
        std::fflush(stdout);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("pid=([0-9]+)"))) << r.out;
    const std::string pid = m[1];
    EXPECT_EQ(r.err, "waitpid(" + pid + ")=" + pid + ": process '<unknown>' stopped by signal 19\n"
                     "waitpid(1) for 'init' process failed: No child processes (10)\n"
                     "fork before spawning 'prog' failed\n");
    EXPECT_NE(r.out.find("exit=7 raw=7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stopped=-1 raw=19 pid="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("continued-then-exit=0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("other=-1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("negative=-1\n"), std::string::npos) << r.out;
}

// --- spawning and descriptors ---

std::string ReadAll(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

TEST_F(ExecTest, StreamArguments) {
    Result r = Call([] {
        char *const cat[] = {const_cast<char *>("cat"), nullptr};
        char *const sh[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                            const_cast<char *>("echo out; echo err >&2"), nullptr};
        int in[2], p[2];
        // Standard input inherited (0) versus /dev/null (-1).
        for (int in_arg : {0, -1}) {
            if (pipe(in) != 0 || pipe2(p, O_CLOEXEC) != 0) return 2;
            if (write(in[1], "input", 5) != 5) return 2;
            close(in[1]);
            dup2(in[0], 0);
            close(in[0]);
            pid_t pid = fork_execv_pipes(in_arg, p[1], 2, "/bin/cat", cat);
            close(p[1]);
            std::printf("in=%d:[%s]\n", in_arg, ReadAll(p[0]).c_str());
            close(p[0]);
            fork_exec_waitpid(pid, "cat", nullptr);
        }
        // Standard error given as 1: the child's stderr is our stdout, not
        // the pipe that became the child's stdout.
        if (pipe2(p, O_CLOEXEC) != 0) return 2;
        std::fflush(stdout);
        pid_t pid = fork_execv_pipes(0, p[1], 1, "/bin/sh", sh);
        close(p[1]);
        std::string piped = ReadAll(p[0]);
        close(p[0]);
        fork_exec_waitpid(pid, "sh", nullptr);
        std::printf("piped=[%s]\n", piped.c_str());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "in=0:[input]\nin=-1:[]\nerr\npiped=[out\n]\n");
    EXPECT_EQ(r.err, "");
}

// Opens n descriptors that would be inherited (no close-on-exec).
std::vector<int> OpenInheritable(int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; i++) fds.push_back(open("/dev/null", O_RDONLY));
    return fds;
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST_F(ExecTest, ChildKeepsOnlyStandardStreams) {
    // With a table of 1024 the listing budget is 102 entries, so 150 open
    // descriptors force the blind close; with the default table the walk
    // over /proc/self/fd does it.
    for (rlim_t table : {rlim_t(1024), rlim_t(0)}) {
        SCOPED_TRACE(table);
        Result r = Call([&] {
            if (table != 0) {
                struct rlimit rl;
                getrlimit(RLIMIT_NOFILE, &rl);
                rl.rlim_cur = table;
                if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
            }
            std::vector<int> fds = OpenInheritable(150);
            if (fds.back() < 150) return 3;
            char *out = nullptr;
            int rc = fork_execl_getout(&out, "/bin/ls", "ls", "-l", "/proc/self/fd", nullptr);
            std::printf("%s", out ? out : "");
            free(out);
            return rc;
        });
        ASSERT_EQ(r.status, 0) << r.err;
        // Lines "... N -> target": 0, 1, 2, and the descriptor ls reads the
        // directory with.
        std::vector<int> open_fds;
        std::istringstream in(r.out);
        std::smatch m;
        const std::regex entry(" ([0-9]+) -> (.*)$");
        for (std::string line; std::getline(in, line);) {
            if (!std::regex_search(line, m, entry)) continue;
            int fd = std::stoi(m[1]);
            if (fd > 2) {
                EXPECT_TRUE(m[2].str().size() >= 3 &&
                            m[2].str().compare(m[2].str().size() - 3, 3, "/fd") == 0)
                    << line;
            }
            open_fds.push_back(fd);
        }
        ASSERT_GE(open_fds.size(), 3u) << r.out;
        EXPECT_LE(open_fds.size(), 4u) << r.out;
        EXPECT_EQ(std::vector<int>(open_fds.begin(), open_fds.begin() + 3),
                  (std::vector<int>{0, 1, 2}));
    }
}

TEST_F(ExecTest, CloseThroughProcAndItsFallback) {
    Result r = Call([] {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = 1024;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;

        // A short listing is walked to its end; only lowfd and above close.
        std::vector<int> fds = OpenInheritable(20);
        const int low = fds[10];
        std::printf("short=%d", closefrom_through_proc(low));
        bool below_open = IsOpen(fds[0]) && IsOpen(fds[9]);
        bool above_closed = !IsOpen(fds[10]) && !IsOpen(fds[19]);
        std::printf(" below_open=%d above_closed=%d\n", below_open, above_closed);

        // Over the budget the walk stops with -1; the blind close finishes
        // the job and keeps errno.
        fds = OpenInheritable(150);
        std::printf("long=%d", closefrom_through_proc(fds[0]));
        errno = EINTR;
        closefrom_max(fds[0]);
        const bool errno_kept = errno == EINTR;
        int still_open = 0;
        for (int fd : fds) still_open += IsOpen(fd);
        std::printf(" errno_kept=%d still_open=%d\n", errno_kept, still_open);

        // The combination.
        fds = OpenInheritable(150);
        fork_exec_closefrom(fds[0]);
        still_open = 0;
        for (int fd : fds) still_open += IsOpen(fd);
        std::printf("combined still_open=%d stdout=%d\n", still_open, IsOpen(1));
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "short=0 below_open=1 above_closed=1\n"
              "long=-1 errno_kept=1 still_open=0\n"
              "combined still_open=0 stdout=1\n");
}

TEST_F(ExecTest, ProcFdEntryNames) {
    struct Case {
        const char *name;
        int expected;
    };
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"1023", 1023},
        {"2147483647", INT_MAX},
        {"2147483648", -1},
        {"99999999999999999999999", -1},
        {"01", -1},
        {"00", -1},
        {"12a", -1},
        {"a1", -1},
        {"", -1},
        {nullptr, -1},
        {"-1", -1},
        {"+1", -1},
        {" 1", -1},
        {"1 ", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        errno = EINTR;
        EXPECT_EQ(proc_pid_fd_str_to_int(c.name), c.expected);
        if (c.expected >= 0) {
            EXPECT_EQ(errno, EINTR);
        }
    }
}

}  // namespace
