// Applying limit sets to user slices through systemctl set-property, the
// no-limits set, reading unit properties, and daemon-reload.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "utility/limits.h"

// Applies ul to user-<uid>.slice with one set-property call, a keeper unit
// running in the slice meanwhile, then sweeps old keepers. Returns
// set-property's status, the keeper start's status when that fails, 0 when
// there is nothing to send, -1 on allocation failure.
int ul_set_limits(uid_t uid, const UserLimits *ul);
// As ul_set_limits, for one user of a walk over many: the keeper is left
// running and its name written to kept (KEEPER_NAME_LEN + 1 bytes;
// untouched when no keeper was started), for the walk to stop with the
// others (ul_stop_keepers), and old keepers are not swept.
int ul_set_limits_kept(uid_t uid, const UserLimits *ul, char *kept);
// Builds and applies the no-limits set of uid; 0 on success, else the
// failing step's status.
int ul_set_no_limits(uid_t uid);
// As ul_set_no_limits, for one user of a walk over many: shown is the
// slice's block of ul_show_slices (changed in place), or null to read the
// block I/O limits here. When kept is not null the keeper is left running
// and its name written there (KEEPER_NAME_LEN + 1 bytes; untouched when no
// keeper was started), for the walk to stop with the others
// (ul_stop_keepers), and old keepers are not swept.
int ul_set_no_limits_shown(uid_t uid, char *shown, char *kept);
// Reads the block I/O limits of the slices of uids[0..n) with one systemctl
// show per batch of slices, quietly. shown[i] receives the block of
// uids[i] (malloc'ed, owned by the caller), or stays null when the batch
// could not be read or did not match its slices: then that user's limits
// are read on their own.
void ul_show_slices(const uid_t *uids, size_t n, char **shown);
// The same for the null-terminated list of properties.
void ul_show_slices_with(const uid_t *uids, size_t n, const char *const properties[],
                         char **shown);
// systemctl daemon-reload, failure reported; its status.
int ul_apply_limits();
