/*
 * Carries out requests that arrive for one error server implementation. Receive reads the method
 * number, then either gives references back through the connection handler or calls the
 * implementation and encodes its answer as the reply. The reference count starts at 1 and stays
 * between 0 and the int maximum.
 */
#include "error_server_stub.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "tavk_constants.h"
#include "wib/wib.h"
#include "zolv2/marshallers.h"

namespace qel {
namespace iface {
namespace tavk {
namespace detail {

using proglibs::zolv2::ByteStream;
using proglibs::zolv2::ConnectionHandler;
using proglibs::zolv2::IntMarshaller;
using proglibs::zolv2::StringMarshaller;

namespace {

// The caller passes its own line, so the log entry points at the place that failed.
void Fatal(int line, const char* function, const char* text) {
  wib_sds_log(__FILE__, line, function, kLogTag, wib_sds_fatal(1, kModuleError, text));
}

}  // namespace

ErrorServerStub::ErrorServerStub(void* identity, int id, std::shared_ptr<ConnectionHandler> handler,
                                 std::shared_ptr<InterfaceBrokers> brokers,
                                 std::shared_ptr<IErrorServer> server)
    : identity_(identity),
      object_id_(id),
      handler_(std::move(handler)),
      brokers_(std::move(brokers)),
      implementation_(std::move(server)) {}

std::shared_ptr<ByteStream> ErrorServerStub::Receive(std::shared_ptr<ByteStream> request,
                                                     std::shared_ptr<ConnectionHandler> handler) {
  // Reading starts at the module id, so the stream must already stand at that byte.
  request->Read(1);  // module id
  std::int32_t method;
  // Copied out because a pointer one byte further on need not be aligned for an int.
  std::memcpy(&method, request->Read(4), sizeof method);
  switch (method) {
    case kMethodRelease: {
      int count = IntMarshaller::Decode(request, handler);
      handler->Free(std::move(request));
      // Needs the stub to be owned by a shared_ptr, or shared_from_this throws.
      handler_->DecreaseStubReferenceCount(shared_from_this(), count, kErrorServerName);
      return handler->Allocate(0);
    }
    case kMethodReport: {
      int code = IntMarshaller::Decode(request, handler);
      std::string text = StringMarshaller::Decode(request, handler);
      handler->Free(std::move(request));
      // Without an implementation the client gets -1, the value its proxy also returns for a lost
      // connection.
      int count = implementation_ ? implementation_->Report(code, std::move(text)) : -1;
      std::shared_ptr<ByteStream> reply = handler->Allocate(IntMarshaller::SizeOf(count));
      IntMarshaller::Encode(reply, count, handler);
      return reply;
    }
    default:
      handler->Free(std::move(request));
      Fatal(__LINE__, "qel::iface::tavk::ErrorServerStub::Receive", "Unsupported method");
      return nullptr;
  }
}

void ErrorServerStub::IncreaseReferenceCount() {
  // Stops at the maximum, since incrementing past it would be signed overflow.
  if (reference_count_ < std::numeric_limits<int>::max()) ++reference_count_;
}

int ErrorServerStub::DecreaseReferenceCount(int count) {
  // A count from a peer that would raise the count or run past the int range is refused.
  if (count < 0 || count > reference_count_) {
    Fatal(__LINE__, "qel::iface::tavk::ErrorServerStub::DecreaseReferenceCount",
          "Invalid reference count");
    // With a count of 3, a release of 5 leaves 0, while a release of -2 leaves 3.
    if (count >= 0) reference_count_ = 0;
    return reference_count_;
  }
  reference_count_ -= count;
  return reference_count_;
}

}  // namespace detail
}  // namespace tavk
}  // namespace iface
}  // namespace qel
