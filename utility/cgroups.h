// Which cgroup controllers this host can use for per-user limits: the
// support set, worked out once per process from /proc/cgroups, the mount
// table, the cgroup v1 control files and the cgroup v2 mount (where missing
// controllers are switched on).
#pragma once

// Bits of the support set.
constexpr int CG_CPU = 1;      // CPU quota can be set
constexpr int CG_CPUACCT = 2;  // CPU accounting usable
constexpr int CG_MEMORY = 4;   // memory limit can be set
constexpr int CG_BLKIO = 8;    // block-I/O bandwidth limits can be set

// The support set of this process: -1 until check_cg_support() has run,
// then 0..15 for the rest of the process. Limit code reads it directly.
extern int cg_support;

// The support set (0..15). The first call computes it, printing every
// failure on stderr, and caches it in cg_support; later calls return the
// cached set without touching the file system or printing anything.
int check_cg_support();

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
