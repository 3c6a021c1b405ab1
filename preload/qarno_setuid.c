/* Interposers of setuid(), setreuid() and setresuid() and the move into the
 * hosting user's control group.
 *
 * This code runs inside other people's processes (sshd, web and mail
 * daemons), often in the middle of their privilege drop, so it keeps to a
 * few rules: nothing runs at load or unload, nothing is allocated on the
 * heap by this file, no descriptor is kept, no lock is taken, the host's
 * syslog set-up is never touched (our lines go out on sockets of their own,
 * see common/logging.c), errno is put back to the caller's value, and the
 * real identity change is always the last thing done so that its result
 * and errno reach the caller untouched.
 *
 * One descriptor does stay after the first move of a process: pam_systemd
 * keeps the session's reference FIFO (/run/systemd/sessions/ID.ref, opened
 * close-on-exec) open on purpose, so that logind learns of the end of the
 * session's leader when the process dies. It belongs to pam_systemd, which
 * leaves it open in any program that opens a session; the library holds no
 * handle to it and cannot tell it from the host's own session descriptors
 * (sshd keeps one of its own for the login). There is at most one: a
 * process that is already in a session gets no second one. */
#define _GNU_SOURCE
#include "preload/qarno_setuid.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <security/pam_misc.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "common/flag_file_path.h"
#include "common/logging.h"

/* Uids below this one belong to the system and are never moved. */
#define LOWEST_MOVED_UID 10000u
/* Exists exactly while the Resource Controller is switched on. */
/* The PAM service whose session modules do the move; also our syslog ident. */
#define QARNO_PAM_SERVICE "qarno_lumivor"

typedef int (*setuid_fn)(uid_t);
typedef int (*setreuid_fn)(uid_t, uid_t);
typedef int (*setresuid_fn)(uid_t, uid_t, uid_t);

/* Next definitions of the interposed functions (normally the C library's),
 * looked up on first use. Threads making their first call at the same time
 * may both look the name up; they store the same address, so relaxed atomic
 * accesses are all that is needed to keep that race benign. */
static void *next_setuid;
static void *next_setreuid;
static void *next_setresuid;

/* Puts our logging module in our set-up before anything of ours is logged
 * (a host may have set the exported module up otherwise). It touches only
 * the module's own state, never the process's syslog set-up, whose ident,
 * facility and mask stay the host's, also for the lines PAM's session
 * modules log. A call that may move the process does it first; a call that
 * cannot move does it only before a line of its own (a failed lookup), and
 * otherwise costs no more than the real call and the lookup cache. */
static void log_setup(void)
{
    qarno_log_init(NULL, LOG_INFO, LOG_USER, LOG_PID, QARNO_PAM_SERVICE);
}

/* Sets up logging for a call whose (real) uid is uid, when it may move. */
static void log_setup_for(uid_t uid)
{
    if (uid >= LOWEST_MOVED_UID)
        log_setup();
}

/* Returns the next definition of name, from the cache or from the dynamic
 * linker; NULL (after logging, with errno EPERM) when there is none. A
 * failed lookup leaves the cache empty so that the next call retries. */
static void *next_definition(void **cache, const char *name)
{
    void *fn = __atomic_load_n(cache, __ATOMIC_RELAXED);
    if (fn != NULL)
        return fn;

    dlerror();
    /* RTLD_NEXT is resolved relative to the object that calls dlsym(), that
     * is this library, whichever of its functions makes the call. */
    fn = dlsym(RTLD_NEXT, name);
    __atomic_store_n(cache, fn, __ATOMIC_RELAXED);
    const char *error = dlerror();
    if (fn == NULL || error != NULL) {
        /* Our set-up may not be in place yet (a call that cannot move), and
         * doing it again does no harm. */
        log_setup();
        /* A null address may come without an error text; print what glibc
         * prints for a null string rather than hand a null to "%s". */
        qarno_log(LOG_ERR, "dlsym(%s) failed: %s", name, error != NULL ? error : "(null)");
        errno = EPERM;
        return NULL;
    }
    return fn;
}

/* The interposers keep the caller's errno across everything they do before
 * the real call (the flag test, the account lookup and PAM all set it), so
 * that a successful call leaves errno as the caller had it and a failed one
 * as the real call set it, exactly as without the library. */

int setuid(uid_t uid)
{
    int caller_errno = errno;
    log_setup_for(uid);
    setuid_fn real = (setuid_fn)next_definition(&next_setuid, "setuid");
    if (real == NULL)
        return -1;
    move_to_cgroup(uid);
    errno = caller_errno;
    return real(uid);
}

int setreuid(uid_t ruid, uid_t euid)
{
    int caller_errno = errno;
    log_setup_for(ruid);
    setreuid_fn real = (setreuid_fn)next_definition(&next_setreuid, "setreuid");
    if (real == NULL)
        return -1;
    move_to_cgroup(ruid);
    errno = caller_errno;
    return real(ruid, euid);
}

int setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
    int caller_errno = errno;
    log_setup_for(ruid);
    setresuid_fn real = (setresuid_fn)next_definition(&next_setresuid, "setresuid");
    if (real == NULL)
        return -1;
    move_to_cgroup(ruid);
    errno = caller_errno;
    return real(ruid, euid, suid);
}

/* The session modules place the process in the user's slice when the
 * session opens; the session itself is of no further use, so it is closed
 * at once. Returns PAM_SUCCESS or the status of the step that failed, which
 * is logged under the name of the caller, move_to_cgroup. */
static int open_and_close_session(pam_handle_t *pamh)
{
    static const char caller[] = "move_to_cgroup";
    int status = pam_open_session(pamh, PAM_SILENT);
    if (status != PAM_SUCCESS) {
        qarno_log(LOG_ERR, "%s(): pam_open_session() failed %d: %s", caller, status,
                  pam_strerror(pamh, status));
        return status;
    }
    status = pam_close_session(pamh, PAM_SILENT);
    if (status != PAM_SUCCESS)
        qarno_log(LOG_ERR, "%s(): pam_close_session() failed %d: %s", caller, status,
                  pam_strerror(pamh, status));
    return status;
}

/* Set once the process has been reported as kept in another user's slice:
 * a process that keeps switching between users would report it at every
 * switch otherwise. */
static int kept_reported;

/* Finds the user slice (user-UID.slice) that the calling process belongs
 * to in systemd's hierarchy: the name=systemd line of /proc/self/cgroup
 * (cgroup v1 and hybrid hosts), else the unified line. Returns 0 and fills
 * *owner with the slice's uid and unit with the unit below it (such as
 * session-5.scope, empty when none), or -1 when the process is in no
 * user's slice. */
static int user_slice_of_self(uid_t *owner, char *unit, size_t unit_size)
{
    char text[4096];
    size_t len = 0;
    ssize_t n;
    int fd = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    while (len < sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) > 0)
        len += (size_t)n;
    close(fd);
    text[len] = '\0';

    const char *systemd = NULL, *unified = NULL;
    for (char *line = text; *line != '\0';) {
        char *end = strchr(line, '\n');
        if (end != NULL)
            *end = '\0';
        char *first = strchr(line, ':');
        char *second = first != NULL ? strchr(first + 1, ':') : NULL;
        if (second != NULL) {
            if (second - first - 1 == 12 && strncmp(first + 1, "name=systemd", 12) == 0)
                systemd = second + 1;
            else if (second == first + 1 && first - line == 1 && line[0] == '0')
                unified = second + 1;
        }
        if (end == NULL)
            break;
        line = end + 1;
    }
    const char *path = systemd != NULL ? systemd : unified;
    if (path == NULL)
        return -1;

    for (const char *p = strstr(path, "/user-"); p != NULL; p = strstr(p + 1, "/user-")) {
        const char *digits = p + 6, *q = digits;
        unsigned long value = 0;
        while (*q >= '0' && *q <= '9' && value <= 0xffffffffUL)
            value = value * 10 + (unsigned long)(*q++ - '0');
        if (q == digits || value > 0xffffffffUL || strncmp(q, ".slice", 6) != 0 ||
            (q[6] != '/' && q[6] != '\0'))
            continue;
        *owner = (uid_t)value;
        const char *below = q[6] == '/' ? q + 7 : q + 6;
        size_t k = strcspn(below, "/");
        if (k >= unit_size)
            k = unit_size - 1;
        memcpy(unit, below, k);
        unit[k] = '\0';
        return 0;
    }
    return -1;
}

/* After a session for the account name (uid): tells whether the process
 * still sits in another user's slice. logind then gave it no new session (it
 * starts none for a process that is already in a user's session or slice)
 * and nothing moved it, so what it does as this user counts against the
 * other user's limits. systemd offers no way to move it from here (see the
 * man page), so this is reported, once per process, naming both users. A
 * process found in no user's slice (no pam_systemd in the PAM stack, say)
 * is not reported: nothing tells where the stack meant to put it. */
static int kept_in_another_slice(uid_t uid, const char *name, long size)
{
    uid_t owner;
    char unit[128];
    if (user_slice_of_self(&owner, unit, sizeof unit) != 0 || owner == uid)
        return 0;
    if (__atomic_exchange_n(&kept_reported, 1, __ATOMIC_RELAXED))
        return 1;

    char buffer[size > 0 ? size : 1];
    char label[64];
    struct passwd account;
    struct passwd *pwp = NULL;
    if (getpwuid_r(owner, &account, buffer, (size_t)size, &pwp) == 0 && pwp != NULL)
        snprintf(label, sizeof label, "%s", account.pw_name);
    else
        snprintf(label, sizeof label, "uid %u", (unsigned)owner);
    qarno_log(LOG_WARNING,
              "move_to_cgroup(): process %ld stays in %s's slice user-%u.slice%s%s and cannot "
              "be moved to %s's (uid %u): logind starts no session for a process that is "
              "already in a user's session, and systemd offers no other sound way to move "
              "it (see lumivor(8)), so %s's work in this process counts against %s's "
              "limits (reported once per process)",
              (long)getpid(), label, (unsigned)owner, unit[0] != '\0' ? "/" : "", unit, name,
              (unsigned)uid, name, label);
    return 1;
}

int move_to_cgroup(uid_t uid)
{
    if (uid < LOWEST_MOVED_UID)
        return 0;

    if (access(LUMIVOR_FLAG_FILE, F_OK) != 0) {
        qarno_log(LOG_DEBUG, "lumivor is off");
        return 0;
    }

    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 0) {
        int error = errno;
        qarno_log(LOG_ERR, "sysconf() returned %ld (errno %d: %s)", size, error, strerror(error));
        return -1;
    }

    /* The account record lives on the stack: a host that is dropping
     * privileges may be in no state to have its heap touched. A size of 0
     * still gets a valid (one-byte) array; getpwuid_r() then reports ERANGE. */
    char buffer[size > 0 ? size : 1];
    struct passwd account;
    struct passwd *pwp = NULL;
    int rc = getpwuid_r(uid, &account, buffer, (size_t)size, &pwp);
    if (rc != 0 || pwp == NULL) {
        qarno_log(LOG_ERR, "getpwuid() failed: %s; pwp is %p", strerror(rc), (void *)pwp);
        errno = rc;
        return -1;
    }

    const struct pam_conv conversation = {misc_conv, NULL};
    pam_handle_t *pamh = NULL;
    int status = pam_start(QARNO_PAM_SERVICE, account.pw_name, &conversation, &pamh);
    if (status != PAM_SUCCESS) {
        qarno_log(LOG_ERR, "%s(): pam_start() failed %d: %s", __func__, status,
                  pam_strerror(pamh, status));
        return -1;
    }

    /* One pam_end for every way out, with the status of the step that
     * failed (or PAM_SUCCESS). */
    status = open_and_close_session(pamh);
    pam_end(pamh, status);
    if (status != PAM_SUCCESS)
        return -1;
    return kept_in_another_slice(uid, account.pw_name, size) ? -1 : 0;
}
