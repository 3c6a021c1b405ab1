// Owners for C resources, so that every early return releases them and no
// function has to free by hand on each way out. Releasing never changes
// errno: a failure reported just before an owner goes out of scope still
// names its own cause.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

// A deleter that hands the pointer to a C release function (free, fclose,
// sj_free_parser, ...), keeping errno as it was.
template <auto Release>
struct ReleaseWith {
    template <class T>
    void operator()(T *p) const {
        int saved_errno = errno;
        Release(p);
        errno = saved_errno;
    }
};

// A pointer owned until it goes out of scope or is released.
template <class T, auto Release>
using Owner = std::unique_ptr<T, ReleaseWith<Release>>;

inline void cleanup_free(void *p) { free(p); }
inline void cleanup_fclose(FILE *f) { fclose(f); }
inline void cleanup_closedir(DIR *d) { closedir(d); }

// Memory from malloc/calloc/realloc/strdup, freed when it goes out of scope.
template <class T>
using Malloced = Owner<T, cleanup_free>;
// A malloc'ed C string.
using CString = Malloced<char>;
// A stdio stream closed when it goes out of scope. Where a failed close
// matters, release() it and close it by hand on the success path.
using File = Owner<FILE, cleanup_fclose>;
// A directory stream closed when it goes out of scope.
using Dir = Owner<DIR, cleanup_closedir>;

// A file descriptor closed when it goes out of scope; -1 is "none".
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over; this owner holds none afterwards.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and takes fd instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved_errno = errno;
            close(fd_);
            errno = saved_errno;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Runs a cleanup step when the scope ends, for a resource that needs more
// than its own pointer to be released (a record freed through the hooks of
// the parser that allocated it).
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;
    ~ScopeExit() {
        int saved_errno = errno;
        f_();
        errno = saved_errno;
    }

private:
    F f_;
};
