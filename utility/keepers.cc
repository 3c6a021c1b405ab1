#include "utility/keepers.h"
#include "utility/keepers_internal.h"

#include <errno.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/cleanup.h"
#include "common/exec.h"
#include "utility/limits.h"
#include "utility/systemctl.h"
#include "utility/systemd_tools.h"

const char keeper_chars[] = "0123456789abcdefghijklmnopqrstuvwxyz";

namespace {

const char keeper_prefix[] = "lumivor-keeper-";
const char keeper_suffix[] = ".service";
const char keeper_pattern[] = "lumivor-keeper-*.service";
constexpr size_t keeper_random_len = 40;
static_assert(sizeof keeper_prefix - 1 + keeper_random_len + sizeof keeper_suffix - 1 ==
              KEEPER_NAME_LEN);

bool is_keeper_name(const char *s, size_t len) {
    const size_t plen = sizeof keeper_prefix - 1, slen = sizeof keeper_suffix - 1;
    return len >= plen + slen && strncmp(s, keeper_prefix, plen) == 0 &&
           strncmp(s + len - slen, keeper_suffix, slen) == 0;
}

// The keeper named by a list-units line, terminated in place, or null when
// the line names none. systemd 252 puts a status column before the name
// even with --no-legend: a blank, or for a failed unit a mark ("\u25cf",
// or "*" outside UTF-8 locales). Only our own units are ever picked, so
// nothing else the listing might hold is stopped.
char *keeper_in_line(char *line) {
    for (int token = 0; token < 2; token++) {
        line += strspn(line, " \t");
        size_t len = strcspn(line, " \t");
        if (is_keeper_name(line, len)) {
            line[len] = '\0';
            return line;
        }
        // Anything longer than one glyph is not the status mark.
        if (len == 0 || len > 3) break;
        line += len;
    }
    return nullptr;
}

// The exit time of the unit's main process, or 0 when it cannot be read
// (then the unit is left alone). *ok tells the two apart.
uint64_t keeper_exit_us(const char *unit, int *ok) {
    char *shown = nullptr;
    char **shown_values = nullptr;
    int rc = get_unit_sd_param(unit, "ExecMainExitTimestampMonotonic", &shown, &shown_values);
    // The values point into the output: released after them.
    CString out(shown);
    Malloced<char *> values(shown_values);
    *ok = 0;
    if (rc != 0 || !values || !values.get()[0] || !is_valid_number(values.get()[0])) return 0;
    *ok = 1;
    return strtoull(values.get()[0], nullptr, 10);
}

}  // namespace

int ul_make_keeper_name(char *name) {
    // Runs started in the same instant must not draw the same name, so the
    // characters come from the kernel's generator, never from a seed of
    // ours. Bytes from 252 up are dropped: 252 is 7 * 36, which keeps the
    // 36 characters equally likely.
    char *p = stpcpy(name, keeper_prefix);
    size_t made = 0;
    while (made < keeper_random_len) {
        unsigned char bytes[64];
        ssize_t n = getrandom(bytes, sizeof bytes, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            perror("getrandom() failed");
            return -1;
        }
        for (ssize_t i = 0; i < n && made < keeper_random_len; i++)
            if (bytes[i] < 252) p[made++] = keeper_chars[bytes[i] % 36];
    }
    strcpy(p + made, keeper_suffix);
    return 0;
}

int keeper_refused_as_destructive(const char *err) {
    // systemd's own words, which it does not translate: "Transaction for
    // UNIT/start is destructive (SLICE has 'stop' job queued, ...)".
    return err && strstr(err, " is destructive") != nullptr;
}

int ul_start_keeper(char *name, const char *slice) {
    // When a user's last session ends, systemd 258 and later queue a stop
    // job for the slice, and a unit started in it meanwhile is refused as a
    // destructive transaction. The job finishes as soon as the user's last
    // processes are gone: wait for it, with a fresh name each time (the
    // refused unit may still be loaded under the old one), rather than
    // fail the user's change for a session that happened to end just now.
    constexpr int kWaitMs = 20000;
    int waited_ms = 0, pause_ms = 50;
    for (;;) {
        const char *argv[] = {SYSTEMD_RUN_PATH, "-r", "--unit", name, "--slice", slice, "echo",
                              nullptr};
        char *out_text = nullptr, *err_text = nullptr;
        int rc = fork_execv_getouterr(&out_text, &err_text, SYSTEMD_RUN_PATH,
                                      const_cast<char *const *>(argv));
        CString out(out_text), err(err_text);
        if (rc == 0) return 0;
        if (!keeper_refused_as_destructive(err.get()) || waited_ms >= kWaitMs ||
            ul_make_keeper_name(name) != 0) {
            fork_exec_report_failure(SYSTEMD_RUN_PATH, out.get(), err.get(), FORK_EXEC_MESSLOG);
            return rc;
        }
        struct timespec pause = {0, static_cast<long>(pause_ms) * 1000000};
        nanosleep(&pause, nullptr);
        waited_ms += pause_ms;
        if (pause_ms < 800) pause_ms *= 2;
    }
}

void ul_stop_keeper(const char *name) { systemctl_stop_and_reset(name); }

void ul_stop_keepers(const char (*names)[KEEPER_NAME_LEN + 1], size_t n) {
    // Units per run: the command line stays far below the kernel's limits.
    constexpr size_t kBatch = 256;
    const char *units[kBatch];
    size_t count = 0;
    for (size_t i = 0; i < n; i++) {
        if (names[i][0] != '\0') units[count++] = names[i];
        if (count == kBatch || (i + 1 == n && count > 0)) {
            systemctl_stop_and_reset_units(units, count);
            count = 0;
        }
    }
}

int keeper_is_old(uint64_t now_us, uint64_t exit_us) {
    return exit_us < now_us && now_us - exit_us > KEEPER_MAX_AGE_US;
}

uint64_t keeper_clock_us(int clock_result, const struct timespec *ts) {
    if (clock_result != 0) {
        perror("clock_gettime(CLOCK_MONOTONIC, &ts) failed");
        return UINT64_MAX;
    }
    const uint64_t usec = static_cast<uint64_t>(ts->tv_nsec) / 1000;
    if (ts->tv_sec < 0 || ts->tv_nsec < 0 ||
        static_cast<uint64_t>(ts->tv_sec) > (UINT64_MAX - usec) / 1000000) {
        fprintf(stderr, "Strange result of clock_gettime(CLOCK_MONOTONIC, &ts)\n");
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(ts->tv_sec) * 1000000 + usec;
}

int ul_stop_old_keepers(int force) {
    char *listed = nullptr;
    int rc = systemctl_list_units(&listed, "exited,failed", keeper_pattern);
    CString out(listed);
    if (rc != 0) return rc;

    struct timespec ts = {};
    int clock_result = clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now_us = keeper_clock_us(clock_result, &ts);

    for (char *line = out.get(); line && *line;) {
        char *nl = strchr(line, '\n');
        if (nl) *nl = '\0';
        if (char *unit = keeper_in_line(line)) {
            int ok = 1;
            uint64_t exit_us = force ? 0 : keeper_exit_us(unit, &ok);
            if (force || (ok && keeper_is_old(now_us, exit_us))) systemctl_stop_and_reset(unit);
        }
        line = nl ? nl + 1 : nullptr;
    }
    return 0;
}
