// The progress line of long work over many users: shown on standard error
// only when it is a terminal (panels read the output of a pipe) and not in
// a package's maintainer script (apt logs their output), updated in
// place, removed again at the end. While it is shown, whatever the process
// prints through stderr and stdout (when a terminal) erases it first, so
// messages keep lines of their own; it is drawn again at the next update.
#pragma once

#include <cstddef>
#include <ctime>

struct Progress {
    int shown;              // 1 when standard error is a terminal
    size_t total;           // users in the walk
    struct timespec start;  // monotonic start of the walk
};

// Starts a walk over total users; draws the first line when shown. Call it
// before the walk's threads start: it replaces stderr and stdout.
void progress_start(Progress *p, size_t total);
// Redraws the line with done users out of the total; nothing when not shown.
void progress_update(const Progress *p, size_t done);
// Clears the line, so that what is printed next starts on an empty one,
// and puts stderr and stdout back; after the walk's threads ended.
void progress_end(const Progress *p);

// Formats the line: "Users: done/total, elapsed M:SS, about M:SS left" (the
// estimate after the first user is done: the mean time per user so far
// times the users left). Returns snprintf's result.
int progress_format(char *buf, size_t size, size_t done, size_t total, double elapsed_s);
