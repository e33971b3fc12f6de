/** \file
 * tavkscannererror_c: the C interface of tavkscannererror, for programs of any compiler and
 * any language that can call C (C, C#, Delphi, Python's ctypes, MSVC-built C++).
 *
 * The header is ISO C90 (C89): it compiles with -std=c89 -pedantic-errors, and as C++. Nothing
 * of C++ crosses the library's boundary: no exception leaves any function, no C++ type is
 * passed, and the library may be used by a program linked with a static C runtime.
 *
 * A client connects (tavkscan_connect), takes the error server from the connection
 * (tavkscan_client_get) and reports to it (tavkscan_error_server_report). A server hands a
 * struct of function pointers to tavkscan_server_register; the library builds the IServer and
 * its error server around them and registers them with the module.
 *
 * Results. Every function that can fail returns a tavkscan_status; its results go through
 * out-parameters, which are written only on TAVKSCAN_OK. After a failure the calling thread's
 * tavkscan_last_error_text() says what failed (for TAVKSCAN_REMOTE_FAILED: the server's own
 * text).
 *
 * Calling convention: every function and every callback is cdecl (TAVKSCAN_CALL, __cdecl on
 * Windows, whatever the caller's default). The 32-bit Windows DLL exports the undecorated
 * names of tavkscannererror_c.def; the MSVC import library tavkscannererror_c.lib is made from
 * it. From ctypes: ctypes.CDLL, and ctypes.CFUNCTYPE for callbacks.
 *
 * Handles are opaque. Each is made by one function and given back once, by its release
 * function; a released handle must not be used again. Every function is thread-safe: a handle
 * may be used by several threads at once, but its release must not overlap another call on
 * it. Handles are independent: a client handle may be released while error-server handles
 * taken from it are still in use, and they keep working.
 *
 * Blocking: tavkscan_connect, tavkscan_client_get, tavkscan_error_server_report and the
 * release of a client or error-server handle each wait for one round trip to the server, until
 * the server answers, the connection is lost, or the call deadline passes (none by default:
 * tavkscan_set_call_deadline). */
#ifndef TAVKSCANNERERROR_C_H_
#define TAVKSCANNERERROR_C_H_

#include <stddef.h>

/** \def TAVKSCAN_CALL
 * The calling convention of every function and callback: __cdecl on Windows, whatever the
 * caller's default; nothing elsewhere. */
#if defined(_WIN32)
#define TAVKSCAN_CALL __cdecl
#else
#define TAVKSCAN_CALL
#endif

/** \def TAVKSCAN_API
 * Marks the library's functions: imported from the DLL on Windows. The .def file names the
 * DLL's exports; elsewhere only what this macro marks leaves the shared library. */
#if defined(_WIN32) && defined(TAVKSCANNERERROR_C_BUILDING)
#define TAVKSCAN_API
#elif defined(_WIN32)
#define TAVKSCAN_API __declspec(dllimport)
#elif defined(TAVKSCANNERERROR_C_BUILDING)
#define TAVKSCAN_API __attribute__((visibility("default")))
#else
#define TAVKSCAN_API
#endif

/** The major version of the interface this header describes (tavkscan_version gives the
 * library's). */
#define TAVKSCAN_VERSION_MAJOR 18
/** The minor version of the interface this header describes. */
#define TAVKSCAN_VERSION_MINOR 0
/** The patch version of the interface this header describes. */
#define TAVKSCAN_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ------------------------------------------------------------------------- */

/** What a function that can fail returns: TAVKSCAN_OK or one of the failure codes. An int,
 * whatever size the compiler gives enums. Later versions may add codes: a caller treats an
 * unknown one as a failure. */
typedef int tavkscan_status;

/** The values of tavkscan_status. */
enum {
  /** Success: the out-parameters are written. */
  TAVKSCAN_OK = 0,
  /** No server could be reached: none registered or listening at the address, or refused. */
  TAVKSCAN_NO_SERVER = 1,
  /** The connection was lost before the answer came; the handle's connection does not come
   * back: connect anew. */
  TAVKSCAN_CONNECTION_LOST = 2,
  /** The call deadline passed before the answer came. */
  TAVKSCAN_DEADLINE_PASSED = 3,
  /** The server's implementation failed the call; tavkscan_last_error_text() is its text. */
  TAVKSCAN_REMOTE_FAILED = 4,
  /** A null handle or out-parameter, a null text with a nonzero length, or a callbacks struct
   * too small or without its report function. Nothing was done. */
  TAVKSCAN_BAD_ARGUMENT = 5,
  /** Memory ran out. Nothing was done. */
  TAVKSCAN_OUT_OF_MEMORY = 6,
  /** tavkscan_client_get: the server hands out no error server (a legitimate answer). */
  TAVKSCAN_NO_ERROR_SERVER = 7,
  /** tavkscan_server_unregister: the handle is not the registered server (never registered,
   * replaced by a later registration, or unregistered already). Nothing was withdrawn. */
  TAVKSCAN_NOT_REGISTERED = 8,
  /** Any other failure of the library or the runtime; see tavkscan_last_error_text(). */
  TAVKSCAN_FAILED = 9
};

/** A fixed text for `status` ("unknown status" for a code this version does not know); static,
 * never to be freed. */
TAVKSCAN_API const char* TAVKSCAN_CALL tavkscan_status_text(tavkscan_status status);

/** What the calling thread's last failed call failed with: for TAVKSCAN_REMOTE_FAILED the
 * server's text, else the runtime's; "" when the thread has had no failure. Valid until this
 * thread's next call into the library; at most 1024 bytes (longer texts are cut). */
TAVKSCAN_API const char* TAVKSCAN_CALL tavkscan_last_error_text(void);

/** The library's version, "18.0.0"; static. Clients and servers of different interface
 * versions still talk: the difference goes to the report callback as a fatal report, and
 * tavkscan_connect succeeds. */
TAVKSCAN_API const char* TAVKSCAN_CALL tavkscan_version(void);

/* ---- Client ------------------------------------------------------------------------------- */

/** A connection to a server, through its root object. */
typedef struct tavkscan_client tavkscan_client;
/** An error server taken from a connection. */
typedef struct tavkscan_error_server tavkscan_error_server;

/** Connects to the server of the module: with `address` NULL or "", the one registered in this
 * process if any, else the one at the default endpoint (ZOLV2_ENDPOINT, else the user's);
 * else the one listening at `address` (Linux: a socket path; Windows: an endpoint file).
 * On TAVKSCAN_OK, `*client` is a new handle, released with tavkscan_client_release.
 * Fails with TAVKSCAN_NO_SERVER, TAVKSCAN_CONNECTION_LOST, TAVKSCAN_DEADLINE_PASSED, ... */
TAVKSCAN_API tavkscan_status TAVKSCAN_CALL tavkscan_connect(const char* address,
                                                            tavkscan_client** client);

/** Releases the handle (and, with its last reference, the server's root object over the
 * connection: one round trip). NULL is ignored. */
TAVKSCAN_API void TAVKSCAN_CALL tavkscan_client_release(tavkscan_client* client);

/** The server's error server (IServer::get). On TAVKSCAN_OK, `*error_server` is a new handle,
 * released with tavkscan_error_server_release. TAVKSCAN_NO_ERROR_SERVER when the server hands
 * out none. */
TAVKSCAN_API tavkscan_status TAVKSCAN_CALL
tavkscan_client_get(tavkscan_client* client, tavkscan_error_server** error_server);

/** Reports an error: `code` and the `length` bytes at `text` (any bytes, NULs included; NULL
 * only with length 0). On TAVKSCAN_OK, `*count` is the server's answer: the number of reports it
 * has taken, any int. */
TAVKSCAN_API tavkscan_status TAVKSCAN_CALL tavkscan_error_server_report(
    tavkscan_error_server* error_server, int code, const char* text, size_t length, int* count);

/** Releases the handle. NULL is ignored. */
TAVKSCAN_API void TAVKSCAN_CALL tavkscan_error_server_release(tavkscan_error_server* error_server);

/** How long every call of this process waits for its answer before it fails with
 * TAVKSCAN_DEADLINE_PASSED: `milliseconds`, or no limit with 0 (the default, unless the
 * environment variable ZOLV2_CALL_DEADLINE_MS gives one). Process-wide, for the calls that
 * start after it. */
TAVKSCAN_API void TAVKSCAN_CALL tavkscan_set_call_deadline(unsigned long milliseconds);

/* ---- Server ------------------------------------------------------------------------------- */

/** The error server's behaviour, as the server's program gives it. Set `size` to
 * sizeof(tavkscan_server_callbacks) first: later versions may add members at the end, and the
 * library reads only those that `size` covers. */
typedef struct tavkscan_server_callbacks {
  /** sizeof(tavkscan_server_callbacks) as the caller's header has it. */
  size_t size;
  /** Handed unchanged to the functions below. */
  void* user;
  /** Takes one report: `code` and the `length` bytes at `text` (valid during the call only; not
   * NUL-terminated). Writes the answer to `*count` and returns TAVKSCAN_OK; any other status
   * fails the client's call with TAVKSCAN_REMOTE_FAILED. Required. Called from the runtime's
   * threads, several at once. */
  tavkscan_status(TAVKSCAN_CALL* report)(void* user, int code, const char* text, size_t length,
                                         int* count);
  /** Called once, when the library lets go of `user`: after the last call of `report` has
   * returned, when neither the registration nor any client's reference keeps the error server
   * any longer (possibly on a runtime thread, possibly at process exit). May be NULL. */
  void(TAVKSCAN_CALL* release)(void* user);
} tavkscan_server_callbacks;

/** A server registered by tavkscan_server_register. */
typedef struct tavkscan_server tavkscan_server;

/** Builds an IServer whose error server calls `callbacks` (copied: the struct need not outlive
 * the call) and registers it: from now on clients of every process of this user reach it. The
 * module keeps one registration per process: this one replaces one made before, whose handle
 * then is no longer registered. On TAVKSCAN_OK, `*server` is a new handle, released with
 * tavkscan_server_release. TAVKSCAN_FAILED when the endpoint cannot be had (a live server
 * holds it, or the runtime directory is unsafe); on any failure no registration is in force
 * and the callbacks' `release` is not called: the program keeps `user`.
 *
 * The callbacks must return normally: never longjmp out of them. A C++ exception that leaves
 * one anyway is caught where the library calls it, so that it unwinds none of the library's
 * frames, and fails that call as a failure status would; an exception of another runtime (an
 * MSVC or SEH exception crossing the callback's frame) is not stopped and is undefined
 * behaviour. The callbacks must not call the
 * tavkscan_server_ functions. */
TAVKSCAN_API tavkscan_status TAVKSCAN_CALL
tavkscan_server_register(const tavkscan_server_callbacks* callbacks, tavkscan_server** server);

/** Withdraws the registration if `server` is the registered one: the endpoint goes and the
 * connections of its clients end. TAVKSCAN_NOT_REGISTERED, and nothing withdrawn, otherwise.
 * The handle stays valid. Only registrations made through these functions are known here: a
 * program that also registers through the C++ API must not mix the two. */
TAVKSCAN_API tavkscan_status TAVKSCAN_CALL tavkscan_server_unregister(tavkscan_server* server);

/** Unregisters `server` if it is still the registered one, then releases the handle. The
 * callbacks' `release` comes when the last client lets go (see above). NULL is ignored. */
TAVKSCAN_API void TAVKSCAN_CALL tavkscan_server_release(tavkscan_server* server);

/* ---- Reports ------------------------------------------------------------------------------ */

/** The kinds of tavkscan_report. */
enum {
  TAVKSCAN_REPORT_TRACE = 0, /**< a trace line (tracing at some level is on) */
  TAVKSCAN_REPORT_FATAL = 1  /**< a fatal report; the reporting code goes on all the same */
};

/** One trace or fatal report of the library or the runtime. Its texts are NUL-terminated and
 * valid during the callback only. `size` is sizeof(tavkscan_report) of the library that
 * calls: a caller reads a member only when `size` covers it. */
typedef struct tavkscan_report {
  size_t size;          /**< sizeof(tavkscan_report) of the calling library */
  int kind;             /**< TAVKSCAN_REPORT_TRACE or TAVKSCAN_REPORT_FATAL */
  int severity;         /**< of a fatal report; 0 for traces */
  int code;             /**< error code of a fatal report (11504: this module's); 0 for traces */
  const char* text;     /**< the message; empty for the entry points' traces */
  size_t text_length;   /**< the length of `text`, its NUL not counted */
  const char* file;     /**< the reporting source file, relative to its library's source tree */
  int line;             /**< the line in that file */
  const char* function; /**< the fully qualified name of the reporting function */
  const char* module;   /**< the reporting module's tag, e.g. "TAVKSCANNERERROR" */
} tavkscan_report;

/** Takes one report, with the `user` given to tavkscan_set_report_callback. */
typedef void(TAVKSCAN_CALL* tavkscan_report_callback)(void* user, const tavkscan_report* report);

/** From now on every report of every module of this process goes to `callback` with `user`,
 * instead of a line on standard error; NULL goes back to standard error. Once this returns,
 * the callback set before is not running and is not called again.
 *
 * The callback is called from any thread, the runtime's included, while the program's own
 * threads go on; the library calls it for one report at a time. It may be called while the
 * process exits (after main returns, from the library's clean-up): unset it before what it
 * uses goes. It must return normally, must not call into this library, and must not wait for
 * a thread that may be calling into it. */
TAVKSCAN_API void TAVKSCAN_CALL tavkscan_set_report_callback(tavkscan_report_callback callback,
                                                             void* user);

#ifdef __cplusplus
}
#endif

#endif /* TAVKSCANNERERROR_C_H_ */
