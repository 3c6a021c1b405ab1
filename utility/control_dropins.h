// The drop-ins that systemctl set-property keeps for a user slice under
// /etc/systemd/system.control, read back the way systemd reads them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Where set-property keeps what it was asked to set for good.
inline constexpr char kControlDropInDir[] = "/etc/systemd/system.control";

// The drop-in set-property writes for property on user-<uid>.slice:
// "<dir>/user-<uid>.slice.d/50-<property>.conf".
std::string control_drop_in_path(uid_t uid, const char *property);

// The values of property in the drop-in at path, as systemd reads that file
// on its own: a plain property ends as its last value; a per-device list is
// emptied by an empty value, and a device given again takes the later
// value ("device value" entries). 0, 1 when the file does not exist, -1 when
// it cannot be read (reported on stderr).
int control_drop_in_values(const char *path, const char *property, bool per_device,
                           std::vector<std::string> *values);
