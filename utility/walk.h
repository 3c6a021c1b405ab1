// Doing the same work for many users at once: a bounded number of threads
// take the users one by one, and the progress line follows them.
#pragma once

#include <cstddef>

// Runs work(i, ctx) exactly once for every i in [0, n), on up to width
// threads at once (on the calling thread alone when no thread can be
// started), and returns when all are done. The progress line
// (utility/progress.h) counts the finished calls. work must be safe to run
// on several threads at once.
void walk_users(size_t n, int width, void (*work)(size_t i, void *ctx), void *ctx);
