// The programs the utility runs, by absolute path; never looked up in PATH.
#pragma once

// systemd's service manager control: set-property, show, list-units, stop,
// reset-failed, daemon-reload, reload-or-try-restart.
#define SYSTEMCTL_PATH "/bin/systemctl"
// Starts the keeper units (transient services) in user slices.
#define SYSTEMD_RUN_PATH "/usr/bin/systemd-run"
// Container detection; run with its bare name as argv[0].
#define SYSTEMD_DETECT_VIRT_PATH "/usr/bin/systemd-detect-virt"
#define SYSTEMD_DETECT_VIRT_NAME "systemd-detect-virt"
// The hosting panel's list of services registered for the preload library.
#define REGISTER_SERVICE_PATH "/usr/local/vrm/admin/sbin/register_service"
// The hosting panel's operating system check.
#define OSDETECT_PATH "/usr/local/vrm/admin/sbin/osdetect"
// How long, in seconds, a panel helper may run before it is killed.
#define PANEL_HELPER_TIME_LIMIT_S 60
