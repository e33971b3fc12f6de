// CErrorServer: the error server of a server registered through the C interface. Its Report
// calls the program's report callback; its destructor calls the release callback, once, when
// the last owner lets go of it.
//
// Owned by std::shared_ptr: the CServer that hands it out and every stub that serves it to a
// client. Thread-safe as far as the program's callbacks are: the runtime calls Report from
// several threads at once.
#ifndef TAVKSCANNERERROR_C_SRC_C_ERROR_SERVER_H_
#define TAVKSCANNERERROR_C_SRC_C_ERROR_SERVER_H_

#include <atomic>
#include <string>

#include "tavk/ierror_server.h"
#include "tavkscannererror_c/tavkscannererror_c.h"

namespace tavkscan {

class CErrorServer : public qel::iface::tavk::IErrorServer {
 public:
  // `callbacks` has been checked: its report function is set.
  explicit CErrorServer(const tavkscan_server_callbacks& callbacks) : callbacks_(callbacks) {}
  CErrorServer(const CErrorServer&) = delete;
  CErrorServer& operator=(const CErrorServer&) = delete;
  ~CErrorServer() override;

  // The callback's count; throws std::runtime_error when the callback fails the call (a status
  // other than TAVKSCAN_OK, or a C++ exception out of it), which the client hears of as a
  // failed call with the text.
  int Report(int code, std::string text) override;

  // The program keeps its user pointer after all (its registration failed): the destructor
  // calls no release. Called by the registering thread while it is the only owner.
  void Disown() { disowned_ = true; }

 private:
  const tavkscan_server_callbacks callbacks_;
  std::atomic<bool> disowned_{false};
};

}  // namespace tavkscan

#endif  // TAVKSCANNERERROR_C_SRC_C_ERROR_SERVER_H_
