/* Test shim, preloaded in front of libqarno_setuid: stands in for a
 * process where the library finds no next definition of the functions it
 * interposes. It replaces dlsym() and dlerror(); RTLD_NEXT lookups of
 * setuid, setreuid and setresuid are reported on stderr ("shim: lookup
 * NAME") and the first $QARNO_TEST_DLSYM_FAIL of them fail, with the error
 * text "shim: no next definition", or without any error text when
 * $QARNO_TEST_DLSYM_NOERROR is set. The others return the C library's
 * definition, which is what comes next after the library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void *(*dlsym_fn)(void *, const char *);
typedef char *(*dlerror_fn)(void);

static int failures_left = -1;
static char *pending_error;

static dlsym_fn real_dlsym(void)
{
    static dlsym_fn fn;
    if (fn == NULL)
        fn = (dlsym_fn)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
    if (fn == NULL)
        fn = (dlsym_fn)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
    return fn;
}

static dlerror_fn real_dlerror(void)
{
    static dlerror_fn fn;
    if (fn == NULL)
        fn = (dlerror_fn)dlvsym(RTLD_NEXT, "dlerror", "GLIBC_2.34");
    if (fn == NULL)
        fn = (dlerror_fn)dlvsym(RTLD_NEXT, "dlerror", "GLIBC_2.2.5");
    return fn;
}

void *dlsym(void *handle, const char *name)
{
    if (handle != RTLD_NEXT ||
        (strcmp(name, "setuid") != 0 && strcmp(name, "setreuid") != 0 &&
         strcmp(name, "setresuid") != 0))
        return real_dlsym()(handle, name);

    fprintf(stderr, "shim: lookup %s\n", name);
    if (failures_left < 0) {
        const char *n = getenv("QARNO_TEST_DLSYM_FAIL");
        failures_left = n != NULL ? atoi(n) : 0;
    }
    if (failures_left > 0) {
        failures_left--;
        if (getenv("QARNO_TEST_DLSYM_NOERROR") == NULL)
            pending_error = "shim: no next definition";
        return NULL;
    }
    void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void *fn = libc != NULL ? real_dlsym()(libc, name) : NULL;
    if (libc != NULL)
        dlclose(libc);
    return fn;
}

char *dlerror(void)
{
    if (pending_error != NULL) {
        char *error = pending_error;
        pending_error = NULL;
        return error;
    }
    return real_dlerror()();
}
