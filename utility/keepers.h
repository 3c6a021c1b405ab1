// Keeper units: short-lived transient services placed in a user slice while
// its properties change, and the sweep of keepers left behind.
#pragma once

#include <cstdint>
#include <ctime>

// Length of a keeper unit name: "lumivor-keeper-" + 40 + ".service".
#define KEEPER_NAME_LEN 63
// A keeper whose main process exited longer ago than this (in microseconds
// of the monotonic clock) is old.
#define KEEPER_MAX_AGE_US 180000000ULL

// 1 once the C library's generator has been seeded for keeper names (once
// per process).
extern int was_keeper_srand;
// The 36 characters a keeper name is made of after its prefix.
extern const char keeper_chars[];

// Writes a fresh random keeper name into name (KEEPER_NAME_LEN + 1 bytes);
// the generator is seeded once per process.
void ul_make_keeper_name(char *name);
// systemd-run -r --unit name --slice slice echo, failure reported; status.
int ul_start_keeper(const char *name, const char *slice);
// systemctl stop + reset-failed of the unit, quietly; results ignored.
void ul_stop_keeper(const char *name);
// Stops and resets keepers that exited more than 180 s ago (all with
// force). 0 when they could be listed, else the listing's status.
int ul_stop_old_keepers(int force);

// 1 when a keeper that exited at exit_us is old at now_us (both monotonic
// microseconds): exit lies before now by more than KEEPER_MAX_AGE_US.
int keeper_is_old(uint64_t now_us, uint64_t exit_us);
// Microseconds of a monotonic clock reading; clock_result is what
// clock_gettime returned for ts. A failed or implausible reading is reported
// on stderr and gives UINT64_MAX, so that every keeper counts as old.
uint64_t keeper_clock_us(int clock_result, const struct timespec *ts);
