// Directories and files that root relies on where hosting users live too.
// A lock or a file that root opens by name is only as safe as the directory
// that holds it: in a directory that another user can write, that user can
// plant a symlink (root then truncates or locks whatever it names) or a
// file of its own (and hold the lock forever). These checks make root use
// only directories that are root's and writable by root alone, and open
// files there without following links.
#pragma once

#include <sys/types.h>

// Opens the directory at path for use with root_file_open: made with mode
// when it is missing and mode is not 0 (only a directory root made itself,
// or one that passes the checks, is used). Refused, with a message on
// stderr and errno EPERM, when path is a symlink or not a directory, is not
// owned by root, or is writable by group or others. Returns the descriptor
// (close-on-exec), or -1 with errno set; only refusals and a failed mkdir
// are reported, a directory that is missing is left to the caller to say.
int root_dir_open(const char *path, mode_t mode);

// Opens name in the directory dir_fd (opened by root_dir_open from the
// path dir, which messages name) with flags and mode, never following a
// symlink at name. Refused, with a message on stderr and errno EPERM, when
// it is not a regular file owned by root. Returns the descriptor
// (close-on-exec), or -1 with errno set; an open that fails is not
// reported here.
int root_file_open(int dir_fd, const char *dir, const char *name, int flags, mode_t mode);
