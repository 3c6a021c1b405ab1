/* Test driver for libqarno_setuid: makes the interposed calls named on its
 * command line and prints, for each, its result, errno and the process's
 * uids afterwards, followed by every syslog line that reached /dev/log.
 *
 * Commands (arguments are decimal; -1 gives the all-ones uid):
 *   setuid U | setreuid R E | setresuid R E S | move U
 *   seteuid U          C library's seteuid(), never interposed
 *   loop N CMD...      runs the next command N times, reports the last run
 *   threads N CMD...   runs the next command in N threads started together
 *   thread             starts a thread that idles until the end
 *   fds                number of open descriptors
 *   taskuids           real, effective and saved uid of every thread
 *   fdlist             every open descriptor and what it refers to
 *   errno V            errno is set to V before each following call, whose
 *                      report then always shows errno
 *   hostopenlog IDENT  openlog(IDENT, 0, LOG_DAEMON), as a host would
 *   hostsyslog IDENT MASK
 *                      openlog(IDENT, LOG_PID, LOG_DAEMON) and setlogmask(MASK)
 *   hostlog PRI TEXT   syslog(PRI, "%s", TEXT), as a host would
 *   mask               the process's syslog mask (setlogmask(0))
 *   logsetup LEVEL     the library's syslog set-up, but with this level
 *
 * It must run inside a fake host (a private mount namespace): it replaces
 * /dev/log by its own socket to capture the lines, and refuses to run
 * anywhere else. It also makes a cgroup namespace of its own, so that the
 * library sees the process in no user's slice wherever the tests run (from
 * root's login session, say). */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "common/logging.h"
#include "preload/qarno_setuid.h"

static int log_socket = -1;
/* /proc/self, opened at start: a process that changed to another user may
 * no longer be able to resolve the path (the fake host's /proc links into a
 * root-only scratch directory). */
static int proc_self = -1;
static pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;
/* errno given to each call before it is made ("errno V"). */
static int preset_errno;

static void fail(const char *what)
{
    fprintf(stderr, "setuid_driver: %s: %s\n", what, strerror(errno));
    exit(100);
}

static void capture_dev_log(void)
{
    /* A fake host's /dev is an overlay; a real machine's never is. */
    struct statfs dev;
    if (getenv("LUMIVOR_FAKEHOST_DIR") == NULL || statfs("/dev", &dev) != 0 ||
        dev.f_type != 0x794c7630 /* OVERLAYFS_SUPER_MAGIC */) {
        fprintf(stderr, "setuid_driver: runs only inside a fake host\n");
        exit(100);
    }
    struct sockaddr_un addr = {.sun_family = AF_UNIX, .sun_path = "/dev/log"};
    unlink(addr.sun_path);
    log_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (log_socket < 0)
        fail("socket");
    if (bind(log_socket, (struct sockaddr *)&addr, sizeof addr) != 0)
        fail("bind /dev/log");
    /* Lines logged after a privilege drop must get through as well. */
    if (chmod(addr.sun_path, 0666) != 0)
        fail("chmod /dev/log");
}

/* Prints (or with quiet, discards) every datagram waiting at /dev/log. */
static void drain_log(int quiet)
{
    char line[9000];
    ssize_t n;
    while ((n = recv(log_socket, line, sizeof line, 0)) >= 0) {
        if (!quiet) {
            printf("log: %.*s\n", (int)n, line);
            fflush(stdout);
        }
    }
}

/* move_to_cgroup() as the process sees it: linked in, or found in the
 * preloaded library. */
static int call_move(uid_t uid)
{
#ifdef QARNO_DRIVER_LINKED
    return move_to_cgroup(uid);
#else
    int (*move)(uid_t) = (int (*)(uid_t))dlsym(RTLD_DEFAULT, "move_to_cgroup");
    if (move == NULL) {
        fprintf(stderr, "setuid_driver: move_to_cgroup is not loaded\n");
        exit(100);
    }
    return move(uid);
#endif
}

/* qarno_log_init() as the process sees it. */
static void call_log_init(int level)
{
#ifdef QARNO_DRIVER_LINKED
    qarno_log_init(NULL, level, LOG_USER, LOG_PID, "qarno_lumivor");
#else
    void (*init)(const char *, int, int, int, const char *) =
        (void (*)(const char *, int, int, int, const char *))dlsym(RTLD_DEFAULT,
                                                                   "qarno_log_init");
    if (init == NULL) {
        fprintf(stderr, "setuid_driver: qarno_log_init is not loaded\n");
        exit(100);
    }
    init(NULL, level, LOG_USER, LOG_PID, "qarno_lumivor");
#endif
}

static uid_t parse_uid(const char *text)
{
    return (uid_t)strtoll(text, NULL, 10);
}

static int args_of(const char *cmd)
{
    if (strcmp(cmd, "setuid") == 0 || strcmp(cmd, "move") == 0 || strcmp(cmd, "seteuid") == 0)
        return 1;
    if (strcmp(cmd, "setreuid") == 0)
        return 2;
    if (strcmp(cmd, "setresuid") == 0)
        return 3;
    return -1;
}

/* Makes one call; writes its report line (without newline) into out. */
static void call(char **argv, char *out, size_t size)
{
    const char *cmd = argv[0];
    int ret;
    errno = preset_errno;
    if (strcmp(cmd, "setuid") == 0)
        ret = setuid(parse_uid(argv[1]));
    else if (strcmp(cmd, "setreuid") == 0)
        ret = setreuid(parse_uid(argv[1]), parse_uid(argv[2]));
    else if (strcmp(cmd, "setresuid") == 0)
        ret = setresuid(parse_uid(argv[1]), parse_uid(argv[2]), parse_uid(argv[3]));
    else if (strcmp(cmd, "move") == 0)
        ret = call_move(parse_uid(argv[1]));
    else
        ret = seteuid(parse_uid(argv[1]));
    int error = errno;
    /* An identity change clears the dumpable flag, which gives /proc/self
     * to root; the driver reads it afterwards (and so does LeakSanitizer). */
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    uid_t r, e, s;
    getresuid(&r, &e, &s);
    int n = snprintf(out, size, "%s(", cmd);
    for (int i = 1; i <= args_of(cmd); i++)
        n += snprintf(out + n, size - n, "%s%s", i > 1 ? "," : "", argv[i]);
    /* errno is only meaningful after a failure, or when it was preset. */
    if (ret != 0 || preset_errno != 0)
        n += snprintf(out + n, size - n, ") = %d errno=%d", ret, error);
    else
        n += snprintf(out + n, size - n, ") = 0");
    snprintf(out + n, size - n, " uids=%u,%u,%u", r, e, s);
}

struct thread_job {
    char **argv;
    pthread_barrier_t *start;
};

static void *thread_call(void *arg)
{
    struct thread_job *job = arg;
    char report[256];
    pthread_barrier_wait(job->start);
    call(job->argv, report, sizeof report);
    pthread_mutex_lock(&print_lock);
    printf("%s\n", report);
    fflush(stdout);
    pthread_mutex_unlock(&print_lock);
    return NULL;
}

static void *idle_thread(void *arg)
{
    int *fds = arg;
    char c;
    /* Returns when the write end is closed at exit. */
    while (read(fds[0], &c, 1) > 0) {
    }
    return NULL;
}

static void print_fds(void)
{
    int fd = openat(proc_self, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : NULL;
    if (d == NULL)
        fail("opendir /proc/self/fd");
    int count = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL)
        if (e->d_name[0] != '.')
            count++;
    closedir(d);
    printf("fds %d\n", count - 1); /* not counting the directory's own */
    fflush(stdout);
}

static void print_fd_list(void)
{
    int dfd = openat(proc_self, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = dfd >= 0 ? fdopendir(dfd) : NULL;
    if (d == NULL)
        fail("opendir /proc/self/fd");
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == dfd)
            continue;
        char path[300], target[4096];
        snprintf(path, sizeof path, "fd/%s", e->d_name);
        ssize_t n = readlinkat(proc_self, path, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        printf("fd %s %s\n", e->d_name, target);
    }
    closedir(d);
    fflush(stdout);
}

static void print_task_uids(void)
{
    int fd = openat(proc_self, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : NULL;
    if (d == NULL)
        fail("opendir /proc/self/task");
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.')
            continue;
        char path[300], line[256];
        snprintf(path, sizeof path, "task/%s/status", e->d_name);
        int sfd = openat(proc_self, path, O_RDONLY | O_CLOEXEC);
        FILE *f = sfd >= 0 ? fdopen(sfd, "re") : NULL;
        if (f == NULL)
            fail(path);
        unsigned r, eu, s;
        while (fgets(line, sizeof line, f) != NULL)
            if (sscanf(line, "Uid: %u %u %u", &r, &eu, &s) == 3)
                printf("task uids=%u,%u,%u\n", r, eu, s);
        fclose(f);
    }
    closedir(d);
    fflush(stdout);
}

#ifdef QARNO_DRIVER_LINKED
/* The leak checker of the sanitizer build stops the process's threads with
 * ptrace at exit, which mixed real and effective uids do not allow. Once
 * all is reported, the C library's own setresuid() (ours is defined here)
 * makes the three uids equal again. */
static void settle_identity(void)
{
    int (*libc_setresuid)(uid_t, uid_t, uid_t) =
        (int (*)(uid_t, uid_t, uid_t))dlsym(RTLD_NEXT, "setresuid");
    uid_t r, e, s;
    getresuid(&r, &e, &s);
    if (libc_setresuid != NULL && (r != e || s != e))
        libc_setresuid(e, e, e);
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}
#endif

int main(int argc, char **argv)
{
#ifdef QARNO_DRIVER_LINKED
    atexit(settle_identity);
#endif
    capture_dev_log();
    if (unshare(CLONE_NEWCGROUP) != 0)
        fail("unshare cgroup namespace");
    proc_self = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_self < 0)
        fail("open /proc/self");
    static int idle_pipe[2] = {-1, -1};
    for (int i = 1; i < argc;) {
        const char *cmd = argv[i];
        if (strcmp(cmd, "loop") == 0 || strcmp(cmd, "threads") == 0) {
            if (i + 2 >= argc || args_of(argv[i + 2]) < 0 || i + 2 + args_of(argv[i + 2]) >= argc)
                goto usage;
            int times = atoi(argv[i + 1]);
            char **sub = argv + i + 2;
            char report[256] = "";
            if (strcmp(cmd, "loop") == 0) {
                for (int k = 0; k < times; k++) {
                    drain_log(1);
                    call(sub, report, sizeof report);
                }
                printf("%s\n", report);
                fflush(stdout);
            } else {
                pthread_t tids[64];
                struct thread_job job;
                pthread_barrier_t start;
                if (times < 1 || times > 64)
                    goto usage;
                pthread_barrier_init(&start, NULL, (unsigned)times);
                job.argv = sub;
                job.start = &start;
                for (int k = 0; k < times; k++)
                    if (pthread_create(&tids[k], NULL, thread_call, &job) != 0)
                        fail("pthread_create");
                for (int k = 0; k < times; k++)
                    pthread_join(tids[k], NULL);
                pthread_barrier_destroy(&start);
            }
            i += 3 + args_of(sub[0]);
        } else if (args_of(cmd) >= 0) {
            if (i + args_of(cmd) >= argc)
                goto usage;
            char report[256];
            call(argv + i, report, sizeof report);
            printf("%s\n", report);
            fflush(stdout);
            i += 1 + args_of(cmd);
        } else if (strcmp(cmd, "thread") == 0) {
            pthread_t tid;
            if (pipe2(idle_pipe, O_CLOEXEC) != 0)
                fail("pipe2");
            if (pthread_create(&tid, NULL, idle_thread, idle_pipe) != 0)
                fail("pthread_create");
            pthread_detach(tid);
            i++;
        } else if (strcmp(cmd, "fds") == 0) {
            print_fds();
            i++;
        } else if (strcmp(cmd, "taskuids") == 0) {
            print_task_uids();
            i++;
        } else if (strcmp(cmd, "fdlist") == 0) {
            print_fd_list();
            i++;
        } else if (strcmp(cmd, "errno") == 0 && i + 1 < argc) {
            preset_errno = atoi(argv[i + 1]);
            i += 2;
        } else if (strcmp(cmd, "hostsyslog") == 0 && i + 2 < argc) {
            openlog(argv[i + 1], LOG_PID, LOG_DAEMON);
            setlogmask((int)strtol(argv[i + 2], NULL, 0));
            i += 3;
        } else if (strcmp(cmd, "mask") == 0) {
            printf("mask %#x\n", (unsigned)setlogmask(0));
            fflush(stdout);
            i++;
        } else if (strcmp(cmd, "hostopenlog") == 0 && i + 1 < argc) {
            openlog(argv[i + 1], 0, LOG_DAEMON);
            i += 2;
        } else if (strcmp(cmd, "logsetup") == 0 && i + 1 < argc) {
            call_log_init(atoi(argv[i + 1]));
            i += 2;
        } else if (strcmp(cmd, "hostlog") == 0 && i + 2 < argc) {
            syslog(atoi(argv[i + 1]), "%s", argv[i + 2]);
            i += 3;
        } else {
            goto usage;
        }
        drain_log(0);
    }
    return 0;
usage:
    fprintf(stderr, "setuid_driver: bad command line at \"%s\"\n", argv[argc - 1]);
    return 100;
}
