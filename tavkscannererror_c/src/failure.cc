/*
 * Turns exceptions into status codes and keeps one failure text per thread.
 * FailWithCurrentException rethrows the exception being handled, picks a status by its type and
 * has Fail copy the text; LastFailureText returns the buffer itself, so the thread's next failure
 * overwrites what a caller still points to.
 */
#include "failure.h"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "zolv2/call_error.h"
#include "zolv2/connect_error.h"

namespace tavkscan {
namespace {

// A server's failure text whole (the runtime cuts it at 1024 bytes), and the NUL.
constexpr std::size_t kTextCapacity = 1025;
thread_local char lastFailure[kTextCapacity];

}  // namespace

tavkscan_status Fail(tavkscan_status status, const char* text) {
  std::size_t length = std::strlen(text);
  // A text of 2000 bytes is cut to 1024, and the NUL goes into the last element, index 1024.
  if (length > kTextCapacity - 1) length = kTextCapacity - 1;
  std::memcpy(lastFailure, text, length);
  lastFailure[length] = '\0';
  return status;
}

tavkscan_status FailWithCurrentException() {
  try {
    throw;
  } catch (const qel::proglibs::zolv2::ConnectError& e) {
    return Fail(TAVKSCAN_NO_SERVER, e.what());
  } catch (const qel::proglibs::zolv2::DeadlineError& e) {
    return Fail(TAVKSCAN_DEADLINE_PASSED, e.what());
  } catch (const qel::proglibs::zolv2::RemoteCallError& e) {
    return Fail(TAVKSCAN_REMOTE_FAILED, e.what());
  } catch (const std::bad_alloc&) {
    // This handler must stay ahead of the one for std::exception, its base, which would report
    // TAVKSCAN_FAILED instead.
    return Fail(TAVKSCAN_OUT_OF_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return Fail(TAVKSCAN_FAILED, e.what());
  } catch (...) {
    return Fail(TAVKSCAN_FAILED, "an exception of an unknown type");
  }
}

const char* LastFailureText() { return lastFailure; }

bool LastCallLostConnection() { return qel::proglibs::zolv2::LastCallLostConnection(); }

}  // namespace tavkscan
