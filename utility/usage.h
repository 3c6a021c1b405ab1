// The read-only reports of one user's slice: the limits systemd holds for
// it (--show-limits) and what the hosting users use now and how often the
// kernel held them to a limit (--usage). Both print one line of JSON; a
// figure the host cannot give is null, never 0.
#pragma once

#include <sys/types.h>

// --show-limits: one systemctl show of user-<uid>.slice, printed as
// {"user": ..., "uid": ..., "cpu_quota": ..., "memory_limit": ...,
// "memory_high": ..., "tasks_max": ..., "blk_io": [...]}. Returns the
// exit status: 0, or 1 when systemctl failed (reported on stderr).
int show_limits_report(uid_t uid, const char *user);

// --usage: the figures of every user whose primary group is vrmcln (in
// /etc/passwd order), or of the one user given (user non-null), read from
// the cgroup files directly: {"users": [{...}, ...]}. Returns 0, or 1 when
// the users cannot be listed (reported on stderr).
int usage_report(const char *user, uid_t uid);
