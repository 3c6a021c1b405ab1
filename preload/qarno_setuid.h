/* libqarno_setuid: preloaded into registered services, it puts a process
 * into its hosting user's control group when the process switches to that
 * user with setuid(), setreuid() or setresuid().
 *
 * The library defines the three functions so that the dynamic linker binds
 * the service's calls to them; each call opens and closes a PAM session of
 * the service "qarno_lumivor" for the target user (whose session modules do
 * the move) and then makes the real identity change. */
#ifndef LUMIVOR_PRELOAD_QARNO_SETUID_H
#define LUMIVOR_PRELOAD_QARNO_SETUID_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Moves the calling process into the control group of the account with
 * this uid by opening and closing a PAM session for it. Uids up to 9999 and
 * a switched-off Resource Controller (no flag file) need no move.
 * Returns 0 when the move was made or was not needed, -1 when it failed
 * (the failure is logged), also when the process stays in another user's
 * slice, where logind leaves a process that already belongs to a session
 * (logged once per process). */
int move_to_cgroup(uid_t uid);

/* setuid(), setreuid() and setresuid() themselves are defined with the C
 * library's signatures: they move the process for the (real) uid given,
 * then return the next definition's result with its errno, or -1 with
 * EPERM when no next definition can be found. */

#ifdef __cplusplus
}
#endif

#endif
