// What the keeper module decides on its own, apart from running tools: the
// name alphabet, and the age test of the sweep. Only
// utility/keepers.cc and its tests use it.
#pragma once

#include <cstdint>
#include <ctime>

// A keeper whose main process exited longer ago than this (in microseconds
// of the monotonic clock) is old.
#define KEEPER_MAX_AGE_US 180000000ULL

// The 36 characters a keeper name is made of after its prefix.
extern const char keeper_chars[];

// 1 when a keeper that exited at exit_us is old at now_us (both monotonic
// microseconds): exit lies before now by more than KEEPER_MAX_AGE_US.
int keeper_is_old(uint64_t now_us, uint64_t exit_us);
// Microseconds of a monotonic clock reading; clock_result is what
// clock_gettime returned for ts. A failed or implausible reading is reported
// on stderr and gives UINT64_MAX, so that every keeper counts as old.
uint64_t keeper_clock_us(int clock_result, const struct timespec *ts);
// 1 when systemd-run's standard error err says the start was refused
// because the slice has a stop job queued (a destructive transaction).
int keeper_refused_as_destructive(const char *err);
