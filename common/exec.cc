// Process execution: fork + execv with captured output.
#include "common/exec.h"
#include "common/exec_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/cleanup.h"
#include "common/logging.h"

namespace {

// How long the capture loop waits for output before it checks whether the
// direct child is gone. A descendant that inherited the pipe can keep it
// open long after the child exited; this bounds the wait for it.
constexpr int kCaptureTimeoutMs = 1000;

// Status a child exits with when it cannot set up its streams or exec;
// the parent sees 255.
constexpr int kChildFailure = -1;

// One captured stream: the parent's read end of its pipe and the text read.
struct CaptureStream {
    Fd fd;
    CString buf;
    int capacity = 0;
    int length = 0;
};

// One read step on the stream; read_to_buf closes the read end at end of
// file and may move the buffer, so both are handed over and taken back.
void read_step(CaptureStream &s) {
    int fd = s.fd.release();
    char *buf = s.buf.release();
    read_to_buf(&fd, &buf, &s.capacity, &s.length);
    s.fd.reset(fd);
    s.buf.reset(buf);
}

// Hands the NUL-terminated text (or null) to the caller.
char *release_text(CaptureStream &s) {
    if (s.buf) s.buf.get()[s.length] = '\0';
    return s.buf.release();
}

// Opens the pipe of one stream; returns the write end for the child.
Fd open_capture_pipe(CaptureStream &stream) {
    int p[2];
    // Both ends close-on-exec: the child dup2()s the write end onto its
    // stream, which clears the flag on the copy only, and no other child
    // started meanwhile may inherit either end and hold the pipe open.
    if (pipe2(p, O_CLOEXEC) != 0) messlog2(1, 0, "fork_execv_getouterr: pipe() failed");
    stream.fd.reset(p[0]);
    Fd write_end(p[1]);
    if (fcntl(stream.fd.get(), F_SETFL, O_NONBLOCK) != 0)
        messlog2(1, 0, "fork_execv_getouterr: fcntl(O_NONBLOCK) failed");
    return write_end;
}

// Captures the child's standard output and, when err is not null, its
// standard error; drains and reaps the child, which is killed when it is
// still running limit_s seconds after its start.
int capture(char **out, char **err, const char *path, char *const argv[], int limit_s) {
    CaptureStream streams[2];
    Fd write_ends[2];
    const int nstreams = err != nullptr ? 2 : 1;

    *out = nullptr;
    if (err != nullptr) *err = nullptr;

    for (int i = 0; i < nstreams; i++) write_ends[i] = open_capture_pipe(streams[i]);

    const fork_exec_deadline deadline = fork_exec_deadline_in(limit_s);
    pid_t pid = fork_execv_pipes(0, write_ends[0].get(), nstreams == 2 ? write_ends[1].get() : 2,
                                 path, argv);
    // Our copies of the write ends must go, or end of file never comes.
    for (Fd &w : write_ends) w.reset();

    int result = -1;
    for (;;) {
        struct pollfd pfds[2];
        int map[2];
        nfds_t n = 0;
        for (int i = 0; i < nstreams; i++) {
            if (!streams[i].fd) continue;
            pfds[n].fd = streams[i].fd.get();
            pfds[n].events = POLLIN;
            pfds[n].revents = 0;
            map[n] = i;
            n++;
        }

        const long long left = deadline.at_ms - fork_exec_now_ms();
        if (left <= 0) {
            // Output still open and the time is up: a hung program.
            result = fork_exec_kill_late(pid, path, &deadline);
            for (CaptureStream &s : streams) s.fd.reset();
            break;
        }
        errno = 0;
        int ready = poll(pfds, n, left < kCaptureTimeoutMs ? (int)left : kCaptureTimeoutMs);
        if (ready > 0) {
            // Standard output first, then standard error.
            for (nfds_t k = 0; k < n; k++)
                if (pfds[k].revents != 0) read_step(streams[map[k]]);
            bool all_closed = true;
            for (int i = 0; i < nstreams; i++)
                if (streams[i].fd) all_closed = false;
            if (all_closed) {
                // Closing its output is no promise to exit.
                result = fork_exec_wait_deadline(pid, path, &deadline);
                break;
            }
            continue;
        }

        // Nothing arrived for a while (or poll failed): is the child still
        // there? If it is gone, whatever still holds the pipes is one of its
        // descendants and is not waited for.
        errno = 0;
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == 0) continue;
        if (errno != 0)
            result = -1;
        else if (WIFEXITED(status))
            result = WEXITSTATUS(status);
        else
            result = -1;
        // Data not yet read is dropped with the read ends.
        for (CaptureStream &s : streams) s.fd.reset();
        break;
    }

    *out = release_text(streams[0]);
    if (err != nullptr) *err = release_text(streams[1]);
    return result;
}

// Builds the argument vector of a variadic form: arg0 and the trailing
// arguments up to and including the terminating null pointer.
char **collect_args(const char *arg0, va_list ap) {
    size_t count = 1;
    if (arg0 != nullptr) {
        va_list aq;
        va_copy(aq, ap);
        while (va_arg(aq, const char *) != nullptr) count++;
        va_end(aq);
        count++;  // the null pointer
    }
    char **args = static_cast<char **>(malloc(count * sizeof(char *)));
    if (args == nullptr) messlog2(1, 0, "malloc() failed: %s", strerror(errno));
    size_t i = 0;
    if (arg0 != nullptr) {
        args[i++] = const_cast<char *>(arg0);
        const char *a;
        while ((a = va_arg(ap, const char *)) != nullptr) args[i++] = const_cast<char *>(a);
    }
    args[i] = nullptr;
    return args;
}

// In the child: makes descriptor src stream target; -1 means /dev/null.
// Returns false when that cannot be done.
bool child_set_stream(int src, int target) {
    if (src == target) return true;
    bool opened = false;
    if (src == -1) {
        src = open("/dev/null", O_RDWR);
        if (src < 0) return false;
        opened = true;
        if (src == target) return true;
    }
    if (dup2(src, target) < 0) return false;
    // Leftovers above 2 go with the closefrom before exec; a /dev/null that
    // landed on another standard slot (the parent had it closed) is
    // harmless there.
    if (opened && src > 2) close(src);
    return true;
}

}  // namespace

int fork_execv_pipes(int in_fd, int out_fd, int err_fd, const char *path, char *const argv[]) {
    pid_t pid = fork();
    if (pid < 0) messlog2(1, 0, "fork_execv_pipes: fork() failed");
    if (pid > 0) return pid;

    // Child. A source that sits on another standard slot (a pipe end that
    // got number 0-2 because the parent had that stream closed, or 1 given
    // as standard error) is first copied out of the way, so that moving one
    // stream into place cannot overwrite the source of the next.
    int fds[3] = {in_fd, out_fd, err_fd};
    bool ok = true;
    for (int i = 0; i < 3 && ok; i++) {
        if (fds[i] >= 0 && fds[i] <= 2 && fds[i] != i) {
            fds[i] = fcntl(fds[i], F_DUPFD, 3);
            if (fds[i] < 0) ok = false;
        }
    }
    for (int i = 0; i < 3 && ok; i++) ok = child_set_stream(fds[i], i);
    if (!ok) {
        dprintf(STDERR_FILENO, "fork_execv: dup() failed: %s\n", strerror(errno));
        _exit(kChildFailure);
    }

    fork_exec_closefrom(3);
    execv(path, argv);
    dprintf(STDERR_FILENO, "fork_execv: execv(\"%s\") failed: %s\n", path, strerror(errno));
    // _exit: the parent's unflushed stdio buffers must not be written twice.
    _exit(kChildFailure);
}

long long fork_exec_now_ms() {
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

fork_exec_deadline fork_exec_deadline_in(int limit_s) {
    return {fork_exec_now_ms() + (long long)limit_s * 1000, limit_s};
}

int fork_exec_kill_late(pid_t pid, const char *name, const fork_exec_deadline *deadline) {
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught: the reap follows at once.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    fprintf(stderr, "%s did not finish within %d s and was killed\n", name, deadline->limit_s);
    return -1;
}

int fork_exec_wait_deadline(pid_t pid, const char *name, const fork_exec_deadline *deadline) {
    // Polled, with a pause that starts at 1 ms (most programs are gone by
    // then) and grows to 100 ms; WNOWAIT leaves the reaping and its
    // messages to fork_exec_waitpid.
    long pause_ms = 1;
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0)
            return fork_exec_waitpid(pid, name, nullptr);
        const long long left = deadline->at_ms - fork_exec_now_ms();
        if (left <= 0) return fork_exec_kill_late(pid, name, deadline);
        const long ms = pause_ms < left ? pause_ms : (long)left;
        struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
        nanosleep(&ts, nullptr);
        if (pause_ms < 100) pause_ms *= 2;
    }
}

int fork_exec_waitpid(pid_t pid, const char *name, int *status) {
    int local_status = 0;
    int *st = status != nullptr ? status : &local_status;

    if (name == nullptr) name = "<unknown>";
    if (pid < 0) {
        qarno_log(3, "fork before spawning '%s' failed", name);
        return -1;
    }

    errno = 0;
    pid_t r = waitpid(pid, st, WUNTRACED);
    if (r < 0) {
        int e = errno;
        qarno_log(3, "waitpid(%ld) for '%s' process failed: %s (%d)", (long)pid, name,
                  strerror(e), e);
        return -1;
    }
    if (r == 0) {
        qarno_log(3, "waitpid(%ld) for '%s' process returned unexpected 0 code", (long)pid, name);
        return -1;
    }
    if (WIFEXITED(*st)) return WEXITSTATUS(*st);
    if (WIFSIGNALED(*st)) {
        qarno_log(4, "waitpid(%ld)=%ld: process '%s' killed by signal %d", (long)pid, (long)r,
                  name, WTERMSIG(*st));
    } else if (WIFSTOPPED(*st)) {
        qarno_log(4, "waitpid(%ld)=%ld: process '%s' stopped by signal %d", (long)pid, (long)r,
                  name, WSTOPSIG(*st));
    } else if (WIFCONTINUED(*st)) {
        qarno_log(4, "waitpid(%ld)=%ld: process '%s' continued", (long)pid, (long)r, name);
    }
    return -1;
}

void read_to_buf(int *fd, char **buf, int *capacity, int *length) {
    if (*capacity <= *length + 2048) {
        // 4096, 8192, then doubling; an int capacity cannot double past
        // INT_MAX, so output that large counts as memory exhaustion.
        if (*capacity > INT_MAX / 2) messlog2(1, 0, "Cannot allocate memory");
        int grown = *capacity < 4097 ? *capacity + 4096 : *capacity * 2;
        char *p = static_cast<char *>(realloc(*buf, (size_t)grown));
        if (p == nullptr) messlog2(1, 0, "Cannot allocate memory");
        *buf = p;
        *capacity = grown;
    }

    ssize_t n = read(*fd, *buf + *length, (size_t)(*capacity - *length - 1));
    if (n > 0) {
        *length += (int)n;
    } else if (n == 0) {
        close(*fd);
        *fd = -1;
    } else if (errno == EAGAIN || errno == EINTR) {
        // Nothing there yet (or interrupted): the next pass tries again.
    } else {
        int e = errno;
        close(*fd);
        *fd = -1;
        fprintf(stderr, "fork_exec*: read(pipe) failed: %s\n", strerror(e));
        errno = 0;
    }
}

int fork_execv_getout(char **out, const char *path, char *const argv[]) {
    return capture(out, nullptr, path, argv, FORK_EXEC_TIME_LIMIT_S);
}

int fork_execl_getout(char **out, const char *path, const char *arg0, ...) {
    va_list ap;
    va_start(ap, arg0);
    Malloced<char *> args(collect_args(arg0, ap));
    va_end(ap);
    return fork_execv_getout(out, path, args.get());
}

int fork_execv_getouterr(char **out, char **err, const char *path, char *const argv[]) {
    return capture(out, err, path, argv, FORK_EXEC_TIME_LIMIT_S);
}

int fork_execv_report(char **out, const char *path, char *const argv[], fork_exec_report how) {
    return fork_execv_report_within(out, path, argv, how, FORK_EXEC_TIME_LIMIT_S);
}

int fork_execv_report_within(char **out, const char *path, char *const argv[],
                             fork_exec_report how, int limit_s) {
    char *out_text = nullptr;
    char *err_text = nullptr;
    int rc = capture(&out_text, &err_text, path, argv, limit_s);
    CString captured(out_text), err(err_text);
    if (out != nullptr) *out = nullptr;
    if (rc == 0) {
        if (out != nullptr) *out = captured.release();
        return rc;
    }
    if (how == FORK_EXEC_QUIET) return rc;

    if (captured) {
        fputs(captured.get(), stderr);
        fflush(stderr);
    }
    if (how == FORK_EXEC_STDERR) {
        // No error text at all means the stream was never read; an empty
        // one is the usual case of a program that failed silently.
        if (err)
            fprintf(stderr, "%s execution failed:\n%s", path, err.get());
        else
            fprintf(stderr, "%s execution failed (no output)\n", path);
        return rc;
    }
    // The report is about the program, not about a system call of ours.
    errno = 0;
    if (err)
        messlog2(0, 0, "%s execution failed:\n%s", path, err.get());
    else
        messlog2(0, 0, "%s execution failed (no output)", path);
    return rc;
}

int fork_execv_log(const char *path, char *const argv[], int quiet) {
    return fork_execv_report(nullptr, path, argv, quiet ? FORK_EXEC_QUIET : FORK_EXEC_MESSLOG);
}

int fork_execl_log(const char *path, const char *arg0, ...) {
    va_list ap;
    va_start(ap, arg0);
    Malloced<char *> args(collect_args(arg0, ap));
    va_end(ap);
    return fork_execv_log(path, args.get(), 0);
}

void fork_exec_closefrom(int lowfd) {
    if (closefrom_through_proc(lowfd) != 0) closefrom_max(lowfd);
}

int closefrom_through_proc(int lowfd) {
    Dir dir(opendir("/proc/self/fd"));
    if (!dir) return -1;
    const int dir_fd = dirfd(dir.get());
    const int table_size = getdtablesize();
    // A listing much longer than expected is not walked to its end: the
    // blind close over the table is then cheaper than the walk.
    int budget = table_size > 999 ? table_size / 10 : 100;
    bool saw_own = false;
    int rc;

    for (;;) {
        errno = 0;
        struct dirent *e = readdir(dir.get());
        if (e == nullptr) {
            rc = errno != 0 ? -1 : 0;
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        int fd = proc_pid_fd_str_to_int(e->d_name);
        if (fd < 0 || fd >= table_size) {
            rc = -1;
            break;
        }
        if (fd == dir_fd)
            saw_own = true;
        else if (fd >= lowfd)
            close(fd);
        if (budget == 0) {
            rc = -1;
            break;
        }
        budget--;
    }
    dir.reset();
    // Without our own directory descriptor in it, the listing was not this
    // process's (a /proc that is not ours): do not trust it.
    return saw_own ? rc : -1;
}

void closefrom_max(int lowfd) {
    int saved_errno = errno;
    for (int fd = getdtablesize(); fd >= lowfd; fd--) close(fd);
    errno = saved_errno;
}

int proc_pid_fd_str_to_int(const char *name) {
    if (name == nullptr || name[0] == '\0') return -1;
    if (name[0] < '0' || name[0] > '9') return -1;
    if (name[0] == '0' && name[1] != '\0') return -1;

    int saved_errno = errno;
    errno = 0;
    char *end = nullptr;
    long v = strtol(name, &end, 10);
    bool bad = errno != 0 || end == name || *end != '\0' || v > INT_MAX;
    errno = saved_errno;
    return bad ? -1 : (int)v;
}
