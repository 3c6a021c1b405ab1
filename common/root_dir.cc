#include "common/root_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <string>

#include "common/cleanup.h"

namespace {

// Says why path is refused and leaves errno EPERM for the caller's own
// report of the failed open.
__attribute__((format(printf, 3, 4))) int refuse(const char *what, const char *path,
                                                 const char *format, ...) {
    fprintf(stderr, "Refusing %s '%s': ", what, path);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
    fflush(stderr);
    errno = EPERM;
    return -1;
}

}  // namespace

int root_dir_open(const char *path, mode_t mode) {
    // mkdir fails on anything already there, a planted symlink included;
    // what is there is then checked like a directory found.
    if (mode != 0 && mkdir(path, mode) != 0 && errno != EEXIST) {
        int err = errno;
        fprintf(stderr, "Can't create directory '%s': %s\n", path, strerror(err));
        errno = err;
        return -1;
    }
    Fd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR)
            return refuse("directory", path, "it is a symlink or not a directory");
        return -1;
    }
    // The checks are made on what was opened, so nothing can be swapped in
    // between them and the use.
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -1;
    if (st.st_uid != 0)
        return refuse("directory", path, "it is owned by uid %u, not by root",
                      static_cast<unsigned>(st.st_uid));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return refuse("directory", path, "it is writable by others than root (mode %04o)",
                      static_cast<unsigned>(st.st_mode & 07777));
    return fd.release();
}

int root_file_open(int dir_fd, const char *dir, const char *name, int flags, mode_t mode) {
    Fd fd(openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
        std::string path = std::string(dir) + "/" + name;
        if (!S_ISREG(st.st_mode)) return refuse("file", path.c_str(), "it is not a regular file");
        return refuse("file", path.c_str(), "it is owned by uid %u, not by root",
                      static_cast<unsigned>(st.st_uid));
    }
    return fd.release();
}
