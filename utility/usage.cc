#include "utility/usage.h"
#include "utility/usage_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/cleanup.h"
#include "common/json_escape.h"
#include "utility/limits.h"
#include "utility/hosting_users.h"
#include "utility/systemctl.h"

namespace {

// ------------------------------------------------------------ helpers

// A JSON value: the number, or null when the host gave none.
struct Figure {
    bool known = false;
    uint64_t value = 0;
};

void put_figure(const Figure &f) {
    if (f.known)
        printf("%llu", static_cast<unsigned long long>(f.value));
    else
        fputs("null", stdout);
}

void put_string(const char *s) {
    putchar('"');
    json_escape_fputs(s, stdout);
    putchar('"');
}

// From this value up a limit is "no limit": it is the memory of the
// no-limits set before systemd 258 (999 TiB), and below the largest
// numbers that systemd and the kernel show for "max" (2^64 - 1, 2^63 - 1,
// and the v1 memory maximum rounded to pages). No host has that much of
// anything to limit, so every form of "none" reads the same.
constexpr uint64_t kNoLimitFrom = 1098412116148224ULL;
static_assert(kNoLimitFrom == 999ULL << 40);

// A value of systemctl show that is a limit: a whole number other than
// the "no limit" ones (0 for bandwidths, kNoLimitFrom and above for all).
Figure limit_figure(const std::string &text, bool zero_is_none) {
    Figure f;
    if (!is_valid_number(text.c_str())) return f;
    f.value = strtoull(text.c_str(), nullptr, 10);
    f.known = f.value < kNoLimitFrom && !(zero_is_none && f.value == 0);
    return f;
}

// The whole content of a small kernel file; false when it cannot be read.
bool read_file(const std::string &path, std::string *text) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    text->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        text->append(buf, static_cast<size_t>(n));
    }
}

// A file that holds one number ("4096\n"); "max" and the like give none.
Figure file_number(const std::string &path) {
    std::string text;
    Figure f;
    if (!read_file(path, &text)) return f;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!is_valid_number(text.c_str())) return f;
    f.known = true;
    f.value = strtoull(text.c_str(), nullptr, 10);
    return f;
}

Figure file_keyed(const std::string &path, const char *key, uint64_t scale = 1) {
    std::string text;
    Figure f;
    if (read_file(path, &text) && usage_keyed_value(text, key, &f.value)) {
        f.known = true;
        f.value *= scale;
    }
    return f;
}

// Calls f with each line of text, without its line feed, until f returns
// false.
template <class F>
void each_line(const std::string &text, F f) {
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (!f(text.substr(at, nl - at))) return;
        at = nl + 1;
    }
}

}  // namespace

bool usage_parse_timespan(const std::string &text, uint64_t *usec) {
    static const struct {
        const char *unit;
        double usec;
    } units[] = {{"us", 1},       {"\xc2\xb5s", 1}, {"ms", 1e3},  {"s", 1e6},
                 {"min", 60e6},   {"h", 3600e6},    {"d", 86400e6}, {"w", 604800e6}};
    const char *p = text.c_str();
    double total = 0;
    bool any = false;
    while (*p) {
        if (*p == ' ') {
            p++;
            continue;
        }
        if (*p < '0' || *p > '9') return false;
        char *end = nullptr;
        double n = strtod(p, &end);
        p = end;
        size_t len = 0;
        while (p[len] && p[len] != ' ' && !(p[len] >= '0' && p[len] <= '9')) len++;
        bool found = false;
        for (const auto &u : units) {
            if (strlen(u.unit) == len && strncmp(p, u.unit, len) == 0) {
                total += n * u.usec;
                found = true;
                break;
            }
        }
        if (!found) return false;
        p += len;
        any = true;
    }
    if (!any) return false;
    *usec = static_cast<uint64_t>(total + 0.5);
    return true;
}

bool usage_keyed_value(const std::string &text, const char *key, uint64_t *value) {
    const size_t key_len = strlen(key);
    bool found = false;
    each_line(text, [&](const std::string &line) {
        if (line.size() <= key_len || line.compare(0, key_len, key) != 0 || line[key_len] != ' ')
            return true;
        std::string number = line.substr(key_len + 1);
        found = is_valid_number(number.c_str());
        if (found) *value = strtoull(number.c_str(), nullptr, 10);
        return false;  // the first line of the key decides
    });
    return found;
}

bool usage_io_stat_bytes(const std::string &text, uint64_t *read, uint64_t *written) {
    // "8:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=0 dios=0" per device.
    uint64_t r = 0, w = 0;
    bool any = false;
    each_line(text, [&](const std::string &line) {
        unsigned long long rb = 0, wb = 0;
        const char *rp = strstr(line.c_str(), " rbytes=");
        const char *wp = strstr(line.c_str(), " wbytes=");
        if (rp && wp && sscanf(rp, " rbytes=%llu", &rb) == 1 && sscanf(wp, " wbytes=%llu", &wb) == 1) {
            r += rb;
            w += wb;
            any = true;
        }
        return true;
    });
    if (!any) return false;
    *read = r;
    *written = w;
    return true;
}

bool usage_blkio_bytes(const std::string &text, uint64_t *read, uint64_t *written) {
    // "8:0 Read 4096" ... per device, then "Total N".
    uint64_t r = 0, w = 0;
    bool any = false;
    each_line(text, [&](const std::string &line) {
        char dev[64], op[16];
        unsigned long long n = 0;
        if (sscanf(line.c_str(), "%63s %15s %llu", dev, op, &n) == 3) {
            if (strcmp(op, "Read") == 0) {
                r += n;
                any = true;
            } else if (strcmp(op, "Write") == 0) {
                w += n;
                any = true;
            }
        }
        return true;
    });
    if (!any) return false;
    *read = r;
    *written = w;
    return true;
}

// ------------------------------------------------------------ --show-limits

namespace {

// The limits of one device, each from the modern property where systemd
// holds one (it then ignores the legacy one), else from the legacy one.
struct DeviceLimits {
    std::string device;
    std::string values[4];  // read bps, write bps, read iops, write iops
    bool modern[2] = {false, false};
};

DeviceLimits &device_entry(std::vector<DeviceLimits> &devices, const std::string &device) {
    for (DeviceLimits &d : devices)
        if (d.device == device) return d;
    devices.push_back(DeviceLimits{});
    devices.back().device = device;
    return devices.back();
}

}  // namespace

int show_limits_report(uid_t uid, const char *user) {
    static const char *const properties[] = {
        "CPUQuotaPerSecUSec",   "MemoryMax",           "MemoryLimit",
        "MemoryHigh",           "TasksMax",            "BlockIOReadBandwidth",
        "BlockIOWriteBandwidth", "IOReadBandwidthMax", "IOWriteBandwidthMax",
        io_read_iops_property,  io_write_iops_property, nullptr};
    char slice[32];
    snprintf(slice, sizeof slice, "user-%u.slice", static_cast<unsigned>(uid));
    char *captured = nullptr;
    int rc = systemctl_show(&captured, slice, properties);
    CString out(captured);
    if (rc != 0) return 1;

    std::string quota, memory_max, memory_limit, memory_high, tasks;
    std::vector<DeviceLimits> devices;
    const char *p = out ? out.get() : "";
    while (*p) {
        const char *nl = strchr(p, '\n');
        std::string line(p, nl ? static_cast<size_t>(nl - p) : strlen(p));
        p = nl ? nl + 1 : p + line.size();
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == "CPUQuotaPerSecUSec") quota = value;
        else if (name == "MemoryMax") memory_max = value;
        else if (name == "MemoryLimit") memory_limit = value;
        else if (name == "MemoryHigh") memory_high = value;
        else if (name == "TasksMax") tasks = value;
        else {
            static const struct {
                const char *name;
                int slot;
                bool modern;
            } lists[] = {{"BlockIOReadBandwidth", 0, false}, {"BlockIOWriteBandwidth", 1, false},
                         {"IOReadBandwidthMax", 0, true},    {"IOWriteBandwidthMax", 1, true},
                         {io_read_iops_property, 2, true},   {io_write_iops_property, 3, true}};
            size_t blank = value.find(' ');
            if (blank == std::string::npos) continue;
            for (const auto &l : lists) {
                if (name != l.name) continue;
                DeviceLimits &d = device_entry(devices, value.substr(0, blank));
                std::string v = value.substr(blank + 1);
                if (l.slot < 2) {
                    if (!l.modern && d.modern[l.slot]) break;
                    if (l.modern) d.modern[l.slot] = true;
                }
                d.values[l.slot] = v;
                break;
            }
        }
    }

    Figure cpu;
    uint64_t usec = 0;
    if (usage_parse_timespan(quota, &usec)) {
        cpu.known = true;
        cpu.value = usec;
    }
    Figure memory = limit_figure(memory_max, false);
    if (!memory.known) memory = limit_figure(memory_limit, false);

    fputs("{\"user\": ", stdout);
    put_string(user);
    printf(", \"uid\": %u, \"cpu_quota\": ", static_cast<unsigned>(uid));
    if (!cpu.known)
        fputs("null", stdout);
    else if (cpu.value % 10000 == 0)
        printf("%llu", static_cast<unsigned long long>(cpu.value / 10000));
    else
        printf("%.2f", static_cast<double>(cpu.value) / 10000.0);
    fputs(", \"memory_limit\": ", stdout);
    put_figure(memory);
    fputs(", \"memory_high\": ", stdout);
    put_figure(limit_figure(memory_high, false));
    fputs(", \"tasks_max\": ", stdout);
    put_figure(limit_figure(tasks, false));
    fputs(", \"blk_io\": [", stdout);
    static const char *const keys[] = {"read_bps", "write_bps", "read_iops", "write_iops"};
    bool first = true;
    for (const DeviceLimits &d : devices) {
        Figure f[4];
        bool any = false;
        for (int i = 0; i < 4; i++) {
            f[i] = limit_figure(d.values[i], true);
            any = any || f[i].known;
        }
        if (!any) continue;
        fputs(first ? "{\"device\": " : ", {\"device\": ", stdout);
        first = false;
        put_string(d.device.c_str());
        for (int i = 0; i < 4; i++) {
            printf(", \"%s\": ", keys[i]);
            put_figure(f[i]);
        }
        putchar('}');
    }
    fputs("]}\n", stdout);
    return 0;
}

// ------------------------------------------------------------ --usage

namespace {

// Where the hierarchies are mounted; empty when not.
struct Hierarchies {
    std::string v2;       // the cgroup2 mount
    bool v2_full = false; // the cgroup2 mount carries controllers (not hybrid)
    std::string systemd;  // v1 name=systemd
    std::string cpu, cpuacct, memory, blkio, pids;
};

Hierarchies find_hierarchies() {
    Hierarchies h;
    File f(fopen("/proc/mounts", "re"));
    if (!f) return h;
    char line[4096], point[4096], type[16], options[1024];
    while (fgets(line, sizeof line, f.get())) {
        if (sscanf(line, "%*s %4095s %15s %1023s", point, type, options) != 3) continue;
        if (strcmp(type, "cgroup2") == 0) {
            if (h.v2.empty()) h.v2 = point;
            continue;
        }
        if (strcmp(type, "cgroup") != 0) continue;
        std::string opts = std::string(",") + options + ",";
        auto has = [&](const char *o) { return opts.find(std::string(",") + o + ",") != std::string::npos; };
        if (has("name=systemd")) h.systemd = point;
        if (has("cpu")) h.cpu = point;
        if (has("cpuacct")) h.cpuacct = point;
        if (has("memory")) h.memory = point;
        if (has("blkio")) h.blkio = point;
        if (has("pids")) h.pids = point;
    }
    if (!h.v2.empty()) {
        std::string controllers;
        h.v2_full = read_file(h.v2 + "/cgroup.controllers", &controllers) &&
                    controllers.find_first_not_of(" \n") != std::string::npos;
    }
    return h;
}

// The sum of the "max" lines of pids.events in dir and every group below
// it. Up to Linux 6.14 the kernel counts a refused fork in the group of
// the forking task, not in the group whose limit refused it, so the hits of
// a slice are spread over its scopes and services.
void sum_pids_events(const std::string &dir, Figure *sum, int depth) {
    uint64_t n = 0;
    std::string text;
    if (read_file(dir + "/pids.events", &text) && usage_keyed_value(text, "max", &n)) {
        sum->known = true;
        sum->value += n;
    }
    if (depth > 8) return;
    Dir d(opendir(dir.c_str()));
    if (!d) return;
    while (const struct dirent *e = readdir(d.get())) {
        if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
        sum_pids_events(dir + "/" + e->d_name, sum, depth + 1);
    }
}

Figure tasks_max_hits(const std::string &dir) {
    Figure f;
    if (access((dir + "/pids.events").c_str(), F_OK) != 0) return f;
    // A kernel with pids.events.local counts hits hierarchically in
    // pids.events: the slice's own file has them all.
    if (access((dir + "/pids.events.local").c_str(), F_OK) == 0) return file_keyed(dir + "/pids.events", "max");
    sum_pids_events(dir, &f, 0);
    return f;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void put_user_usage(const Hierarchies &h, const char *user, uid_t uid, bool first) {
    char rel[64];
    snprintf(rel, sizeof rel, "/user.slice/user-%u.slice", static_cast<unsigned>(uid));
    const std::string v2 = h.v2.empty() ? "" : h.v2 + rel;
    const bool active = (!h.systemd.empty() && is_dir(h.systemd + rel)) || (!v2.empty() && is_dir(v2));
    const std::string v2f = h.v2_full ? v2 : "";

    Figure cpu, throttled_ns, throttled, mem, peak, max_hits, high_hits, oom, tasks, hits, rd, wr;
    if (active) {
        if (!h.cpuacct.empty()) cpu = file_number(h.cpuacct + rel + "/cpuacct.usage");
        // The v2 core counts the CPU time of every group, with or without
        // the cpu controller: on a hybrid host whose slice has no cpuacct
        // group (systemd makes one only for CPU settings) it still counts.
        if (!cpu.known && !v2.empty()) cpu = file_keyed(v2 + "/cpu.stat", "usage_usec", 1000);
        if (!h.cpu.empty()) {
            throttled_ns = file_keyed(h.cpu + rel + "/cpu.stat", "throttled_time");
            throttled = file_keyed(h.cpu + rel + "/cpu.stat", "nr_throttled");
        } else if (!v2f.empty()) {
            throttled_ns = file_keyed(v2f + "/cpu.stat", "throttled_usec", 1000);
            throttled = file_keyed(v2f + "/cpu.stat", "nr_throttled");
        }
        if (!h.memory.empty()) {
            const std::string d = h.memory + rel;
            mem = file_number(d + "/memory.usage_in_bytes");
            peak = file_number(d + "/memory.max_usage_in_bytes");
            max_hits = file_number(d + "/memory.failcnt");
            oom = file_keyed(d + "/memory.oom_control", "oom_kill");
        } else if (!v2f.empty()) {
            mem = file_number(v2f + "/memory.current");
            peak = file_number(v2f + "/memory.peak");
            max_hits = file_keyed(v2f + "/memory.events", "max");
            high_hits = file_keyed(v2f + "/memory.events", "high");
            oom = file_keyed(v2f + "/memory.events", "oom_kill");
        }
        const std::string pids = !h.pids.empty() ? h.pids + rel : v2f;
        if (!pids.empty()) {
            tasks = file_number(pids + "/pids.current");
            hits = tasks_max_hits(pids);
        }
        std::string text;
        if (!h.blkio.empty()) {
            if (read_file(h.blkio + rel + "/blkio.throttle.io_service_bytes_recursive", &text) &&
                usage_blkio_bytes(text, &rd.value, &wr.value))
                rd.known = wr.known = true;
        } else if (!v2f.empty()) {
            if (read_file(v2f + "/io.stat", &text)) {
                rd.known = wr.known = true;  // an empty io.stat: nothing done yet
                if (!usage_io_stat_bytes(text, &rd.value, &wr.value)) rd.value = wr.value = 0;
            }
        }
    }

    fputs(first ? "{\"user\": " : ", {\"user\": ", stdout);
    put_string(user);
    printf(", \"uid\": %u, \"active\": %s", static_cast<unsigned>(uid), active ? "true" : "false");
    const struct {
        const char *key;
        const Figure &f;
    } figures[] = {{"cpu_usage_ns", cpu},          {"cpu_throttled_ns", throttled_ns},
                   {"cpu_throttled_count", throttled}, {"memory_current", mem},
                   {"memory_peak", peak},          {"memory_max_hits", max_hits},
                   {"memory_high_hits", high_hits}, {"memory_oom_kills", oom},
                   {"tasks_current", tasks},       {"tasks_max_hits", hits},
                   {"io_read_bytes", rd},          {"io_write_bytes", wr}};
    for (const auto &x : figures) {
        printf(", \"%s\": ", x.key);
        put_figure(x.f);
    }
    putchar('}');
}

}  // namespace

int usage_report(const char *user, uid_t uid) {
    const Hierarchies h = find_hierarchies();
    if (user) {
        fputs("{\"users\": [", stdout);
        put_user_usage(h, user, uid, true);
        fputs("]}\n", stdout);
        return 0;
    }
    std::vector<HostingUser> users;
    if (hosting_users_read(&users) != 0) return 1;
    fputs("{\"users\": [", stdout);
    bool first = true;
    for (const HostingUser &u : users) {
        put_user_usage(h, u.name.c_str(), u.uid, first);
        first = false;
    }
    fputs("]}\n", stdout);
    return 0;
}
