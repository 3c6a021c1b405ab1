#include "common/filelock.h"
#include "common/filelock_internal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/cleanup.h"
#include "common/logging.h"
#include "common/root_dir.h"

namespace {

// Size of the buffer for "<path>.tmp".
constexpr size_t kTmpPathSize = 4096;
// Line buffer of the line-removing operations: pieces of at most 4094
// characters plus the NUL a C string would need.
constexpr size_t kLineBufSize = 4095;
// Chunk size for copying the old content when prepending.
constexpr size_t kCopyBufSize = 4096;
// Bytes of an MD5 digest.
constexpr unsigned int kMd5Size = 16;

// Report through messlog2 (exit status 0) with errno set to err, so that its
// "System error" line names the failure; errno is err again afterwards.
__attribute__((format(printf, 2, 3))) void report(int err, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    errno = err;
    vmesslog2(0, 0, format, ap);
    va_end(ap);
    errno = err;
}

// Direct write to standard error, flushed.
__attribute__((format(printf, 1, 2))) void to_stderr(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fflush(stderr);
}

// "<path>.tmp", or false when it does not fit: a cut name could be some
// unrelated file that the rewrite would then clobber.
bool make_tmp_path(char *buf, const char *path) {
    int n = std::snprintf(buf, kTmpPathSize, "%s.tmp", path);
    if (n >= 0 && static_cast<size_t>(n) < kTmpPathSize) return true;
    to_stderr("Unable to open file %s.tmp: %s\n", path, std::strerror(ENAMETOOLONG));
    errno = ENAMETOOLONG;
    return false;
}

// Reads one line, or the next size-1 characters of a longer one, keeping
// any NUL bytes; false at the end of the input or on a read error.
bool read_piece(FILE *in, char *buf, size_t size, size_t *len) {
    size_t n = 0;
    while (n + 1 < size) {
        int c = getc_unlocked(in);
        if (c == EOF) break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[n] = '\0';
    *len = n;
    return n > 0;
}

// Length of the piece without its final newline.
size_t content_length(const char *line, size_t len) {
    return len > 0 && line[len - 1] == '\n' ? len - 1 : len;
}

// Removal: the string with or without a final newline equals the line.
bool equals_any(const char *line, size_t len, const char *const *strings) {
    size_t n = content_length(line, len);
    for (const char *const *s = strings; *s; ++s) {
        size_t m = std::strlen(*s);
        if (m >= n && std::memcmp(*s, line, n) == 0 && ((*s)[n] == '\n' || (*s)[n] == '\0'))
            return true;
    }
    return false;
}

bool filter_matches(const char *line, size_t len, const char *const *strings, int variant) {
    size_t n = content_length(line, len);
    for (const char *const *s = strings; *s; ++s) {
        size_t m = std::strlen(*s);
        switch (variant) {
        case FILE_STR_STARTS:
            if (n >= m && std::memcmp(line, *s, m) == 0) return true;
            break;
        case FILE_STR_ENDS:
            if (n >= m && std::memcmp(line + n - m, *s, m) == 0) return true;
            break;
        case FILE_STR_CONTAINS:
            if (memmem(line, len, *s, m) != nullptr) return true;
            break;
        default:
            return false;  // no line matches: the file is rewritten unchanged
        }
    }
    return false;
}

// Closes a stream whose close must succeed (data written, or the copy
// read to its end); reports a failure against the target path.
bool close_stream(File f, const char *path) {
    if (std::fclose(f.release()) == 0) return true;
    report(errno, "Unable to close file %s: %s\n", path, std::strerror(errno));
    return false;
}

int append_strings(const char *path, const char *const *strings) {
    File f(std::fopen(path, "ae"));
    if (!f) {
        report(errno, "Unable to open file %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    if (write_strings(f.get(), strings) != 0) {
        int err = errno;
        report(err, "Unable to write data into file %s: %s\n", path, std::strerror(err));
        return 1;
    }
    return close_stream(std::move(f), path) ? 0 : 1;
}

// Copies the old content of path after what out holds already. 0, or 1
// after a reported failure.
int copy_old_content(const char *path, FILE *out) {
    File in(std::fopen(path, "re"));
    if (!in) {
        report(errno, "Unable to open file %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    char buf[kCopyBufSize];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), in.get())) > 0) {
        if (std::fwrite(buf, 1, n, out) != n) {
            report(errno, "Unable to fputs to file %s: %s\n", path, std::strerror(errno));
            return 1;
        }
    }
    // A read error would otherwise replace the target with a cut copy.
    if (std::ferror(in.get())) {
        report(errno, "Unable to read file %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    return close_stream(std::move(in), path) ? 0 : 1;
}

// "<path>.tmp" of a rewrite, removed again unless the rewrite got as far as
// renaming it over the target: a failed rewrite leaves nothing behind.
struct TmpFile {
    const char *path;
    bool renamed = false;
    ~TmpFile() {
        if (!renamed) unlink(path);
    }
};

// The strings, then the old content (if any), through the temporary file.
int prepend_strings(const char *path, const char *const *strings, bool is_new) {
    char tmp[kTmpPathSize];
    if (!make_tmp_path(tmp, path)) return 1;
    File out(std::fopen(tmp, "we"));
    if (!out) {
        to_stderr("Unable to open file %s: %s\n", tmp, std::strerror(errno));
        return 1;
    }
    TmpFile created{tmp};
    if (write_strings(out.get(), strings) != 0) {
        report(errno, "Unable to write data into file %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    if (!is_new && copy_old_content(path, out.get()) != 0) return 1;
    if (!close_stream(std::move(out), path)) return 1;
    if (std::rename(tmp, path) != 0) {
        to_stderr("Unable to rename file %s: %s\n", tmp, std::strerror(errno));
        return 1;
    }
    created.renamed = true;
    return 0;
}

// Copies the target into the temporary file without the lines that match,
// then moves it over the target: removal of equal lines, or the filter of
// the given variant.
int rewrite_lines(const char *path, const char *const *strings, bool remove, int variant) {
    char tmp[kTmpPathSize];
    if (!make_tmp_path(tmp, path)) return 1;
    File in(std::fopen(path, "re"));
    if (!in) {
        report(errno, "Unable to open file %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    File out(std::fopen(tmp, "we"));
    if (!out) {
        to_stderr("Unable to open file %s: %s\n", tmp, std::strerror(errno));
        return 1;
    }
    TmpFile created{tmp};
    char line[kLineBufSize];
    size_t len;
    int write_err = 0;
    while (read_piece(in.get(), line, sizeof(line), &len)) {
        bool drop = remove ? equals_any(line, len, strings)
                           : filter_matches(line, len, strings, variant);
        if (drop) continue;
        if (std::fwrite(line, 1, len, out.get()) != len) {
            if (remove) messlog2(1, 0, "cannot write a line to %s.tmp", path);
            if (!write_err) write_err = errno ? errno : EIO;
        }
    }
    int read_err = std::ferror(in.get()) ? (errno ? errno : EIO) : 0;
    if (!close_stream(std::move(in), path)) return 1;
    if (!close_stream(std::move(out), path)) return 1;
    // A short copy must not replace the target: that would lose lines.
    if (read_err) {
        report(read_err, "Unable to read file %s: %s\n", path, std::strerror(read_err));
        return 1;
    }
    if (write_err) {
        report(write_err, "Unable to write data into file %s: %s\n", tmp, std::strerror(write_err));
        return 1;
    }
    if (std::rename(tmp, path) != 0) {
        if (remove)
            report(errno, "Error while rename file %s: %s\n", path, std::strerror(errno));
        else
            to_stderr("Error while rename file %s: %s\n", tmp, std::strerror(errno));
        return 1;
    }
    created.renamed = true;
    return 0;
}

// Writes the len bytes of text into "<path>.tmp" (created with permission
// bits mode), flushes them to disk and renames the file over path. 0, or 1
// after a reported failure; the temporary file never stays behind.
int replace_through_tmp(const char *path, const char *text, size_t len, mode_t mode) {
    char tmp[kTmpPathSize];
    if (!make_tmp_path(tmp, path)) return 1;
    Fd out(open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!out) {
        to_stderr("Unable to open file %s: %s\n", tmp, std::strerror(errno));
        return 1;
    }
    // The bits asked for, whatever the umask took away.
    bool ok = fchmod(out.get(), mode) == 0;
    for (size_t done = 0; ok && done < len;) {
        ssize_t n = write(out.get(), text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            ok = false;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // On disk before the rename: a crash must not leave an empty target.
    if (ok) ok = fsync(out.get()) == 0;
    if (ok) ok = close(out.release()) == 0;
    if (!ok) {
        int err = errno;
        unlink(tmp);
        report(err, "Unable to write data into file %s: %s\n", path, std::strerror(err));
        return 1;
    }
    if (std::rename(tmp, path) != 0) {
        int err = errno;
        unlink(tmp);
        to_stderr("Unable to rename file %s: %s\n", tmp, std::strerror(err));
        return 1;
    }
    return 0;
}

}  // namespace

int file_replace(const char *path, const char *text, size_t len, mode_t mode) {
    Owner<file_lock, rm_lock> lock(mk_lock(path, 1));
    if (!is_locked(lock.get())) {
        int err = lock ? errno : ENOMEM;
        report(err, "Error occurred while locking the file %s: %s\n", path, std::strerror(err));
        return 1;
    }
    int rc = replace_through_tmp(path, text, len, mode);
    if (rm_lock(lock.release()) != 0) {
        report(errno, "Error occurred while unlocking the file %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    return rc;
}

char *asprintf_safe(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *out = nullptr;
    int n = vasprintf(&out, format, ap);
    va_end(ap);
    if (n < 0) messlog2(1, 0, "Cannot allocate memory: %s", std::strerror(errno));
    return out;
}

char *get_md5sum(const char *prefix, const char *text, char *out) {
    Owner<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // MD5 may be switched off in libcrypto (a FIPS set-up): the lock files'
    // names cannot be made then, and nothing is locked by a wrong name.
    if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1 ||
        (prefix && *prefix && EVP_DigestUpdate(md.get(), prefix, std::strlen(prefix)) != 1) ||
        (text && *text && EVP_DigestUpdate(md.get(), text, std::strlen(text)) != 1) ||
        EVP_DigestFinal_ex(md.get(), digest, &size) != 1 || size != kMd5Size) {
        errno = ENOSYS;
        return nullptr;
    }
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < size; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    out[2 * size] = '\0';
    return out;
}

char *mk_flock_path(const char *path) {
    char sum[2 * kMd5Size + 1];
    if (!get_md5sum("", path, sum)) return nullptr;
    return asprintf_safe("%s/%s", FILE_LOCK_DIR, sum);
}

file_lock *mk_lock_(const char *path, int flags, int operation, int hashed) {
    auto *lock = static_cast<file_lock *>(std::calloc(1, sizeof(file_lock)));
    if (!lock) return nullptr;
    lock->path = hashed ? mk_flock_path(path) : asprintf_safe("%s", path);
    if (!lock->path) {
        lock->fd = -1;
        report(errno, "Unable to make the lock file name of %s: %s.", path, std::strerror(errno));
        return lock;
    }
    // Lock files sit in a directory that must be root's alone and are never
    // followed through a link: root opens them with O_CREAT, and a user who
    // could plant a name there could make root create or lock any file.
    Fd fd;
    if (hashed) {
        Fd dir(root_dir_open(FILE_LOCK_DIR, 0));
        if (dir)
            fd.reset(root_file_open(dir.get(), FILE_LOCK_DIR, lock->path + sizeof FILE_LOCK_DIR,
                                    flags, 0644));
    } else {
        fd.reset(open(lock->path, flags | O_CLOEXEC | O_NOFOLLOW, 0644));
    }
    if (!fd) {
        lock->fd = -1;
        report(errno, "Unable to open file \"%s\": %s.", lock->path, std::strerror(errno));
        return lock;
    }
    if (fd.get() == 0) {
        // With standard input closed the lock file gets descriptor 0, which
        // the record cannot tell from "busy": the lock would be held but
        // never released, and the next lock of the path would wait forever.
        fd.reset(fcntl(fd.get(), F_DUPFD_CLOEXEC, 1));
        if (!fd) {
            lock->fd = -1;
            return lock;
        }
    }
    while (flock(fd.get(), operation) != 0) {
        if (errno == EINTR) continue;
        lock->fd = errno == EAGAIN ? 0 : -1;
        return lock;
    }
    lock->fd = fd.release();
    return lock;
}

file_lock *mk_lock(const char *path, int hashed) {
    // No O_TRUNC: a lock file is never written, and whatever the name
    // leads to must not lose its content.
    return mk_lock_(path, O_RDWR | O_CREAT, LOCK_EX, hashed);
}

int is_locked(const file_lock *lock) { return lock && lock->fd > 0 ? 1 : 0; }

int rm_lock(file_lock *lock) {
    if (!lock) return -1;
    int rc = 0;
    int err = errno;
    if (lock->fd > 0 && close(lock->fd) != 0) {
        err = errno;
        report(err, "An error occured during closing '%s' file: %s\n", lock->path,
               std::strerror(err));
        rc = -1;
    }
    std::free(lock->path);
    std::free(lock);
    errno = err;
    return rc;
}

int free_lock(file_lock *lock) { return rm_lock(lock); }

int write_strings(FILE *stream, const char *const *strings) {
    for (const char *const *s = strings; *s; ++s) {
        size_t n = std::strlen(*s);
        if (std::fwrite(*s, 1, n, stream) != n) return -1;
        if ((n == 0 || (*s)[n - 1] != '\n') && std::fputc('\n', stream) == EOF) return -1;
    }
    return 0;
}

int file_strings(const char *path, const char *const *strings, int operation, int variant) {
    static const char *const kNoStrings[] = {nullptr};
    if (!strings) strings = kNoStrings;
    if (!path) {
        report(EINVAL, "Error occurred while locking the file %s: %s\n", "(null)",
               std::strerror(EINVAL));
        return 1;
    }

    // Released quietly on the early ways out; the last one checks it.
    Owner<file_lock, rm_lock> lock(mk_lock(path, 1));
    if (!is_locked(lock.get())) {
        int err = lock ? errno : ENOMEM;
        report(err, "Error occurred while locking the file %s: %s\n", path, std::strerror(err));
        return 1;
    }

    struct stat st;
    bool is_new = false;
    int rc = 0;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT) {
            report(errno, "file_str: Unable to stat file %s: %s\n", path, std::strerror(errno));
            return 1;
        }
        is_new = true;
    }

    switch (operation) {
    case FILE_STR_ADD:
        if (variant == FILE_STR_PREPEND)
            rc = prepend_strings(path, strings, is_new);
        else if (variant == FILE_STR_APPEND)
            rc = append_strings(path, strings);
        break;
    case FILE_STR_REMOVE:
        // Nothing to remove lines from: a failure, but not worth a message.
        rc = is_new ? 1 : rewrite_lines(path, strings, true, 0);
        break;
    case FILE_STR_FILTER:
        rc = rewrite_lines(path, strings, false, variant);
        break;
    default:
        break;
    }

    if (rc == 0 && !is_new) {
        if (chown(path, st.st_uid, st.st_gid) != 0) {
            report(errno, "file_str: ERROR: Unable to chown file %s: %s", path, std::strerror(errno));
            rc = 1;
        } else if (chmod(path, st.st_mode & 07777) != 0) {
            report(errno, "file_str: ERROR: Unable to chmod file %s: %s", path, std::strerror(errno));
            rc = 1;
        }
    }

    if (rm_lock(lock.release()) != 0) {
        report(errno, "Error occurred while unlocking the file %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    return rc;
}

int file_str(const char *path, const char *str, int operation, int variant) {
    const char *strings[] = {str, nullptr};
    return file_strings(path, strings, operation, variant);
}
