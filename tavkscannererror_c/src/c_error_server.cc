#include "c_error_server.h"

#include <stdexcept>

namespace tavkscan {

CErrorServer::~CErrorServer() {
  if (callbacks_.release == nullptr || disowned_) return;
  try {
    callbacks_.release(callbacks_.user);
  } catch (...) {
    // A C++ exception out of the program's callback stops here: a destructor must not throw.
  }
}

int CErrorServer::Report(int code, std::string text) {
  int count = 0;
  tavkscan_status status;
  try {
    status = callbacks_.report(callbacks_.user, code, text.data(), text.size(), &count);
  } catch (...) {
    // The program's exception goes no further than its own callback's frame.
    throw std::runtime_error("the server's report callback threw");
  }
  if (status == TAVKSCAN_OK) return count;
  throw std::runtime_error(std::string("the server's report callback failed: ") +
                           tavkscan_status_text(status));
}

}  // namespace tavkscan
