// The parts of process execution beneath the run-and-capture operations of
// common/exec.h: spawning, waiting, one read step and closing descriptors
// in the child. Only common/exec.cc and its tests use them.
#pragma once

#include <sys/types.h>

// Starts path with argv (null-terminated, borrowed; argv[0] is the name the
// child sees) in a child process and returns its pid at once. For each of
// the three descriptor arguments, the stream's own number (0, 1, 2) keeps
// the stream inherited, -1 connects it to /dev/null and any other descriptor
// becomes that stream in the child. Only 0, 1 and 2 stay open across the
// exec. The caller's descriptors are left open; a child that cannot set up
// its streams or exec exits with 255 after a line on its standard error.
int fork_execv_pipes(int in_fd, int out_fd, int err_fd, const char *path, char *const argv[]);

// Waits for the child pid and returns its result code; a killed, stopped or
// continued child and a failed wait are logged through qarno_log (priority
// 4 and 3) and give -1. name (may be null) is used in the messages only;
// status, when not null, receives the raw wait status.
int fork_exec_waitpid(pid_t pid, const char *name, int *status);

// The end of a run's time: the monotonic time in milliseconds at which it
// is up, and the limit it was made from (for the message).
struct fork_exec_deadline {
    long long at_ms;
    int limit_s;
};
// Milliseconds of the monotonic clock.
long long fork_exec_now_ms();
// The deadline limit_s seconds from now.
fork_exec_deadline fork_exec_deadline_in(int limit_s);
// Waits for the child pid as fork_exec_waitpid does (and returns what it
// returns), but no longer than the deadline: then the child is killed as
// fork_exec_kill_late does.
int fork_exec_wait_deadline(pid_t pid, const char *name, const fork_exec_deadline *deadline);
// Kills the child pid with SIGKILL, reaps it and says on stderr that name
// did not finish within the deadline's limit; always -1.
int fork_exec_kill_late(pid_t pid, const char *name, const fork_exec_deadline *deadline);

// One read step of a capture stream: grows *buf (malloc'ed, *capacity
// bytes) when less than 2048 bytes are free and reads what the pipe *fd
// holds after the *length bytes already there, always leaving one byte for
// the terminating NUL. At end of file, or on a read error (reported on
// stderr, errno cleared afterwards), *fd is closed and set to -1. A
// non-blocking pipe without data changes nothing.
void read_to_buf(int *fd, char **buf, int *capacity, int *length);

// Closes every open descriptor numbered lowfd or above: through the listing
// of /proc/self/fd, and blindly over the whole descriptor table when the
// listing cannot be trusted. (Named apart from the C library's closefrom,
// which newer glibc declares in <unistd.h>.)
void fork_exec_closefrom(int lowfd);
// Walks /proc/self/fd closing every descriptor >= lowfd but the walk's own;
// 0 when the listing was walked completely, -1 when it could not be opened
// or read, held a name or number that does not fit, was not this process's
// own, or had more entries than the budget (a tenth of the table size, at
// least 100).
int closefrom_through_proc(int lowfd);
// Closes every descriptor from getdtablesize() down to lowfd, ignoring
// errors; errno is preserved.
void closefrom_max(int lowfd);
// The descriptor number named by a /proc/<pid>/fd entry, or -1 for a name
// that is not a canonical decimal number up to INT_MAX (empty, leading
// zero, sign, trailing characters). errno is preserved.
int proc_pid_fd_str_to_int(const char *name);
