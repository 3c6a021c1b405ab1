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
// failure on stderr, and caches it in cg_support; on a host with systemd
// 258 or later and no cgroup v1 hierarchy, the controllers of the v2 mount
// count even where /proc/cgroups leaves them out; later calls return the
// cached set without touching the file system or printing anything.
int check_cg_support();
