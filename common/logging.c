/* Leveled logging and the utility's error reports.
 *
 * All state is static and never freed: the module is set up once (or never,
 * in the utility) and then only read by the line writers.
 *
 * The syslog sink never touches the process's own syslog set-up (openlog()
 * ident, options, facility, setlogmask() mask, connection): the preload
 * library runs inside other people's daemons, whose lines must keep their
 * own ident, facility and mask. It sends each line itself, in the form
 * glibc's syslog() sends, on a socket of its own to /dev/log that is opened
 * and closed per line. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "common/logging.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

/* Size of the ident and trace id copies, kept in static storage. */
#define LOG_NAME_SIZE 64
/* The text of a syslog line (trace id and message) is built in a buffer of
 * this size: longer texts are cut to 8191 characters. */
#define LOG_TRACE_LINE_SIZE 8192
/* Room for "<PRI>Mmm dd hh:mm:ss " and "ident[pid]: " in front of the text. */
#define LOG_HEADER_SIZE 160
/* First guess for an error report; most fit. */
#define MESSLOG_INITIAL_SIZE 4096
/* The syslog options the sink honours, as openlog() would: the pid in each
 * line, the console when syslog cannot be reached, a copy on stderr. */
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

/* Sends one line, given in up to three parts, to the local syslog daemon on
 * a socket of our own, so that the process's syslog connection and set-up
 * stay as they are. Like glibc: a datagram, or the line and a NUL on a
 * stream socket when /dev/log is one. Returns 0 when the whole line was
 * sent. */
static int send_to_dev_log(const struct iovec *parts, int count)
{
    static const struct sockaddr_un dev_log = {.sun_family = AF_UNIX, .sun_path = "/dev/log"};
    static const char nul = '\0';
    struct iovec iov[4];
    size_t total = 0;
    int type = SOCK_DGRAM;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (const struct sockaddr *)&dev_log, sizeof dev_log) != 0) {
        int ok = 0;
        if (errno == EPROTOTYPE) {
            close(fd);
            type = SOCK_STREAM;
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ok = fd >= 0 &&
                 connect(fd, (const struct sockaddr *)&dev_log, sizeof dev_log) == 0;
        }
        if (!ok) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
    }
    if (count > 3)
        count = 3;
    for (int i = 0; i < count; i++) {
        iov[i] = parts[i];
        total += parts[i].iov_len;
    }
    if (type == SOCK_STREAM) {
        iov[count] = (struct iovec){(void *)&nul, 1};
        total++;
        count++;
    }
    struct msghdr msg = {.msg_iov = iov, .msg_iovlen = (size_t)count};
    ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    close(fd);
    return sent >= 0 && (size_t)sent == total ? 0 : -1;
}

/* Writes one finished text as a syslog line: "<PRI>Mmm dd hh:mm:ss
 * ident[pid]: text", the form glibc's syslog() sends, with the module's
 * ident, facility and options. */
static void write_syslog_line(int priority, const char *text)
{
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char stamp[LOG_HEADER_SIZE];
    char ident[LOG_HEADER_SIZE];
    int pri = priority & (LOG_PRIMASK | LOG_FACMASK);
    int opts = LogOpts & LOG_OPENLOG_MASK;

    if ((pri & LOG_FACMASK) == 0)
        pri |= LogFacility & LOG_FACMASK;
    time_t now = time(NULL);
    struct tm tm;
    if (localtime_r(&now, &tm) == NULL)
        memset(&tm, 0, sizeof tm);
    int n = snprintf(stamp, sizeof stamp, "<%d>%s %2d %02d:%02d:%02d ", pri,
                     months[tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0], tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
    const char *name = LogIdent[0] != '\0' ? LogIdent : program_invocation_short_name;
    int m = (opts & LOG_PID) ? snprintf(ident, sizeof ident, "%s[%ld]: ", name, (long)getpid())
                             : snprintf(ident, sizeof ident, "%s: ", name);
    if (n < 0 || m < 0)
        return;
    struct iovec line[3] = {
        {stamp, (size_t)n < sizeof stamp ? (size_t)n : sizeof stamp - 1},
        {ident, (size_t)m < sizeof ident ? (size_t)m : sizeof ident - 1},
        {(void *)text, strlen(text)},
    };
    int sent = send_to_dev_log(line, 3) == 0;

    /* What openlog()'s LOG_PERROR and LOG_CONS would do: the line without
     * priority and time on stderr, and on the console when it could not be
     * sent. */
    if (opts & LOG_PERROR) {
        struct iovec copy[3] = {line[1], line[2], {(void *)"\n", 1}};
        ssize_t ignored = writev(STDERR_FILENO, copy, 3);
        (void)ignored;
    }
    if (!sent && (opts & LOG_CONS)) {
        int console = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (console >= 0) {
            struct iovec copy[3] = {line[1], line[2], {(void *)"\r\n", 2}};
            ssize_t ignored = writev(console, copy, 3);
            (void)ignored;
            close(console);
        }
    }
}

void _qarno_utility_syslogv(int priority, const char *format, va_list ap) {
    /* The caller's errno: for a "%m" in the format, and unchanged on return. */
    int saved_errno = errno;
    char text[LOG_TRACE_LINE_SIZE];
    int n = 0;
    va_list aq;

    /* The module's level is the mask; the process's own mask is the host's. */
    if (LOG_PRI(priority) > LogLevel)
        return;
    if ((LogOpts & QARNO_LOG_TRACE_ID_OPT) && LogTraceId[0] != '\0') {
        n = snprintf(text, sizeof text, "%s: ", LogTraceId);
        if (n < 0)
            n = 0;
        if ((size_t)n >= sizeof text)
            n = sizeof text - 1;
    }
    text[n] = '\0';
    va_copy(aq, ap);
    errno = saved_errno;
    if (vsnprintf(text + n, sizeof text - (size_t)n, format, aq) < 0)
        text[n] = '\0';
    va_end(aq);
    write_syslog_line(priority, text);
    errno = saved_errno;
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
    /* With the syslog sink this is also the sink's mask; the process's
     * own setlogmask() mask is its owner's and is left alone. */
    LogLevel = lvl;
}

void qarno_log_init(const char *sink, int level, int facility, int options,
                    const char *ident) {
    LogFacility = facility;
    LogLocation = sink;

    if (sink != NULL) {
        qarno_log = _qarno_utility_log;
        qarno_logv = _qarno_utility_logv;
    } else {
        /* The process's syslog connection is not ours: the sink sends on
         * sockets of its own, so there is nothing to close or open here. */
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
