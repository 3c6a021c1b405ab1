/* Times setuid() to one uid in fresh processes: prints the duration of each
 * call in nanoseconds, one a line. Run it as root with libqarno_setuid.so
 * preloaded to time the move into the user's slice (a PAM session opened
 * and closed through pam_systemd and logind).
 *
 *   setuid-timing UID COUNT
 *
 * Each call happens in its own child, since a process that became the user
 * cannot become root again. Exit status 1 when a call failed. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: setuid-timing UID COUNT\n");
        return 2;
    }
    const uid_t uid = (uid_t)strtoul(argv[1], NULL, 10);
    const int count = atoi(argv[2]);
    int failed = 0;
    for (int i = 0; i < count; i++) {
        int p[2];
        if (pipe(p) != 0) {
            perror("setuid-timing: pipe");
            return 2;
        }
        pid_t pid = fork();
        if (pid < 0) {
            perror("setuid-timing: fork");
            return 2;
        }
        if (pid == 0) {
            close(p[0]);
            long long t0 = now_ns();
            int rc = setuid(uid);
            long long d = now_ns() - t0;
            if (rc != 0)
                d = -1;
            if (write(p[1], &d, sizeof d) != (ssize_t)sizeof d)
                _exit(1);
            _exit(0);
        }
        close(p[1]);
        long long d = -1;
        if (read(p[0], &d, sizeof d) != (ssize_t)sizeof d)
            d = -1;
        close(p[0]);
        waitpid(pid, NULL, 0);
        if (d < 0)
            failed = 1;
        else
            printf("%lld\n", d);
    }
    return failed;
}
