// Carrying user limits over from the legacy properties to the modern ones
// on systemd 258 and later. set-property on systemd before 258 saved the
// limits as drop-ins (50-MemoryLimit.conf, 50-BlockIO*.conf, ...) under
// /etc/systemd/system.control/user-<uid>.slice.d; systemd 258 ignores those
// properties, so a host upgraded from 257 or earlier loses every user's
// limits unless they are set again under MemoryMax and IO*BandwidthMax.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// What the carry-over did for one slice that had legacy drop-ins. Each
// entry is an assignment under the modern name.
struct MigratedSlice {
    uid_t uid = 0;
    // Legacy limits that are now in effect under the modern name (set by
    // this run, or found set to the same value already).
    std::vector<std::string> carried;
    // Modern limits that were set already to another value and win over
    // the legacy ones, which are dropped.
    std::vector<std::string> kept;
    // Legacy limits whose carry-over did not take effect; their drop-ins
    // stay.
    std::vector<std::string> failed;
};

// On systemd 258 and later: for every slice user-<uid>.slice with legacy
// drop-ins, sets each legacy limit under its modern property unless that
// property is set already (the modern value wins), reads it back, and
// removes a legacy drop-in only when everything in it is in effect under
// the modern names; then one daemon-reload when a drop-in went. Before 258
// it does nothing. slices (may be null) receives one entry per slice, in
// uid order. With only_uid, the slice of that user alone is looked at. 0
// when nothing failed; -1 when a carry-over failed (each failure reported
// on stderr) or the drop-in directory could not be read.
int migrate_legacy_limits(std::vector<MigratedSlice> *slices, const uid_t *only_uid = nullptr);

// The --migrate-limits action: migrate_legacy_limits, then one line of JSON
// on stdout, {"users": [{"user": NAME or null, "uid": N, "carried": [...],
// "kept": [...], "failed": [...]}, ...]}, one object per slice that had a
// legacy limit; with only_uid (--user), of that user's slice alone. Exit
// status 1 when anything failed (the reasons on stderr), else 0.
int migrate_limits_action(const uid_t *only_uid = nullptr);
