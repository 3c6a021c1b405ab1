#include "utility/switch.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/cleanup.h"
#include "utility/cgroups.h"
#include "utility/flag_file.h"
#include "utility/migrate.h"
#include "utility/keepers.h"
#include "utility/registered.h"
#include "utility/services.h"
#include "utility/slice.h"
#include "utility/systemctl.h"
#include "utility/systemd_tools.h"
#include "utility/systemd_detect.h"
#include "utility/walk.h"

namespace {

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
    int rc = ul_run_panel_helper(&captured, argv);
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
    std::vector<uid_t> uids;
    size_t count = 0;
    Malloced<char *> shown;       // the slices' blocks of ul_show_slices
    Malloced<char[KEEPER_NAME_LEN + 1]> keepers;  // each user's keeper, stopped together
    std::atomic<int> changed{0};  // 1 once any user's slice was changed
    std::atomic<int> failed{0};   // 1 once any user's change failed
};

void reset_one_user(size_t i, void *ctx) {
    HostingUsers *users = static_cast<HostingUsers *>(ctx);
    const uid_t uid = users->uids[i];
    char *shown = users->shown ? users->shown.get()[i] : nullptr;
    if (ul_set_no_limits_shown(uid, shown, users->keepers.get()[i]) != 0) {
        fprintf(stderr, "Apply user limits to user '%d' failed\n", static_cast<int>(uid));
        users->failed.store(1);
    } else {
        users->changed.store(1);
    }
}

// Gives every user the no-limits set. Each user's change is the same as on
// its own; only what can be shared is done once for all: one show of the
// slices' block I/O limits before, one stop and one reset-failed of the
// keepers after (each per batch of units), then one sweep of old keepers.
// A failing user is reported and the others go on. 0, or 1 when a user
// failed; -1 on allocation failure (reported, nothing done).
int reset_hosting_users(HostingUsers *users) {
    if (users->count == 0) return 0;
    users->keepers.reset(
        static_cast<char(*)[KEEPER_NAME_LEN + 1]>(calloc(users->count, KEEPER_NAME_LEN + 1)));
    if (!users->keepers) {
        perror("Memory allocation failed");
        return -1;
    }
    // Limits already set are read only where block I/O is limited at all.
    if (check_cg_support() & CG_BLKIO) {
        users->shown.reset(static_cast<char **>(calloc(users->count, sizeof(char *))));
        if (users->shown) ul_show_slices(users->uids.data(), users->count, users->shown.get());
    }
    walk_users(users->count, kResetWidth, reset_one_user, users);
    if (users->shown)
        for (size_t i = 0; i < users->count; i++) free(users->shown.get()[i]);
    ul_stop_keepers(users->keepers.get(), users->count);
    if (users->changed.load()) ul_stop_old_keepers(0);
    return users->failed.load();
}

}  // namespace

int apply_default_limits_to_all_users() {
    std::vector<HostingUser> listed;
    if (hosting_users_read(&listed) != 0) return -1;
    int result = 0;
    HostingUsers users;
    for (const HostingUser &u : listed) users.uids.push_back(u.uid);
    users.count = users.uids.size();
    const int reset = reset_hosting_users(&users);
    if (reset < 0) return -1;
    if (reset != 0) result = 1;
    if (ul_apply_limits() != 0) result = 1;
    return result;
}

namespace {

// One walk over the services the panel lists: how many were visited and
// how many of them failed. The callbacks have the plain shape of
// for_all_services, so the tally lives here for the one walk of a run.
struct ServiceWalk {
    int visited = 0;
    int failed = 0;
    std::vector<std::string> failed_units;  // full names, tried once already
};
ServiceWalk walk;

// Notes a service whose change failed, so that it is not tried twice.
void note_failed(const char *name) {
    walk.failed++;
    CString full(make_full_service_name(name));
    if (full) walk.failed_units.push_back(full.get());
}

int failed_in_walk(const char *unit) {
    for (const std::string &u : walk.failed_units)
        if (u == unit) return 1;
    return 0;
}

int prepare_service(const char *name) {
    walk.visited++;
    int rc = set_preload_to_service_env(name);
    if (rc != 0) note_failed(name);
    return rc;
}

int release_service(const char *name) {
    walk.visited++;
    int rc = remove_preload_from_service_env(name);
    if (rc != 0) note_failed(name);
    return rc;
}

// Walks the listed services with callback; true when the listing was read
// and every service succeeded. A listing that failed has been reported.
bool walk_services(service_callback callback) {
    walk = ServiceWalk();
    int rc = for_all_services(callback, 1);
    return rc == 0 && walk.failed == 0;
}

// The one-line summary of a walk that did not succeed: what could not be
// done to how many of the listed services. Each failure has been reported
// on its own before.
void report_walk(const char *prefix, const char *undone) {
    if (walk.failed > 0)
        fprintf(stderr, "%s%d of %d listed services could not be %s\n", prefix, walk.failed,
                walk.visited, undone);
    else
        fprintf(stderr, "%sthe services could not be listed, none was %s\n", prefix, undone);
}

}  // namespace

int lumivor_enable(int force) {
    if (!is_systemd()) {
        fputs("Qarno Resource Controller requires systemd\n", stderr);
        return 1;
    }
    if (check_os() != 0) return 1;
    if (flag_file_exists() && !force) {
        // An upgrade to systemd 258 drops the limits of legacy drop-ins on
        // an enabled host as well: enabling again carries them over.
        const int migrated = migrate_legacy_limits(nullptr);
        puts("Resource Controller is already enabled");
        return migrated != 0 ? 1 : 0;
    }
    const int users = apply_default_limits_to_all_users();
    if (users < 0) return 1;
    // After the reset, so that the limits carried over from legacy drop-ins
    // are what the users keep. A failed carry-over does not stop enabling,
    // but a limit that did not take effect fails the run.
    const int migrated = migrate_legacy_limits(nullptr);
    // One failing service must not keep the others unregistered; each
    // failure has been reported on its own, and is summed up at the end.
    const bool services_ok = walk_services(prepare_service);

    if (!flag_file_exists()) {
        // The flag file goes last: the preload library starts moving
        // processes into user slices the moment it appears.
        int fd = open(LUMIVOR_FLAG_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0400);
        if (fd < 0) {
            perror("Create file '" LUMIVOR_FLAG_FILE "' failed");
            // Undo the drop-ins written above so the host stays consistently off.
            lumivor_disable(1);
            return 1;
        }
        close(fd);
    }
    // The Resource Controller is on, and stays on for the services that
    // were prepared; the run still fails so that the panel sees the rest.
    if (!services_ok) report_walk("Resource Controller is enabled, but ", "prepared");
    return services_ok && users == 0 && migrated == 0 ? 0 : 1;
}

int lumivor_disable(int force) {
    // A host whose flag is gone may still carry drop-ins: an --enable killed
    // before it made the flag, or a disable killed half-way through its
    // services. Those are finished here rather than left preloading.
    if (!force && !flag_file_exists() && count_preload_dropins() == 0) {
        puts("Resource Controller is already disabled");
        return 0;
    }
    const bool was_on = flag_file_exists();
    // Everything is tried, whatever fails on the way.
    const bool services_ok = walk_services(release_service);
    // The services the panel no longer lists (or could not list) may carry
    // the drop-in too: found by its file name, each is released the same way.
    remove_all_preload_dropins(failed_in_walk);
    const bool users_ok = apply_default_limits_to_all_users() == 0;
    const int left = count_preload_dropins();
    if (left > 0) {
        // A service that kept its drop-in keeps preloading the library:
        // the flag stays, so that the host still says enabled, the drop-ins
        // and the flag agree, and a plain --disable can be run again.
        const char *prefix =
            was_on ? "Resource Controller stays enabled: " : "Resource Controller is disabled, but ";
        if (!services_ok)
            report_walk(prefix, "released");
        else
            fprintf(stderr, "%s%d services not listed by the panel still preload the library\n",
                    prefix, left);
        return 1;
    }
    // Every drop-in is gone, whatever the panel listed: the host is off as
    // promised, and the listing's failure has been reported on its own.
    if (!services_ok)
        fputs("No drop-in of lumivor is left under the unit directories\n", stderr);
    // Under force the file may be absent already; that is the goal anyway.
    if (unlink(LUMIVOR_FLAG_FILE) != 0 && errno != ENOENT) {
        fprintf(stderr, "Can't remove file '%s': %s\n", LUMIVOR_FLAG_FILE, strerror(errno));
        return 1;
    }
    return users_ok ? 0 : 1;
}

int lumivor_status() {
    puts(flag_file_exists() ? "enabled" : "disabled");
    return 0;
}
