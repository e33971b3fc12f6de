// The client functions: a connection's root object and the error servers taken from it, each
// behind a handle that owns one reference.
#include <memory>
#include <new>
#include <string>

#include "caller_address_runtime.h"
#include "failure.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"
#include "tavkscannererror_c/tavkscannererror_c.h"

struct tavkscan_client {
  // Never empty in a handle that a caller holds: tavkscan_connect checks it before giving the
  // handle out, so tavkscan_client_get dereferences it unchecked.
  std::shared_ptr<qel::iface::tavkscannererror::IServer> server;
};

struct tavkscan_error_server {
  // Also checked before the handle is given out. It is a reference of its own, so releasing the
  // client handle leaves it usable.
  std::shared_ptr<qel::iface::tavk::IErrorServer> errorServer;
};

using tavkscan::Fail;
using tavkscan::FailWithCurrentException;
using tavkscan::LastCallLostConnection;

namespace {

constexpr char kLost[] = "the connection was lost before the answer came";

}  // namespace

extern "C" {

tavkscan_status TAVKSCAN_CALL tavkscan_connect(const char* address, tavkscan_client** client) {
  if (client == nullptr) return Fail(TAVKSCAN_BAD_ARGUMENT, "client is NULL");
  try {
    // Owned here until the root object has been checked, so that a failure below frees the handle
    // and leaves the out-parameter unwritten.
    std::unique_ptr<tavkscan_client> made(new tavkscan_client);
    if (address == nullptr || *address == '\0') {
      made->server = qel::iface::tavkscannererror::IServer::Connect();
    } else {
      made->server = tavkscan::CallerAddressRuntime::ConnectTo(address);
    }
    // An empty result has two causes that only the runtime's per-thread flag tells apart, so the
    // flag is read before this thread calls the runtime again.
    if (!made->server) {
      if (LastCallLostConnection()) return Fail(TAVKSCAN_CONNECTION_LOST, kLost);
      return Fail(TAVKSCAN_FAILED, "the server's root object could not be decoded");
    }
    *client = made.release();
    return TAVKSCAN_OK;
  } catch (...) {
    return FailWithCurrentException();
  }
}

void TAVKSCAN_CALL tavkscan_client_release(tavkscan_client* client) {
  // The proxy's destructor sends the release and lets nothing out.
  delete client;
}

tavkscan_status TAVKSCAN_CALL tavkscan_client_get(tavkscan_client* client,
                                                  tavkscan_error_server** errorServer) {
  if (client == nullptr) return Fail(TAVKSCAN_BAD_ARGUMENT, "client is NULL");
  if (errorServer == nullptr) return Fail(TAVKSCAN_BAD_ARGUMENT, "error_server is NULL");
  try {
    std::unique_ptr<tavkscan_error_server> made(new tavkscan_error_server);
    made->errorServer = client->server->get();
    // Here an empty result can be a valid answer, so a lost connection is ruled out first;
    // otherwise the caller would take a dead connection for a server without an error server.
    if (!made->errorServer) {
      if (LastCallLostConnection()) return Fail(TAVKSCAN_CONNECTION_LOST, kLost);
      return Fail(TAVKSCAN_NO_ERROR_SERVER, "the server hands out no error server");
    }
    *errorServer = made.release();
    return TAVKSCAN_OK;
  } catch (...) {
    return FailWithCurrentException();
  }
}

tavkscan_status TAVKSCAN_CALL tavkscan_error_server_report(tavkscan_error_server* errorServer,
                                                           int code, const char* text,
                                                           size_t length, int* count) {
  if (errorServer == nullptr) return Fail(TAVKSCAN_BAD_ARGUMENT, "error_server is NULL");
  if (text == nullptr && length != 0) {
    return Fail(TAVKSCAN_BAD_ARGUMENT, "text is NULL with a nonzero length");
  }
  if (count == nullptr) return Fail(TAVKSCAN_BAD_ARGUMENT, "count is NULL");
  try {
    // With length 0 the pointer is not read, since it may be NULL. Otherwise the length decides
    // and not a NUL: the bytes 'a', 0, 'b' with length 3 make a three-byte string.
    int answer = errorServer->errorServer->Report(
        code, length == 0 ? std::string() : std::string(text, length));
    // A lost connection answers -1; so may a server. Only the runtime's flag tells them apart.
    if (answer == -1 && LastCallLostConnection()) return Fail(TAVKSCAN_CONNECTION_LOST, kLost);
    *count = answer;
    return TAVKSCAN_OK;
  } catch (...) {
    return FailWithCurrentException();
  }
}

void TAVKSCAN_CALL tavkscan_error_server_release(tavkscan_error_server* errorServer) {
  // Drops the handle's one reference; deleting NULL does nothing, which the header promises.
  delete errorServer;
}

}  // extern "C"
