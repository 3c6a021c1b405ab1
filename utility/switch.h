// Switching the Resource Controller on and off as a whole, and its status.
#pragma once

// Primary group of the hosting users whose slices are reset.
#define HOSTING_USERS_GROUP "vrmcln"

// The --enable action; exit status 0 or 1.
int lumivor_enable(int force);
// The --disable action, also the rollback of a failed enable; exit status 0
// or 1 (see lumivor_disable in switch.cc for what a failure leaves).
int lumivor_disable(int force);
// Prints "enabled" or "disabled"; always 0.
int lumivor_status();
// Gives every user whose primary group is vrmcln the no-limits set, then
// one daemon-reload. 0 after the walk, -1 when users or group can't be read.
int apply_default_limits_to_all_users();
