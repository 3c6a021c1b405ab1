// Running systemd's and the panel's tools and reading unit properties back:
// the one place that knows how systemctl is called. Every tool is run by
// absolute path (utility/systemd_tools.h) through common/exec.
#pragma once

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

// systemctl show -p P1 -p P2 ... unit for the null-terminated list of
// properties, capturing its output (every value on a line "Name=value",
// several lines for a property that holds a list) as ul_fork_execv_getout
// does; its status.
int systemctl_show(char **out, const char *unit, const char *const properties[]);

// Runs argv, whose argv[0] is systemctl's path, failure reported; status.
int systemctl_run(char *const argv[]);
// systemctl daemon-reload, failure reported; its status.
int systemctl_daemon_reload();
// systemctl reload-or-try-restart unit, failure reported; its status.
int systemctl_reload_or_try_restart(const char *unit);
// systemctl stop, then reset-failed, of the unit, quietly; results ignored.
void systemctl_stop_and_reset(const char *unit);
// systemctl --no-legend --state states list-units pattern, capturing the
// listing as ul_fork_execv_getout does; its status.
int systemctl_list_units(char **out, const char *states, const char *pattern);
