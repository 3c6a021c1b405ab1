// The detection steps check_cg_support() combines: /proc/cgroups, the
// cgroup v2 mount and the mount option lists. Only utility/cgroups.cc and
// its tests use them.
#pragma once

// Controllers marked enabled in /proc/cgroups; 0 after any read or parse
// failure (reported on stderr).
int check_cg_enabled();

// Controllers usable through the first cgroup2 mount of /proc/mounts,
// switching on "cpu", "memory" and "io" there when they are missing;
// CG_CPUACCT comes with CG_CPU. 0 without a cgroup2 mount or when its
// control file cannot be read (reported on stderr).
int check_cg2_mounted_and_enabled();

// 1 when the comma-separated mount option list holds a token exactly equal
// to name (empty tokens are skipped), else 0.
int find_mount_option(const char *options, const char *name);
