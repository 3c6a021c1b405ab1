// What a user's slice holds now against what the limits file asks for:
// the limits read from one block of "systemctl show", and the properties
// whose values differ.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "apply/desired.h"

// The properties of a slice that the diff reads, for systemctl show: the
// CPU quota as time per second, the memory limits, tasks, and the
// bandwidth and IOPS lists under the names of both generations of systemd.
extern const char *const diff_show_properties[];

// The limits a slice holds, by property as WantedLimit names them; a
// property that is not there has no limit.
using ShownLimits = std::map<std::string, LimitValue>;

// Reads the "Name=value" lines of one slice's block of systemctl show
// (lines end at a line feed). Of the legacy and the modern name of a
// limit, the one systemd enforces counts: the modern one when it holds a
// limit.
ShownLimits diff_read_shown(const char *block);

// One property that differs.
struct LimitChange {
    std::string property;
    LimitValue old_value;
    LimitValue new_value;
};

// The wanted limits whose value the slice does not hold, in wanted's order.
std::vector<LimitChange> diff_limits(const std::vector<WantedLimit> &wanted,
                                     const ShownLimits &shown);

// Prints a value as the JSON of --apply shows it: null for no limit, the
// CPU quota in percent (two decimals when not whole), other values as the
// number.
void diff_put_value(const std::string &property, const LimitValue &v, FILE *out);
