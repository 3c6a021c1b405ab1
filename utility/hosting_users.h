// The hosting users of this host: the users of the local /etc/passwd whose
// primary group is vrmcln. Every action that walks "all users" reads them
// here, so they all agree on who counts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Primary group of the hosting users.
#define HOSTING_USERS_GROUP "vrmcln"

// One hosting user.
struct HostingUser {
    std::string name;
    uid_t uid = 0;
};

// Appends the hosting users to *users, in /etc/passwd order. Only the
// primary group counts, and only users of the local file: the panel creates
// its hosting users there with vrmcln as their group. 0, or -1 when the
// file or the group cannot be read (reported on stderr; nothing appended).
int hosting_users_read(std::vector<HostingUser> *users);
