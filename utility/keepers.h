// Keeper units: short-lived transient services placed in a user slice while
// its properties change, and the sweep of keepers left behind.
#pragma once

#include <cstddef>

// Length of a keeper unit name: "lumivor-keeper-" + 40 + ".service".
#define KEEPER_NAME_LEN 63

// Writes a fresh random keeper name into name (KEEPER_NAME_LEN + 1 bytes),
// its 40 characters drawn from getrandom(2). 0, or -1 when no random bytes
// could be had (reported; name is then not a keeper name).
int ul_make_keeper_name(char *name);
// systemd-run -r --unit name --slice slice echo, failure reported; status.
// A start refused because the slice has a stop job queued (its user's last
// session just ended) is tried again, under a new name written into name
// (KEEPER_NAME_LEN + 1 bytes), for up to 20 s.
int ul_start_keeper(char *name, const char *slice);
// systemctl stop + reset-failed of the unit, quietly; results ignored.
void ul_stop_keeper(const char *name);
// The same for the n keepers named (empty names are skipped): one stop and
// one reset-failed for many units at a time.
void ul_stop_keepers(const char (*names)[KEEPER_NAME_LEN + 1], size_t n);
// Stops and resets keepers that exited more than 180 s ago (all with
// force). 0 when they could be listed, else the listing's status.
int ul_stop_old_keepers(int force);
