/* Leveled logging and the utility's error reports.
 *
 * All state is static and never freed: the module is set up once (or never,
 * in the utility) and then only read by the line writers. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "common/logging.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

/* Size of the ident and trace id copies; syslog keeps the ident pointer
 * handed to openlog(), so the ident must live in static storage. */
#define LOG_NAME_SIZE 64
/* A trace-prefixed syslog line is built in a buffer of this size. */
#define LOG_TRACE_LINE_SIZE 8192
/* First guess for an error report; most fit. */
#define MESSLOG_INITIAL_SIZE 4096
/* openlog() accepts only these of the caller's options. */
#define LOG_OPENLOG_MASK (LOG_PID | LOG_CONS | LOG_PERROR)

static int LogLevel = 6;
static const char *LogLocation = NULL;
static int LogOpts = LOG_PID;
static int LogFacility = 0;
static char LogIdent[LOG_NAME_SIZE];
static char LogTraceId[LOG_NAME_SIZE];

qarno_log_fn qarno_log = _qarno_utility_log;
qarno_logv_fn qarno_logv = _qarno_utility_logv;

static void copy_name(char *dst, const char *src) {
    size_t n = strlen(src);
    if (n > LOG_NAME_SIZE - 1)
        n = LOG_NAME_SIZE - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void _qarno_utility_logv(int priority, const char *format, va_list ap) {
    va_list aq;

    /* The facility bits take part in the comparison on purpose: a line that
     * carries a facility is meant for syslog and never reaches the console. */
    if (LogLevel < priority)
        return;
    if (LogLocation != NULL && strcasecmp(LogLocation, "console") != 0 &&
        strcasecmp(LogLocation, "stderr") != 0)
        return;

    va_copy(aq, ap);
    vfprintf(stderr, format, aq);
    va_end(aq);
    fputc('\n', stderr);
    fflush(stderr);

    if (LogLocation == NULL || strcasecmp(LogLocation, "console") == 0) {
        va_copy(aq, ap);
        vfprintf(stdout, format, aq);
        va_end(aq);
        fputc('\n', stdout);
        fflush(stdout);
    }
}

void _qarno_utility_log(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    _qarno_utility_logv(priority, format, ap);
    va_end(ap);
}

void _qarno_utility_syslogv(int priority, const char *format, va_list ap) {
    if ((LogOpts & QARNO_LOG_TRACE_ID_OPT) && LogTraceId[0] != '\0') {
        char line[LOG_TRACE_LINE_SIZE];
        int n = snprintf(line, sizeof line, "%s: ", LogTraceId);
        if (n < 0)
            n = 0;
        if ((size_t)n < sizeof line) {
            va_list aq;
            va_copy(aq, ap);
            if (vsnprintf(line + n, sizeof line - (size_t)n, format, aq) < 0)
                line[n] = '\0';
            va_end(aq);
        }
        syslog(priority, "%s", line);
        return;
    }
    {
        va_list aq;
        va_copy(aq, ap);
        vsyslog(priority, format, aq);
        va_end(aq);
    }
}

void _qarno_utility_syslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    _qarno_utility_syslogv(priority, format, ap);
    va_end(ap);
}

void qarno_log_set_level(int level) {
    int lvl = level & 7;

    if (level & QARNO_LOG_LEVEL_FROM_ENV) {
        const char *env = getenv("QARNO_LOG_LEVEL");
        /* Only one digit 0-7 counts; the variable may raise the level, never
         * lower it, so a stray value cannot silence a service's errors. */
        if (env != NULL && env[0] >= '0' && env[0] <= '7' && env[1] == '\0') {
            int env_level = env[0] - '0';
            if (env_level > lvl)
                lvl = env_level;
        }
    }
    LogLevel = lvl;
    if (LogLocation == NULL)
        setlogmask(LOG_UPTO(lvl));
}

void qarno_log_init(const char *sink, int level, int facility, int options,
                    const char *ident) {
    LogFacility = facility;
    LogLocation = sink;

    if (sink != NULL) {
        qarno_log = _qarno_utility_log;
        qarno_logv = _qarno_utility_logv;
    } else {
        closelog();
        LogOpts = options | LOG_PID;
        copy_name(LogIdent, ident != NULL ? ident : program_invocation_short_name);
        if (LogOpts & QARNO_LOG_TRACE_ID_OPT) {
            const char *env = getenv("QARNO_LOG_TRACE_ID");
            if (env != NULL && env[0] != '\0') {
                copy_name(LogTraceId, env);
            } else {
                /* A fresh id for this process; exported so that the programs
                 * it starts log under the same id. */
                snprintf(LogTraceId, sizeof LogTraceId, "%c%ld",
                         toupper((unsigned char)program_invocation_short_name[0]),
                         (long)getpid());
                setenv("QARNO_LOG_TRACE_ID", LogTraceId, 1);
            }
        }
        openlog(LogIdent, LogOpts & LOG_OPENLOG_MASK, LogFacility);
        qarno_log = _qarno_utility_syslog;
        qarno_logv = _qarno_utility_syslogv;
    }
    qarno_log_set_level(level);
}

int qarno_log_get_opts(void) {
    return LogOpts;
}

int ex_messlog(const char *text, int exit_status) {
    size_t len = strlen(text);
    int needs_newline = len == 0 || text[len - 1] != '\n';

    fputs(text, stderr);
    if (needs_newline)
        fputc('\n', stderr);
    fflush(stderr);

    fputs(text, stdout);
    if (needs_newline)
        fputc('\n', stdout);
    fflush(stdout);

    if (exit_status != 0)
        exit(exit_status);
    return 0;
}

void vmesslog2(int exit_status, int flag, const char *format, va_list ap) {
    int saved_errno = errno;
    size_t size = MESSLOG_INITIAL_SIZE;
    char *buf;
    va_list aq;
    int n;

    (void)flag;
    buf = malloc(size);
    if (buf == NULL) {
        ex_messlog("Can't allocate memory for error message", exit_status);
        return;
    }

    va_copy(aq, ap);
    n = vsnprintf(buf, size, format, aq);
    va_end(aq);
    if (n < 0) {
        buf[0] = '\0';
        n = 0;
    } else if ((size_t)n >= size) {
        char *bigger = realloc(buf, (size_t)n + 1);
        if (bigger != NULL) {
            buf = bigger;
            size = (size_t)n + 1;
            va_copy(aq, ap);
            vsnprintf(buf, size, format, aq);
            va_end(aq);
        } else {
            n = (int)size - 1;  /* keep what fitted */
        }
    }
    errno = saved_errno;

    if (saved_errno != 0) {
        const char *desc = strerror(saved_errno);
        int m = snprintf(NULL, 0, "\nSystem error %d: %s", saved_errno, desc);
        if (m > 0) {
            size_t need = (size_t)n + (size_t)m + 1;
            if (need > size) {
                char *bigger = realloc(buf, need);
                if (bigger != NULL) {
                    buf = bigger;
                    size = need;
                }
            }
            snprintf(buf + n, size - (size_t)n, "\nSystem error %d: %s", saved_errno,
                     desc);
        }
    }

    /* Write first, release, then end the process if asked: nothing is left
     * behind for a leak checker that runs at exit. */
    ex_messlog(buf, 0);
    free(buf);
    if (exit_status != 0)
        exit(exit_status);
}

void messlog2(int exit_status, int flag, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vmesslog2(exit_status, flag, format, ap);
    va_end(ap);
}
