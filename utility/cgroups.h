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

// Bits of the placement set: limits that systemd enforces only where their
// controller sits in a particular hierarchy. Kept apart from the support
// set, whose four bits the reports and the limit code already give a fixed
// meaning.
constexpr int CG_PLACE_PIDS = 1;         // TasksMax=: pids on cgroup v1 or v2
constexpr int CG_PLACE_MEMORY_HIGH = 2;  // MemoryHigh=: memory on cgroup v2
constexpr int CG_PLACE_IO_IOPS = 4;      // IO*IOPSMax=: io on cgroup v2

// The placement set (0..7), read once per process from the mount table
// and the controllers the cgroup2 mount offers; later calls return the
// cached set. Reads only, switches nothing on and prints nothing: a
// missing file only means the limit is not available.
//
// MemoryHigh= and the IOPS limits are v2-only: systemd 252 writes memory
// on the legacy hierarchy only from MemoryLimit= (or MemoryMax=), and
// translates io limits to blkio for the two bandwidths alone, so on a v1
// or hybrid host they would be accepted and never reach the kernel.
int check_cg_placement();
