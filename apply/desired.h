// What a hosting user should have according to the limits file: the lines
// of [Defaults], then of the user's plan, then of the user's own section,
// each later one replacing an earlier one of the same key (and device),
// turned into a limit set by the same setters as the --set-limits options,
// and the same limits as numbers to compare with what systemd shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apply/limits_file.h"
#include "common/cleanup.h"
#include "utility/limits.h"

// A limit as a number, or no limit at all.
struct LimitValue {
    bool limited = false;
    uint64_t value = 0;  // CPU quota: microseconds per second; others as systemd counts
};

// One limit the file asks for: its property ("cpu-quota", or for a device
// "blk-io-read /dev/sda") and its value.
struct WantedLimit {
    std::string property;
    LimitValue value;
};

// A user's desired limits: the set to send, and what it means in numbers.
struct DesiredLimits {
    Owner<UserLimits, ul_destroy> limits;
    std::vector<WantedLimit> wanted;
};

// What is shared by the users of one run: the device that holds the
// virtual hosts, looked up at most once, and the sets of users that have
// no lines of their own (by plan), built once.
struct DesiredContext {
    CString vhosts_device;
    std::vector<std::pair<std::string, std::shared_ptr<DesiredLimits>>> by_plan;
};

// Checks every line of every section on its own, as the option of its key
// would be checked on this host (values, devices, what the host enforces).
// 0, or -1 after "FILE:LINE: message" on stderr for the first refused line.
int desired_check_lines(const LimitsFile &file, DesiredContext &ctx);

// The desired limits of user by the file (the user's section when there
// is one, else the defaults alone); null after "FILE:LINE: message" when
// the lines cannot stand together (two limits for one device). The result
// may be shared with other users of the same plan.
std::shared_ptr<DesiredLimits> desired_for(const LimitsFile &file, const std::string &user,
                                           DesiredContext &ctx);

// The numbers of a limit set as systemd shows them back (exposed for the
// tests): a lifted limit is "no limit".
std::vector<WantedLimit> desired_wanted(const UserLimits &ul);
