// How a C function of the library fails: the status it returns and the text the calling
// thread's tavkscan_last_error_text() gives until its next call.
//
// Every C function catches whatever the C++ API throws and turns it into a status here, so
// that no exception leaves the library. The texts are kept per thread, in a fixed buffer (no
// destructor runs at thread exit, which a DLL that may be unloaded must not leave behind).
//
// Thread-safe: each thread has its own text.
#ifndef TAVKSCANNERERROR_C_SRC_FAILURE_H_
#define TAVKSCANNERERROR_C_SRC_FAILURE_H_

#include "tavkscannererror_c/tavkscannererror_c.h"

namespace tavkscan {

// Records `text` as the calling thread's last failure and returns `status`. Allocates nothing,
// so that running out of memory can be told too.
tavkscan_status Fail(tavkscan_status status, const char* text);

// The status of the exception being handled (called from a catch block only), its text
// recorded as the calling thread's last failure.
tavkscan_status FailWithCurrentException();

// The calling thread's last failure text ("" when none).
const char* LastFailureText();

// True when the calling thread's last call of the runtime got no answer because its
// connection was lost (an empty result of Connect or get(), or Report's -1, is then no answer).
// The runtime keeps it per thread.
bool LastCallLostConnection();

}  // namespace tavkscan

#endif  // TAVKSCANNERERROR_C_SRC_FAILURE_H_
