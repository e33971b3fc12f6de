/* The C interface's header as a C program sees it: every declaration used once, so that a
 * construct the C standard of the build refuses fails the build. */
#include "tavkscannererror_c/tavkscannererror_c.h"

static tavkscan_status TAVKSCAN_CALL report(void* user, int code, const char* text, size_t length,
                                            int* count) {
  (void)user;
  (void)text;
  *count = code + (int)length;
  return TAVKSCAN_OK;
}

static void TAVKSCAN_CALL on_report(void* user, const tavkscan_report* r) {
  (void)user;
  (void)r;
}

int header_compiles(void);

int header_compiles(void) {
  tavkscan_server_callbacks callbacks;
  tavkscan_report_callback callback = on_report;
  tavkscan_status(TAVKSCAN_CALL * connect)(const char*, tavkscan_client**) = tavkscan_connect;
  callbacks.size = sizeof callbacks;
  callbacks.user = 0;
  callbacks.report = report;
  callbacks.release = 0;
  (void)callback;
  (void)connect;
  return TAVKSCAN_OK + TAVKSCAN_FAILED + TAVKSCAN_REPORT_FATAL + TAVKSCAN_VERSION_MAJOR +
         (int)callbacks.size;
}
