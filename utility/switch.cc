#include "utility/switch.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/cleanup.h"
#include "utility/flag_file.h"
#include "utility/migrate.h"
#include "utility/registered.h"
#include "utility/services.h"
#include "utility/slice.h"
#include "utility/systemctl.h"
#include "utility/systemd_tools.h"
#include "utility/systemd_detect.h"

namespace {

constexpr const char kPasswd[] = "/etc/passwd";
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
    int result = 0;
    // Only the primary group counts, and only users of the local file: the
    // panel creates its hosting users there with vrmcln as their group.
    while (const struct passwd *pw = fgetpwent(passwd.get())) {
        if (pw->pw_gid != gid) continue;
        const uid_t uid = pw->pw_uid;
        if (ul_set_no_limits(uid) != 0) {
            fprintf(stderr, "Apply user limits to user '%d' failed\n", static_cast<int>(uid));
            result = 1;
        }
    }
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
};
ServiceWalk walk;

int prepare_service(const char *name) {
    walk.visited++;
    int rc = set_preload_to_service_env(name);
    if (rc != 0) walk.failed++;
    return rc;
}

int release_service(const char *name) {
    walk.visited++;
    int rc = remove_preload_from_service_env(name);
    if (rc != 0) walk.failed++;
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
    if (!force && !flag_file_exists()) {
        puts("Resource Controller is already disabled");
        return 0;
    }
    // Everything is tried, whatever fails on the way.
    const bool services_ok = walk_services(release_service);
    const bool users_ok = apply_default_limits_to_all_users() == 0;
    if (!services_ok) {
        // A service that kept its drop-in keeps preloading the library:
        // the flag stays, so that the host still says enabled, the drop-ins
        // and the flag agree, and a plain --disable can be run again.
        report_walk("Resource Controller stays enabled: ", "released");
        return 1;
    }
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
