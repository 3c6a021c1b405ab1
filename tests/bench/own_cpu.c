/* Runs a program and reports the CPU time that its own process used, its
 * children left out: the figure that tells what lumivor itself costs, apart
 * from systemctl and friends that it starts.
 *
 *   own-cpu PROGRAM [ARG]...
 *
 * The program's output and exit status pass through; one line
 * "own-cpu-ns: N" follows on standard error. N is the scheduler's exact
 * run time of the process (/proc/PID/schedstat), read while the finished
 * process is still a zombie (waitid with WNOWAIT), so that nothing of its
 * children is counted and nothing is rounded to clock ticks. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: own-cpu PROGRAM [ARG]...\n");
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("own-cpu: fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        perror("own-cpu: exec");
        _exit(127);
    }
    siginfo_t info;
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0) {
        perror("own-cpu: waitid");
        return 2;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
    unsigned long long ns = 0;
    FILE *f = fopen(path, "re");
    if (f == NULL || fscanf(f, "%llu", &ns) != 1) {
        perror("own-cpu: schedstat");
        return 2;
    }
    fclose(f);
    int status = 0;
    waitpid(pid, &status, 0);
    fprintf(stderr, "own-cpu-ns: %llu\n", ns);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
