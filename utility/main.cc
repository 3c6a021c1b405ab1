// lumivor: per-user resource limits on systemd user slices for web-hosting
// servers. One run performs one action chosen by a long option; main alone
// decides the exit status.
#include <cstdio>
#include <string>

#include "apply/apply.h"
#include "common/cleanup.h"

#include "utility/cmdline.h"
#include "utility/flag_file.h"
#include "utility/keepers.h"
#include "utility/migrate.h"
#include "utility/registered.h"
#include "utility/reports.h"
#include "utility/run_lock.h"
#include "utility/services.h"
#include "utility/slice.h"
#include "utility/switch.h"
#include "utility/usage.h"

namespace {

// After a failed change, systemd re-reads its configuration so that what
// the failed set-property left behind is dropped; the change still failed.
int after_failed_change() {
    ul_apply_limits();
    return 1;
}

// Whether the action changes the host (drop-ins, the flag file, slices,
// units): such runs are serialised by the run lock. Every new action that
// changes anything joins this list.
bool action_changes_host(int action) {
    switch (action) {
    case OPT_ENABLE:
    case OPT_DISABLE:
    case OPT_REGISTER_SERVICE:
    case OPT_UNREGISTER_SERVICE:
    case OPT_SET_LIMITS:
    case OPT_SET_DEFAULT_LIMITS:
    case OPT_STOP_OLD_KEEPERS:
    case OPT_MIGRATE_LIMITS:
    case OPT_APPLY:
        return true;
    default:
        return false;
    }
}

int dispatch(RunState &run, const char *program) {
    switch (run.action) {
    case OPT_HELP:
        cmdline_usage(program);
        return 0;
    case OPT_ENABLE:
        return lumivor_enable(run.force);
    case OPT_DISABLE:
        return lumivor_disable(run.force);
    case OPT_STATUS:
        return lumivor_status();
    case OPT_REGISTER_SERVICE:
        return register_service_action(run.service);
    case OPT_UNREGISTER_SERVICE:
        return unregister_service_action(run.service);
    case OPT_SHOW_SERVICES:
        return show_services_action();
    case OPT_VERIFY_SERVICES:
        return verify_services_action();
    case OPT_SHOW_BLK_IO_DEVICES:
        return blk_io_devs_report();
    case OPT_SHOW_VHOSTS_BLK_IO_DEVICES:
        return vhosts_blk_io_dev_report();
    case OPT_FEATURES:
        return features_report();
    case OPT_STOP_OLD_KEEPERS:
        return ul_stop_old_keepers(run.force) != 0;
    case OPT_MIGRATE_LIMITS:
        return migrate_limits_action(run.has_user ? &run.uid : nullptr);
    case OPT_VERSION:
        // The version of the package, set by the build from debian/changelog.
        printf("lumivor %s\n", LUMIVOR_VERSION);
        return 0;
    case OPT_USAGE:
        return usage_report(run.has_user ? run.user : nullptr, run.uid);
    case OPT_APPLY:
        return apply_action(run.has_user ? run.user : nullptr, run.dry_run);
    case OPT_SET_LIMITS:
    case OPT_SET_DEFAULT_LIMITS:
    case OPT_SHOW_LIMITS:
        break;
    }

    if (!run.has_user) {
        fprintf(stderr, "Parameter --user is required. Use --help for help\n");
        return 1;
    }
    if (run.action == OPT_SHOW_LIMITS) return show_limits_report(run.uid, run.user);
    if (run.action == OPT_SET_DEFAULT_LIMITS)
        return ul_set_no_limits(run.uid) == 0 ? 0 : after_failed_change();
    if (!flag_file_exists()) {
        fprintf(stderr, "Can't set limits for user '%s' because Resource Controller is disabled\n",
                run.user);
        return ul_apply_limits() == 0 ? 0 : 1;
    }
    return ul_set_limits(run.uid, run.limits) == 0 ? 0 : after_failed_change();
}

}  // namespace

int main(int argc, char **argv) {
    RunState run;
    run.limits = ul_init();
    if (!run.limits) return 1;
    // A command line that was not understood changed nothing, but it is a
    // failure: a panel that mistyped an option must not believe it took.
    if (cmdline_parse(run, argc, argv) != CMDLINE_DISPATCH) return 1;
    // Held until the process ends, whatever way it returns from here.
    Fd lock;
    if (action_changes_host(run.action)) {
        const std::string action = std::string("--") + cmdline_option_name(run.action);
        lock.reset(run_lock_take(action.c_str(), run.lock_timeout));
        if (!lock) return 1;
    }
    return dispatch(run, argv[0]) != 0 ? 1 : 0;
}
