#include "utility/slice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cleanup.h"
#include "utility/cgroups.h"
#include "utility/keepers.h"
#include "utility/systemctl.h"
#include "utility/systemd_tools.h"

namespace {

// "user-<uid>.slice"; the buffer holds any 32-bit uid.
void slice_name(uid_t uid, char (&name)[32]) { snprintf(name, sizeof name, "user-%u.slice", uid); }

// Fills list with "device 0" entries for every device limited now under
// property, then the empty entry. 0, or the failing status.
int add_blk_io_no_limits(PropertyList *list, const char *property, uid_t uid) {
    char slice[32];
    slice_name(uid, slice);
    char *shown = nullptr;
    char **shown_values = nullptr;
    int rc = get_unit_sd_param(slice, property, &shown, &shown_values);
    // The values point into the output: released after them.
    CString out(shown);
    Malloced<char *> values(shown_values);
    if (rc != 0) return rc;
    for (char **v = values.get(); v && *v; v++) {
        char *blank = strchr(*v, ' ');
        // "device bandwidth": a bandwidth of 0 (or one missing) is no limit.
        if (!blank || blank[1] == '\0' || blank[1] == '0') continue;
        blank[1] = '0';
        blank[2] = '\0';
        if (add_blk_io_limit(list, *v, property) != 0) return -1;
    }
    // The empty assignment resets the property as a whole, which also drops
    // devices that were limited after the show above.
    return add_blk_io_limit(list, "", property);
}

}  // namespace

int ul_set_no_limits(uid_t uid) {
    Owner<UserLimits, ul_destroy> ul(static_cast<UserLimits *>(calloc(1, sizeof(UserLimits))));
    if (!ul) {
        perror("Memory allocation failed");
        return -1;
    }
    int support = check_cg_support();
    int rc = 0;
    if (support & CG_CPU) rc = set_limit(&ul->cpu_quota, "", cpu_quota_property);
    if (rc == 0 && (support & CG_MEMORY)) rc = ul_set_memory_limit(ul.get(), UL_NO_MEMORY_LIMIT);
    if (rc == 0 && (support & CG_BLKIO)) {
        rc = add_blk_io_no_limits(&ul->blk_io_read, blk_io_read_property, uid);
        if (rc == 0) rc = add_blk_io_no_limits(&ul->blk_io_write, blk_io_write_property, uid);
    }
    if (rc == 0) rc = ul_set_limits(uid, ul.get());
    return rc;
}

int ul_set_limits(uid_t uid, const UserLimits *ul) {
    const size_t slots = ul->blk_io_read.count + ul->blk_io_write.count + 9;
    Malloced<const char *> vector(static_cast<const char **>(calloc(slots, sizeof(char *))));
    if (!vector) {
        perror("Memory allocation failed");
        return -1;
    }
    char slice[32];
    slice_name(uid, slice);
    const int support = check_cg_support();
    const char **argv = vector.get();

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
        fprintf(stderr, "Limits aren't defined\n");
        return 0;
    }

    // set-property refuses a slice that is not loaded, which is the case for
    // a user without a running session; a unit started in the slice makes
    // systemd load and activate it for the time of the change.
    char keeper[KEEPER_NAME_LEN + 1];
    if (ul_make_keeper_name(keeper) != 0) return -1;
    int rc = ul_start_keeper(keeper, slice);
    if (rc != 0) return rc;
    rc = systemctl_run(const_cast<char *const *>(argv));
    ul_stop_keeper(keeper);
    if (rc == 0) ul_stop_old_keepers(0);
    return rc;
}

int ul_apply_limits() { return systemctl_daemon_reload(); }
