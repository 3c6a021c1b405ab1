#include "utility/blkdev.h"
#include "utility/blkdev_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/cleanup.h"
#include "utility/str_list.h"

namespace {

constexpr size_t path_size = 4096;

const char dev_block_dir[] = "/dev/block/";

// Formats into a path buffer. false (errno ENAMETOOLONG) when the text did
// not fit: a cut path would name some other file.
__attribute__((format(printf, 2, 3))) bool build_path(char (&buf)[path_size], const char *format,
                                                      ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// A relative name whose every component is a name of its own: no empty
// component, no "." and no "..".
bool is_plain_dev_name(const char *name) {
    if (!*name || *name == '/') return false;
    for (const char *p = name; *p;) {
        size_t n = strcspn(p, "/");
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p += n;
        if (*p == '/') {
            p++;
            if (!*p) return false;
        }
    }
    return true;
}

// "maj:min" of the file system holding a file.
void device_of(char (&buf)[path_size], dev_t dev) {
    snprintf(buf, sizeof buf, "%u:%u", static_cast<unsigned>(major(dev)),
             static_cast<unsigned>(minor(dev)));
}

}  // namespace

void init_blk_io_devs(BlkIoDevList *list) { *list = BlkIoDevList{}; }

void free_blk_io_devs(BlkIoDevList *list) { str_list_free(list); }

void blkio_perror(int quiet, int with_error, const char *format, ...) {
    if (quiet) return;
    int err = errno;
    fputs("Failed to detect BlkIO device, ", stderr);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    if (with_error)
        fprintf(stderr, " returned error: %s\n", strerror(err));
    else
        fputc('\n', stderr);
}

int check_blk_io_dev_scheduler(int quiet, const char *device, const char *path) {
    char scheduler[path_size];
    if (build_path(scheduler, "/sys/dev/block/%s/queue/scheduler", device) &&
        access(scheduler, F_OK) == 0)
        return 0;
    if (errno == ENOENT) {
        if (path)
            blkio_perror(quiet, 0, "device '%s' for path '%s' doesn't have queue", device, path);
        return -1;
    }
    blkio_perror(quiet, 1, "access(%s)", scheduler);
    return -1;
}

char *get_dev_name(int quiet, const char *device) {
    char link[path_size], target[path_size];
    ssize_t n = -1;
    if (build_path(link, "%s%s", dev_block_dir, device)) n = readlink(link, target, sizeof target);
    if (n < 0) {
        blkio_perror(quiet, 1, "readlink('%s')", link);
        return nullptr;
    }
    if (static_cast<size_t>(n) >= sizeof target) {
        blkio_perror(quiet, 0, "readlink(%s) returned too long string", link);
        return nullptr;
    }
    target[n] = '\0';
    char copy[path_size];
    memcpy(copy, target, static_cast<size_t>(n) + 1);  // basename may write into its argument
    const char *name = basename(copy);
    if (!name) {
        blkio_perror(quiet, 0, "basename('%s') returned NULL", target);
        return nullptr;
    }
    char *result = strdup(name);
    if (!result) perror("strdup(dev_name) failed");
    return result;
}

int get_blk_io_devs(int quiet, BlkIoDevList *list) {
    Dir dir(opendir(dev_block_dir));
    if (!dir) {
        // No /dev/block/ at all: nothing can be throttled, which is no error.
        if (errno == ENOENT) return 0;
        blkio_perror(quiet, 1, "opendir('%s')", dev_block_dir);
        return -1;
    }
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir.get());
        if (!entry) break;
        const char *device = entry->d_name;
        if (device[0] == '\0' || device[0] == '.') continue;
        if (check_blk_io_dev_scheduler(quiet, device, nullptr) != 0) continue;
        char *name = get_dev_name(quiet, device);
        if (!name) continue;
        if (str_list_append(list, name) != 0) {
            perror("Memory allocation failed");
            free(name);
            return -1;
        }
    }
    if (errno != 0) {
        blkio_perror(quiet, 1, "readdir('%s')", dev_block_dir);
        return -1;
    }
    return 0;
}

char *get_blk_io_dev_path_by_name(int quiet, const char *name) {
    // systemd resolves the path again whenever it applies the limit: what
    // is checked here must be what it finds then. A name that climbs out
    // of /dev ("..") or is absolute could name anything on the host.
    if (!is_plain_dev_name(name)) {
        blkio_perror(quiet, 0, "'%s' is not a plain device name under /dev", name);
        return nullptr;
    }
    char path[path_size];
    if (!build_path(path, "/dev/%s", name)) {
        blkio_perror(quiet, 1, "stat('%s')", path);
        return nullptr;
    }
    // Links are followed only within the /dev file system itself (as from
    // mapper/vg0-data to ../dm-0): never through an absolute link, out of
    // /dev, or into a file system mounted below it, such as /dev/shm,
    // where any user can place a link of its own.
    Fd dev(open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    // With RESOLVE_BENEATH the kernel answers EAGAIN when a rename or a
    // mount anywhere on the machine raced with a ".." step of the walk (as
    // in mapper/vg0-data -> ../dm-0), and asks for the call to be made
    // again: on a busy host that is a normal answer, not a failure.
    int node_fd = -1;
    for (int attempt = 0; dev && attempt < 64; attempt++) {
        node_fd = static_cast<int>(syscall(SYS_openat2, dev.get(), name, &how, sizeof how));
        if (node_fd >= 0 || errno != EAGAIN) break;
    }
    Fd node(node_fd);
    if (!node) {
        if (errno == EXDEV || errno == ELOOP)
            blkio_perror(quiet, 0, "'%s' leads out of /dev", name);
        else
            blkio_perror(quiet, 1, "stat('%s')", path);
        return nullptr;
    }
    struct stat st;
    if (fstat(node.get(), &st) != 0) {
        blkio_perror(quiet, 1, "stat('%s')", path);
        return nullptr;
    }
    // A device node is taken as it is, partitions included; the kernel
    // decides whether it accepts a limit for it.
    if (!S_ISBLK(st.st_mode)) {
        blkio_perror(quiet, 0, "%s is not a system block device", name);
        return nullptr;
    }
    char *result = strdup(path);
    if (!result) perror("strdup(path) failed");
    return result;
}

char *get_blk_io_dev_name_by_path(int quiet, const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        blkio_perror(quiet, 1, "stat('%s')", path);
        return nullptr;
    }
    char device[path_size];
    device_of(device, st.st_dev);
    if (check_blk_io_dev_scheduler(quiet, device, nullptr) == 0) return get_dev_name(quiet, device);

    // No queue of its own: it should be a partition, whose sysfs directory
    // lies inside its disk's, so "../dev" holds the disk's number.
    char file[path_size];
    if (!build_path(file, "/sys/dev/block/%s/partition", device) || access(file, F_OK) != 0) {
        blkio_perror(quiet, 1, "access('%s') for path '%s'", file, path);
        return nullptr;
    }
    if (!build_path(file, "/sys/dev/block/%s/../dev", device)) {
        blkio_perror(quiet, 1, "fopen('%s') for path '%s'", file, path);
        return nullptr;
    }
    unsigned parent_major = 0, parent_minor = 0;
    {
        File f(fopen(file, "re"));
        if (!f) {
            blkio_perror(quiet, 1, "fopen('%s') for path '%s'", file, path);
            return nullptr;
        }
        errno = 0;
        if (fscanf(f.get(), "%u:%u", &parent_major, &parent_minor) != 2) {
            // A malformed file is no system error; do not let a stale errno
            // from earlier calls explain it.
            if (errno == 0) errno = EINVAL;
            blkio_perror(quiet, 1, "fscanf('%s') for path '%s'", file, path);
            return nullptr;
        }
    }
    snprintf(device, sizeof device, "%u:%u", parent_major, parent_minor);
    if (check_blk_io_dev_scheduler(quiet, device, path) != 0) return nullptr;
    return get_dev_name(quiet, device);
}
