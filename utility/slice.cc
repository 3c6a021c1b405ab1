#include "utility/slice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/exec.h"
#include "utility/cgroups.h"
#include "utility/keepers.h"
#include "utility/systemd_tools.h"

namespace {

const char cpu_quota_property[] = "CPUQuota";
const char blk_io_read_property[] = "BlockIOReadBandwidth";
const char blk_io_write_property[] = "BlockIOWriteBandwidth";

// "user-<uid>.slice"; the buffer holds any 32-bit uid.
void slice_name(uid_t uid, char (&name)[32]) { snprintf(name, sizeof name, "user-%u.slice", uid); }

}  // namespace

int ul_fork_execv_getout(char **out, char *const argv[], int quiet) {
    char *err = nullptr;
    *out = nullptr;
    int rc = fork_execv_getouterr(out, &err, argv[0], argv);
    if (rc != 0) {
        if (!quiet) {
            if (*out) fputs(*out, stderr);
            // No error text at all means the stream was never read; an empty
            // one is the usual case of a program that failed silently.
            if (err)
                fprintf(stderr, "%s execution failed:\n%s", argv[0], err);
            else
                fprintf(stderr, "%s execution failed (no output)\n", argv[0]);
        }
        free(*out);
        *out = nullptr;
    }
    free(err);
    return rc;
}

int get_unit_sd_param(const char *unit, const char *property, char **out, char ***values) {
    const char *argv[] = {SYSTEMCTL_PATH, "show", "-p", property, unit, nullptr};
    int rc = ul_fork_execv_getout(out, const_cast<char *const *>(argv), 0);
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

int add_blk_io_no_limits(PropertyList *list, const char *property, uid_t uid) {
    char slice[32];
    slice_name(uid, slice);
    char *out = nullptr;
    char **values = nullptr;
    int rc = get_unit_sd_param(slice, property, &out, &values);
    if (rc != 0) {
        free(out);
        free(values);
        return rc;
    }
    for (char **v = values; v && *v; v++) {
        char *blank = strchr(*v, ' ');
        // "device bandwidth": a bandwidth of 0 (or one missing) is no limit.
        if (!blank || blank[1] == '\0' || blank[1] == '0') continue;
        blank[1] = '0';
        blank[2] = '\0';
        if (add_blk_io_limit(list, *v, property) != 0) {
            free(out);
            free(values);
            return -1;
        }
    }
    free(out);
    free(values);
    // The empty assignment resets the property as a whole, which also drops
    // devices that were limited after the show above.
    return add_blk_io_limit(list, "", property);
}

int ul_set_no_limits(uid_t uid) {
    UserLimits *ul = static_cast<UserLimits *>(calloc(1, sizeof(UserLimits)));
    if (!ul) {
        perror("Memory allocation failed");
        return -1;
    }
    int support = check_cg_support();
    int rc = 0;
    if (support & CG_CPU) rc = set_limit(&ul->cpu_quota, "", cpu_quota_property);
    if (rc == 0 && (support & CG_MEMORY)) rc = ul_set_memory_limit(ul, UL_NO_MEMORY_LIMIT);
    if (rc == 0 && (support & CG_BLKIO)) {
        rc = add_blk_io_no_limits(&ul->blk_io_read, blk_io_read_property, uid);
        if (rc == 0) rc = add_blk_io_no_limits(&ul->blk_io_write, blk_io_write_property, uid);
    }
    if (rc == 0) rc = ul_set_limits(uid, ul);
    ul_destroy(ul);
    return rc;
}

int ul_set_limits(uid_t uid, const UserLimits *ul) {
    const size_t slots = ul->blk_io_read.count + ul->blk_io_write.count + 9;
    const char **argv = static_cast<const char **>(calloc(slots, sizeof(char *)));
    if (!argv) {
        perror("Memory allocation failed");
        return -1;
    }
    char slice[32];
    slice_name(uid, slice);
    const int support = check_cg_support();

    size_t n = 0;
    argv[n++] = SYSTEMCTL_PATH;
    argv[n++] = "set-property";
    argv[n++] = slice;
    const size_t first_assignment = n;
    if ((support & CG_CPU) && ul->cpu_quota) argv[n++] = ul->cpu_quota;
    if (support & CG_CPUACCT) argv[n++] = "CPUAccounting=yes";
    if (support & CG_MEMORY) {
        if (ul->memory_limit) argv[n++] = ul->memory_limit;
        argv[n++] = "MemoryAccounting=yes";
    }
    if (support & CG_BLKIO) {
        for (uint64_t i = 0; i < ul->blk_io_read.count; i++) argv[n++] = ul->blk_io_read.items[i];
        for (uint64_t i = 0; i < ul->blk_io_write.count; i++) argv[n++] = ul->blk_io_write.items[i];
        argv[n++] = "BlockIOAccounting=yes";
    }
    argv[n] = nullptr;

    if (n == first_assignment) {
        free(argv);
        fprintf(stderr, "Limits aren't defined\n");
        return 0;
    }

    // set-property refuses a slice that is not loaded, which is the case for
    // a user without a running session; a unit started in the slice makes
    // systemd load and activate it for the time of the change.
    char keeper[KEEPER_NAME_LEN + 1];
    ul_make_keeper_name(keeper);
    int rc = ul_start_keeper(keeper, slice);
    if (rc != 0) {
        free(argv);
        return rc;
    }
    rc = fork_execv_log(SYSTEMCTL_PATH, const_cast<char *const *>(argv), 0);
    free(argv);
    ul_stop_keeper(keeper);
    if (rc == 0) ul_stop_old_keepers(0);
    return rc;
}

int ul_apply_limits() { return fork_execl_log(SYSTEMCTL_PATH, SYSTEMCTL_PATH, "daemon-reload", nullptr); }
