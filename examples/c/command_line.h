/* What both C example programs do with -h/--help and --version. Plain functions that write
 * to stdout; any thread. */
#ifndef TAVKSCANNERERROR_EXAMPLES_C_COMMAND_LINE_H_
#define TAVKSCANNERERROR_EXAMPLES_C_COMMAND_LINE_H_

#include <stdio.h>
#include <string.h>

#include "tavkscannererror_c/tavkscannererror_c.h"

/* For -h, --help and --version: prints the usage or the versions (the header's and the
 * library's loaded) and gives exit status 0; for any other argument -1. */
static int help_or_version(const char* program, const char* arg, const char* usage) {
  if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
    printf("usage: %s\n", usage);
    return 0;
  }
  if (strcmp(arg, "--version") == 0) {
    printf("%s: interface %d.%d.%d (built with), library %s (loaded)\n", program,
           TAVKSCAN_VERSION_MAJOR, TAVKSCAN_VERSION_MINOR, TAVKSCAN_VERSION_PATCH,
           tavkscan_version());
    return 0;
  }
  return -1;
}

#endif /* TAVKSCANNERERROR_EXAMPLES_C_COMMAND_LINE_H_ */
