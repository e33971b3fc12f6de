// The server end of one connection: takes each request's object id off, finds the stub
// (object 0: the registered server's root stub, made on first use through its
// RootStubFactory), runs its Receive and hands the reply back to the transport.
//
// Owned by std::shared_ptr by the transport's session (in-process: by the client end) and,
// while they live, by the stubs filed in its tables. Close breaks that cycle. Thread-safe:
// Dispatch runs on any number of runtime threads at once; no table lock is held while a
// stub's Receive or a factory runs; count changes of one stub come one at a time.
#ifndef ZOLV2_SRC_SERVER_CONNECTION_H_
#define ZOLV2_SRC_SERVER_CONNECTION_H_

#include <memory>
#include <string>
#include <vector>

#include "connection/table_connection.h"
#include "zolv2/connection_handler.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ServerConnection : public TableConnection,
                         public std::enable_shared_from_this<ServerConnection> {
 public:
  // `logTag` names the registration whose root stub factory serves object 0; `modules` is
  // the client's module list (module ids are indexes into it).
  static std::shared_ptr<ServerConnection> Create(std::string logTag,
                                                  std::vector<std::string> modules);
  ~ServerConnection() override;

  // Handles one request (the bytes the client end sent, object id first) and returns the
  // reply, or an empty pointer when there is nothing to answer (unknown object, malformed
  // request, no registered server: reported). Never throws for a peer's bad bytes; throws
  // RemoteCallError (the text escaped, at most kMaxCallErrorText bytes) when the stub threw
  // anything but a StreamError (a request cut short is the peer's fault).
  // The stub is handed `self` when given, a pointer to this end that the caller made (such as
  // one owned through its thread's shard), else a fresh copy of this end's own pointer.
  std::shared_ptr<ByteStream> Dispatch(std::shared_ptr<ByteStream> request,
                                       std::shared_ptr<ConnectionHandler> self = nullptr);

  // The connection is over: every stub leaves the tables (releasing the implementations they
  // share) and later requests are answered with nothing.
  void Close();

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool wait) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  bool IsServer() override;

  // Stubs filed now (root stub included), for tests.
  int StubCountForTesting();

 protected:
  std::shared_ptr<ConnectionHandler> Self() override { return shared_from_this(); }

 private:
  ServerConnection(std::string logTag, std::vector<std::string> modules);
  // The root stub of this connection, made through the registration of the tag on first use;
  // empty (reported) when there is none.
  std::shared_ptr<IStub> RootStub();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SERVER_CONNECTION_H_
