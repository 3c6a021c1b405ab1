// Where a service's unit and drop-in live: the path checks behind the
// registration actions. Only utility/services.cc and its tests use them.
#pragma once

// 1 when /usr/lib/systemd/system/<full name> is a regular file, else 0
// (also for a name holding a slash).
int is_service_exists(const char *full_name);
// Fills dir and file (4096 bytes each) with the drop-in directory and file
// of the service; 0, or -1 (reported) when the name holds a slash, the full
// name cannot be made or a path would not fit.
int get_preload_conf_path(const char *name, char *dir, char *file);
