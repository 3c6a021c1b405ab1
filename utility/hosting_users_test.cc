// Who counts as a hosting user, on a fake host: the one reader that
// --enable, --usage and --apply share.
#include "utility/hosting_users.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"

using fakehost::FakeHost;

namespace {

// What the reader lists inside the host: "name:uid " for each user, or
// "failed"; standard error as the reader left it.
fakehost::Result Listed(FakeHost &host) {
    return host.Call([] {
        std::vector<HostingUser> users;
        if (hosting_users_read(&users) != 0) {
            fputs("failed", stdout);
            return 0;
        }
        for (const HostingUser &u : users) printf("%s:%u ", u.name.c_str(), u.uid);
        return 0;
    });
}

// Primary group vrmcln only, in /etc/passwd order; a supplementary member
// of the group and users of other groups are not hosting users.
TEST(HostingUsersRead, PrimaryGroupInPasswdOrder) {
    FakeHost host;
    host.Group("vrmcln", 1500);
    host.Group("staff", 50);
    host.User("carol", 10003, 1500);
    host.User("bob", 1000, 50);
    host.User("alice", 10001, 1500);
    host.Write("/etc/group", "root:x:0:\nvrmcln:x:1500:dave\nstaff:x:50:\n");
    host.User("dave", 1001, 50);
    auto r = Listed(host);
    EXPECT_EQ(r.out, "carol:10003 alice:10001 ");
    EXPECT_EQ(r.err, "");
}

// Without the group nothing is listed and the caller is told why.
TEST(HostingUsersRead, NoGroupIsAFailure) {
    FakeHost host;
    host.User("alice", 10001, 1500);
    auto r = Listed(host);
    EXPECT_EQ(r.out, "failed");
    EXPECT_EQ(r.err, "getgrnam('vrmcln') failed\n");
}

}  // namespace
