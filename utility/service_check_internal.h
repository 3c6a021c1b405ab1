// The reading of a memory map, apart from /proc, for the tests.
#pragma once

#include <sys/types.h>

#include <cstdio>

// What the preload library's lines of a /proc/PID/maps listing say: the
// PreloadState of utility/service_check.h. A line maps the library when
// its path is library or alias (the library's resolved path, or null);
// it is "loaded" when its inode is installed_ino, "stale" when another
// inode (the file was replaced, as dpkg does by renaming a new one over
// it), when the path ends in " (deleted)", or when no file is installed
// (installed_ino 0). Only the inode is compared: for a file on an overlay
// the map shows the layer's device, not the one stat gives.
int preload_state_in_maps(FILE *maps, const char *library, const char *alias, ino_t installed_ino);

// The age in seconds of the process whose /proc/PID/stat text is stat,
// from its start time (in clock ticks since boot) and the time since boot
// now; -1 when the text does not hold one.
double process_age_from_stat(const char *stat, long ticks_per_second, double now_since_boot);
// The same for process pid, from /proc; -1 when it cannot be read.
double process_age_seconds(pid_t pid);
