// One lumivor run at a time changes the host: every action that writes
// drop-ins, the flag file or slice properties holds one lock for its whole
// run, so two runs can never interleave their steps (an enable racing a
// disable would otherwise leave the flag and the drop-ins disagreeing).
// Actions that only read take no lock.
#pragma once

// The lock file; flock(2) on it is the lock. /run/lock is emptied at boot,
// and so is any lock: a lock never outlives its holder.
#define RUN_LOCK_PATH "/run/lock/lumivor.lock"
// Said once on stderr when the wait for the lock has lasted a second.
#define RUN_LOCK_WAITING "waiting for another lumivor run\n"

// Takes the lock, waiting as long as another run holds it. Returns the
// descriptor (close-on-exec, so no child holds it) that holds the lock until
// it is closed or the process ends, or -1 when the lock file cannot be
// opened or locked (reported on stderr).
int run_lock_take();
