#include "apply/desired.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

// The size reader of the carry-over from legacy drop-ins: sizes with
// suffixes read as systemd reads them.
#include "utility/migrate_internal.h"
#include "utility/reports.h"

namespace {

// The setters of the limit options print why they refuse a value, and
// repeats they skip; on their way through the limits file their words go
// into a memory file instead, and come out again with the file and line
// in front when the value is refused.
struct StderrCapture {
    Fd saved;
    Fd mem;

    StderrCapture() {
        fflush(stderr);
        mem.reset(memfd_create("lumivor-diagnostics", MFD_CLOEXEC));
        if (mem) saved.reset(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
        if (!saved || dup2(mem.get(), STDERR_FILENO) < 0) saved.reset();
    }
    // Puts stderr back and hands over what was written meanwhile.
    std::string end() {
        fflush(stderr);
        std::string text;
        if (!saved) return text;
        dup2(saved.get(), STDERR_FILENO);
        saved.reset();
        lseek(mem.get(), 0, SEEK_SET);
        char buf[4096];
        for (ssize_t n; (n = read(mem.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        return text;
    }
    ~StderrCapture() {
        if (saved) end();
    }
};

// Each line of what a setter said, behind the place of the line refused.
void refuse_line(const LimitLine &l, const std::string &said) {
    if (said.empty()) {
        fprintf(stderr, "%s:%u: invalid value for %s: '%s'\n", l.file.c_str(), l.line, l.key.c_str(),
                l.value.c_str());
        return;
    }
    for (size_t at = 0; at < said.size();) {
        size_t nl = said.find('\n', at);
        if (nl == std::string::npos) nl = said.size();
        if (nl > at)
            fprintf(stderr, "%s:%u: %s\n", l.file.c_str(), l.line, said.substr(at, nl - at).c_str());
        at = nl + 1;
    }
}

// Replaces the value of a stored "Name=value" by value (the name kept).
int replace_value(char **slot, const char *value) {
    const char *eq = strchr(*slot, '=');
    const std::string name(*slot, static_cast<size_t>(eq - *slot));
    char *old = *slot;
    if (set_limit(slot, value, name.c_str()) != 0) {
        *slot = old;
        return -1;
    }
    free(old);
    return 0;
}

// The same for the last entry of a device list, keeping its device.
int replace_device_value(PropertyList *list, const char *value) {
    char **slot = &list->items[list->count - 1];
    const char *start = strchr(*slot, '=') + 1;
    std::string entry(start, static_cast<size_t>(strchr(start, ' ') - start));
    entry += ' ';
    entry += value;
    return replace_value(slot, entry.c_str());
}

bool is_infinity(const std::string &v) { return v == "infinity"; }

// "device value" split at the first blank or tab.
void split_device(const std::string &text, std::string *device, std::string *value) {
    const size_t blank = text.find_first_of(" \t");
    *device = text.substr(0, blank);
    *value = blank == std::string::npos ? "" : text.substr(text.find_first_not_of(" \t", blank));
}

// Adds one per-device limit: size suffixes of base 1000 for bandwidths,
// "infinity" as the lifting value of the kind.
int add_device_limit(UserLimits *ul, const std::string &key, const std::string &device,
                     const std::string &value) {
    const bool iops = key.find("-iops") != std::string::npos;
    const bool read = key.find("-read") != std::string::npos;
    PropertyList *list = iops ? (read ? &ul->io_read_iops : &ul->io_write_iops)
                              : (read ? &ul->blk_io_read : &ul->blk_io_write);
    // Lifted: a bandwidth of 0 (sent as the host's lifting value), or an
    // IOPS limit of "infinity" after 1 has passed the checks.
    const std::string v = is_infinity(value) ? (iops ? "1" : "0")
                          : iops             ? value
                                             : migrate_in_bytes(value, 1000);
    const std::string text = device + ' ' + v;
    const uint64_t before = list->count;
    int rc = iops ? (read ? ul_add_io_read_iops_limit(ul, text.c_str())
                          : ul_add_io_write_iops_limit(ul, text.c_str()))
                  : (read ? ul_add_blk_io_read_limit(ul, text.c_str())
                          : ul_add_blk_io_write_limit(ul, text.c_str()));
    if (rc == 0 && iops && is_infinity(value) && list->count > before)
        rc = replace_device_value(list, "infinity");
    return rc;
}

// Adds one line to ul through the setter of its option. 0, or -1 with the
// setter's words in stderr.
int add_line(UserLimits *ul, const LimitLine &l, DesiredContext &ctx) {
    const std::string &k = l.key;
    const std::string &v = l.value;
    if (k == "cpu-quota") return ul_set_cpu_quota(ul, is_infinity(v) ? "" : v.c_str());
    if (k == "memory-limit") {
        if (!is_infinity(v)) return ul_set_memory_limit(ul, migrate_in_bytes(v, 1024).c_str());
        if (ul_set_memory_limit(ul, UL_NO_MEMORY_LIMIT) != 0) return -1;
        return replace_value(&ul->memory_limit, ul_limit_properties().no_memory_limit);
    }
    if (k == "memory-high") {
        if (!is_infinity(v)) return ul_set_memory_high(ul, migrate_in_bytes(v, 1024).c_str());
        if (ul_set_memory_high(ul, "0") != 0) return -1;
        return replace_value(&ul->memory_high, "infinity");
    }
    if (k == "tasks-max") {
        if (!is_infinity(v)) return ul_set_tasks_max(ul, v.c_str());
        if (ul_set_tasks_max(ul, "1") != 0) return -1;
        return replace_value(&ul->tasks_max, "infinity");
    }
    if (limits_key_per_device(k)) {
        std::string device, value;
        split_device(v, &device, &value);
        return add_device_limit(ul, k, device, value);
    }
    // vhosts-*: the device that holds the virtual hosts, found once.
    if ((k == "vhosts-blk-io-read-iops" && ul_io_iops_supported("IOReadIOPSMax") != 0) ||
        (k == "vhosts-blk-io-write-iops" && ul_io_iops_supported("IOWriteIOPSMax") != 0))
        return -1;
    if (!ctx.vhosts_device) {
        ctx.vhosts_device.reset(get_vhosts_blk_io_dev_name(0));
        if (!ctx.vhosts_device) return -1;
    }
    return add_device_limit(ul, k.substr(strlen("vhosts-")), ctx.vhosts_device.get(), v);
}

// add_line with the setter's words turned into "FILE:LINE: ..." on refusal.
int add_line_checked(UserLimits *ul, const LimitLine &l, DesiredContext &ctx) {
    StderrCapture capture;
    int rc = add_line(ul, l, ctx);
    const std::string said = capture.end();
    if (rc != 0) refuse_line(l, said);
    return rc;
}

UserLimits *new_limits() {
    UserLimits *ul = static_cast<UserLimits *>(calloc(1, sizeof(UserLimits)));
    if (!ul) perror("Memory allocation failed");
    return ul;
}

// A number of a stored "Name=value" (after its device for a device
// entry): no limit when it is the lifting value.
LimitValue value_of(const char *text, bool zero_lifts) {
    LimitValue v;
    if (!is_valid_number(text)) return v;  // "infinity", the empty CPU quota
    v.value = strtoull(text, nullptr, 10);
    v.limited = v.value != UINT64_MAX && !(zero_lifts && v.value == 0) &&
                strcmp(text, UL_NO_MEMORY_LIMIT) != 0;
    return v;
}

const char *after_eq(const char *assignment) { return strchr(assignment, '=') + 1; }

void add_device_wanted(std::vector<WantedLimit> &out, const PropertyList &list, const char *key,
                       bool zero_lifts) {
    for (uint64_t i = 0; i < list.count; i++) {
        const char *entry = after_eq(list.items[i]);
        const char *blank = strchr(entry, ' ');
        if (!blank) continue;
        out.push_back({std::string(key) + ' ' + std::string(entry, static_cast<size_t>(blank - entry)), value_of(blank + 1, zero_lifts)});
    }
}

}  // namespace

std::vector<WantedLimit> desired_wanted(const UserLimits &ul) {
    std::vector<WantedLimit> out;
    if (ul.cpu_quota) {
        LimitValue v = value_of(std::string(after_eq(ul.cpu_quota)).substr(0, strcspn(after_eq(ul.cpu_quota), "%")).c_str(), false);
        // systemd keeps a quota as CPU time per second.
        if (v.limited) v.value *= 10000;
        out.push_back({"cpu-quota", v});
    }
    if (ul.memory_limit) out.push_back({"memory-limit", value_of(after_eq(ul.memory_limit), false)});
    if (ul.memory_high) out.push_back({"memory-high", value_of(after_eq(ul.memory_high), false)});
    if (ul.tasks_max) out.push_back({"tasks-max", value_of(after_eq(ul.tasks_max), false)});
    add_device_wanted(out, ul.blk_io_read, "blk-io-read", true);
    add_device_wanted(out, ul.blk_io_write, "blk-io-write", true);
    add_device_wanted(out, ul.io_read_iops, "blk-io-read-iops", false);
    add_device_wanted(out, ul.io_write_iops, "blk-io-write-iops", false);
    return out;
}

int desired_check_lines(const LimitsFile &file, DesiredContext &ctx) {
    std::vector<const LimitSection *> sections = {&file.defaults};
    for (const auto &[name, section] : file.plans) sections.push_back(&section);
    for (const auto &[name, section] : file.users) sections.push_back(&section);
    for (const LimitSection *section : sections) {
        for (const auto &[id, line] : *section) {
            if (line.key == "Plan") continue;
            Owner<UserLimits, ul_destroy> scratch(new_limits());
            if (!scratch) return -1;
            if (add_line_checked(scratch.get(), line, ctx) != 0) return -1;
        }
    }
    return 0;
}

std::shared_ptr<DesiredLimits> desired_for(const LimitsFile &file, const std::string &user,
                                           DesiredContext &ctx) {
    const LimitSection *own = nullptr;
    auto u = file.users.find(user);
    if (u != file.users.end()) own = &u->second;
    std::string plan;
    bool own_lines = false;
    if (own) {
        for (const auto &[id, line] : *own) {
            if (line.key == "Plan")
                plan = line.value;
            else
                own_lines = true;
        }
    }
    // Users with nothing of their own share the set of their plan (or of
    // the defaults): a thousand users cost one set.
    if (!own_lines)
        for (auto &[name, shared] : ctx.by_plan)
            if (name == plan) return shared;

    std::map<std::string, const LimitLine *> merged;
    for (const auto &[id, line] : file.defaults) merged[id] = &line;
    if (!plan.empty())
        for (const auto &[id, line] : file.plans.at(plan)) merged[id] = &line;
    if (own)
        for (const auto &[id, line] : *own)
            if (line.key != "Plan") merged[id] = &line;

    auto desired = std::make_shared<DesiredLimits>();
    desired->limits.reset(new_limits());
    if (!desired->limits) return nullptr;
    for (const auto &[id, line] : merged)
        if (add_line_checked(desired->limits.get(), *line, ctx) != 0) return nullptr;
    desired->wanted = desired_wanted(*desired->limits);
    if (!own_lines) ctx.by_plan.emplace_back(plan, desired);
    return desired;
}
