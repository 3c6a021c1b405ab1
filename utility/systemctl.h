// Running systemd's and the panel's tools and reading unit properties back:
// the one place that knows how systemctl is called. Every tool is run by
// absolute path (utility/systemd_tools.h) through common/exec.
#pragma once

#include <cstddef>

// Runs argv[0] with argv, capturing stdout into *out (owned by the caller
// on status 0, null otherwise); unless quiet, a failure is reported on
// stderr with the program's output. Its status.
int ul_fork_execv_getout(char **out, char *const argv[], int quiet);
// As ul_fork_execv_getout, not quiet, for the panel's helpers
// (register_service, osdetect): they answer from local records, so they get
// the shorter limit of PANEL_HELPER_TIME_LIMIT_S seconds.
int ul_run_panel_helper(char **out, char *const argv[]);

// systemctl show -p property unit: *out holds the output, *values a
// null-terminated array (owned, elements point into *out) of the values
// up to the first line without "=", or null when there is none. 0, the
// command's status (then *out is null and *values untouched), or -1 on
// allocation failure (both hold what was read so far; the caller frees).
int get_unit_sd_param(const char *unit, const char *property, char **out, char ***values);

// Runs the set-property vector argv ("systemctl", "set-property", unit,
// assignments...), a failure reported with the program's output; its
// status. When systemd exits 0 but says that it ignored an assignment
// (systemd_ignored_assignment), what it printed goes to stderr with a line
// naming the unit, and the result is -1: nothing of that took effect.
int systemctl_set_property(char *const argv[]);
// The major version of the host's systemd, from the first line of one
// "systemctl --version" ("systemd 257 (257.9-1~deb13u1)"). The first call
// of the process runs it, quietly, and keeps the answer; 0 when the tool
// failed or printed no such line.
int systemd_version();
// The first systemd that dropped the cgroup v1 era properties (MemoryLimit=,
// BlockIO*=, CPUAccounting=): it ignores them, so limits go out under
// their modern names from this version on.
inline constexpr int kModernLimitsSystemd = 258;

// systemctl show -p Id and -p of each property (null-terminated list) for
// all the units in one run, quietly: systemd prints one block of lines per
// unit, in the order given, separated by empty lines. *out as
// ul_fork_execv_getout gives it; the command's status, or -1 on allocation
// failure.
int systemctl_show_units(char **out, const char *const properties[], const char *const units[],
                         size_t nunits);
// systemctl show -p P1 -p P2 ... unit for the null-terminated list of
// properties, capturing its output (every value on a line "Name=value",
// several lines for a property that holds a list) as ul_fork_execv_getout
// does; its status.
int systemctl_show(char **out, const char *unit, const char *const properties[]);

// systemctl daemon-reload, failure reported; its status.
int systemctl_daemon_reload();
// systemctl reload-or-try-restart unit, failure reported; its status.
int systemctl_reload_or_try_restart(const char *unit);
// systemctl stop, then reset-failed, of the unit, quietly; results ignored.
void systemctl_stop_and_reset(const char *unit);
// The same for n units at once: one stop and one reset-failed naming all.
void systemctl_stop_and_reset_units(const char *const units[], size_t n);
// systemctl --no-legend --state states list-units pattern, capturing the
// listing as ul_fork_execv_getout does; its status.
int systemctl_list_units(char **out, const char *states, const char *pattern);
// systemctl try-restart unit (a stopped unit stays stopped), failure
// reported; its status.
int systemctl_try_restart(const char *unit);
