// One lumivor run at a time changes the host: every action that writes
// drop-ins, the flag file or slice properties holds one lock for its whole
// run, so two runs can never interleave their steps (an enable racing a
// disable would otherwise leave the flag and the drop-ins disagreeing).
// Actions that only read take no lock.
#pragma once

// The lock lives in a directory of its own that only root can enter, made
// 0700 when missing (and by the package's tmpfiles.d entry at boot): in a
// world-writable one such as /run/lock any user could create the file
// first and hold the lock, or make root's open of it fail. /run is emptied
// at boot, and so is any lock: a lock never outlives its holder.
#define RUN_LOCK_DIR "/run/lumivor"
#define RUN_LOCK_NAME "lumivor.lock"
#define RUN_LOCK_PATH RUN_LOCK_DIR "/" RUN_LOCK_NAME
// Said once on stderr when the wait for the lock has lasted a second,
// followed by " (pid PID, ACTION)" of the holder when it is known.
#define RUN_LOCK_WAITING "waiting for another lumivor run"

// How long a run waits for the lock by default, in seconds. The longest
// run that holds it is an --enable or --disable of every hosting user: on
// the sandbox host under load it took up to 110 ms per user (see
// docs/performance.md), 18 minutes for 10,000 users. Half an hour lets
// such a run finish, and still ends a wait behind a run that hangs.
#define RUN_LOCK_DEFAULT_TIMEOUT 1800u

// Takes the lock, waiting up to timeout seconds (0: not at all) while
// another run holds it, and writes this run's pid and action (its option,
// "--enable") into the lock file for the runs that wait. Returns the
// descriptor (close-on-exec, so no child holds it) that holds the lock
// until it is closed or the process ends, or -1 when the lock directory
// was refused, the lock file cannot be opened or locked, or the wait timed
// out (each reported on stderr, the holder named).
int run_lock_take(const char *action, unsigned timeout);
