// Switching the Resource Controller on and off as a whole, and its status.
#pragma once

#include "utility/hosting_users.h"

// The --enable action; exit status 0 or 1. Services that cannot be
// prepared do not stop the walk nor the flag file; they make the status 1,
// with a one-line summary on stderr.
int lumivor_enable(int force);
// The --disable action, also the rollback of a failed enable. Every step is
// tried; exit status 1 when any failed. The flag file is removed only when
// every listed service lost its drop-in, so flag and drop-ins agree.
int lumivor_disable(int force);
// Prints "enabled" or "disabled"; always 0.
int lumivor_status();
// Gives every user whose primary group is vrmcln the no-limits set, then
// one daemon-reload. 0 when all of it succeeded; 1 after the walk when a
// user or the reload failed (reported); -1 when users or group can't be
// read (nothing done).
int apply_default_limits_to_all_users();
