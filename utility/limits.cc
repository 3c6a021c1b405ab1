/*
 * Checks limit options from the command line and stores each as an owned "Name=value" string in a
 * UserLimits: single limits in char * slots, per-device limits in PropertyLists. Each setter first
 * tests host support (cg_support, computed by check_cg_support in ul_init, which must run before
 * any setter, or check_cg_placement), then the repeat rule in perror_existing_limit, then the
 * value, and builds the string with set_limit. Device limits pass through get_blk_io_limit_as,
 * which resolves the device to a path, and add_blk_io_limit, which refuses a second, different
 * value for the same device. ul_assignment_for and the bandwidth tests map stored names and shown
 * values to the host's systemd generation.
 */
#include "utility/limits.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utility/blkdev.h"
#include "utility/cgroups.h"
#include "utility/reports.h"
#include "utility/str_list.h"
#include "utility/systemctl.h"

namespace {

const char cpu_quota_name[] = "CPU quota";
const char memory_name[] = "memory";
const char tasks_name[] = "tasks max";
const char memory_high_name[] = "memory high";
// The largest device-plus-value text get_vhosts_optarg accepts.
constexpr size_t kMaxVhostsText = 4095;

// The value part of a stored "Name=value" assignment.
const char *assignment_value(const char *assignment) {
    // Without '=' the whole text is returned; "MemoryLimit=100" gives "100".
    const char *eq = strchr(assignment, '=');
    return eq ? eq + 1 : assignment;
}

int add_blk_io_limit_from_option(PropertyList *list, const char *text, const char *name) {
    if (!(cg_support & CG_BLKIO)) {
        fprintf(stderr, "BlkIO limit is not supported on this OS configuration\n");
        return -1;
    }
    std::string entry;
    // entry becomes "/dev/<device> <value>" here, or nothing is added.
    if (get_blk_io_limit(text, entry) != 0) return -1;
    return add_blk_io_limit(list, entry.c_str(), name);
}

// 1 when text is a whole unsigned 64-bit decimal number above 0.
int is_positive_number(const char *text) {
    if (!is_valid_number(text)) return 0;
    // "0" and "000" pass is_valid_number yet give 0 here; an out-of-range number is already
    // refused above.
    return strtoull(text, nullptr, 10) != 0;
}

void perror_not_positive(const char *label, const char *text) {
    fprintf(stderr, "No or invalid value for %s, expected a positive number: '%s'\n", label, text);
}

int add_io_iops_limit_from_option(PropertyList *list, const char *text, const char *name) {
    if (ul_io_iops_supported(name) != 0) return -1;
    std::string entry;
    if (get_blk_io_limit_as(text, "IOPS for BlkIO device ", is_positive_number, entry) != 0)
        return -1;
    return add_blk_io_limit(list, entry.c_str(), name);
}

}  // namespace

const LimitProperties &ul_limit_properties() {
    // kModernLimitsSystemd decides; a version below it, or unread, keeps the legacy names.
    return systemd_version() >= kModernLimitsSystemd ? modern_limit_properties
                                                     : legacy_limit_properties;
}

std::string ul_assignment_for(const LimitProperties &props, const char *assignment) {
    const char *eq = strchr(assignment, '=');
    if (!eq) return assignment;
    const std::string name(assignment, static_cast<size_t>(eq - assignment));
    // Names of either generation are recognised, so a stored set converts in both directions. E.g.
    // with modern props, "MemoryLimit=5" matches the legacy memory name and becomes "MemoryMax=5";
    // "BlockIOReadBandwidth=/dev/vda 5" becomes "IOReadBandwidthMax=/dev/vda 5"; "CPUQuota=50%"
    // matches nothing and stays.
    const LimitProperties *generations[] = {&legacy_limit_properties, &modern_limit_properties};
    for (const LimitProperties *g : generations) {
        const char *renamed = name == g->memory                  ? props.memory
                              : name == g->blk_io_read           ? props.blk_io_read
                              : name == g->blk_io_write          ? props.blk_io_write
                              : name == blk_io_read_property     ? props.blk_io_read
                              : name == blk_io_write_property    ? props.blk_io_write
                                                                 : nullptr;
        // std::string(eq) keeps the '=' and the value unchanged.
        if (renamed) return renamed + std::string(eq);
    }
    return assignment;
}

int ul_bandwidth_is_lifted(const LimitProperties &props, const char *bandwidth) {
    // systemd shows a lifted IO*BandwidthMax entry as the largest number.
    return strcmp(bandwidth, props.no_bandwidth) == 0 ||
           strcmp(bandwidth, "18446744073709551615") == 0;
}

int ul_legacy_bandwidth_is_lifted(const char *bandwidth) {
    // Under the BlockIO* names a bandwidth of 0 is no limit, whatever
    // follows the 0.
    return bandwidth[0] == '0' || ul_bandwidth_is_lifted(legacy_limit_properties, bandwidth);
}

int is_valid_number(const char *text) {
    // Digits and nothing else: strtoull alone would also take leading
    // blanks and a "+", and negate a "-" number without a range error, so
    // that " -1" passed as 18446744073709551615.
    if (!text || !*text || text[strspn(text, "0123456789")] != '\0') return 0;
    // strtoull sets errno only on error, so it is cleared first.
    errno = 0;
    strtoull(text, nullptr, 10);
    return errno == ERANGE ? 0 : 1;
}

int set_limit(char **slot, const char *value, const char *name) {
    // Room for name, '=', value and the terminator: hence + 2.
    size_t len = strlen(name) + strlen(value) + 2;
    char *s = static_cast<char *>(malloc(len));
    if (!s) {
        *slot = nullptr;
        perror("Memory allocation failed");
        return -1;
    }
    snprintf(s, len, "%s=%s", name, value);
    *slot = s;
    return 0;
}

int perror_existing_limit(const char *label, const char *old_value, const char *new_value) {
    // Plain text comparison: "100" and "0100" are two different limits.
    if (strcmp(old_value, new_value) == 0) {
        fprintf(stderr, "Skip same limit for the %s: '%s'\n", label, new_value);
        return 0;
    }
    fprintf(stderr, "Fail to set two different limits for the %s: '%s' and '%s'\n", label,
            old_value, new_value);
    return -1;
}

UserLimits *ul_init() {
    check_cg_support();
    // Zeroed memory is the empty set: null slots and lists with no items.
    UserLimits *ul = static_cast<UserLimits *>(calloc(1, sizeof(UserLimits)));
    if (!ul) perror("Memory allocation failed");
    return ul;
}

void ul_destroy(UserLimits *ul) {
    if (!ul) return;
    free(ul->cpu_quota);
    free(ul->memory_limit);
    str_list_free(&ul->blk_io_read);
    str_list_free(&ul->blk_io_write);
    free(ul->tasks_max);
    free(ul->memory_high);
    str_list_free(&ul->io_read_iops);
    str_list_free(&ul->io_write_iops);
    free(ul);
}

int ul_set_cpu_quota(UserLimits *ul, const char *text) {
    if (!(cg_support & CG_CPU)) {
        fprintf(stderr, "CPU quota limit is not supported on this OS configuration\n");
        return -1;
    }
    // A repeat never reaches the value checks; it is judged only against the first value.
    if (ul->cpu_quota) {
        // Compare the numbers as given, without the percent sign stored
        // with them.
        std::string first = assignment_value(ul->cpu_quota);
        // "CPUQuota=50%" gives "50", equal to a repeated "50"; a stored "CPUQuota=" gives "" and
        // matches only another empty text.
        if (!first.empty() && first.back() == '%') first.pop_back();
        return perror_existing_limit(cpu_quota_name, first.c_str(), text);
    }
    // The empty text is taken before the number check, which refuses it, and is stored as
    // "CPUQuota=".
    if (*text == '\0') return set_limit(&ul->cpu_quota, "", cpu_quota_property);
    if (is_valid_number(text)) {
        // systemd takes a percentage with a single percent sign ("50%");
        // a doubled sign is refused as an invalid quota.
        std::string value = std::string(text) + '%';
        return set_limit(&ul->cpu_quota, value.c_str(), cpu_quota_property);
    }
    fprintf(stderr, "No or invalid value for %s, expected a number: '%s'\n", cpu_quota_name, text);
    return -1;
}

int ul_set_memory_limit(UserLimits *ul, const char *text) {
    if (!(cg_support & CG_MEMORY)) {
        fprintf(stderr, "Memory limit is not supported on this OS configuration\n");
        return -1;
    }
    if (ul->memory_limit)
        return perror_existing_limit(memory_name, assignment_value(ul->memory_limit), text);
    // Unlike tasks, 0 is taken here: any whole 64-bit number passes.
    if (is_valid_number(text)) return set_limit(&ul->memory_limit, text, memory_property);
    fprintf(stderr, "No or invalid value for %s, expected a number: '%s'\n", memory_name, text);
    return -1;
}

int ul_add_blk_io_read_limit(UserLimits *ul, const char *text) {
    return add_blk_io_limit_from_option(&ul->blk_io_read, text, blk_io_read_property);
}

int ul_add_blk_io_write_limit(UserLimits *ul, const char *text) {
    return add_blk_io_limit_from_option(&ul->blk_io_write, text, blk_io_write_property);
}

int ul_set_tasks_max(UserLimits *ul, const char *text) {
    // Tasks depend on where the pids controller is placed, not on cg_support.
    if (!(check_cg_placement() & CG_PLACE_PIDS)) {
        fprintf(stderr,
                "Tasks limit is not supported on this OS configuration: TasksMax= needs the pids "
                "cgroup controller\n");
        return -1;
    }
    if (ul->tasks_max) return perror_existing_limit(tasks_name, assignment_value(ul->tasks_max), text);
    if (is_positive_number(text)) return set_limit(&ul->tasks_max, text, tasks_max_property);
    perror_not_positive(tasks_name, text);
    return -1;
}

int ul_set_memory_high(UserLimits *ul, const char *text) {
    if (!(cg_support & CG_MEMORY) || !(check_cg_placement() & CG_PLACE_MEMORY_HIGH)) {
        fprintf(stderr,
                "Memory high limit is not supported on this OS configuration: MemoryHigh= takes "
                "effect only with the memory controller on cgroup v2\n");
        return -1;
    }
    if (ul->memory_high)
        return perror_existing_limit(memory_high_name, assignment_value(ul->memory_high), text);
    if (is_valid_number(text)) return set_limit(&ul->memory_high, text, memory_high_property);
    fprintf(stderr, "No or invalid value for %s, expected a number: '%s'\n", memory_high_name,
            text);
    return -1;
}

int ul_io_iops_supported(const char *property) {
    // Both the io support bit and the IOPS placement are needed.
    if ((cg_support & CG_BLKIO) && (check_cg_placement() & CG_PLACE_IO_IOPS)) return 0;
    fprintf(stderr,
            "BlkIO IOPS limit is not supported on this OS configuration: %s= takes effect only "
            "with the io controller on cgroup v2\n",
            property);
    return -1;
}

int ul_add_io_read_iops_limit(UserLimits *ul, const char *text) {
    return add_io_iops_limit_from_option(&ul->io_read_iops, text, io_read_iops_property);
}

int ul_add_io_write_iops_limit(UserLimits *ul, const char *text) {
    return add_io_iops_limit_from_option(&ul->io_write_iops, text, io_write_iops_property);
}

int get_blk_io_limit(const char *text, std::string &out) {
    return get_blk_io_limit_as(text, "speed for BlkIO device ", is_valid_number, out);
}

int get_blk_io_limit_as(const char *text, const char *label_prefix, int (*valid)(const char *),
                        std::string &out) {
    // The whole text takes part, however long: a cut would turn
    // "vda <many blanks> 5000000" into a limit of 5.
    static const char separators[] = "\r\n\t ";
    // The device name ends at the first blank, tab or line end; every separator after it is
    // skipped, and the rest, to the end, is the value. "vda \t 5000000" gives "vda" and "5000000";
    // "vda 50 0" gives "50 0", which fails valid; "vda" alone gives "", which fails too.
    size_t name_len = strcspn(text, separators);
    const char *value = text + name_len;
    value += strspn(value, separators);
    std::string name(text, name_len);

    // The path is owned and freed below on both outcomes; a failed lookup returns without touching
    // out.
    char *path = get_blk_io_dev_path_by_name(0, name.c_str());
    if (!path) return -1;
    int rc = 0;
    if (valid(value)) {
        out = std::string(path) + ' ' + value;
    } else {
        std::string label = std::string(label_prefix) + path;
        // The message is chosen by which test was passed in.
        if (valid == is_valid_number)
            fprintf(stderr, "No or invalid value for %s, expected a number: '%s'\n",
                    label.c_str(), value);
        else
            perror_not_positive(label.c_str(), value);
        rc = -1;
    }
    free(path);
    return rc;
}

int add_blk_io_limit(PropertyList *list, const char *entry, const char *name) {
    // An empty entry skips the repeat check and is always appended.
    if (*entry) {
        const char *blank = strchr(entry, ' ');
        size_t dev_len = blank ? static_cast<size_t>(blank - entry) : strlen(entry);
        size_t name_len = strlen(name);
        for (uint64_t i = 0; i < list->count; i++) {
            const char *s = list->items[i];
            // Only items of this property count; the '=' test stops "IOReadIOPSMax" from matching
            // a longer name with the same start.
            if (strncmp(s, name, name_len) != 0 || s[name_len] != '=') continue;
            const char *dev = s + name_len + 1;
            // The blank after the device keeps "/dev/vda" from matching "/dev/vda1".
            if (strncmp(dev, entry, dev_len) != 0 || dev[dev_len] != ' ') continue;
            std::string label = "BlkIO device " + std::string(entry, dev_len);
            // A repeat for the same device appends nothing: an equal value returns 0, a different
            // one -1.
            return perror_existing_limit(label.c_str(), dev + dev_len + 1, blank ? blank + 1 : "");
        }
    }
    // Ensures items[count] exists; count grows only after set_limit has filled it, so a failure
    // leaves the list as it was.
    if (str_list_reserve(list) != 0) {
        perror("Memory allocation failed");
        return -1;
    }
    if (set_limit(&list->items[list->count], entry, name) != 0) return -1;
    list->count++;
    return 0;
}

int get_vhosts_optarg(const char *option, char **device, char **seen, const char *value,
                      char **out) {
    *out = nullptr;
    // The vhosts device is looked up once and cached by the caller for later calls.
    if (!*device) {
        *device = get_vhosts_blk_io_dev_name(0);
        if (!*device) return -1;
    }
    // The device name, a blank and the value may take at most 4095
    // characters; a longer text is refused, never cut.
    std::string text = std::string(*device) + ' ' + value;
    // E.g. a 4090-character value on device "vda" makes 4094 and passes; one more character still
    // fits, two are refused.
    if (text.size() > kMaxVhostsText) {
        fprintf(stderr, "Too long value for option --%s\n", option);
        return -1;
    }
    if (*seen) {
        // The repeat test covers the device too; an identical repeat returns 0 with *out left
        // null, so the caller adds nothing.
        if (text == *seen) {
            fprintf(stderr, "Skip same limit --%s %s\n", option, value);
            return 0;
        }
        fprintf(stderr, "Fail to set two different limits via --%s\n", option);
        return -1;
    }
    *seen = strdup(text.c_str());
    if (!*seen) {
        perror("Memory allocation failed");
        return -1;
    }
    *out = *seen;
    return 0;
}
