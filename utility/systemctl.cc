#include "utility/systemctl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/exec.h"
#include "utility/systemd_tools.h"

namespace {

// The borrowed strings of a fixed argument vector, as execv wants them.
char *const *as_argv(const char **argv) { return const_cast<char *const *>(argv); }

}  // namespace

int ul_fork_execv_getout(char **out, char *const argv[], int quiet) {
    return fork_execv_report(out, argv[0], argv, quiet ? FORK_EXEC_QUIET : FORK_EXEC_STDERR);
}

int ul_run_panel_helper(char **out, char *const argv[]) {
    return fork_execv_report_within(out, argv[0], argv, FORK_EXEC_STDERR,
                                    PANEL_HELPER_TIME_LIMIT_S);
}

int get_unit_sd_param(const char *unit, const char *property, char **out, char ***values) {
    const char *argv[] = {SYSTEMCTL_PATH, "show", "-p", property, unit, nullptr};
    int rc = ul_fork_execv_getout(out, as_argv(argv), 0);
    if (rc != 0) return rc;
    *values = nullptr;
    if (!*out) return 0;

    size_t count = 0;
    char *line = *out;
    for (;;) {
        char *nl = strchr(line, '\n');
        if (nl) *nl = '\0';
        char *eq = strchr(line, '=');
        // A line without "=" (the empty line after the last newline too)
        // is not a property line: the values end there.
        if (!eq) break;
        char **grown = static_cast<char **>(realloc(*values, (count + 2) * sizeof(char *)));
        if (!grown) {
            perror("Memory allocation failed");
            return -1;
        }
        *values = grown;
        grown[count++] = eq + 1;
        grown[count] = nullptr;
        if (!nl) break;
        line = nl + 1;
    }
    return 0;
}

int systemctl_show(char **out, const char *unit, const char *const properties[]) {
    std::vector<const char *> argv = {SYSTEMCTL_PATH, "show"};
    for (const char *const *p = properties; *p; p++) {
        argv.push_back("-p");
        argv.push_back(*p);
    }
    argv.push_back(unit);
    argv.push_back(nullptr);
    return ul_fork_execv_getout(out, as_argv(argv.data()), 0);
}

int systemctl_run(char *const argv[]) { return fork_execv_log(SYSTEMCTL_PATH, argv, 0); }

int systemctl_daemon_reload() {
    return fork_execl_log(SYSTEMCTL_PATH, SYSTEMCTL_PATH, "daemon-reload", nullptr);
}

int systemctl_reload_or_try_restart(const char *unit) {
    return fork_execl_log(SYSTEMCTL_PATH, SYSTEMCTL_PATH, "reload-or-try-restart", unit, nullptr);
}

void systemctl_stop_and_reset(const char *unit) {
    const char *stop[] = {SYSTEMCTL_PATH, "stop", unit, nullptr};
    const char *reset[] = {SYSTEMCTL_PATH, "reset-failed", unit, nullptr};
    fork_execv_log(SYSTEMCTL_PATH, as_argv(stop), 1);
    fork_execv_log(SYSTEMCTL_PATH, as_argv(reset), 1);
}

int systemctl_list_units(char **out, const char *states, const char *pattern) {
    const char *argv[] = {SYSTEMCTL_PATH, "--no-legend", "--state", states,
                          "list-units", pattern, nullptr};
    return ul_fork_execv_getout(out, as_argv(argv), 0);
}
