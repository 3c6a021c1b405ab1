/* A small hosting service for the sandbox host: like sshd per connection,
 * it switches to a hosting user for each piece of work. The main process
 * stays root; every request makes a worker that calls setuid(2) (through the
 * preload library when the service is registered) and then works as that
 * user until it is stopped.
 *
 *   demo-service DIR              serve requests read from DIR/requests
 *   demo-service --request DIR UID
 *                                 ask the service for a worker of UID and
 *                                 print "PID RESULT ERRNO" of its setuid
 *   demo-service --stop DIR       ask the service to end all its workers
 *
 * The service answers a request by writing DIR/worker-UID. Workers are
 * ended when the service stops, since after the switch they may sit in a
 * user's slice, out of reach of the service's own stop. SIGHUP is a reload
 * in place: the process and its pid stay.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_WORKERS 64

static volatile sig_atomic_t stopping;
static pid_t workers[MAX_WORKERS];

static void on_term(int sig) { (void)sig; stopping = 1; }

/* SIGHUP reloads in place, as sshd's does: the main process keeps its pid
 * and its environment, whatever systemd's unit now says. */
static volatile sig_atomic_t reloads;
static void on_hup(int sig) { (void)sig; reloads++; }

static void end_workers(void)
{
    for (int i = 0; i < MAX_WORKERS; i++) {
        if (workers[i] > 0) {
            kill(workers[i], SIGTERM);
            workers[i] = 0;
        }
    }
}

static void reap(void)
{
    pid_t pid;
    while ((pid = waitpid(-1, NULL, WNOHANG)) > 0) {
        for (int i = 0; i < MAX_WORKERS; i++)
            if (workers[i] == pid) workers[i] = 0;
    }
}

static int write_answer(const char *dir, unsigned uid, pid_t pid, int rc, int err)
{
    char path[4096], tmp[4200];
    snprintf(path, sizeof path, "%s/worker-%u", dir, uid);
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *f = fopen(tmp, "we");
    if (!f) return -1;
    fprintf(f, "%d %d %d\n", (int)pid, rc, err);
    if (fclose(f) != 0) return -1;
    return rename(tmp, path);
}

static void start_worker(const char *dir, unsigned uid)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) { perror("pipe"); return; }
    pid_t pid = fork();
    if (pid < 0) { perror("fork"); close(fds[0]); close(fds[1]); return; }
    if (pid == 0) {
        close(fds[0]);
        signal(SIGTERM, SIG_DFL);
        /* The group first, as a daemon does; only setuid is watched. */
        struct passwd *pw = getpwuid((uid_t)uid);
        if (pw && (setgroups(0, NULL) != 0 || setgid(pw->pw_gid) != 0))
            perror("setgid");
        int rc = setuid((uid_t)uid);
        int res[2] = {rc, rc == 0 ? 0 : errno};
        if (write(fds[1], res, sizeof res) != (ssize_t)sizeof res) _exit(1);
        close(fds[1]);
        if (rc != 0) _exit(1);
        for (;;) pause();  /* the work: hold the process in place */
    }
    close(fds[1]);
    int res[2] = {-1, EIO};
    if (read(fds[0], res, sizeof res) != (ssize_t)sizeof res) { res[0] = -1; res[1] = EIO; }
    close(fds[0]);
    for (int i = 0; i < MAX_WORKERS; i++) {
        if (workers[i] == 0) { workers[i] = pid; break; }
    }
    printf("worker %d for uid %u: setuid returned %d (%s)\n", (int)pid, uid, res[0],
           res[0] == 0 ? "ok" : strerror(res[1]));
    fflush(stdout);
    if (write_answer(dir, uid, pid, res[0], res[1]) != 0) perror("answer");
}

static int serve(const char *dir)
{
    char fifo[4096];
    snprintf(fifo, sizeof fifo, "%s/requests", dir);
    unlink(fifo);
    if (mkfifo(fifo, 0600) != 0) { perror("mkfifo"); return 1; }
    /* Opened for reading and writing, so it never reports end of file. */
    int fd = open(fifo, O_RDWR | O_CLOEXEC);
    if (fd < 0) { perror("open"); return 1; }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    sa.sa_handler = on_hup;
    sigaction(SIGHUP, &sa, NULL);

    printf("demo service ready, requests in %s\n", fifo);
    fflush(stdout);
    char buf[256];
    size_t len = 0;
    sig_atomic_t reloads_seen = 0;
    while (!stopping) {
        reap();
        if (reloads != reloads_seen) {
            reloads_seen = reloads;
            printf("demo service reloaded in place (pid %d)\n", (int)getpid());
            fflush(stdout);
        }
        struct pollfd p = {.fd = fd, .events = POLLIN};
        int n = poll(&p, 1, 1000);
        if (n <= 0) continue;
        ssize_t r = read(fd, buf + len, sizeof buf - 1 - len);
        if (r <= 0) continue;
        len += (size_t)r;
        buf[len] = '\0';
        char *nl;
        while ((nl = strchr(buf, '\n')) != NULL) {
            *nl = '\0';
            if (strcmp(buf, "stop") == 0) {
                end_workers();
            } else {
                char *end;
                errno = 0;
                unsigned long uid = strtoul(buf, &end, 10);
                if (errno == 0 && end != buf && *end == '\0')
                    start_worker(dir, (unsigned)uid);
                else
                    fprintf(stderr, "bad request '%s'\n", buf);
            }
            size_t used = (size_t)(nl + 1 - buf);
            memmove(buf, nl + 1, len - used + 1);
            len -= used;
        }
        if (len == sizeof buf - 1) len = 0;  /* an overlong line: drop it */
    }
    end_workers();
    return 0;
}

static int send_line(const char *dir, const char *line)
{
    char fifo[4096];
    snprintf(fifo, sizeof fifo, "%s/requests", dir);
    /* A service just (re)started may not have made its FIFO, or opened it,
     * yet: wait for it up to 5 s. */
    int fd = -1;
    for (int i = 0; i < 100; i++) {
        fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || (errno != ENOENT && errno != ENXIO)) break;
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    if (fd < 0) { fprintf(stderr, "%s: %s\n", fifo, strerror(errno)); return -1; }
    ssize_t w = write(fd, line, strlen(line));
    close(fd);
    return w == (ssize_t)strlen(line) ? 0 : -1;
}

static int request(const char *dir, const char *uid)
{
    char path[4096], line[64];
    snprintf(path, sizeof path, "%s/worker-%s", dir, uid);
    unlink(path);
    snprintf(line, sizeof line, "%s\n", uid);
    if (send_line(dir, line) != 0) return 1;
    for (int i = 0; i < 200; i++) {  /* up to 10 s */
        FILE *f = fopen(path, "re");
        if (f) {
            char answer[128];
            int ok = fgets(answer, sizeof answer, f) != NULL;
            fclose(f);
            if (ok) { fputs(answer, stdout); return 0; }
        }
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    fprintf(stderr, "no answer from the service in %s\n", dir);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc == 2 && argv[1][0] != '-') return serve(argv[1]);
    if (argc == 4 && strcmp(argv[1], "--request") == 0) return request(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "--stop") == 0) return send_line(argv[2], "stop\n") ? 1 : 0;
    fprintf(stderr, "usage: demo-service DIR | --request DIR UID | --stop DIR\n");
    return 2;
}
