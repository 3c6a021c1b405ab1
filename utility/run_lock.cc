#include "utility/run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/cleanup.h"
#include "common/root_dir.h"

namespace {

// How often the lock is tried during the first second of a wait, and after.
constexpr long kQuietRetryMs = 10;
constexpr long kRetryMs = 100;
constexpr double kQuietSeconds = 1.0;

void report(const char *what) {
    fprintf(stderr, "Can't %s '%s': %s\n", what, RUN_LOCK_PATH, strerror(errno));
}

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void pause_ms(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
}

// The holder's " (pid PID, ACTION)" as the holder wrote it, or "" when the
// file holds nothing of that form (a holder that has not written yet).
std::string holder(int fd) {
    char buf[64];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return "";
    buf[n] = '\0';
    char *nl = strchr(buf, '\n');
    if (!nl) return "";
    *nl = '\0';
    const char *blank = strchr(buf, ' ');
    if (!blank || blank == buf) return "";
    std::string pid(buf, static_cast<size_t>(blank - buf)), action(blank + 1);
    for (char c : pid)
        if (!isdigit(static_cast<unsigned char>(c))) return "";
    if (action.size() < 3 || action.compare(0, 2, "--") != 0) return "";
    for (char c : action)
        if (!islower(static_cast<unsigned char>(c)) && c != '-') return "";
    return " (pid " + pid + ", " + action + ")";
}

// The new holder's line, written over the old one's in one call and cut to
// its length, so that a reader sees one whole line or the older one.
void write_holder(int fd, const char *action) {
    char line[64];
    int n = snprintf(line, sizeof line, "%ld %s\n", static_cast<long>(getpid()), action);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return;
    // The line only helps the runs that wait to name this one; a lock held
    // without it is still the lock.
    if (pwrite(fd, line, static_cast<size_t>(n), 0) == n) (void)!ftruncate(fd, n);
}

// flock(LOCK_EX | LOCK_NB) retried after signals: 0, or -1 with errno.
int try_lock(int fd) {
    int rc;
    do rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

int run_lock_take(const char *action, unsigned timeout) {
    Fd dir(root_dir_open(RUN_LOCK_DIR, 0700));
    if (!dir) {
        if (errno != EPERM) report("open lock directory of");
        return -1;
    }
    Fd fd(root_file_open(dir.get(), RUN_LOCK_DIR, RUN_LOCK_NAME, O_RDWR | O_CREAT, 0600));
    if (!fd) {
        if (errno != EPERM) report("open lock file");
        return -1;
    }
    const double start = now();
    bool said = false;
    for (;;) {
        if (try_lock(fd.get()) == 0) {
            write_holder(fd.get(), action);
            return fd.release();
        }
        if (errno != EWOULDBLOCK) {
            report("lock");
            return -1;
        }
        const double waited = now() - start;
        if (waited >= timeout) {
            fprintf(stderr,
                    "Another lumivor run%s still holds '%s' after %u s; giving up "
                    "(--lock-timeout sets the wait)\n",
                    holder(fd.get()).c_str(), RUN_LOCK_PATH, timeout);
            return -1;
        }
        // A quiet second first: most waits are a run that is about to
        // finish, and a panel should not see a message for those.
        if (!said && waited >= kQuietSeconds) {
            fprintf(stderr, RUN_LOCK_WAITING "%s\n", holder(fd.get()).c_str());
            fflush(stderr);
            said = true;
        }
        pause_ms(waited < kQuietSeconds ? kQuietRetryMs : kRetryMs);
    }
}
