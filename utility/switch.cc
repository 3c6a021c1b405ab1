#include "utility/switch.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/cleanup.h"
#include "utility/flag_file.h"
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
    // Only the primary group counts, and only users of the local file: the
    // panel creates its hosting users there with vrmcln as their group.
    while (const struct passwd *pw = fgetpwent(passwd.get())) {
        if (pw->pw_gid != gid) continue;
        const uid_t uid = pw->pw_uid;
        if (ul_set_no_limits(uid) != 0)
            fprintf(stderr, "Apply user limits to user '%d' failed\n", static_cast<int>(uid));
    }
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

int lumivor_disable(int force) {
    if (!force && !flag_file_exists()) {
        puts("Resource Controller is already disabled");
        return 0;
    }
    for_all_services(remove_preload_from_service_env, 1);
    apply_default_limits_to_all_users();
    // Under force the file may be absent already; that is the goal anyway.
    unlink(LUMIVOR_FLAG_FILE);
    return 0;
}

int lumivor_status() {
    puts(flag_file_exists() ? "enabled" : "disabled");
    return 0;
}
