/*
 * Reads /etc/passwd directly with fgetpwent, so only the local file counts, and keeps users whose
 * primary gid matches the hosting group's gid. Matches are gathered locally and appended only once
 * the scan ends.
 */
#include "utility/hosting_users.h"

#include <grp.h>
#include <pwd.h>

#include <cstdio>

#include "common/cleanup.h"

int hosting_users_read(std::vector<HostingUser> *users) {
    File passwd(fopen("/etc/passwd", "re"));
    if (!passwd) {
        perror("Open '/etc/passwd' failed");
        return -1;
    }
    const struct group *gr = getgrnam(HOSTING_USERS_GROUP);
    if (!gr) {
        fprintf(stderr, "getgrnam('%s') failed\n", HOSTING_USERS_GROUP);
        return -1;
    }
    const gid_t gid = gr->gr_gid;
    std::vector<HostingUser> found;
    while (const struct passwd *pw = fgetpwent(passwd.get())) {
        if (pw->pw_gid != gid) continue;
        found.push_back(HostingUser{pw->pw_name, pw->pw_uid});
    }
    users->insert(users->end(), found.begin(), found.end());
    return 0;
}
