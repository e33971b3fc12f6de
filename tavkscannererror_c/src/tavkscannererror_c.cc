// The functions of the library as a whole: status texts, the version, the call deadline and
// where reports go.
#include "tavkscannererror_c/tavkscannererror_c.h"

#include <chrono>
#include <string>
#include <utility>

#include "failure.h"
#include "tavkscannererror/module_constants.h"
#include "wib/sink.h"
#include "zolv2/call_error.h"

namespace {

// The C form of one report, filled from the record for the duration of the callback.
void Deliver(tavkscan_report_callback callback, void* user, const wib::Record& record) {
  tavkscan_report report;
  report.size = sizeof report;
  report.kind =
      record.kind == wib::Record::Kind::kFatal ? TAVKSCAN_REPORT_FATAL : TAVKSCAN_REPORT_TRACE;
  report.severity = record.severity;
  report.code = record.code;
  report.text = record.text.c_str();
  report.text_length = record.text.size();
  report.file = record.file.c_str();
  report.line = record.line;
  report.function = record.function.c_str();
  report.module = record.module.c_str();
  callback(user, &report);
}

}  // namespace

extern "C" {

const char* TAVKSCAN_CALL tavkscan_status_text(tavkscan_status status) {
  switch (status) {
    case TAVKSCAN_OK:
      return "success";
    case TAVKSCAN_NO_SERVER:
      return "no server could be reached";
    case TAVKSCAN_CONNECTION_LOST:
      return "the connection was lost";
    case TAVKSCAN_DEADLINE_PASSED:
      return "the call deadline passed";
    case TAVKSCAN_REMOTE_FAILED:
      return "the server failed the call";
    case TAVKSCAN_BAD_ARGUMENT:
      return "bad argument";
    case TAVKSCAN_OUT_OF_MEMORY:
      return "out of memory";
    case TAVKSCAN_NO_ERROR_SERVER:
      return "the server hands out no error server";
    case TAVKSCAN_NOT_REGISTERED:
      return "the server is not the registered one";
    case TAVKSCAN_FAILED:
      return "the call failed";
    default:
      return "unknown status";
  }
}

const char* TAVKSCAN_CALL tavkscan_last_error_text(void) { return tavkscan::LastFailureText(); }

const char* TAVKSCAN_CALL tavkscan_version(void) {
  return qel::iface::tavkscannererror::InterfaceVersionText;
}

void TAVKSCAN_CALL tavkscan_set_call_deadline(unsigned long milliseconds) {
  qel::proglibs::zolv2::SetCallDeadline(std::chrono::milliseconds(milliseconds));
}

void TAVKSCAN_CALL tavkscan_set_report_callback(tavkscan_report_callback callback, void* user) {
  try {
    if (callback == nullptr) {
      wib::SetReportSink(nullptr);
      return;
    }
    wib::SetReportSink([callback, user](const wib::Record& record) {
      try {
        Deliver(callback, user, record);
      } catch (...) {
        // The program's exception goes no further than its own callback's frame.
      }
    });
  } catch (...) {
    // Only the sink's copy can fail (out of memory); the sink set before stays.
  }
}

}  // extern "C"
