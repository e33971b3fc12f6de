/* Linked as an MSVC program is (clang for i686-pc-windows-msvc, lld-link) against the import
 * library tavkscannererror_c.lib and nothing else: no C runtime, so its entry point is its
 * own. Its exit code is 42 when the call through the import library reached the DLL. */
#include "tavkscannererror_c/tavkscannererror_c.h"

int probe_entry(void);

int probe_entry(void) {
  const char* version = tavkscan_version();
  return version[0] == '1' && version[1] == '8' && version[2] == '.' ? 42 : 1;
}
