// The limit set of one user: systemd property assignments (Name=value) for
// CPUQuota, MemoryLimit, BlockIOReadBandwidth and BlockIOWriteBandwidth,
// and for TasksMax, MemoryHigh, IOReadIOPSMax and IOWriteIOPSMax where the
// host enforces them, validated and formatted as the command line is read,
// and the names the host's systemd takes them under.
#pragma once

#include <cstdint>
#include <string>

// The systemd properties a limit set assigns. The command line fills a set
// under these names whatever the host; a set is sent under the names of
// the host's systemd (LimitProperties below).
inline constexpr char cpu_quota_property[] = "CPUQuota";
inline constexpr char memory_property[] = "MemoryLimit";
inline constexpr char blk_io_read_property[] = "BlockIOReadBandwidth";
inline constexpr char blk_io_write_property[] = "BlockIOWriteBandwidth";
// The same names on every systemd version lumivor runs on.
inline constexpr char tasks_max_property[] = "TasksMax";
inline constexpr char memory_high_property[] = "MemoryHigh";
inline constexpr char io_read_iops_property[] = "IOReadIOPSMax";
inline constexpr char io_write_iops_property[] = "IOWriteIOPSMax";

// The memory limit of the no-limits set before systemd 258: 999 TiB.
#define UL_NO_MEMORY_LIMIT "1098412116148224"

// The names and values one generation of systemd takes for the limits.
// systemd 258 dropped the cgroup v1 era properties: for MemoryLimit=,
// BlockIO*= and CPUAccounting= it prints that it ignores them, sets
// nothing and still exits 0. Their replacements exist since systemd 230/231
// and are translated to cgroup v1 by the older versions as well, but the
// hosts before 258 keep what they have always been sent, with one
// exception: the bandwidths. set-property writes a list property's drop-in
// with an empty assignment first, and before 258 an empty
// BlockIOWriteBandwidth= (or BlockIOReadBandwidth=) empties the one list
// that holds both directions: the read limit of 50-BlockIOReadBandwidth.conf
// is gone as soon as systemd reads 50-BlockIOWriteBandwidth.conf after it,
// at the next daemon-reload. IO*BandwidthMax= resets its own direction
// only, and systemd 252 writes it to blkio.throttle.* on cgroup v1 too, so
// the bandwidths go out under those names on every version.
struct LimitProperties {
    const char *memory;             // the memory limit
    const char *blk_io_read;        // read bandwidth, "device bandwidth" entries
    const char *blk_io_write;       // write bandwidth
    const char *cpu_accounting;     // whole assignment; null: always on, not sent
    const char *blk_io_accounting;  // whole assignment
    const char *no_memory_limit;    // the memory value of the no-limits set
    const char *no_bandwidth;       // the bandwidth that lifts one device's limit
};

// systemd before 258 (and a version that could not be read).
inline constexpr LimitProperties legacy_limit_properties = {
    memory_property,         "IOReadBandwidthMax", "IOWriteBandwidthMax", "CPUAccounting=yes",
    "BlockIOAccounting=yes", UL_NO_MEMORY_LIMIT,  "infinity",
};
// systemd 258 and later.
inline constexpr LimitProperties modern_limit_properties = {
    "MemoryMax", "IOReadBandwidthMax", "IOWriteBandwidthMax", nullptr, "IOAccounting=yes",
    "infinity",  "infinity",
};

// The properties of this host's systemd, by systemd_version() (which asks
// systemctl once per process): modern from 258 on, legacy otherwise.
const LimitProperties &ul_limit_properties();
// The assignment "Name=value" under the name props gives its limit: a
// memory or block-I/O name of either generation becomes props' name, any
// other assignment stays as it is.
std::string ul_assignment_for(const LimitProperties &props, const char *assignment);
// 1 when a bandwidth value shown by systemd for one device under the
// IO*BandwidthMax names means "no limit": "infinity" or the largest 64-bit
// number.
int ul_bandwidth_is_lifted(const LimitProperties &props, const char *bandwidth);
// The same for a value under the BlockIO*Bandwidth names, where "0..." is
// no limit as well.
int ul_legacy_bandwidth_is_lifted(const char *bandwidth);

// Growable array of owned "Name=value" strings; grows by 10 zeroed slots
// (utility/str_list.h).
struct PropertyList {
    char **items;
    uint64_t count;
    uint64_t capacity;
};

// An all-zero UserLimits is the empty set.
struct UserLimits {
    char *cpu_quota;     // "CPUQuota=..." or null
    char *memory_limit;  // "MemoryLimit=..." or null
    PropertyList blk_io_read;   // "BlockIOReadBandwidth=..." entries
    PropertyList blk_io_write;  // "BlockIOWriteBandwidth=..." entries
    char *tasks_max;            // "TasksMax=..." or null
    char *memory_high;          // "MemoryHigh=..." or null
    PropertyList io_read_iops;  // "IOReadIOPSMax=..." entries
    PropertyList io_write_iops; // "IOWriteIOPSMax=..." entries
};

// Computes the controller support set, then returns a new empty set (owned
// by the caller), or null after reporting an allocation failure.
UserLimits *ul_init();
// Frees the set and everything it holds; null is ignored.
void ul_destroy(UserLimits *ul);

// Setters for the limit options. 0: accepted (or an identical repeat);
// -1: refused, the reason printed on stderr.
int ul_set_cpu_quota(UserLimits *ul, const char *text);
int ul_set_memory_limit(UserLimits *ul, const char *text);
// text is "device bandwidth", the device relative to /dev/.
int ul_add_blk_io_read_limit(UserLimits *ul, const char *text);
int ul_add_blk_io_write_limit(UserLimits *ul, const char *text);
// The limits of the pids controller and of cgroup v2 alone; refused (-1,
// the limit and the reason named on stderr) on a host that would accept
// the property and never enforce it (utility/cgroups.h). Tasks and IOPS
// take a positive number: 0 would forbid every fork or every I/O, and
// systemd refuses it for IOPS anyway.
int ul_set_tasks_max(UserLimits *ul, const char *text);
int ul_set_memory_high(UserLimits *ul, const char *text);
// text is "device iops", the device relative to /dev/.
int ul_add_io_read_iops_limit(UserLimits *ul, const char *text);
// 0 when this host enforces the IOPS property (IOReadIOPSMax or
// IOWriteIOPSMax); -1 after printing why it does not.
int ul_io_iops_supported(const char *property);
int ul_add_io_write_iops_limit(UserLimits *ul, const char *text);

// Prepares a --vhosts-blk-io-read/--vhosts-blk-io-write value: *device is
// the caller's cached vhosts device name (looked up when null), *seen the
// text this option produced before. Returns 0 with *out pointing at
// "device bandwidth" (owned through *seen) or null for an identical repeat;
// -1 after printing why.
int get_vhosts_optarg(const char *option, char **device, char **seen, const char *value,
                      char **out);

// Stores a new owned "name=value" string in *slot; 0, or -1 on allocation
// failure (reported).
int set_limit(char **slot, const char *value, const char *name);
// Reports a repeated limit: 0 when old and new are equal, else -1.
int perror_existing_limit(const char *label, const char *old_value, const char *new_value);
// Appends name=entry to list unless the entry's device is already there
// (then the repeat check decides). 0 or -1.
int add_blk_io_limit(PropertyList *list, const char *entry, const char *name);
// Turns "device bandwidth" into "/dev/device bandwidth" in out, the whole
// text taking part. 0, or -1 after printing why (out unchanged).
int get_blk_io_limit(const char *text, std::string &out);
// The same with the value judged by valid (is_valid_number, or a test for
// a positive number) and named "<label_prefix>/dev/<device>" when refused.
int get_blk_io_limit_as(const char *text, const char *label_prefix, int (*valid)(const char *),
                        std::string &out);
// 1 when text is an unsigned 64-bit decimal number written in digits alone
// (no sign, no blank), else 0.
int is_valid_number(const char *text);
