#include "utility/progress.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// A terminal that cannot take our text loses only that text.
void write_all(int fd, const char *text, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

// While the line is shown, the walk's threads print their messages at any
// moment. Every message then goes through the streams below: the line is
// erased first, so the message starts a line of its own, and it is drawn
// again only at the next redraw after the message's line is complete.
// One walk at a time shows a line, so this state is the process's.
pthread_mutex_t line_lock = PTHREAD_MUTEX_INITIALIZER;
bool line_drawn = false;  // the progress line is on the terminal
bool mid_line = false;    // a message's line was left without its end

const char kErase[] = "\r\033[K";

// Erases the line if it is drawn; line_lock held.
void erase_line() {
    if (!line_drawn) return;
    write_all(STDERR_FILENO, kErase, sizeof kErase - 1);
    line_drawn = false;
}

// Draws text as the line, in one write (carriage return, text, erase to
// the end of the line); line_lock held. Nothing while a message's line is
// unfinished: the line would land inside it.
void draw_line(const char *text) {
    if (mid_line) return;
    char line[256];
    int n = snprintf(line, sizeof line, "\r%s\033[K", text);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= sizeof line) n = sizeof line - 1;
    write_all(STDERR_FILENO, line, static_cast<size_t>(n));
    line_drawn = true;
}

// A standard stream of the process while the line is shown: its text goes
// to fd after the line is erased.
struct Guarded {
    FILE **stream;  // &stderr or &stdout
    FILE *saved;    // the stream it replaced; null when none was replaced
    int fd;
};
Guarded guarded[] = {{&stderr, nullptr, STDERR_FILENO}, {&stdout, nullptr, STDOUT_FILENO}};

ssize_t guarded_write(void *cookie, const char *buf, size_t size) {
    const Guarded *g = static_cast<const Guarded *>(cookie);
    pthread_mutex_lock(&line_lock);
    erase_line();
    write_all(g->fd, buf, size);
    if (size > 0) mid_line = buf[size - 1] != '\n';
    pthread_mutex_unlock(&line_lock);
    return static_cast<ssize_t>(size);
}

// Puts the guarded streams in place of the standard ones that write to a
// terminal. Before the walk's threads start, so no thread sees the swap.
void guard_streams() {
    for (Guarded &g : guarded) {
        if (!isatty(g.fd)) continue;
        cookie_io_functions_t io = {nullptr, guarded_write, nullptr, nullptr};
        FILE *f = fopencookie(&g, "w", io);
        if (!f) continue;  // messages may then share the line, nothing worse
        fflush(*g.stream);
        // The standard streams' buffering: stderr writes at once, stdout
        // by the line.
        setvbuf(f, nullptr, g.fd == STDERR_FILENO ? _IONBF : _IOLBF, 0);
        g.saved = *g.stream;
        *g.stream = f;
    }
}

// Puts the standard streams back, after the walk's threads ended.
void release_streams() {
    for (Guarded &g : guarded) {
        if (!g.saved) continue;
        FILE *f = *g.stream;
        *g.stream = g.saved;
        g.saved = nullptr;
        fclose(f);  // writes what is still buffered, through guarded_write
    }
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
    // dpkg names the maintainer script it runs: apt logs what those print,
    // and a line redrawn in place would only garble that log.
    p->shown = isatty(STDERR_FILENO) && !getenv("DPKG_MAINTSCRIPT_NAME");
    p->total = total;
    clock_gettime(CLOCK_MONOTONIC, &p->start);
    if (p->shown) {
        mid_line = false;
        guard_streams();
    }
    progress_update(p, 0);
}

void progress_update(const Progress *p, size_t done) {
    if (!p->shown) return;
    char text[160];
    progress_format(text, sizeof text, done, p->total, seconds_since(p->start));
    pthread_mutex_lock(&line_lock);
    draw_line(text);
    pthread_mutex_unlock(&line_lock);
}

void progress_end(const Progress *p) {
    if (!p->shown) return;
    release_streams();
    pthread_mutex_lock(&line_lock);
    erase_line();
    pthread_mutex_unlock(&line_lock);
}
