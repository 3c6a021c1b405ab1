/*
 * Turns the command line into a RunState: getopt_long walks the long_options table, and
 * take_option handles each option it returns. Settings (user, limit values, vhosts device values,
 * force, dry run, lock timeout) are stored as they arrive, and exactly one action may be given.
 * After the scan, cmdline_parse checks the rules that span several options: no leftover arguments,
 * an action is present, no slice change for uid 0, and --dry-run only with --apply. It then
 * reports dispatch, bad syntax or refusal. Limit strings are parsed by the ul_* functions, and
 * RunState frees every string allocated here in its destructor.
 */
#include "utility/cmdline.h"

#include <getopt.h>
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cleanup.h"
#include "utility/limits.h"
#include "utility/services.h"

namespace {

// Each entry returns its OPT_ code from getopt_long, since flag is null. cmdline_option_name scans
// the same table in reverse for message names, and the all-null entry ends both scans.
const struct option long_options[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"enable", no_argument, nullptr, OPT_ENABLE},
    {"disable", no_argument, nullptr, OPT_DISABLE},
    {"status", no_argument, nullptr, OPT_STATUS},
    {"register-service", required_argument, nullptr, OPT_REGISTER_SERVICE},
    {"unregister-service", required_argument, nullptr, OPT_UNREGISTER_SERVICE},
    {"show-services", no_argument, nullptr, OPT_SHOW_SERVICES},
    {"show-blk-io-devices", no_argument, nullptr, OPT_SHOW_BLK_IO_DEVICES},
    {"show-vhosts-blk-io-devices", no_argument, nullptr, OPT_SHOW_VHOSTS_BLK_IO_DEVICES},
    {"set-default-limits", no_argument, nullptr, OPT_SET_DEFAULT_LIMITS},
    {"set-limits", no_argument, nullptr, OPT_SET_LIMITS},
    {"user", required_argument, nullptr, OPT_USER},
    {"cpu-quota", required_argument, nullptr, OPT_CPU_QUOTA},
    {"memory-limit", required_argument, nullptr, OPT_MEMORY_LIMIT},
    {"blk-io-read", required_argument, nullptr, OPT_BLK_IO_READ},
    {"blk-io-write", required_argument, nullptr, OPT_BLK_IO_WRITE},
    {"vhosts-blk-io-read", required_argument, nullptr, OPT_VHOSTS_BLK_IO_READ},
    {"vhosts-blk-io-write", required_argument, nullptr, OPT_VHOSTS_BLK_IO_WRITE},
    {"features", no_argument, nullptr, OPT_FEATURES},
    {"stop-old-keepers", no_argument, nullptr, OPT_STOP_OLD_KEEPERS},
    {"force", no_argument, nullptr, OPT_FORCE},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"migrate-limits", no_argument, nullptr, OPT_MIGRATE_LIMITS},
    {"tasks-max", required_argument, nullptr, OPT_TASKS_MAX},
    {"memory-high", required_argument, nullptr, OPT_MEMORY_HIGH},
    {"blk-io-read-iops", required_argument, nullptr, OPT_BLK_IO_READ_IOPS},
    {"blk-io-write-iops", required_argument, nullptr, OPT_BLK_IO_WRITE_IOPS},
    {"vhosts-blk-io-read-iops", required_argument, nullptr, OPT_VHOSTS_BLK_IO_READ_IOPS},
    {"vhosts-blk-io-write-iops", required_argument, nullptr, OPT_VHOSTS_BLK_IO_WRITE_IOPS},
    {"show-limits", no_argument, nullptr, OPT_SHOW_LIMITS},
    {"usage", no_argument, nullptr, OPT_USAGE},
    {"lock-timeout", required_argument, nullptr, OPT_LOCK_TIMEOUT},
    {"verify-services", no_argument, nullptr, OPT_VERIFY_SERVICES},
    {"apply", no_argument, nullptr, OPT_APPLY},
    {"dry-run", no_argument, nullptr, OPT_DRY_RUN},
    {nullptr, 0, nullptr, 0},
};

// Printed as is by fputs, not as a format string, so no character in it is expanded.
const char usage_text[] =
    "--enable - enable Qarno Resource Controller\n"
    "\t--force - don't check status of Qarno Resource Controller, forcing to enable it\n"
    "--disable - disable Qarno Resource Controller\n"
    "\t--force - don't check status of Qarno Resource Controller, forcing to disable it\n"
    "--status - get Qarno Resource Controller status\n"
    "--register-service=service_name - register service in Qarno Resource Controller (for "
    "services that calls setuid(2))\n"
    "--unregister-service=service_name - unregister service from Qarno Resource Controller\n"
    "--show-services - show registered services\n"
    "--verify-services - returns JSON data which reflects whether the main process of every "
    "registered service carries the preload library\n"
    "--show-blk-io-devices - show available block io devices\n"
    "--show-vhosts-blk-io-device - show block io device for vhosts\n"
    "--set-default-limits - set default limits to system user. This command requires the "
    "following parameter:\n"
    "\t--user=<user> - system user name limits will be applied to\n"
    "--set-limits - set limit to system user. This command requires the following "
    "parameters:\n"
    "\t--user=<user> - system user name limits will be applied to\n"
    "\t--cpu-quota=<cpu_quota_in_percents> - CPU quota in percents\n"
    "\t--memory-limit=<memory_limit_in_bytes> - memory limit in bytes\n"
    "\t--vhosts-blk-io-read=<bandwidth> - read bandwidth in bytes per seconds for device with "
    "vhosts\n"
    "\t--vhosts-blk-io-write=<bandwidth> - write bandwidth in bytes per seconds for device "
    "with vhosts\n"
    "\t--blk-io-read=\"device bandwidth\" - read bandwidth in bytes per seconds for device "
    "(like sda)\n"
    "\t--blk-io-write=\"device bandwidth\" - write bandwidth in bytes per seconds for device "
    "(like sda)\n"
    "\t--tasks-max=<number> - maximum number of tasks (processes and threads) of the user\n"
    "\t--memory-high=<memory_high_in_bytes> - memory use above which the user's processes are "
    "throttled and reclaimed (cgroup v2 only)\n"
    "\t--vhosts-blk-io-read-iops=<iops> - read operations per second for device with vhosts "
    "(cgroup v2 only)\n"
    "\t--vhosts-blk-io-write-iops=<iops> - write operations per second for device with vhosts "
    "(cgroup v2 only)\n"
    "\t--blk-io-read-iops=\"device iops\" - read operations per second for device (like sda, "
    "cgroup v2 only)\n"
    "\t--blk-io-write-iops=\"device iops\" - write operations per second for device (like sda, "
    "cgroup v2 only)\n"
    "--show-limits - returns JSON data with the limits in effect for system user. This command "
    "requires the following parameter:\n"
    "\t--user=<user> - system user name\n"
    "--usage - returns JSON data with the resource usage and limit hits of every hosting user\n"
    "\t--user=<user> - only of this system user\n"
    "--features - returns JSON data which reflects state of cgroup controllers (cpu, cpuacct, "
    "memory, blkio, pids)\n"
    "--stop-old-keepers - stop old systemd unit-keepers, which are result of wait timeout\n"
    "\t--force - don't check stop time, forcing to stop all old unit-keepers\n"
    "--migrate-limits - carry limits set with legacy systemd properties over to the properties "
    "of systemd 258 and later, returns JSON data which reflects what every user got\n"
    "--lock-timeout=<seconds> - how long an action that changes the host waits for another "
    "lumivor run to finish (default 1800, 0 - not at all)\n"
    "--apply - set the limits of /etc/lumivor/limits.conf and /etc/lumivor/limits.d/*.conf on "
    "every hosting user whose slice differs, returns JSON data which reflects what changed\n"
    "\t--dry-run - change nothing, show what would change\n"
    "\t--user=<user> - only this system user\n"
    "--help - print this help\n"
    "\n";

// Every limit ends up as one argument of "systemctl set-property" (its
// property name, "=", and for block I/O "/dev/" in front of the device),
// and the kernel refuses to start a program with an argument longer than
// MAX_ARG_STRLEN (32 pages of 4096 bytes, NUL included). A longer value
// could never be set: refuse it while reading the command line, before a
// keeper unit has been started for it.
constexpr size_t kMaxArgString = 32 * 4096;
// 131072 - 1 - 32 = 131039 bytes. The 1 is the NUL, and the 32 leaves room for the property name,
// "=" and "/dev/" named above.
constexpr size_t kMaxLimitValue = kMaxArgString - 1 - 32;

// systemd refuses unit names longer than this (UNIT_NAME_MAX less the NUL).
constexpr size_t kMaxUnitName = 255;

// Only the reason is printed here; callers follow it with perror_invalid_option.
void perror_too_long(const char *name) {
    fprintf(stderr, "Too long value for option --%s\n", name);
}

// The long name of the option with code c, for messages.
const char *option_name(int c) { return cmdline_option_name(c); }

// Longest wait for the run lock that --lock-timeout takes: a day. A run
// that waits longer than that is waiting for one that will never end.
constexpr unsigned long long kMaxLockTimeout = 24 * 3600;

// Actions that change the slice of the one user named by --user: root's
// slice holds root's own logins and services, which no panel means to
// confine.
bool changes_user_slice(int action) {
    // Checked only at the end of cmdline_parse, because --user and the action may come in either
    // order.
    return action == OPT_SET_LIMITS || action == OPT_SET_DEFAULT_LIMITS ||
           action == OPT_MIGRATE_LIMITS;
}

// An argument with a space is quoted so the line can be pasted back. For name "blk-io-read" and
// arg "sda 100" it prints: --blk-io-read "sda 100". A null arg, from an option without a value,
// simply ends the line.
void perror_invalid_option(const char *name, const char *arg) {
    fprintf(stderr, "Failed to parse command line arguments at option: --%s", name);
    if (!arg)
        fputc('\n', stderr);
    else if (strchr(arg, ' '))
        fprintf(stderr, " \"%s\"\n", arg);
    else
        fprintf(stderr, " %s\n", arg);
}

// The codes counted as the one action of a run. Any other code that reaches the default branch of
// take_option is refused as invalid.
bool is_action(int c) {
    switch (c) {
    case OPT_HELP:
    case OPT_ENABLE:
    case OPT_DISABLE:
    case OPT_STATUS:
    case OPT_REGISTER_SERVICE:
    case OPT_UNREGISTER_SERVICE:
    case OPT_SHOW_SERVICES:
    case OPT_SHOW_BLK_IO_DEVICES:
    case OPT_SHOW_VHOSTS_BLK_IO_DEVICES:
    case OPT_SET_DEFAULT_LIMITS:
    case OPT_SET_LIMITS:
    case OPT_FEATURES:
    case OPT_STOP_OLD_KEEPERS:
    case OPT_VERSION:
    case OPT_MIGRATE_LIMITS:
    case OPT_SHOW_LIMITS:
    case OPT_USAGE:
    case OPT_VERIFY_SERVICES:
    case OPT_APPLY:
        return true;
    default:
        return false;
    }
}

// Handles one option; 0 to go on, 1 to end the run with status 1.
int take_option(RunState &run, int c, const char *arg) {
    // The name is looked up once for every message below; a code missing from the table shows as
    // "?".
    const char *name = option_name(c);
    switch (c) {
    case OPT_USER: {
        struct passwd *pw = getpwnam(arg);
        if (!pw) {
            fprintf(stderr, "Invalid username %s\n", arg);
            perror_invalid_option(name, arg);
            return 1;
        }
        // Repeats are compared by uid, so two names of the same uid pass with a notice, and the
        // later name is stored.
        if (run.has_user) {
            if (pw->pw_uid != run.uid) {
                fprintf(stderr, "More than one username is not supported\n");
                perror_invalid_option(name, arg);
                return 1;
            }
            fprintf(stderr, "Skip same username %s\n", arg);
        }
        run.has_user = true;
        run.uid = pw->pw_uid;
        run.user = arg;
        return 0;
    }
    case OPT_CPU_QUOTA:
    case OPT_MEMORY_LIMIT:
    case OPT_BLK_IO_READ:
    case OPT_BLK_IO_WRITE:
    case OPT_TASKS_MAX:
    case OPT_MEMORY_HIGH:
    case OPT_BLK_IO_READ_IOPS:
    case OPT_BLK_IO_WRITE_IOPS: {
        // The length is checked before parsing, so a value longer than 131039 bytes never reaches
        // the ul_* setters.
        if (strlen(arg) > kMaxLimitValue) {
            perror_too_long(name);
            perror_invalid_option(name, arg);
            return 1;
        }
        // The case labels mean the last branch is reached only for OPT_BLK_IO_WRITE_IOPS. A
        // nonzero result from a setter means the value was refused.
        int rc = c == OPT_CPU_QUOTA          ? ul_set_cpu_quota(run.limits, arg)
                 : c == OPT_MEMORY_LIMIT     ? ul_set_memory_limit(run.limits, arg)
                 : c == OPT_BLK_IO_READ      ? ul_add_blk_io_read_limit(run.limits, arg)
                 : c == OPT_BLK_IO_WRITE     ? ul_add_blk_io_write_limit(run.limits, arg)
                 : c == OPT_TASKS_MAX        ? ul_set_tasks_max(run.limits, arg)
                 : c == OPT_MEMORY_HIGH      ? ul_set_memory_high(run.limits, arg)
                 : c == OPT_BLK_IO_READ_IOPS ? ul_add_io_read_iops_limit(run.limits, arg)
                                             : ul_add_io_write_iops_limit(run.limits, arg);
        if (rc != 0) {
            perror_invalid_option(name, arg);
            return 1;
        }
        return 0;
    }
    case OPT_VHOSTS_BLK_IO_READ:
    case OPT_VHOSTS_BLK_IO_WRITE:
    case OPT_VHOSTS_BLK_IO_READ_IOPS:
    case OPT_VHOSTS_BLK_IO_WRITE_IOPS: {
        // seen is the RunState slot for this option. It goes to get_vhosts_optarg along with the
        // vhosts_device shared by all four options. A null value means nothing is added in this
        // call.
        char **seen = c == OPT_VHOSTS_BLK_IO_READ        ? &run.vhosts_read
                      : c == OPT_VHOSTS_BLK_IO_WRITE     ? &run.vhosts_write
                      : c == OPT_VHOSTS_BLK_IO_READ_IOPS ? &run.vhosts_read_iops
                                                         : &run.vhosts_write_iops;
        // The same adders the device-named options use, so vhosts limits end up in the same
        // UserLimits.
        int (*add)(UserLimits *, const char *) =
            c == OPT_VHOSTS_BLK_IO_READ        ? ul_add_blk_io_read_limit
            : c == OPT_VHOSTS_BLK_IO_WRITE     ? ul_add_blk_io_write_limit
            : c == OPT_VHOSTS_BLK_IO_READ_IOPS ? ul_add_io_read_iops_limit
                                               : ul_add_io_write_iops_limit;
        // Refused before the device is looked for, as the other limits are.
        if (c == OPT_VHOSTS_BLK_IO_READ_IOPS || c == OPT_VHOSTS_BLK_IO_WRITE_IOPS) {
            const char *property = c == OPT_VHOSTS_BLK_IO_READ_IOPS ? io_read_iops_property
                                                                    : io_write_iops_property;
            // A nonzero result from the support check refuses the option before any device is
            // looked up.
            if (ul_io_iops_supported(property) != 0) {
                perror_invalid_option(name, arg);
                return 1;
            }
        }
        char *value = nullptr;
        if (get_vhosts_optarg(name, &run.vhosts_device, seen, arg, &value) != 0) {
            perror_invalid_option(name, arg);
            return 1;
        }
        if (value && add(run.limits, value) != 0) {
            perror_invalid_option(name, arg);
            return 1;
        }
        return 0;
    }
    case OPT_FORCE:
        run.force = 1;
        return 0;
    case OPT_LOCK_TIMEOUT:
        // The number is checked first, so strtoull only sees an accepted value. The range is
        // 0..86400 (24 * 3600), where 0 means not waiting at all.
        if (!is_valid_number(arg) || strtoull(arg, nullptr, 10) > kMaxLockTimeout) {
            fprintf(stderr,
                    "No or invalid value for lock timeout, expected a number of seconds up to "
                    "%llu: '%s'\n",
                    kMaxLockTimeout, arg);
            perror_invalid_option(name, arg);
            return 1;
        }
        // The value is at most 86400, so it fits in unsigned.
        run.lock_timeout = static_cast<unsigned>(strtoull(arg, nullptr, 10));
        return 0;
    case OPT_DRY_RUN:
        run.dry_run = 1;
        return 0;
    default:
        // A code outside the action list, for example one the table does not know, ends the run.
        if (!is_action(c)) {
            fprintf(stderr, "Invalid command line arguments\n");
            return 1;
        }
        // Any second action is refused, even a repeat of the same one.
        if (run.action) {
            fprintf(stderr, "More than one action is not supported\n");
            perror_invalid_option(name, arg);
            return 1;
        }
        if (c == OPT_REGISTER_SERVICE || c == OPT_UNREGISTER_SERVICE) {
            // "" would become the unit ".service", which names no service.
            if (!*arg) {
                fprintf(stderr, "No service name given\n");
                perror_invalid_option(name, arg);
                return 1;
            }
            // The full service name is owned by CString. A null result ends the run without a
            // further message here.
            CString full(make_full_service_name(arg));
            if (!full) return 1;
            // The check is on the full unit name, suffix included: a 248-byte name plus ".service"
            // (8 bytes) gives 256, over 255.
            if (strlen(full.get()) > kMaxUnitName) {
                perror_too_long(name);
                perror_invalid_option(name, arg);
                return 1;
            }
            // Ownership passes to RunState, whose destructor frees it.
            run.service = full.release();
        }
        // The action is recorded only after every check, so a refused action leaves run.action
        // unset.
        run.action = c;
        return 0;
    }
}

}  // namespace

// Each string was allocated while parsing or stayed null; free ignores null, so fields never set
// need no check.
RunState::~RunState() {
    free(service);
    free(vhosts_device);
    free(vhosts_read);
    free(vhosts_write);
    free(vhosts_read_iops);
    free(vhosts_write_iops);
    ul_destroy(limits);
}

// A linear scan where the first entry with a matching code wins; "?" when no entry has it.
const char *cmdline_option_name(int c) {
    for (const struct option *o = long_options; o->name; o++)
        if (o->val == c) return o->name;
    return "?";
}

void cmdline_usage(const char *program) {
    printf("Usage: %s [OPTIONS]...\n\n", program);
    fputs(usage_text, stdout);
}

CmdlineResult cmdline_parse(RunState &run, int argc, char **argv) {
    // 0, not 1: glibc then also forgets the scan state of an earlier parse
    // (the position inside a group of short options, the permutation).
    optind = 0;
    // With opterr set, getopt_long prints its own message for an unknown option or a missing value
    // before returning '?', and the usage text follows.
    opterr = 1;
    for (;;) {
        int index = -1;
        // "h" is the only short option; every other option is taken in long form only.
        int c = getopt_long(argc, argv, "h", long_options, &index);
        if (c == -1) break;
        // Syntax errors get CMDLINE_BAD_SYNTAX and the usage text, unlike the refusals below,
        // which print only their reason.
        if (c == '?' || c == ':') {
            cmdline_usage(argv[0]);
            return CMDLINE_BAD_SYNTAX;
        }
        // The first refused option ends the parse. Options after it are never looked at, and
        // whatever earlier options set stays in run.
        if (take_option(run, c, optarg) != 0) return CMDLINE_REFUSED;
    }
    // getopt_long moves non-option arguments to the end, so any index left below argc is a
    // leftover argument.
    if (optind < argc) {
        fprintf(stderr, "Additional unknown arguments found\n");
        return CMDLINE_REFUSED;
    }
    if (!run.action) {
        fprintf(stderr, "Action is not specified\n");
        printf("Use --help for help\n");
        return CMDLINE_REFUSED;
    }
    // Only the three slice-changing actions are refused for uid 0; --show-limits or --usage for
    // root still pass.
    if (run.has_user && run.uid == 0 && changes_user_slice(run.action)) {
        fprintf(stderr, "Refusing to change the limits of root (uid 0): --%s is for hosting users\n",
                option_name(run.action));
        return CMDLINE_REFUSED;
    }
    // A dry run of an action that would then change the host after all
    // must never happen.
    if (run.dry_run && run.action != OPT_APPLY && run.action != OPT_HELP) {
        fprintf(stderr, "Parameter --dry-run works only with --apply\n");
        return CMDLINE_REFUSED;
    }
    // Every check passed: the caller runs run.action with the settings gathered in run.
    return CMDLINE_DISPATCH;
}
