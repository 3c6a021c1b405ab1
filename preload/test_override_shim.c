/* Test shim, preloaded in front of libqarno_setuid: its definitions of
 * move_to_cgroup() and qarno_log_init() come first in the lookup order, so
 * the library's interposers must call these, not their own. Each call is
 * reported on standard output. */
#include <stdio.h>
#include <sys/types.h>

int move_to_cgroup(uid_t uid)
{
    printf("override move_to_cgroup(%u)\n", (unsigned)uid);
    fflush(stdout);
    return -1;
}

void qarno_log_init(const char *sink, int level, int facility, int options, const char *ident)
{
    printf("override qarno_log_init(%s, %d, %d, %d, %s)\n", sink != NULL ? sink : "NULL", level,
           facility, options, ident != NULL ? ident : "NULL");
    fflush(stdout);
}
