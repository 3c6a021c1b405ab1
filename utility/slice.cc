#include "utility/slice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/cleanup.h"
#include "utility/cgroups.h"
#include "utility/control_dropins.h"
#include "utility/keepers.h"
#include "utility/systemctl.h"
#include "utility/systemd_tools.h"

namespace {

// "user-<uid>.slice"; the buffer holds any 32-bit uid.
void slice_name(uid_t uid, char (&name)[32]) { snprintf(name, sizeof name, "user-%u.slice", uid); }

// Slices per systemctl show of a walk: the command line stays far below
// the kernel's limits whatever the number of users.
constexpr size_t kShowBatch = 256;

// 1 when a "device bandwidth" value shown under props' names limits its
// device (a bandwidth is there and is not the lifted one).
bool limits_device(const LimitProperties &props, const char *value) {
    const char *blank = strchr(value, ' ');
    return blank && blank[1] != '\0' && !ul_bandwidth_is_lifted(props, blank + 1);
}

// Fills list with an entry lifting the limit of every device limited now
// under property, as values lists them ("device bandwidth"; null: none):
// "device 0" before systemd 258, "device infinity" from 258 on; then the
// empty entry. 0, or -1 on allocation failure.
int add_blk_io_no_limits_of(PropertyList *list, const char *property, char **values,
                            const LimitProperties &props) {
    for (char **v = values; v && *v; v++) {
        if (!limits_device(props, *v)) continue;
        const char *blank = strchr(*v, ' ');
        std::string entry = std::string(*v, static_cast<size_t>(blank - *v) + 1) + props.no_bandwidth;
        if (add_blk_io_limit(list, entry.c_str(), property) != 0) return -1;
    }
    // The empty assignment resets the property as a whole, which also drops
    // devices that were limited after the show.
    return add_blk_io_limit(list, "", property);
}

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

// As add_blk_io_no_limits_of, with the values read by a show of property
// for this slice alone. 0, or the failing status.
int add_blk_io_no_limits(PropertyList *list, const char *property, uid_t uid,
                         const LimitProperties &props) {
    char slice[32];
    slice_name(uid, slice);
    ShownValues shown;
    int rc = show_values(slice, property, shown);
    if (rc != 0) return rc;
    return add_blk_io_no_limits_of(list, property, shown.values.get(), props);
}

// The values of the lines of a block that assign property: *values gets a
// null-terminated array (owned; null when there is none) pointing into the
// block, whose lines are NUL-separated and end at end. 0, or -1 on
// allocation failure.
int block_values(char *block, const char *end, const char *property, char ***values) {
    const size_t plen = strlen(property);
    size_t count = 0;
    *values = nullptr;
    for (char *line = block; line < end; line += strlen(line) + 1) {
        if (strncmp(line, property, plen) != 0 || line[plen] != '=') continue;
        char **grown = static_cast<char **>(realloc(*values, (count + 2) * sizeof(char *)));
        if (!grown) {
            perror("Memory allocation failed");
            return -1;
        }
        *values = grown;
        grown[count++] = line + plen + 1;
        grown[count] = nullptr;
    }
    return 0;
}

// Adds the zeroed devices and empty entries of both bandwidth properties
// from the slice's block of a walk's show (changed in place). 0 or -1.
int add_blk_io_no_limits_shown(UserLimits *ul, char *shown, const LimitProperties &props) {
    const size_t len = strlen(shown);
    for (size_t i = 0; i < len; i++)
        if (shown[i] == '\n') shown[i] = '\0';
    const char *end = shown + len;
    char **read_values = nullptr, **write_values = nullptr;
    int rc = block_values(shown, end, props.blk_io_read, &read_values);
    Malloced<char *> reads(read_values);
    if (rc == 0) rc = block_values(shown, end, props.blk_io_write, &write_values);
    Malloced<char *> writes(write_values);
    if (rc == 0)
        rc = add_blk_io_no_limits_of(&ul->blk_io_read, props.blk_io_read, reads.get(), props);
    if (rc == 0)
        rc = add_blk_io_no_limits_of(&ul->blk_io_write, props.blk_io_write, writes.get(), props);
    return rc;
}

// 1 when the block (len bytes of whole lines) holds the line id.
bool block_has_line(const char *block, size_t len, const char *id) {
    const size_t id_len = strlen(id);
    const char *end = block + len;
    for (const char *line = block; line < end;) {
        const char *nl = static_cast<const char *>(memchr(line, '\n', end - line));
        const size_t line_len = nl ? nl - line + 1 : end - line;
        if (line_len == id_len && memcmp(line, id, id_len) == 0) return true;
        line += line_len;
    }
    return false;
}

// Cuts a batch's listing into the blocks of its slices: shown[k] gets a
// copy of the k-th block when every block is there, in order, each naming
// its slice in its Id line; otherwise nothing is kept.
void split_shown(const char *listed, char (*names)[32], size_t count, char **shown) {
    const char *block = listed;
    size_t k = 0;
    for (; k < count && *block; k++) {
        const char *sep = strstr(block, "\n\n");
        const size_t len = sep ? static_cast<size_t>(sep - block) + 1 : strlen(block);
        char id[48];
        snprintf(id, sizeof id, "Id=%s\n", names[k]);
        if (!block_has_line(block, len, id) || !(shown[k] = strndup(block, len))) break;
        block = sep ? sep + 2 : block + len;
    }
    if (k == count && *block == '\0') return;
    for (size_t i = 0; i < count; i++) {
        free(shown[i]);
        shown[i] = nullptr;
    }
}

// Defined below with ul_set_limits, whose work it is.
int set_limits(uid_t uid, const UserLimits *ul, char *kept);

}  // namespace

int ul_set_no_limits(uid_t uid) { return ul_set_no_limits_shown(uid, nullptr, nullptr); }

int ul_set_no_limits_shown(uid_t uid, char *shown, char *kept) {
    Owner<UserLimits, ul_destroy> ul(static_cast<UserLimits *>(calloc(1, sizeof(UserLimits))));
    if (!ul) {
        perror("Memory allocation failed");
        return -1;
    }
    int support = check_cg_support();
    const LimitProperties &props = ul_limit_properties();
    const int placement = check_cg_placement();
    int rc = 0;
    if (support & CG_CPU) rc = set_limit(&ul->cpu_quota, "", cpu_quota_property);
    if (rc == 0 && (support & CG_MEMORY))
        rc = set_limit(&ul->memory_limit, props.no_memory_limit, props.memory);
    if (rc == 0 && (support & CG_MEMORY) && (placement & CG_PLACE_MEMORY_HIGH))
        rc = set_limit(&ul->memory_high, "infinity", memory_high_property);
    if (rc == 0 && (placement & CG_PLACE_PIDS))
        rc = set_limit(&ul->tasks_max, "infinity", tasks_max_property);
    if (rc == 0 && (support & CG_BLKIO)) {
        if (shown) {
            rc = add_blk_io_no_limits_shown(ul.get(), shown, props);
        } else {
            rc = add_blk_io_no_limits(&ul->blk_io_read, props.blk_io_read, uid, props);
            if (rc == 0) rc = add_blk_io_no_limits(&ul->blk_io_write, props.blk_io_write, uid, props);
        }
        // Bandwidths that earlier runs set under the legacy names before
        // 258 are lifted as well (there the empty assignment still acts).
        if (rc == 0 && &props != &modern_limit_properties) {
            rc = add_blk_io_limit(&ul->blk_io_read, "", blk_io_read_property);
            if (rc == 0) rc = add_blk_io_limit(&ul->blk_io_write, "", blk_io_write_property);
        }
    }
    // The empty assignment sets every device's IOPS limit back to "max".
    if (rc == 0 && (support & CG_BLKIO) && (placement & CG_PLACE_IO_IOPS)) {
        rc = add_blk_io_limit(&ul->io_read_iops, "", io_read_iops_property);
        if (rc == 0) rc = add_blk_io_limit(&ul->io_write_iops, "", io_write_iops_property);
    }
    if (rc == 0) rc = set_limits(uid, ul.get(), kept);
    return rc;
}

void ul_show_slices(const uid_t *uids, size_t n, char **shown) {
    const LimitProperties &props = ul_limit_properties();
    const char *const properties[] = {props.blk_io_read, props.blk_io_write, nullptr};
    ul_show_slices_with(uids, n, properties, shown);
}

void ul_show_slices_with(const uid_t *uids, size_t n, const char *const properties[],
                         char **shown) {
    for (size_t i = 0; i < n; i++) shown[i] = nullptr;
    for (size_t first = 0; first < n; first += kShowBatch) {
        const size_t count = n - first < kShowBatch ? n - first : kShowBatch;
        Malloced<char[32]> names(static_cast<char(*)[32]>(calloc(count, sizeof(char[32]))));
        Malloced<const char *> units(static_cast<const char **>(calloc(count, sizeof(char *))));
        if (!names || !units) return;  // each user then reads its own
        for (size_t k = 0; k < count; k++) {
            slice_name(uids[first + k], names.get()[k]);
            units.get()[k] = names.get()[k];
        }
        char *listed = nullptr;
        int rc = systemctl_show_units(&listed, properties, units.get(), count);
        CString out(listed);
        if (rc == 0 && out) split_shown(out.get(), names.get(), count, shown + first);
    }
}

int ul_set_limits(uid_t uid, const UserLimits *ul) { return set_limits(uid, ul, nullptr); }

int ul_set_limits_kept(uid_t uid, const UserLimits *ul, char *kept) {
    return set_limits(uid, ul, kept);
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

// Adds, under modern, the bandwidths that the slice's legacy drop-in of
// property (BlockIO*Bandwidth, as set-property wrote it) holds for devices
// this run does not set: read from the file, because systemd before 258 has
// lost the read direction's list by the time it shows it. 0, or -1 when
// the drop-in cannot be read (reported).
int carry_legacy_bandwidths(Assignments &out, uid_t uid, const char *property,
                            const char *modern, const PropertyList &run_list) {
    std::vector<std::string> values;
    int rc = control_drop_in_values(control_drop_in_path(uid, property).c_str(), property, true,
                                    &values);
    if (rc < 0) return -1;
    for (const std::string &v : values) {
        const size_t blank = v.find(' ');
        if (blank == std::string::npos || blank + 1 == v.size() ||
            ul_legacy_bandwidth_is_lifted(v.c_str() + blank + 1) || list_has_device(run_list, v.c_str()))
            continue;
        out.add_owned(std::string(modern) + '=' + v);
    }
    return 0;
}

// True when list holds the empty assignment of property: the no-limits set
// clearing the legacy names.
bool has_reset_of(const PropertyList &list, const char *property) {
    const size_t len = strlen(property);
    for (uint64_t i = 0; i < list.count; i++)
        if (strncmp(list.items[i], property, len) == 0 && strcmp(list.items[i] + len, "=") == 0)
            return true;
    return false;
}

// True when the assignment is made under one of the legacy bandwidth names.
bool is_legacy_bandwidth(const char *assignment) {
    for (const char *name : {blk_io_read_property, blk_io_write_property}) {
        const size_t len = strlen(name);
        if (strncmp(assignment, name, len) == 0 && assignment[len] == '=') return true;
    }
    return false;
}

// Adds, under modern, the limits the slice holds now under legacy that
// this run does not change. 0, or the status of the show call.
int carry_over(Assignments &out, const char *slice, const char *legacy, const char *modern,
               bool run_has_value) {
    ShownValues shown;
    int rc = show_values(slice, legacy, shown);
    if (rc != 0) return rc;
    for (char **v = shown.values.get(); v && *v; v++) {
        if (run_has_value || !is_valid_number(*v)) continue;  // "infinity", or set by this run
        out.add_owned(std::string(modern) + '=' + *v);
    }
    return 0;
}

// ul_set_limits when kept is null. Otherwise (a walk, which stops its
// keepers together and sweeps once at its end) the keeper is left running,
// its name written to kept, and there is no sweep.
int set_limits(uid_t uid, const UserLimits *ul, char *kept) {
    char slice[32];
    slice_name(uid, slice);
    const int support = check_cg_support();
    const int placement = check_cg_placement();
    const LimitProperties &props = ul_limit_properties();
    // From systemd 258 on every limit goes out under its modern name anyway.
    const bool legacy_names = &props != &modern_limit_properties;
    const bool memory_high = (support & CG_MEMORY) && (placement & CG_PLACE_MEMORY_HIGH);
    const bool io_iops = (support & CG_BLKIO) && (placement & CG_PLACE_IO_IOPS);
    // systemd 252 takes a slice's memory limit from MemoryMax= alone as soon
    // as it has MemoryHigh=: a limit under the legacy name would silently
    // stop reaching the kernel. So where MemoryHigh= exists, every memory
    // limit also goes out under its modern name.
    const bool memory_v2 = legacy_names && memory_high;
    Assignments a;
    // Bandwidths go out under IO*BandwidthMax= on every version (see
    // utility/limits.h); "0", no limit under the legacy names, becomes
    // "infinity". The empty legacy assignments of the no-limits set stay
    // as they are before 258, and are not sent from 258 on, which ignores
    // those names.
    auto add_bandwidths = [&](const PropertyList &list, const char *name) {
        for (uint64_t i = 0; i < list.count; i++) {
            const char *entry = list.items[i];
            if (is_legacy_bandwidth(entry) && strchr(entry, '=')[1] == '\0') {
                if (legacy_names) a.add(entry);
                continue;
            }
            a.add_owned(modern_bandwidth(entry, name));
        }
    };

    a.add(SYSTEMCTL_PATH);
    a.add("set-property");
    a.add(slice);
    const size_t first_assignment = a.argv.size();
    if ((support & CG_CPU) && ul->cpu_quota) a.add(ul->cpu_quota);
    if ((support & CG_CPUACCT) && props.cpu_accounting) a.add(props.cpu_accounting);
    if (support & CG_MEMORY) {
        if (ul->memory_limit) a.add_owned(ul_assignment_for(props, ul->memory_limit));
        if (memory_v2 && ul->memory_limit) a.add_owned(renamed(ul->memory_limit, "MemoryMax"));
        if (memory_high && ul->memory_high) {
            if (memory_v2 && !ul->memory_limit &&
                strcmp(ul->memory_high, "MemoryHigh=infinity") != 0) {
                int rc = carry_over(a, slice, memory_property, "MemoryMax", false);
                if (rc != 0) return rc;
            }
            a.add(ul->memory_high);
        }
        a.add("MemoryAccounting=yes");
    }
    if ((placement & CG_PLACE_PIDS) && ul->tasks_max) a.add(ul->tasks_max);
    if (support & CG_BLKIO) {
        add_bandwidths(ul->blk_io_read, props.blk_io_read);
        add_bandwidths(ul->blk_io_write, props.blk_io_write);
        // Before 258, systemd takes a slice's bandwidths from IO*= alone as
        // soon as it has any device there: bandwidths that an earlier run
        // set under the legacy names would stop reaching the kernel. They
        // come along, unless this is the no-limits set, which lifts them.
        const bool io_devices = has_device_entry(ul->blk_io_read) ||
                                has_device_entry(ul->blk_io_write) ||
                                (io_iops && (has_device_entry(ul->io_read_iops) ||
                                             has_device_entry(ul->io_write_iops)));
        if (legacy_names && io_devices && !has_reset_of(ul->blk_io_read, blk_io_read_property)) {
            int rc = carry_legacy_bandwidths(a, uid, blk_io_read_property, props.blk_io_read,
                                             ul->blk_io_read);
            if (rc == 0)
                rc = carry_legacy_bandwidths(a, uid, blk_io_write_property, props.blk_io_write,
                                             ul->blk_io_write);
            if (rc != 0) return rc;
        }
        if (io_iops) {
            for (uint64_t i = 0; i < ul->io_read_iops.count; i++) a.add(ul->io_read_iops.items[i]);
            for (uint64_t i = 0; i < ul->io_write_iops.count; i++) a.add(ul->io_write_iops.items[i]);
        }
        a.add(props.blk_io_accounting);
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
    rc = systemctl_set_property(const_cast<char *const *>(a.argv.data()));
    if (kept) {
        memcpy(kept, keeper, sizeof keeper);
        return rc;
    }
    ul_stop_keeper(keeper);
    if (rc == 0) ul_stop_old_keepers(0);
    return rc;
}

}  // namespace

int ul_apply_limits() { return systemctl_daemon_reload(); }
