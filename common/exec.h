// Running external programs: by absolute path, with an explicit argument
// vector, never through a shell. Every operation that waits returns the
// result code of the program:
//   0..255  its exit status (255 also when it could not be executed),
//   -1      it was killed or stopped by a signal, or waiting for it failed.
// Exhaustion of memory, fork or pipe is not returned: it is reported through
// messlog2 and ends the process with exit status 1.
//
// No run waits forever: a program still running at its time limit (from
// its start; FORK_EXEC_TIME_LIMIT_S unless the caller gives another) is
// killed with SIGKILL, "<path> did not finish within N s and was killed"
// goes to stderr, and the result is -1.
#pragma once

// The time limit of a run, in seconds, unless the caller gives one:
// generous for systemd's tools, which may wait for a job to finish.
#define FORK_EXEC_TIME_LIMIT_S 120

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
// As fork_execv_report, with a time limit of limit_s seconds.
int fork_execv_report_within(char **out, const char *path, char *const argv[],
                             fork_exec_report how, int limit_s);

// Runs path with argv and returns its result code. Unless quiet, a non-zero
// result is reported with FORK_EXEC_MESSLOG.
int fork_execv_log(const char *path, char *const argv[], int quiet);
// As fork_execv_log, not quiet; the arguments after path are the argument
// vector, ended by a null pointer.
int fork_execl_log(const char *path, const char *arg0, ...) __attribute__((sentinel));

