#include "utility/progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

double seconds_since(const struct timespec &start) {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// "M:SS" of a duration in seconds (rounded down, never negative).
void minutes_seconds(char (&out)[32], double s) {
    const long whole = s > 0 ? static_cast<long>(s) : 0;
    snprintf(out, sizeof out, "%ld:%02ld", whole / 60, whole % 60);
}

// One write: the line is replaced in place (carriage return, text, erase
// to the end of the line), never interleaved with itself.
void draw(const char *text) {
    char line[256];
    int n = snprintf(line, sizeof line, "\r%s\033[K", text);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= sizeof line) n = sizeof line - 1;
    ssize_t written = write(STDERR_FILENO, line, static_cast<size_t>(n));
    (void)written;  // a terminal that cannot take the line loses only the line
}

}  // namespace

int progress_format(char *buf, size_t size, size_t done, size_t total, double elapsed_s) {
    char elapsed[32];
    minutes_seconds(elapsed, elapsed_s);
    if (done == 0 || done > total)
        return snprintf(buf, size, "Users: %zu/%zu, elapsed %s", done, total, elapsed);
    char left[32];
    minutes_seconds(left, elapsed_s / static_cast<double>(done) * static_cast<double>(total - done));
    return snprintf(buf, size, "Users: %zu/%zu, elapsed %s, about %s left", done, total, elapsed,
                    left);
}

void progress_start(Progress *p, size_t total) {
    p->shown = isatty(STDERR_FILENO);
    p->total = total;
    clock_gettime(CLOCK_MONOTONIC, &p->start);
    progress_update(p, 0);
}

void progress_update(const Progress *p, size_t done) {
    if (!p->shown) return;
    char text[160];
    progress_format(text, sizeof text, done, p->total, seconds_since(p->start));
    draw(text);
}

void progress_end(const Progress *p) {
    if (p->shown) draw("");
}
