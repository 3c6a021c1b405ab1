// Changes to small text files under an exclusive flock(2) lock that every
// cooperating process takes for the same target path: appending, prepending,
// removing or filtering whole lines. Rewrites go through "<path>.tmp" and
// rename(2); an existing target keeps its owner, group and mode.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Lock files live here, named by the MD5 digest of the target path. The
// directory must exist (the package's tmpfiles.d entry makes it at boot);
// nothing here creates it. Other tools may take the same locks, so the
// place and the names stay as they are.
#define FILE_LOCK_DIR "/run/lock/files"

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
// Replaces the whole content of path with the len bytes of text (byte for
// byte, no newline added) under the file's lock: written to "<path>.tmp"
// with permission bits mode, flushed to disk, then renamed over path, so
// that a reader sees the old file or the new one, never a part. On failure
// the target is unchanged and no temporary file is left. 0, or 1 after a
// reported failure.
int file_replace(const char *path, const char *text, size_t len, mode_t mode);
// file_strings with the single string str.
int file_str(const char *path, const char *str, int operation, int variant);
