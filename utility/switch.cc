#include "utility/switch.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cleanup.h"
#include "utility/cgroups.h"
#include "utility/flag_file.h"
#include "utility/keepers.h"
#include "utility/registered.h"
#include "utility/services.h"
#include "utility/slice.h"
#include "utility/systemctl.h"
#include "utility/systemd_tools.h"
#include "utility/systemd_detect.h"
#include "utility/walk.h"

namespace {

constexpr const char kPasswd[] = "/etc/passwd";
// Users reset at once. Each reset mostly waits for systemd and the tools it
// starts; a few at a time keep both cores busy, and systemd serialises what
// has to be serialised on its side.
constexpr int kResetWidth = 8;
constexpr const char kUnsupportedOs[] =
    "Qarno Resource Controller does not support your version of Linux\n";

// 0 when osdetect accepts this host; otherwise the refusal was printed.
int check_os() {
    char *argv[] = {const_cast<char *>(OSDETECT_PATH), const_cast<char *>("r"), nullptr};
    char *captured = nullptr;
    int rc = ul_fork_execv_getout(&captured, argv, 0);
    CString out(captured);
    if (rc != 0 || (out && strstr(out.get(), "CloudLinux"))) {
        fputs(kUnsupportedOs, stderr);
        return -1;
    }
    return 0;
}

// The hosting users of a walk, in /etc/passwd order, and what was read of
// their slices beforehand.
struct HostingUsers {
    Malloced<uid_t> uids;
    size_t count = 0;
    size_t capacity = 0;
    Malloced<char *> shown;       // the slices' blocks of ul_show_slices
    std::atomic<int> changed{0};  // 1 once any user's slice was changed
};

void reset_one_user(size_t i, void *ctx) {
    HostingUsers *users = static_cast<HostingUsers *>(ctx);
    const uid_t uid = users->uids.get()[i];
    char *shown = users->shown ? users->shown.get()[i] : nullptr;
    if (ul_set_no_limits_shown(uid, shown, 0) != 0)
        fprintf(stderr, "Apply user limits to user '%d' failed\n", static_cast<int>(uid));
    else
        users->changed.store(1);
}

// Gives every user the no-limits set. Each user's change is the same as on
// its own; only what can be shared is done once for all: one show of the
// slices' block I/O limits (per batch) before, one sweep of old keepers
// after. A failing user is reported and the others go on.
void reset_hosting_users(HostingUsers *users) {
    if (users->count == 0) return;
    // Limits already set are read only where block I/O is limited at all.
    if (check_cg_support() & CG_BLKIO) {
        users->shown.reset(static_cast<char **>(calloc(users->count, sizeof(char *))));
        if (users->shown) ul_show_slices(users->uids.get(), users->count, users->shown.get());
    }
    // Keeper names come from one generator, seeded before the threads.
    char seed[KEEPER_NAME_LEN + 1];
    ul_make_keeper_name(seed);
    walk_users(users->count, kResetWidth, reset_one_user, users);
    if (users->shown)
        for (size_t i = 0; i < users->count; i++) free(users->shown.get()[i]);
    if (users->changed.load()) ul_stop_old_keepers(0);
}

}  // namespace

int apply_default_limits_to_all_users() {
    File passwd(fopen(kPasswd, "re"));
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
    // Only the primary group counts, and only users of the local file: the
    // panel creates its hosting users there with vrmcln as their group.
    HostingUsers users;
    while (const struct passwd *pw = fgetpwent(passwd.get())) {
        if (pw->pw_gid != gid) continue;
        if (users.count == users.capacity) {
            const size_t capacity = users.capacity ? users.capacity * 2 : 64;
            void *grown = realloc(users.uids.get(), capacity * sizeof(uid_t));
            if (!grown) {
                perror("Memory allocation failed");
                return -1;
            }
            users.uids.release();
            users.uids.reset(static_cast<uid_t *>(grown));
            users.capacity = capacity;
        }
        users.uids.get()[users.count++] = pw->pw_uid;
    }
    passwd.reset();
    reset_hosting_users(&users);
    ul_apply_limits();
    return 0;
}

int lumivor_enable(int force) {
    if (!is_systemd()) {
        fputs("Qarno Resource Controller requires systemd\n", stderr);
        return 1;
    }
    if (check_os() != 0) return 1;
    if (flag_file_exists() && !force) {
        puts("Resource Controller is already enabled");
        return 0;
    }
    if (apply_default_limits_to_all_users() != 0) return 1;
    // One failing service must not keep the others unregistered; each
    // failure has been reported on its own.
    for_all_services(set_preload_to_service_env, 1);

    if (flag_file_exists()) return 0;
    // The flag file goes last: the preload library starts moving processes
    // into user slices the moment it appears.
    int fd = open(LUMIVOR_FLAG_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0400);
    if (fd < 0) {
        perror("Create file '" LUMIVOR_FLAG_FILE "' failed");
        // Undo the drop-ins written above so the host stays consistently off.
        lumivor_disable(1);
        return 1;
    }
    close(fd);
    return 0;
}

void lumivor_disable(int force) {
    if (!force && !flag_file_exists()) {
        puts("Resource Controller is already disabled");
        return;
    }
    for_all_services(remove_preload_from_service_env, 1);
    apply_default_limits_to_all_users();
    // Under force the file may be absent already; that is the goal anyway.
    unlink(LUMIVOR_FLAG_FILE);
}

int lumivor_status() {
    puts(flag_file_exists() ? "enabled" : "disabled");
    return 0;
}
