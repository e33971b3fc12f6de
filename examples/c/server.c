/* The example server in C: registers a server whose error server counts the reports it takes
 * and prints each one, prints "ready", and serves until asked to stop; then unregisters and
 * exits 0. Pure C, on the C interface alone.
 *
 *   c_server [-h|--help] [--version]
 *
 * Stops on SIGINT or SIGTERM; on Windows, on the line "stop" on stdin or its end. Prints
 * "server: report <n>: code <code>, "<text>"" for each report, and when it has stopped
 * "server: stopped after <n> report(s)". */
#ifndef _WIN32
/* sigwait and the pthread functions are POSIX, not C. */
#define _POSIX_C_SOURCE 200809L /* NOLINT(bugprone-reserved-identifier) */
#endif

#include <stdio.h>
#include <string.h>

#include "command_line.h"
#include "tavkscannererror_c/tavkscannererror_c.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

/* The error server's state; the runtime calls report from several threads at once. Static, so
 * that it outlives every call of report, however late the last one comes. */
static struct counter {
#ifdef _WIN32
  CRITICAL_SECTION lock;
#else
  pthread_mutex_t lock;
#endif
  int reports;
} counter;

static void lock(struct counter* c) {
#ifdef _WIN32
  EnterCriticalSection(&c->lock);
#else
  pthread_mutex_lock(&c->lock);
#endif
}

static void unlock(struct counter* c) {
#ifdef _WIN32
  LeaveCriticalSection(&c->lock);
#else
  pthread_mutex_unlock(&c->lock);
#endif
}

static tavkscan_status TAVKSCAN_CALL report(void* user, int code, const char* text, size_t length,
                                            int* count) {
  struct counter* c = (struct counter*)user;
  lock(c);
  *count = ++c->reports;
  /* Under the lock, so that the lines of several threads do not interleave. */
  printf("server: report %d: code %d, \"%.*s\"\n", *count, code, (int)length, text);
  fflush(stdout);
  unlock(c);
  return TAVKSCAN_OK;
}

/* Blocks until the program is asked to stop. */
static void wait_for_stop(void) {
#ifdef _WIN32
  char line[64];
  while (fgets(line, sizeof line, stdin) != NULL) {
    if (strncmp(line, "stop", 4) == 0) return;
  }
#else
  sigset_t signals;
  int signal = 0;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  while (sigwait(&signals, &signal) != 0) {
  }
#endif
}

int main(int argc, char** argv) {
  const char* usage = "c_server [-h|--help] [--version]";
  tavkscan_server_callbacks callbacks;
  tavkscan_server* server = NULL;
  tavkscan_status status;
  if (argc > 1) {
    int status_now = argc == 2 ? help_or_version("c_server", argv[1], usage) : -1;
    if (status_now >= 0) return status_now;
    fprintf(stderr, "c_server: unknown argument \"%s\"\nusage: %s\n", argv[1], usage);
    return 2;
  }
#ifndef _WIN32
  /* Blocked before the library starts any thread, so that every thread inherits the mask and
   * the signals reach only the sigwait. */
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, NULL);
  pthread_mutex_init(&counter.lock, NULL);
#else
  InitializeCriticalSection(&counter.lock);
#endif
  counter.reports = 0;

  memset(&callbacks, 0, sizeof callbacks);
  callbacks.size = sizeof callbacks;
  callbacks.user = &counter;
  callbacks.report = report;
  status = tavkscan_server_register(&callbacks, &server);
  if (status != TAVKSCAN_OK) {
    fprintf(stderr, "server: registration failed: %s: %s\n", tavkscan_status_text(status),
            tavkscan_last_error_text());
    return 1;
  }
  printf("ready\n");
  fflush(stdout);

  wait_for_stop();

  /* Unregisters: the endpoint goes and the clients' connections end. */
  tavkscan_server_release(server);
  lock(&counter);
  printf("server: stopped after %d report(s)\n", counter.reports);
  unlock(&counter);
  fflush(stdout);
  return 0;
}
