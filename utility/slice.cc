#include "utility/slice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/cleanup.h"
#include "utility/cgroups.h"
#include "utility/keepers.h"
#include "utility/systemctl.h"
#include "utility/systemd_tools.h"

namespace {

// "user-<uid>.slice"; the buffer holds any 32-bit uid.
void slice_name(uid_t uid, char (&name)[32]) { snprintf(name, sizeof name, "user-%u.slice", uid); }

// Fills list with an entry lifting the limit of every device limited now
// under property ("device 0" before systemd 258, "device infinity" from
// 258 on), then the empty entry. 0, or the failing status.
int add_blk_io_no_limits(PropertyList *list, const char *property, uid_t uid,
                         const LimitProperties &props) {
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
        // "device bandwidth": a bandwidth missing or already lifted is no limit.
        if (!blank || blank[1] == '\0' || ul_bandwidth_is_lifted(props, blank + 1)) continue;
        blank[1] = '\0';
        std::string entry = std::string(*v) + props.no_bandwidth;
        if (add_blk_io_limit(list, entry.c_str(), property) != 0) return -1;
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
    const LimitProperties &props = ul_limit_properties();
    int rc = 0;
    if (support & CG_CPU) rc = set_limit(&ul->cpu_quota, "", cpu_quota_property);
    if (rc == 0 && (support & CG_MEMORY))
        rc = set_limit(&ul->memory_limit, props.no_memory_limit, props.memory);
    if (rc == 0 && (support & CG_BLKIO)) {
        rc = add_blk_io_no_limits(&ul->blk_io_read, props.blk_io_read, uid, props);
        if (rc == 0) rc = add_blk_io_no_limits(&ul->blk_io_write, props.blk_io_write, uid, props);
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
    const LimitProperties &props = ul_limit_properties();
    const char **argv = vector.get();
    // The limits under the names of this host's systemd; reserved up front,
    // so that the vector may point into them.
    std::vector<std::string> renamed;
    renamed.reserve(slots);
    auto assignment = [&](const char *a) { return renamed.emplace_back(ul_assignment_for(props, a)).c_str(); };

    size_t n = 0;
    argv[n++] = SYSTEMCTL_PATH;
    argv[n++] = "set-property";
    argv[n++] = slice;
    const size_t first_assignment = n;
    if ((support & CG_CPU) && ul->cpu_quota) argv[n++] = ul->cpu_quota;
    if ((support & CG_CPUACCT) && props.cpu_accounting) argv[n++] = props.cpu_accounting;
    if (support & CG_MEMORY) {
        if (ul->memory_limit) argv[n++] = assignment(ul->memory_limit);
        argv[n++] = "MemoryAccounting=yes";
    }
    if (support & CG_BLKIO) {
        for (uint64_t i = 0; i < ul->blk_io_read.count; i++)
            argv[n++] = assignment(ul->blk_io_read.items[i]);
        for (uint64_t i = 0; i < ul->blk_io_write.count; i++)
            argv[n++] = assignment(ul->blk_io_write.items[i]);
        argv[n++] = props.blk_io_accounting;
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
    rc = systemctl_set_property(const_cast<char *const *>(argv));
    ul_stop_keeper(keeper);
    if (rc == 0) ul_stop_old_keepers(0);
    return rc;
}

int ul_apply_limits() { return systemctl_daemon_reload(); }
