// Owners for C resources, so that every early return releases them.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
// A stdio stream closed when it goes out of scope.
using File = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
// A directory stream closed when it goes out of scope.
using Dir = std::unique_ptr<DIR, DirCloser>;

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
// A malloc'ed C string freed when it goes out of scope.
using CString = std::unique_ptr<char, FreeDeleter>;
