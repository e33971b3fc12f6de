// The module's fatal reports that tests of several areas expect, as IsFatalReport wants them.
#ifndef TESTS_SUPPORT_MODULE_REPORTS_H_
#define TESTS_SUPPORT_MODULE_REPORTS_H_

#include "report_capture.h"

namespace tavk_test {

// The proxy's get() found the connection lost: there is no reply to decode.
inline FatalReport LostConnectionDuringGet() {
  return {11504,
          "TAVKSCANNERERROR",
          "tavkscannererrorproxy",
          84,
          "qel::iface::tavkscannererror::ServerProxy::get",
          "The connection was lost unexpectedly during method call but 'Server.get' has a return "
          "value or out params!"};
}

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_MODULE_REPORTS_H_
