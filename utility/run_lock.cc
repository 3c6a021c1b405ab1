#include "utility/run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/cleanup.h"

namespace {

// How often the lock is tried during the first second of a wait.
constexpr long kRetryMs = 10;
constexpr int kQuietTries = 1000 / kRetryMs;

// flock(operation) retried after signals: 0, or -1 with errno.
int flock_retrying(int fd, int operation) {
    int rc;
    do rc = flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    return rc;
}

void report(const char *what) {
    fprintf(stderr, "Can't %s '%s': %s\n", what, RUN_LOCK_PATH, strerror(errno));
}

}  // namespace

int run_lock_take() {
    Fd fd(open(RUN_LOCK_PATH, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        report("open lock file");
        return -1;
    }
    // A quiet second first: most waits are a run that is about to finish,
    // and a panel should not see a message for those.
    for (int i = 0; i < kQuietTries; i++) {
        if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd.release();
        if (errno != EWOULDBLOCK) {
            report("lock");
            return -1;
        }
        struct timespec pause = {0, kRetryMs * 1000000};
        nanosleep(&pause, nullptr);
    }
    fputs(RUN_LOCK_WAITING, stderr);
    fflush(stderr);
    if (flock_retrying(fd.get(), LOCK_EX) != 0) {
        report("lock");
        return -1;
    }
    return fd.release();
}
