/* A stand-in for a hosting service that does each piece of work under the
 * hosting user the work belongs to, the way sshd does per connection: the
 * main process stays root, reads work orders from a FIFO, forks one child per
 * order, and the child drops to the user's group and uid with setgid() and
 * setuid() before it does anything else.
 *
 * An order is one line "UID BUSY IDLE OUTPUT [MEMORY [FORKS]]": the child
 * writes its ids and its /proc/self/cgroup into OUTPUT (opened by the root
 * parent), touches MEMORY MiB ("allocated N MiB"), forks up to FORKS
 * children that sleep until it ends ("forked N failed M"), spins on the CPU
 * for BUSY seconds, sleeps for IDLE seconds and writes "done". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define ORDERS_DIR "/run/lumivor-demo"
#define ORDERS ORDERS_DIR "/orders"

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void copy_file(const char *path, int out)
{
    char buf[4096];
    ssize_t n;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        dprintf(out, "cannot open %s: %s\n", path, strerror(errno));
        return;
    }
    while ((n = read(fd, buf, sizeof buf)) > 0)
        if (write(out, buf, (size_t)n) != n)
            break;
    close(fd);
}

static void work(uid_t uid, unsigned busy, unsigned idle, int out, unsigned memory,
                 unsigned forks)
{
    struct passwd *pw = getpwuid(uid);
    gid_t gid = pw ? pw->pw_gid : (gid_t)uid;
    if (setgroups(0, NULL) != 0 || setgid(gid) != 0) {
        dprintf(out, "setgid failed: %s\n", strerror(errno));
        _exit(1);
    }
    /* The identity change that a preloaded library sees. */
    if (setuid(uid) != 0) {
        dprintf(out, "setuid failed: %s\n", strerror(errno));
        _exit(1);
    }
    dprintf(out, "uid=%u euid=%u gid=%u pid=%d\n", (unsigned)getuid(),
            (unsigned)geteuid(), (unsigned)getgid(), (int)getpid());
    dprintf(out, "cgroup:\n");
    copy_file("/proc/self/cgroup", out);
    if (memory > 0) {
        size_t size = (size_t)memory << 20;
        char *p = malloc(size);
        if (p)
            memset(p, 1, size);
        dprintf(out, "allocated %u MiB\n", p ? memory : 0);
    }
    if (forks > 0) {
        /* A fork loop as a runaway CGI would make one: children that stay
         * until the worker ends, so the slice's task count only grows. */
        unsigned made = 0, failed = 0;
        for (unsigned i = 0; i < forks; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                sleep(busy + idle + 2);
                _exit(0);
            }
            if (pid > 0)
                made++;
            else
                failed++;
        }
        dprintf(out, "forked %u failed %u\n", made, failed);
    }
    if (busy > 0) {
        dprintf(out, "busy\n");
        double end = now() + busy;
        volatile unsigned long spin = 0;
        while (now() < end)
            for (int i = 0; i < 100000; i++)
                spin++;
    }
    if (idle > 0) {
        dprintf(out, "idle\n");
        sleep(idle);
    }
    dprintf(out, "done\n");
    _exit(0);
}

int main(void)
{
    /* Children are never waited for. */
    signal(SIGCHLD, SIG_IGN);
    mkdir(ORDERS_DIR, 0755);
    unlink(ORDERS);
    if (mkfifo(ORDERS, 0600) != 0) {
        perror("mkfifo(" ORDERS ")");
        return 1;
    }
    /* Read-write, so that the FIFO never reports end of file between two
     * writers. */
    int fd = open(ORDERS, O_RDWR | O_CLOEXEC);
    FILE *in = fd < 0 ? NULL : fdopen(fd, "r");
    if (!in) {
        perror("open(" ORDERS ")");
        return 1;
    }
    printf("lumivor-demo: waiting for orders on %s\n", ORDERS);
    fflush(stdout);
    char line[4200];
    while (fgets(line, sizeof line, in)) {
        unsigned uid, busy, idle, memory = 0, forks = 0;
        char path[4096];
        if (sscanf(line, "%u %u %u %4095s %u %u", &uid, &busy, &idle, path, &memory, &forks) < 4) {
            fprintf(stderr, "lumivor-demo: bad order: %s", line);
            continue;
        }
        int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            fprintf(stderr, "lumivor-demo: open(%s): %s\n", path, strerror(errno));
            continue;
        }
        pid_t pid = fork();
        if (pid == 0)
            work(uid, busy, idle, out, memory, forks);
        if (pid < 0)
            fprintf(stderr, "lumivor-demo: fork: %s\n", strerror(errno));
        close(out);
        printf("lumivor-demo: order uid=%u busy=%u idle=%u -> pid %d\n", uid, busy, idle,
               (int)pid);
        fflush(stdout);
    }
    return 0;
}
