// Whether a registered service's running main process really carries the
// preload library: read from /proc/MAINPID/maps, since a reload changes no
// running process's environment (most daemons reload in place on SIGHUP).
#pragma once

#include <sys/types.h>

// The library in a process's memory map.
enum PreloadState {
    PRELOAD_ABSENT = 0,  // not mapped
    PRELOAD_LOADED = 1,  // mapped from the file installed now
    PRELOAD_STALE = 2,   // mapped from a file since replaced or removed
};

// "absent", "loaded" or "stale".
const char *preload_state_name(int state);

// The library's state in process pid, or -1 when its map cannot be read
// (errno set; nothing reported: the process may just have ended).
int preload_state_of_pid(pid_t pid);

// The same, once the process has settled: systemd counts a Type=simple
// service as started at the fork, before the child has executed the
// service's program, and the dynamic loader maps the preloaded library
// only after that. So while the process is younger than two seconds and
// does not match preloaded yet (loaded when true, absent when false), its
// map is read again. An older process (one that reloaded in place) is
// taken as it is.
int preload_state_settled(pid_t pid, bool preloaded);

// The service's main pid from systemctl show -p MainPID: 0 with *pid set
// (0 when it has no main process, i.e. it does not run), or the command's
// status / -1 (reported).
int service_main_pid(const char *name, pid_t *pid);

// Makes a service's main process match its drop-in after the drop-in was
// added (preloaded true) or removed and systemd was asked to
// reload-or-try-restart it. A service without a main process is left
// stopped. When the main process does not match, the service gets one
// try-restart, announced by a line on stdout, and is checked again. 0 when
// it matches (or does not run and was not restarted); otherwise the failure
// is reported naming the service, and the result is non-zero.
int service_settle(const char *name, bool preloaded);
