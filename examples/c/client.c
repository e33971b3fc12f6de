/* The example client in C: connects to the IServer server, takes its error server, reports
 * errors to it and prints the answers. Pure C, on the C interface alone.
 *
 *   c_client [--address PATH] [--calls N] [-h|--help] [--version]
 *
 *   --address PATH  connect to the server listening at PATH instead of the default endpoint
 *   --calls N       report N times (default 1)
 *
 * Prints "client: connected", then "client: Report(<code>) answered <count>" for each report.
 * Exit status: 0 on success; 1 when no connection could be had; 2 on bad arguments; 3 when a
 * call failed. A failure is printed with its status and text. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "command_line.h"
#include "tavkscannererror_c/tavkscannererror_c.h"

#define USAGE "c_client [--address PATH] [--calls N] [-h|--help] [--version]"

static int usage(void) {
  fprintf(stderr, "usage: " USAGE "\n");
  return 2;
}

static void print_failure(const char* what, tavkscan_status status) {
  fprintf(stderr, "client: %s failed: %s (%d): %s\n", what, tavkscan_status_text(status), status,
          tavkscan_last_error_text());
}

int main(int argc, char** argv) {
  const char* address = NULL;
  long calls = 1;
  int i;
  tavkscan_status status;
  tavkscan_client* client = NULL;
  tavkscan_error_server* errors = NULL;
  int result = 0;

  for (i = 1; i < argc; ++i) {
    int status_now = help_or_version("c_client", argv[i], USAGE);
    if (status_now >= 0) return status_now;
    if (strcmp(argv[i], "--address") == 0 && i + 1 < argc) {
      address = argv[++i];
    } else if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
      char* end = NULL;
      calls = strtol(argv[++i], &end, 10);
      if (*end != '\0' || calls < 1 || calls > 100000) return usage();
    } else {
      return usage();
    }
  }

  status = tavkscan_connect(address, &client);
  if (status != TAVKSCAN_OK) {
    print_failure("connect", status);
    return 1;
  }
  printf("client: connected\n");

  status = tavkscan_client_get(client, &errors);
  if (status != TAVKSCAN_OK) {
    print_failure("get", status);
    result = 3;
  } else {
    long call;
    for (call = 0; call < calls && result == 0; ++call) {
      char text[64];
      int count = 0;
      int code = 3000 + (int)call;
      sprintf(text, "scanner error from the C client, call %ld", call);
      status = tavkscan_error_server_report(errors, code, text, strlen(text), &count);
      if (status != TAVKSCAN_OK) {
        print_failure("report", status);
        result = 3;
      } else {
        printf("client: Report(%d) answered %d\n", code, count);
      }
    }
    tavkscan_error_server_release(errors);
  }
  tavkscan_client_release(client);
  fflush(stdout);
  return result;
}
