// Changes to small text files under an exclusive flock(2) lock that every
// cooperating process takes for the same target path: appending, prepending,
// removing or filtering whole lines. Rewrites go through "<path>.tmp" and
// rename(2); an existing target keeps its owner, group and mode.
#pragma once

#include <cstdio>

// Lock files live here, named by the MD5 digest of the target path. The
// directory must exist; nothing here creates it.
#define FILE_LOCK_DIR "/run/lock/files"

// A lock taken by mk_lock/mk_lock_, released with rm_lock.
struct file_lock {
    int fd;      // > 0 while held; 0 refused as busy (EAGAIN); -1 open/lock failed
    char *path;  // the lock file's path, owned by the record
};

// Operations (third argument of file_strings) and their variants.
enum {
    FILE_STR_ADD = 0,     // variants FILE_STR_PREPEND, FILE_STR_APPEND
    FILE_STR_REMOVE = 1,  // drop lines equal to one of the strings
    FILE_STR_FILTER = 2,  // variants FILE_STR_STARTS/ENDS/CONTAINS
};
enum { FILE_STR_PREPEND = 0, FILE_STR_APPEND = 1 };
enum { FILE_STR_STARTS = 0, FILE_STR_ENDS = 1, FILE_STR_CONTAINS = 2 };

// Applies the operation to the file at path under its lock: 0 on success,
// 1 on failure (reported through messlog2 or on stderr). strings is a
// null-terminated list of borrowed strings.
int file_strings(const char *path, const char *const *strings, int operation, int variant);
// file_strings with the single string str.
int file_str(const char *path, const char *str, int operation, int variant);

// Writes each string, adding a newline unless it already ends with one:
// 0, or -1 as soon as a write is short.
int write_strings(FILE *stream, const char *const *strings);

// A new record holding the lock for path: opened with flags (mode 0644),
// then flock(operation). Hashed: the lock file is FILE_LOCK_DIR/<md5 of
// path>; otherwise path itself. Null only when the record cannot be
// allocated; check the result with is_locked.
file_lock *mk_lock_(const char *path, int flags, int operation, int hashed);
// mk_lock_ with O_RDWR|O_CREAT|O_TRUNC and LOCK_EX (blocks until granted).
file_lock *mk_lock(const char *path, int hashed);
// 1 when lock is non-null and holds its lock, else 0.
int is_locked(const file_lock *lock);
// Releases the lock (closing its descriptor) and frees the record: 0, or
// -1 for a null record or a failed close (reported). The lock file stays.
int rm_lock(file_lock *lock);
int free_lock(file_lock *lock);

// FILE_LOCK_DIR "/" and the MD5 hex digest of path; owned by the caller.
char *mk_flock_path(const char *path);
// Writes the MD5 digest of prefix followed by text (each skipped when null
// or empty) as 32 lowercase hex digits and a NUL into out (33 bytes or
// more); returns out.
char *get_md5sum(const char *prefix, const char *text, char *out);
// A newly allocated formatted string owned by the caller; ends the process
// (status 1, reported) when memory runs out.
char *asprintf_safe(const char *format, ...) __attribute__((format(printf, 1, 2)));
