// The lock records and helpers the locked file writer of common/filelock.h
// is built from. Only common/filelock.cc and its tests use them.
#pragma once

#include <cstdio>

// A lock taken by mk_lock/mk_lock_, released with rm_lock.
struct file_lock {
    int fd;      // > 0 while held; 0 refused as busy (EAGAIN); -1 open/lock failed
    char *path;  // the lock file's path, owned by the record
};

// Writes each string, adding a newline unless it already ends with one:
// 0, or -1 as soon as a write is short.
int write_strings(FILE *stream, const char *const *strings);

// A new record holding the lock for path: opened with flags (mode 0644),
// never following a symlink, then flock(operation). Hashed: the lock file
// is FILE_LOCK_DIR/<md5 of path>, taken only when that directory is a
// directory of root's writable by root alone, and only when the file is a
// regular file of root's (both refused with a message on stderr);
// otherwise path itself. Null only when the record cannot be
// allocated; check the result with is_locked.
file_lock *mk_lock_(const char *path, int flags, int operation, int hashed);
// mk_lock_ with O_RDWR|O_CREAT and LOCK_EX (blocks until granted).
file_lock *mk_lock(const char *path, int hashed);
// 1 when lock is non-null and holds its lock, else 0.
int is_locked(const file_lock *lock);
// Releases the lock (closing its descriptor) and frees the record: 0, or
// -1 for a null record or a failed close (reported). The lock file stays.
int rm_lock(file_lock *lock);
int free_lock(file_lock *lock);

// FILE_LOCK_DIR "/" and the MD5 hex digest of path; owned by the caller.
// Null (errno set) when the digest cannot be made.
char *mk_flock_path(const char *path);
// Writes the MD5 digest (libcrypto's) of prefix followed by text (each
// skipped when null or empty) as 32 lowercase hex digits and a NUL into
// out (33 bytes or more); returns out, or null (errno ENOSYS) when
// libcrypto cannot make an MD5 digest.
char *get_md5sum(const char *prefix, const char *text, char *out);
// A newly allocated formatted string owned by the caller; ends the process
// (status 1, reported) when memory runs out.
char *asprintf_safe(const char *format, ...) __attribute__((format(printf, 1, 2)));
