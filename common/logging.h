/* Leveled logging (console or syslog sink) and the utility's error reports.
 *
 * Plain C: this module is compiled into the control utility and into the
 * preload library, which must not pull the C++ runtime into the services it
 * is loaded into. */
#ifndef LUMIVOR_COMMON_LOGGING_H
#define LUMIVOR_COMMON_LOGGING_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Option bit of qarno_log_init(): prefix every syslog line with a trace id. */
#define QARNO_LOG_TRACE_ID_OPT 0x40
/* Bit of qarno_log_set_level(): let $QARNO_LOG_LEVEL raise the level. */
#define QARNO_LOG_LEVEL_FROM_ENV 0x08

typedef void (*qarno_log_fn)(int priority, const char *format, ...);
typedef void (*qarno_logv_fn)(int priority, const char *format, va_list ap);

/* Entry points used by every caller; qarno_log_init() points them at a sink.
 * Initially they point at the console sink. */
extern qarno_log_fn qarno_log;
extern qarno_logv_fn qarno_logv;

/* Sets up the module. sink == NULL selects syslog with this ident, facility
 * and options (LOG_PID always added); the process's own syslog set-up is
 * left as it is. "console"/"stderr" (any case) select the console sink; any
 * other name writes nothing. The sink string is kept by pointer and must
 * outlive its use. */
void qarno_log_init(const char *sink, int level, int facility, int options,
                    const char *ident);
/* Sets the threshold from bits 0-2; bit 3 lets QARNO_LOG_LEVEL (one digit
 * 0-7) raise it. The syslog sink drops lines above it; the process's own
 * setlogmask() mask is not touched. */
void qarno_log_set_level(int level);
/* Returns the options last given for syslog, LOG_PID always included. */
int qarno_log_get_opts(void);

/* Console sink: writes lines of priority <= level to stderr (and stdout). */
void _qarno_utility_log(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void _qarno_utility_logv(int priority, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));
/* Syslog sink: sends the line to /dev/log on a socket of its own, opened and
 * closed per line, as "<PRI>Mmm dd hh:mm:ss ident[pid]: text" (the trace id
 * in front of the text when enabled); errno is kept. */
void _qarno_utility_syslog(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void _qarno_utility_syslogv(int priority, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

/* Error report of the utility: the message, plus "\nSystem error %d: %s"
 * when errno was set, on stderr and stdout. Ends the process with
 * exit_status when it is non-zero. The flag has no effect. */
void messlog2(int exit_status, int flag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void vmesslog2(int exit_status, int flag, const char *format, va_list ap)
    __attribute__((format(printf, 3, 0)));
/* Writes a finished text to stderr and stdout (newline added when missing);
 * exits with exit_status when non-zero, else returns 0. */
int ex_messlog(const char *text, int exit_status);

#ifdef __cplusplus
}
#endif

#endif
