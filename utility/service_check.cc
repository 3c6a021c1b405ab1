#include "utility/service_check.h"
#include "utility/service_check_internal.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cleanup.h"
#include "utility/preload_lib.h"
#include "utility/systemctl.h"

namespace {

constexpr const char kDeleted[] = " (deleted)";

// Whether path (one line's path field) is the library, possibly marked as
// deleted.
bool names_library(const char *path, size_t len, const char *library, bool *deleted) {
    const size_t lib_len = strlen(library);
    if (len == lib_len && memcmp(path, library, len) == 0) {
        *deleted = false;
        return true;
    }
    const size_t mark = sizeof kDeleted - 1;
    if (len == lib_len + mark && memcmp(path, library, lib_len) == 0 &&
        memcmp(path + lib_len, kDeleted, mark) == 0) {
        *deleted = true;
        return true;
    }
    return false;
}

bool matches(int state, bool preloaded) {
    return preloaded ? state == PRELOAD_LOADED : state == PRELOAD_ABSENT;
}

// How long a main process is watched after systemd started it, and how
// often its map is read meanwhile.
constexpr double kSettleSeconds = 2.0;
constexpr long kSettlePollNs = 20 * 1000 * 1000;

}  // namespace

const char *preload_state_name(int state) {
    switch (state) {
    case PRELOAD_LOADED:
        return "loaded";
    case PRELOAD_STALE:
        return "stale";
    default:
        return "absent";
    }
}

int preload_state_in_maps(FILE *maps, const char *library, const char *alias,
                          ino_t installed_ino) {
    bool loaded = false, stale = false;
    char *line = nullptr;
    size_t size = 0;
    ssize_t len;
    // Freed however the loop ends.
    ScopeExit release([&] { free(line); });
    while ((len = getline(&line, &size, maps)) > 0) {
        if (line[len - 1] == '\n') line[--len] = '\0';
        // address perms offset dev inode path: the path, when there is one,
        // starts after the blanks that follow the inode.
        uintmax_t ino = 0;
        int at = -1;
        if (sscanf(line, "%*s %*s %*s %*s %ju %n", &ino, &at) != 1 || at < 0 || at >= len)
            continue;
        const char *path = line + at;
        const size_t path_len = static_cast<size_t>(len - at);
        bool deleted = false;
        if (!names_library(path, path_len, library, &deleted) &&
            !(alias && names_library(path, path_len, alias, &deleted)))
            continue;
        if (!deleted && installed_ino != 0 && ino == static_cast<uintmax_t>(installed_ino))
            loaded = true;
        else
            stale = true;
    }
    // A copy from before a replacement beside the new one still runs the
    // old code in this process.
    return stale ? PRELOAD_STALE : loaded ? PRELOAD_LOADED : PRELOAD_ABSENT;
}

double process_age_from_stat(const char *stat, long ticks_per_second, double now_since_boot) {
    // pid (comm) state ppid ... : comm may hold blanks and parentheses, so
    // the fields are counted from the last ')'. starttime is the 22nd
    // field, the 20th after the comm.
    const char *p = stat ? strrchr(stat, ')') : nullptr;
    if (!p || ticks_per_second <= 0) return -1;
    p++;
    for (int field = 3; field < 22; field++) {
        while (*p == ' ') p++;
        while (*p && *p != ' ') p++;
        if (!*p) return -1;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long start = strtoull(p, &end, 10);
    if (errno != 0 || end == p) return -1;
    const double age = now_since_boot - static_cast<double>(start) / ticks_per_second;
    return age < 0 ? 0 : age;
}

double process_age_seconds(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    File f(fopen(path, "re"));
    if (!f) return -1;
    char text[1024];
    const size_t n = fread(text, 1, sizeof text - 1, f.get());
    text[n] = '\0';
    // The process start time counts from boot, as CLOCK_BOOTTIME does.
    struct timespec now;
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
    return process_age_from_stat(text, sysconf(_SC_CLK_TCK),
                                 static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9);
}

int preload_state_of_pid(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
    File maps(fopen(path, "re"));
    if (!maps) return -1;
    // What is installed now; none at all makes every mapped copy stale.
    struct stat st;
    const ino_t installed = stat(PRELOAD_LIB_PATH, &st) == 0 ? st.st_ino : 0;
    // The kernel shows the path with links resolved.
    char resolved[PATH_MAX];
    const char *alias = realpath(PRELOAD_LIB_PATH, resolved) ? resolved : nullptr;
    errno = 0;
    int state = preload_state_in_maps(maps.get(), PRELOAD_LIB_PATH, alias, installed);
    // A read error of the map (the process ended meanwhile) is no answer.
    if (ferror(maps.get())) {
        if (errno == 0) errno = EIO;
        return -1;
    }
    return state;
}

// Polled, not waited for: nothing tells when a process has run its loader.
int preload_state_settled(pid_t pid, bool preloaded) {
    for (;;) {
        const int state = preload_state_of_pid(pid);
        if (matches(state, preloaded)) return state;
        const double age = process_age_seconds(pid);
        if (age < 0 || age >= kSettleSeconds) return state;
        struct timespec pause = {0, kSettlePollNs};
        nanosleep(&pause, nullptr);
    }
}

int service_main_pid(const char *name, pid_t *pid) {
    char *captured = nullptr;
    char **values = nullptr;
    int rc = get_unit_sd_param(name, "MainPID", &captured, &values);
    CString out(captured);
    Malloced<char *> owned_values(values);
    if (rc != 0) return rc;
    // No such line: systemd knows no main process of it.
    if (!values || !values[0]) {
        *pid = 0;
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    const long value = strtol(values[0], &end, 10);
    if (errno != 0 || end == values[0] || *end != '\0' || value < 0 || value > INT_MAX) {
        fprintf(stderr, "Unexpected MainPID of service '%s': '%s'\n", name, values[0]);
        return -1;
    }
    *pid = static_cast<pid_t>(value);
    return 0;
}

int service_settle(const char *name, bool preloaded) {
    pid_t pid = 0;
    int rc = service_main_pid(name, &pid);
    if (rc != 0) return rc;
    // Not running: it stays stopped, and starts with the drop-in as it is.
    if (pid == 0) return 0;
    const int before = preload_state_settled(pid, preloaded);
    if (matches(before, preloaded)) return 0;

    // Its reload kept the old process (a HUP handler, as sshd has): only a
    // restart starts it with the environment the drop-in now gives.
    rc = systemctl_try_restart(name);
    if (rc != 0) {
        fprintf(stderr, "Service '%s' could not be restarted to %s the preload library\n", name,
                preloaded ? "load" : "unload");
        return rc;
    }
    // The panel's log shows why the service restarted.
    printf("Service '%s' restarted: its main process (pid %d) %s the preload library after "
           "a reload\n",
           name, static_cast<int>(pid),
           before == PRELOAD_STALE ? "still ran a replaced copy of"
           : preloaded             ? "did not load"
                                   : "still had");
    fflush(stdout);

    rc = service_main_pid(name, &pid);
    if (rc != 0) return rc;
    if (pid == 0) {
        fprintf(stderr, "Service '%s' is not running after its restart\n", name);
        return -1;
    }
    const int after = preload_state_settled(pid, preloaded);
    if (after < 0) {
        fprintf(stderr, "Service '%s': can't read the memory map of its main process (pid %d): %s\n",
                name, static_cast<int>(pid), strerror(errno));
        return -1;
    }
    if (!matches(after, preloaded)) {
        fprintf(stderr,
                "Service '%s' was restarted, but its main process (pid %d) %s the preload "
                "library (%s)\n",
                name, static_cast<int>(pid), preloaded ? "does not carry" : "still carries",
                preload_state_name(after));
        return -1;
    }
    return 0;
}
