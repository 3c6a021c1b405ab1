// Running external programs: by absolute path, with an explicit argument
// vector, never through a shell. Every operation that waits returns the
// result code of the program:
//   0..255  its exit status (255 also when it could not be executed),
//   -1      it was killed or stopped by a signal, or waiting for it failed.
// Exhaustion of memory, fork or pipe is not returned: it is reported through
// messlog2 and ends the process with exit status 1.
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

// One read step of a capture stream: grows *buf (malloc'ed, *capacity
// bytes) when less than 2048 bytes are free and reads what the pipe *fd
// holds after the *length bytes already there, always leaving one byte for
// the terminating NUL. At end of file, or on a read error (reported on
// stderr, errno cleared afterwards), *fd is closed and set to -1. A
// non-blocking pipe without data changes nothing.
void read_to_buf(int *fd, char **buf, int *capacity, int *length);

// Runs path with argv and captures its standard output into *out (malloc'ed,
// NUL-terminated, owned by the caller; null when nothing was ever read). The
// child inherits standard input and standard error. Result code.
int fork_execv_getout(char **out, const char *path, char *const argv[]);
// As fork_execv_getout; the arguments after path are the argument vector,
// ended by a null pointer.
int fork_execl_getout(char **out, const char *path, const char *arg0, ...)
    __attribute__((sentinel));

// Runs path with argv and captures standard output into *out and standard
// error into *err (each malloc'ed and owned by the caller, or null). The
// child inherits standard input. Result code.
int fork_execv_getouterr(char **out, char **err, const char *path, char *const argv[]);

// How a run reports a non-zero result. Either way the program's standard
// output comes first, copied to stderr, then "<path> execution failed:"
// with its standard error, or "<path> execution failed (no output)" when
// standard error was never read.
enum fork_exec_report {
    FORK_EXEC_QUIET,    // nothing is written
    FORK_EXEC_MESSLOG,  // the report goes through messlog2 (stderr and stdout)
    FORK_EXEC_STDERR,   // the report goes to stderr only, as it stands
};

// Runs path with argv, capturing standard output and standard error, and
// reports a non-zero result as how says. When out is not null it receives
// the standard output (owned by the caller) on result 0 and null otherwise;
// all other captured text is released. Result code.
int fork_execv_report(char **out, const char *path, char *const argv[], fork_exec_report how);

// Runs path with argv and returns its result code. Unless quiet, a non-zero
// result is reported with FORK_EXEC_MESSLOG.
int fork_execv_log(const char *path, char *const argv[], int quiet);
// As fork_execv_log, not quiet; the arguments after path are the argument
// vector, ended by a null pointer.
int fork_execl_log(const char *path, const char *arg0, ...) __attribute__((sentinel));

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
