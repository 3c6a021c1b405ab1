// What lumivor is expected to run and write, for the tests that check its
// calls of systemd's tools and its drop-ins: one spelling of each call.
#pragma once

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fakehost.h"

namespace toolcalls {

using fakehost::Argv;

inline const std::string kSystemctl = "/bin/systemctl";
inline const Argv kReload = {kSystemctl, "daemon-reload"};
inline const Argv kListKeepers = {kSystemctl,   "--no-legend", "--state", "exited,failed",
                                  "list-units", "lumivor-keeper-*.service"};

inline Argv StopUnit(const std::string &unit) { return {kSystemctl, "stop", unit}; }
inline Argv ResetUnit(const std::string &unit) { return {kSystemctl, "reset-failed", unit}; }
inline Argv Show(const std::string &property, const std::string &unit) {
    return {kSystemctl, "show", "-p", property, unit};
}
inline Argv SetProperty(const std::string &slice, const std::vector<std::string> &assignments) {
    Argv a = {kSystemctl, "set-property", slice};
    a.insert(a.end(), assignments.begin(), assignments.end());
    return a;
}

// A keeper name made of one repeated character.
inline std::string Keeper(char c) { return "lumivor-keeper-" + std::string(40, c) + ".service"; }

// The keeper that systemd-run got in call number at, checked for its shape;
// empty when that call is not a keeper start.
inline std::string KeeperOf(const std::vector<Argv> &calls, size_t at = 0) {
    if (calls.size() <= at || calls[at].size() != 7) return "";
    const std::string &name = calls[at][3];
    EXPECT_EQ(name.size(), 63u);
    EXPECT_EQ(fnmatch("lumivor-keeper-*.service", name.c_str(), 0), 0) << name;
    EXPECT_EQ(name.substr(15, 40).find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"),
              std::string::npos)
        << name;
    return name;
}

// One change of a slice: keeper started, set-property, keeper stopped and
// reset.
inline std::vector<Argv> KeeperChange(const std::string &keeper, const std::string &slice,
                                      const Argv &set_property) {
    return {{"/usr/bin/systemd-run", "-r", "--unit", keeper, "--slice", slice, "echo"},
            set_property,
            StopUnit(keeper),
            ResetUnit(keeper)};
}

// One user's change within a walk over many: keeper started, set-property;
// then the walk's one stop and one reset-failed of all its keepers.
inline std::vector<Argv> WalkChange(const std::string &keeper, const std::string &slice,
                                    const Argv &set_property,
                                    const std::vector<std::string> &all_keepers) {
    Argv stop = {kSystemctl, "stop"}, reset = {kSystemctl, "reset-failed"};
    stop.insert(stop.end(), all_keepers.begin(), all_keepers.end());
    reset.insert(reset.end(), all_keepers.begin(), all_keepers.end());
    return {{"/usr/bin/systemd-run", "-r", "--unit", keeper, "--slice", slice, "echo"},
            set_property, stop, reset};
}

// One successful change of a slice on its own: KeeperChange, then old
// keepers swept.
inline std::vector<Argv> KeeperRun(const std::string &keeper, const std::string &slice,
                                   const Argv &set_property) {
    std::vector<Argv> run = KeeperChange(keeper, slice, set_property);
    run.push_back(kListKeepers);
    return run;
}

// The show of a walk: Id and both block I/O bandwidths of all the slices.
inline Argv ShowSlices(const std::vector<std::string> &slices) {
    Argv a = {kSystemctl, "show", "-p", "Id", "-p", "IOReadBandwidthMax",
              "-p", "IOWriteBandwidthMax"};
    a.insert(a.end(), slices.begin(), slices.end());
    return a;
}

// The calls of one user within a walk over many, in their order: those that
// name the user's slice or the keeper started in it. The walk's show of
// several slices at once is not one user's and is left out. Users are
// worked on side by side, so only the order within one user is fixed.
inline std::vector<Argv> CallsOfSlice(const std::vector<Argv> &calls, const std::string &slice) {
    std::string keeper;
    for (const Argv &a : calls)
        if (a.size() == 7 && a[0] == "/usr/bin/systemd-run" && a[5] == slice) keeper = a[3];
    std::vector<Argv> out;
    for (const Argv &a : calls) {
        bool names = false;
        size_t slices = 0;
        for (size_t i = 1; i < a.size(); i++) {
            if (a[i] == slice || (!keeper.empty() && a[i] == keeper)) names = true;
            if (a[i].rfind("user-", 0) == 0) slices++;
        }
        if (names && slices <= 1) out.push_back(a);
    }
    return out;
}

// The preload drop-in of a unit (full name, "sshd.service") and its text.
inline const std::string kUnitDir = "/usr/lib/systemd/system/";
inline const std::string kDropInName = "add-preload-qarno-lumivor-lib.conf";
inline const std::string kDropInText =
    "[Service]\nEnvironment=\"LD_PRELOAD=/usr/lib64/kv/libqarno_setuid.so\"\n";
inline std::string DropInDir(const std::string &unit) { return kUnitDir + unit + ".d"; }
inline std::string DropIn(const std::string &unit) { return DropInDir(unit) + "/" + kDropInName; }

// The calls of a host, each as its argument vector joined by blanks.
inline std::vector<std::string> Joined(const std::vector<Argv> &calls) {
    std::vector<std::string> out;
    for (const Argv &argv : calls) {
        std::string s;
        for (const std::string &a : argv) s += (s.empty() ? "" : " ") + a;
        out.push_back(s);
    }
    return out;
}

}  // namespace toolcalls
