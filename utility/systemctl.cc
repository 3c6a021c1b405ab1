#include "utility/systemctl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/cleanup.h"
#include "common/exec.h"
#include "utility/systemctl_internal.h"
#include "utility/systemd_tools.h"

namespace {

// The answer of systemd_version(): -1 until the first call has asked.
int systemd_version_cache = -1;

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

int systemd_version_parse(const char *text) {
    static const char word[] = "systemd ";
    if (!text || strncmp(text, word, sizeof word - 1) != 0) return 0;
    const char *p = text + sizeof word - 1;
    int version = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        // No systemd is near this; a longer number is not a version.
        if (version > 99999) return 0;
        version = version * 10 + (*p - '0');
    }
    return *p == '\0' || *p == ' ' || *p == '\n' ? version : 0;
}

int systemd_version() {
    if (systemd_version_cache >= 0) return systemd_version_cache;
    const char *argv[] = {SYSTEMCTL_PATH, "--version", nullptr};
    char *captured = nullptr;
    ul_fork_execv_getout(&captured, as_argv(argv), 1);
    CString out(captured);
    systemd_version_cache = systemd_version_parse(out.get());
    return systemd_version_cache;
}

const char *systemd_ignored_assignment(const char *text) {
    // systemd 258 and later, for a property it no longer takes: from
    // set-property "D-Bus property X is deprecated, ignoring assignment",
    // from a unit file "Support for option X= has been removed and it is
    // ignored". Either way it exits 0 and nothing is set.
    static const char *const answers[] = {"deprecated, ignoring assignment", "has been removed"};
    if (!text) return nullptr;
    for (const char *answer : answers)
        if (const char *found = strstr(text, answer)) return found;
    return nullptr;
}

int systemctl_set_property(char *const argv[]) {
    char *out_text = nullptr;
    char *err_text = nullptr;
    int rc = fork_execv_getouterr(&out_text, &err_text, SYSTEMCTL_PATH, argv);
    CString out(out_text), err(err_text);
    if (rc != 0) {
        fork_exec_report_failure(SYSTEMCTL_PATH, out.get(), err.get(), FORK_EXEC_MESSLOG);
        return rc;
    }
    if (!systemd_ignored_assignment(out.get()) && !systemd_ignored_assignment(err.get())) return 0;
    // A limit that systemd ignored did not take effect: the run fails, with
    // systemd's own words.
    if (out) fputs(out.get(), stderr);
    if (err) fputs(err.get(), stderr);
    fprintf(stderr, "systemd ignored limits of %s: they did not take effect\n", argv[2]);
    return -1;
}

int systemctl_show_units(char **out, const char *const properties[], const char *const units[],
                         size_t nunits) {
    *out = nullptr;
    size_t nprops = 0;
    while (properties[nprops]) nprops++;
    // systemctl show, then "-p" and a name for Id and each property, the
    // units and the terminating null.
    Malloced<const char *> vector(
        static_cast<const char **>(calloc(2 + 2 * (nprops + 1) + nunits + 1, sizeof(char *))));
    if (!vector) {
        perror("Memory allocation failed");
        return -1;
    }
    const char **argv = vector.get();
    size_t n = 0;
    argv[n++] = SYSTEMCTL_PATH;
    argv[n++] = "show";
    argv[n++] = "-p";
    argv[n++] = "Id";
    for (size_t i = 0; i < nprops; i++) {
        argv[n++] = "-p";
        argv[n++] = properties[i];
    }
    for (size_t i = 0; i < nunits; i++) argv[n++] = units[i];
    argv[n] = nullptr;
    return ul_fork_execv_getout(out, as_argv(argv), 1);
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

int systemctl_daemon_reload() {
    return fork_execl_log(SYSTEMCTL_PATH, SYSTEMCTL_PATH, "daemon-reload", nullptr);
}

int systemctl_reload_or_try_restart(const char *unit) {
    return fork_execl_log(SYSTEMCTL_PATH, SYSTEMCTL_PATH, "reload-or-try-restart", unit, nullptr);
}

void systemctl_stop_and_reset(const char *unit) { systemctl_stop_and_reset_units(&unit, 1); }

void systemctl_stop_and_reset_units(const char *const units[], size_t n) {
    Malloced<const char *> vector(static_cast<const char **>(calloc(n + 3, sizeof(char *))));
    if (!vector) {
        perror("Memory allocation failed");
        return;
    }
    const char **argv = vector.get();
    argv[0] = SYSTEMCTL_PATH;
    for (size_t i = 0; i < n; i++) argv[2 + i] = units[i];
    argv[n + 2] = nullptr;
    for (const char *verb : {"stop", "reset-failed"}) {
        argv[1] = verb;
        fork_execv_log(SYSTEMCTL_PATH, as_argv(argv), 1);
    }
}

int systemctl_list_units(char **out, const char *states, const char *pattern) {
    const char *argv[] = {SYSTEMCTL_PATH, "--no-legend", "--state", states,
                          "list-units", pattern, nullptr};
    return ul_fork_execv_getout(out, as_argv(argv), 0);
}

int systemctl_try_restart(const char *unit) {
    return fork_execl_log(SYSTEMCTL_PATH, SYSTEMCTL_PATH, "try-restart", unit, nullptr);
}
