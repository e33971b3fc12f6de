// Diagnostics library: tracing and fatal-error reports.
//
// Plain C functions, so that every module of the family can call them whatever its compiler.
// Reports go to standard error, one line each. Tracing at level N is on when the environment
// variable WIB_TRACE_LEVEL holds a number of at least N (read once, on first use).
// A fatal report does not end the process: callers go on as their own contract says.
//
// Thread-safe: every function may be called from any thread at any time.
#ifndef WIB_WIB_H_
#define WIB_WIB_H_

#include "wib/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opaque handles. A caller passes each one on unchanged, once.
typedef struct wib_message* wib_msg_handle;
typedef struct wib_event* wib_event_handle;

// Nonzero when tracing at `level` is on.
WIB_EXPORT int trace_enabled(int level);

// Makes a trace message from `text`; the handle goes to wib_trc_log exactly once.
WIB_EXPORT wib_msg_handle wib_trc_msg(const char* text);

// Writes the trace line and releases `message`.
WIB_EXPORT void wib_trc_log(const char* file, int line, const char* function, const char* module,
                            wib_msg_handle message);

// Makes a fatal event of `severity` with `code` and `text`; the handle goes to wib_sds_log once.
WIB_EXPORT wib_event_handle wib_sds_fatal(int severity, int code, const char* text);

// Writes the fatal report line and releases `event`.
WIB_EXPORT void wib_sds_log(const char* file, int line, const char* function, const char* module,
                            wib_event_handle event);

#ifdef __cplusplus
}
#endif

#endif  // WIB_WIB_H_
