#include "utility/walk.h"

#include <pthread.h>

#include <ctime>

#include "utility/progress.h"

namespace {

// How often the progress line is redrawn while the users are worked on.
constexpr long kRedrawNs = 200 * 1000 * 1000;
// More threads than this gain nothing: systemd answers one call at a time.
constexpr int kMaxWidth = 64;

struct Walk {
    size_t n;
    void (*work)(size_t, void *);
    void *ctx;
    pthread_mutex_t lock;
    pthread_cond_t changed;  // signalled when a call finished
    size_t next;             // the next index to hand out
    size_t done;             // calls finished
};

// Takes the next index under the lock; false when none is left.
bool take(Walk *w, size_t *i) {
    pthread_mutex_lock(&w->lock);
    bool ok = w->next < w->n;
    if (ok) *i = w->next++;
    pthread_mutex_unlock(&w->lock);
    return ok;
}

void finished(Walk *w) {
    pthread_mutex_lock(&w->lock);
    w->done++;
    pthread_cond_signal(&w->changed);
    pthread_mutex_unlock(&w->lock);
}

void *worker(void *arg) {
    Walk *w = static_cast<Walk *>(arg);
    for (size_t i; take(w, &i);) {
        w->work(i, w->ctx);
        finished(w);
    }
    return nullptr;
}

}  // namespace

void walk_users(size_t n, int width, void (*work)(size_t i, void *ctx), void *ctx) {
    Walk w = {n, work, ctx, PTHREAD_MUTEX_INITIALIZER, {}, 0, 0};
    // Waits measure the monotonic clock, like the progress line.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&w.changed, &attr);
    pthread_condattr_destroy(&attr);

    Progress progress;
    progress_start(&progress, n);
    if (width > kMaxWidth) width = kMaxWidth;
    if (static_cast<size_t>(width) > n) width = static_cast<int>(n);
    pthread_t threads[kMaxWidth];
    int started = 0;
    while (started < width && pthread_create(&threads[started], nullptr, worker, &w) == 0)
        started++;

    if (started == 0) {
        for (size_t i; take(&w, &i);) {
            work(i, ctx);
            finished(&w);
            progress_update(&progress, w.done);
        }
    } else {
        pthread_mutex_lock(&w.lock);
        while (w.done < n) {
            struct timespec until = {};
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_nsec += kRedrawNs;
            if (until.tv_nsec >= 1000000000L) {
                until.tv_sec++;
                until.tv_nsec -= 1000000000L;
            }
            pthread_cond_timedwait(&w.changed, &w.lock, &until);
            progress_update(&progress, w.done);
        }
        pthread_mutex_unlock(&w.lock);
        for (int t = 0; t < started; t++) pthread_join(threads[t], nullptr);
    }
    progress_end(&progress);
    pthread_cond_destroy(&w.changed);
    pthread_mutex_destroy(&w.lock);
}
