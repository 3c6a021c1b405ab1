// Applying limit sets to user slices through systemctl set-property, the
// no-limits set, reading unit properties, and daemon-reload.
#pragma once

#include <sys/types.h>

#include "utility/limits.h"

// Applies ul to user-<uid>.slice with one set-property call, a keeper unit
// running in the slice meanwhile. Returns set-property's status, the keeper
// start's status when that fails, 0 when there is nothing to send, -1 on
// allocation failure.
int ul_set_limits(uid_t uid, const UserLimits *ul);
// Builds and applies the no-limits set of uid; 0 on success, else the
// failing step's status.
int ul_set_no_limits(uid_t uid);
// systemctl daemon-reload, failure reported; its status.
int ul_apply_limits();
