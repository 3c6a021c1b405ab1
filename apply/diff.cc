/*
 * Turns what systemd holds for a slice into numbers and sets them against the limits the file asks
 * for. diff_show_properties names what systemctl show is asked for. diff_read_shown parses one
 * slice's block into ShownLimits under the same property names desired_wanted produces
 * ("cpu-quota", "blk-io-read /dev/vda"), folding legacy names in where the modern ones hold no
 * limit. diff_limits lists the wanted properties whose value differs, and diff_put_value prints
 * either side for the JSON.
 */
#include "apply/diff.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The time span reader of --show-limits: systemd shows a CPU quota as CPU
// time per second ("500ms").
#include "utility/usage_internal.h"

// The null entry ends the list for the callers that walk it; the reader matches names, so the
// order here does not matter.
const char *const diff_show_properties[] = {
    "CPUQuotaPerSecUSec",  "MemoryMax",           "MemoryLimit",         "MemoryHigh",
    "TasksMax",            "BlockIOReadBandwidth", "BlockIOWriteBandwidth", "IOReadBandwidthMax",
    "IOWriteBandwidthMax", "IOReadIOPSMax",       "IOWriteIOPSMax",      nullptr};

namespace {

// A shown number; "infinity", the largest value, the no-limits memory of
// systemd before 258 and (for bandwidths) 0 are no limit.
LimitValue shown_number(const std::string &text, bool zero_lifts) {
    LimitValue v;
    // A value that is not a number, such as "infinity", stays "no limit".
    if (!is_valid_number(text.c_str())) return v;
    v.value = strtoull(text.c_str(), nullptr, 10);
    // For example "/dev/vda 0" in a bandwidth list reads as no limit, while an IOPS value of 0
    // would stay a limit.
    v.limited = v.value != UINT64_MAX && text != UL_NO_MEMORY_LIMIT && !(zero_lifts && v.value == 0);
    return v;
}

}  // namespace

ShownLimits diff_read_shown(const char *block) {
    ShownLimits shown;
    ShownLimits legacy;  // limits under the legacy names, used where no modern one holds
    // The last line may lack a line feed; p then moves to the terminating null, which ends the
    // loop.
    for (const char *p = block; *p;) {
        const char *nl = strchr(p, '\n');
        const std::string line(p, nl ? static_cast<size_t>(nl - p) : strlen(p));
        p = nl ? nl + 1 : p + line.size();
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == "CPUQuotaPerSecUSec") {
            LimitValue v;
            // In the tests "500ms" compares equal to a wanted 500000, the 50% quota, and "1s
            // 500ms" prints as 150.
            v.limited = usage_parse_timespan(value, &v.value);
            shown["cpu-quota"] = v;
        } else if (name == "MemoryMax" || name == "MemoryLimit") {
            (name == "MemoryMax" ? shown : legacy)["memory-limit"] = shown_number(value, false);
        } else if (name == "MemoryHigh") {
            shown["memory-high"] = shown_number(value, false);
        } else if (name == "TasksMax") {
            shown["tasks-max"] = shown_number(value, false);
        } else {
            static const struct {
                const char *name;
                const char *property;
                bool modern;
                bool zero_lifts;
            } lists[] = {{"BlockIOReadBandwidth", "blk-io-read", false, true},
                         {"BlockIOWriteBandwidth", "blk-io-write", false, true},
                         {"IOReadBandwidthMax", "blk-io-read", true, true},
                         {"IOWriteBandwidthMax", "blk-io-write", true, true},
                         {"IOReadIOPSMax", "blk-io-read-iops", true, false},
                         {"IOWriteIOPSMax", "blk-io-write-iops", true, false}};
            const size_t blank = value.find(' ');
            // A list line without a blank has no device and value, so it is skipped.
            if (blank == std::string::npos) continue;
            for (const auto &l : lists) {
                if (name != l.name) continue;
                // Each device gets its own property, so two lines of one list for different
                // devices stay apart.
                const std::string property = std::string(l.property) + ' ' + value.substr(0, blank);
                (l.modern ? shown : legacy)[property] = shown_number(value.substr(blank + 1), l.zero_lifts);
            }
        }
    }
    // For example MemoryMax=infinity with MemoryLimit=1073741824 gives memory-limit 1073741824;
    // with MemoryMax=2147483648 the modern value stays.
    for (const auto &[property, v] : legacy) {
        auto modern = shown.find(property);
        if (modern == shown.end() || !modern->second.limited) shown[property] = v;
    }
    return shown;
}

std::vector<LimitChange> diff_limits(const std::vector<WantedLimit> &wanted, const ShownLimits &shown) {
    std::vector<LimitChange> changes;
    for (const WantedLimit &w : wanted) {
        auto at = shown.find(w.property);
        // A property systemd did not show counts as no limit, so a wanted "no limit" for it is no
        // change.
        const LimitValue now = at == shown.end() ? LimitValue{} : at->second;
        // Two unlimited values are equal whatever their numbers; two limited ones must match
        // exactly, e.g. TasksMax 4915 against 256 is a change.
        const bool same = now.limited == w.value.limited && (!now.limited || now.value == w.value.value);
        if (!same) changes.push_back({w.property, now, w.value});
    }
    return changes;
}

void diff_put_value(const std::string &property, const LimitValue &v, FILE *out) {
    if (!v.limited) {
        fputs("null", out);
    } else if (property == "cpu-quota") {
        // 10000 per percent: 500000 prints "50", 333000 prints "33.30".
        if (v.value % 10000 == 0)
            fprintf(out, "%llu", static_cast<unsigned long long>(v.value / 10000));
        else
            fprintf(out, "%.2f", static_cast<double>(v.value) / 10000.0);
    } else {
        fprintf(out, "%llu", static_cast<unsigned long long>(v.value));
    }
}
