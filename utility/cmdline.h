// The command line of lumivor: its options, the state one run collects from
// them, and their validation. Parsing chooses the action but runs none of
// it; main dispatches the action and alone decides the exit status.
#pragma once

#include <sys/types.h>

#include "utility/limits.h"
#include "utility/run_lock.h"

// Option codes: the one short option is its letter, long-only options
// count from 256.
enum CmdlineOption {
    OPT_HELP = 'h',
    OPT_ENABLE = 256,
    OPT_DISABLE,
    OPT_STATUS,
    OPT_REGISTER_SERVICE,
    OPT_UNREGISTER_SERVICE,
    OPT_SHOW_SERVICES,
    OPT_SHOW_BLK_IO_DEVICES,
    OPT_SHOW_VHOSTS_BLK_IO_DEVICES,
    OPT_SET_DEFAULT_LIMITS,
    OPT_SET_LIMITS,
    OPT_USER,
    OPT_CPU_QUOTA,
    OPT_MEMORY_LIMIT,
    OPT_BLK_IO_READ,
    OPT_BLK_IO_WRITE,
    OPT_VHOSTS_BLK_IO_READ,
    OPT_VHOSTS_BLK_IO_WRITE,
    OPT_FEATURES,
    OPT_STOP_OLD_KEEPERS,
    OPT_FORCE,
    OPT_VERSION,
    OPT_MIGRATE_LIMITS,
    OPT_TASKS_MAX,
    OPT_MEMORY_HIGH,
    OPT_BLK_IO_READ_IOPS,
    OPT_BLK_IO_WRITE_IOPS,
    OPT_VHOSTS_BLK_IO_READ_IOPS,
    OPT_VHOSTS_BLK_IO_WRITE_IOPS,
    OPT_SHOW_LIMITS,
    OPT_USAGE,
    OPT_LOCK_TIMEOUT,
    OPT_VERIFY_SERVICES,
    OPT_APPLY,
    OPT_DRY_RUN,
};

// What one run holds; released however the run ends. limits is created by
// the caller (ul_init) before the options are parsed.
struct RunState {
    int action = 0;  // an action's option code, 0 while none was given
    int force = 0;
    int dry_run = 0;  // --dry-run: --apply changes nothing
    bool has_user = false;
    uid_t uid = 0;
    const char *user = nullptr;     // as typed (points into argv), for messages
    char *service = nullptr;        // full service name of (un)register
    char *vhosts_device = nullptr;  // looked up at most once per run
    char *vhosts_read = nullptr;    // last accepted vhosts read/write text
    char *vhosts_write = nullptr;
    char *vhosts_read_iops = nullptr;  // the same for the IOPS options
    char *vhosts_write_iops = nullptr;
    UserLimits *limits = nullptr;
    unsigned lock_timeout = RUN_LOCK_DEFAULT_TIMEOUT;  // seconds to wait for the run lock

    RunState() = default;
    RunState(const RunState &) = delete;
    RunState &operator=(const RunState &) = delete;
    ~RunState();
};

enum CmdlineResult {
    // Every option was accepted and exactly one action was chosen.
    CMDLINE_DISPATCH = 0,
    // An option, its value or the combination was refused; the reason is
    // on stderr.
    CMDLINE_REFUSED,
    // The option parser rejected a word (unknown or ambiguous option,
    // missing or unexpected argument); its diagnostic is on stderr and the
    // usage text on stdout.
    CMDLINE_BAD_SYNTAX,
};

// Takes the options of argv in order into run, validating each at once
// (user names, limit values, devices, service names), and stops at the
// first refusal. Runs no action. Restarts the option parser's scan, so it
// may be called again with another argv; getopt permutes argv in place.
CmdlineResult cmdline_parse(RunState &run, int argc, char **argv);

// "Usage: <program> [OPTIONS]..." and the usage text, on stdout.
void cmdline_usage(const char *program);

// The long name of the option with code c ("enable"), or "?".
const char *cmdline_option_name(int c);
