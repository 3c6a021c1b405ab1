#include "utility/slice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// The values of one property of a unit as systemctl show gives them.
struct ShownValues {
    CString out;
    Malloced<char *> values;  // point into out; released first
};

// Reads property of unit into shown; 0, or the failing status.
int show_values(const char *unit, const char *property, ShownValues &shown) {
    char *out = nullptr;
    char **values = nullptr;
    int rc = get_unit_sd_param(unit, property, &out, &values);
    shown.out.reset(out);
    shown.values.reset(values);
    return rc;
}

// The blank of a "device bandwidth" value that limits its device, or null
// when the value is no limit (a bandwidth of 0, or none at all).
char *device_limit_blank(char *value) {
    char *blank = strchr(value, ' ');
    return blank && blank[1] != '\0' && blank[1] != '0' ? blank : nullptr;
}

// Fills list with "device 0" entries for every device limited now under
// property, then the empty entry. 0, or the failing status.
int add_blk_io_no_limits(PropertyList *list, const char *property, uid_t uid) {
    char slice[32];
    slice_name(uid, slice);
    ShownValues shown;
    int rc = show_values(slice, property, shown);
    if (rc != 0) return rc;
    for (char **v = shown.values.get(); v && *v; v++) {
        char *blank = device_limit_blank(*v);
        if (!blank) continue;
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
    int placement = check_cg_placement();
    int rc = 0;
    if (support & CG_CPU) rc = set_limit(&ul->cpu_quota, "", cpu_quota_property);
    if (rc == 0 && (support & CG_MEMORY)) rc = ul_set_memory_limit(ul.get(), UL_NO_MEMORY_LIMIT);
    if (rc == 0 && (support & CG_MEMORY) && (placement & CG_PLACE_MEMORY_HIGH))
        rc = set_limit(&ul->memory_high, "infinity", memory_high_property);
    if (rc == 0 && (placement & CG_PLACE_PIDS))
        rc = set_limit(&ul->tasks_max, "infinity", tasks_max_property);
    if (rc == 0 && (support & CG_BLKIO)) {
        rc = add_blk_io_no_limits(&ul->blk_io_read, blk_io_read_property, uid);
        if (rc == 0) rc = add_blk_io_no_limits(&ul->blk_io_write, blk_io_write_property, uid);
    }
    // The empty assignment sets every device's IOPS limit back to "max".
    if (rc == 0 && (support & CG_BLKIO) && (placement & CG_PLACE_IO_IOPS)) {
        rc = add_blk_io_limit(&ul->io_read_iops, "", io_read_iops_property);
        if (rc == 0) rc = add_blk_io_limit(&ul->io_write_iops, "", io_write_iops_property);
    }
    if (rc == 0) rc = ul_set_limits(uid, ul.get());
    return rc;
}

namespace {

// The assignments of one set-property call and the strings they point to.
struct Assignments {
    std::vector<const char *> argv;
    std::deque<std::string> owned;  // a deque keeps the strings in place

    void add(const char *a) { argv.push_back(a); }
    void add_owned(std::string a) {
        owned.push_back(std::move(a));
        argv.push_back(owned.back().c_str());
    }
};

// "Name=value" with the name replaced: the same value under another
// property.
std::string renamed(const char *assignment, const char *name) {
    const char *eq = strchr(assignment, '=');
    return std::string(name) + (eq ? eq : "=");
}

// A bandwidth entry under its IO*BandwidthMax= name. systemd takes "0" as
// no limit only under the BlockIO* names; the modern ones say "infinity".
std::string modern_bandwidth(const char *assignment, const char *name) {
    std::string a = renamed(assignment, name);
    size_t blank = a.find(' ');
    if (blank != std::string::npos && a.compare(blank + 1, std::string::npos, "0") == 0)
        a.replace(blank + 1, std::string::npos, "infinity");
    return a;
}

// True when list holds an entry (under any name) for the device at the
// start of value ("/dev/sda 100").
bool list_has_device(const PropertyList &list, const char *value) {
    const char *blank = strchr(value, ' ');
    if (!blank) return false;
    const size_t len = static_cast<size_t>(blank - value);
    for (uint64_t i = 0; i < list.count; i++) {
        const char *eq = strchr(list.items[i], '=');
        if (eq && strncmp(eq + 1, value, len) == 0 && eq[1 + len] == ' ') return true;
    }
    return false;
}

// True when list holds an entry for a device, not only the empty one that
// resets the property.
bool has_device_entry(const PropertyList &list) {
    for (uint64_t i = 0; i < list.count; i++) {
        const char *eq = strchr(list.items[i], '=');
        if (eq && eq[1]) return true;
    }
    return false;
}

// Adds, under modern, the limits the slice holds now under legacy that
// this run does not change. 0, or the status of the show call.
int carry_over(Assignments &out, const char *slice, const char *legacy, const char *modern,
               const PropertyList *run_list, bool run_has_value) {
    ShownValues shown;
    int rc = show_values(slice, legacy, shown);
    if (rc != 0) return rc;
    for (char **v = shown.values.get(); v && *v; v++) {
        if (run_list) {
            if (!device_limit_blank(*v) || list_has_device(*run_list, *v)) continue;
        } else if (run_has_value || !is_valid_number(*v)) {
            continue;  // "infinity", or a memory limit this run sets itself
        }
        out.add_owned(std::string(modern) + '=' + *v);
    }
    return 0;
}

}  // namespace

int ul_set_limits(uid_t uid, const UserLimits *ul) {
    char slice[32];
    slice_name(uid, slice);
    const int support = check_cg_support();
    const int placement = check_cg_placement();
    // systemd 252 takes a slice's memory limit from MemoryMax= alone as soon
    // as it has MemoryHigh=, and its bandwidths from IO*BandwidthMax= alone
    // as soon as it has any IO* setting (IOPS included): the limits under the
    // legacy names would silently stop reaching the kernel. So where these
    // v2-only limits exist, every memory limit and bandwidth also goes out
    // under its modern name.
    const bool memory_v2 = (support & CG_MEMORY) && (placement & CG_PLACE_MEMORY_HIGH);
    const bool io_v2 = (support & CG_BLKIO) && (placement & CG_PLACE_IO_IOPS);

    Assignments a;
    a.add(SYSTEMCTL_PATH);
    a.add("set-property");
    a.add(slice);
    const size_t first_assignment = a.argv.size();
    if ((support & CG_CPU) && ul->cpu_quota) a.add(ul->cpu_quota);
    if (support & CG_CPUACCT) a.add("CPUAccounting=yes");
    if (support & CG_MEMORY) {
        if (ul->memory_limit) a.add(ul->memory_limit);
        if (memory_v2 && ul->memory_limit) a.add_owned(renamed(ul->memory_limit, "MemoryMax"));
        if (memory_v2 && ul->memory_high) {
            if (!ul->memory_limit && strcmp(ul->memory_high, "MemoryHigh=infinity") != 0) {
                int rc = carry_over(a, slice, memory_property, "MemoryMax", nullptr, false);
                if (rc != 0) return rc;
            }
            a.add(ul->memory_high);
        }
        a.add("MemoryAccounting=yes");
    }
    if ((placement & CG_PLACE_PIDS) && ul->tasks_max) a.add(ul->tasks_max);
    if (support & CG_BLKIO) {
        for (uint64_t i = 0; i < ul->blk_io_read.count; i++) a.add(ul->blk_io_read.items[i]);
        for (uint64_t i = 0; i < ul->blk_io_write.count; i++) a.add(ul->blk_io_write.items[i]);
        if (io_v2) {
            const bool iops = has_device_entry(ul->io_read_iops) || has_device_entry(ul->io_write_iops);
            for (uint64_t i = 0; i < ul->blk_io_read.count; i++)
                a.add_owned(modern_bandwidth(ul->blk_io_read.items[i], "IOReadBandwidthMax"));
            for (uint64_t i = 0; i < ul->blk_io_write.count; i++)
                a.add_owned(modern_bandwidth(ul->blk_io_write.items[i], "IOWriteBandwidthMax"));
            // Bandwidths set before IOPS came to this host live under the
            // legacy names only; they move over with the first IOPS limit.
            if (iops) {
                int rc = carry_over(a, slice, blk_io_read_property, "IOReadBandwidthMax",
                                    &ul->blk_io_read, false);
                if (rc == 0)
                    rc = carry_over(a, slice, blk_io_write_property, "IOWriteBandwidthMax",
                                    &ul->blk_io_write, false);
                if (rc != 0) return rc;
            }
            for (uint64_t i = 0; i < ul->io_read_iops.count; i++) a.add(ul->io_read_iops.items[i]);
            for (uint64_t i = 0; i < ul->io_write_iops.count; i++) a.add(ul->io_write_iops.items[i]);
        }
        a.add("BlockIOAccounting=yes");
    }

    if (a.argv.size() == first_assignment) {
        fprintf(stderr, "Limits aren't defined\n");
        return 0;
    }
    a.add(nullptr);

    // set-property refuses a slice that is not loaded, which is the case for
    // a user without a running session; a unit started in the slice makes
    // systemd load and activate it for the time of the change.
    char keeper[KEEPER_NAME_LEN + 1];
    if (ul_make_keeper_name(keeper) != 0) return -1;
    int rc = ul_start_keeper(keeper, slice);
    if (rc != 0) return rc;
    rc = systemctl_run(const_cast<char *const *>(a.argv.data()));
    ul_stop_keeper(keeper);
    if (rc == 0) ul_stop_old_keepers(0);
    return rc;
}

int ul_apply_limits() { return systemctl_daemon_reload(); }
