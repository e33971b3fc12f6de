/*
 * Turns calls on a remote error server into request messages. Report and the destructor both build
 * theirs through MakeRequest, send it on the shared connection handler and give the reply back to
 * that handler. Raises of the reference count stay local, in per-thread shards, until the
 * destructor sums them into the Release request.
 */
#include "error_server_proxy.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tavk_constants.h"
#include "wib/wib.h"
#include "zolv2/marshallers.h"

namespace qel {
namespace iface {
namespace tavk {
namespace detail {

using proglibs::zolv2::ByteStream;
using proglibs::zolv2::IntMarshaller;
using proglibs::zolv2::RequestHeaderMarshaller;
using proglibs::zolv2::StringMarshaller;

// The module id is looked up through handler_ because the parameter has been moved from by then;
// this relies on handler_ being declared before module_id_.
ErrorServerProxy::ErrorServerProxy(int id,
                                   std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
                                   std::shared_ptr<InterfaceBrokers> brokers)
    : object_id_(id),
      handler_(std::move(handler)),
      brokers_(std::move(brokers)),
      module_id_(handler_->GetModuleId(kModuleName)) {}

ErrorServerProxy::~ErrorServerProxy() {
  try {
    std::shared_ptr<ByteStream> request = MakeRequest(kMethodRelease, kHeaderSize + 4);
    // Starts at the reference the proxy is born with: two raises in one shard and one in another
    // give 1 + 2 + 1 = 4. The sum is 64-bit because the int counters together can exceed an int.
    std::int64_t count = 1;
    for (const RaiseShard& shard : raise_shards_) {
      count += shard.raises.load(std::memory_order_relaxed);
    }
    IntMarshaller::Encode(request, static_cast<int>(std::min<std::int64_t>(count, INT32_MAX)),
                          handler_);
    handler_->Free(handler_->Send(std::move(request), true));
    handler_->RemoveProxy(object_id_);
  } catch (...) {
    // Nothing may leave a destructor; the server drops the stub when the connection closes.
  }
}

std::shared_ptr<ByteStream> ErrorServerProxy::MakeRequest(int method, int size) {
  std::shared_ptr<ByteStream> request = handler_->Allocate(size);
  RequestHeaderMarshaller::Encode(request, object_id_, module_id_, method, handler_);
  return request;
}

int ErrorServerProxy::Report(int code, std::string text) {
  std::shared_ptr<ByteStream> request = MakeRequest(
      kMethodReport, kHeaderSize + IntMarshaller::SizeOf(code) + StringMarshaller::SizeOf(text));
  IntMarshaller::Encode(request, code, handler_);
  StringMarshaller::Encode(request, std::move(text), handler_);
  std::shared_ptr<ByteStream> reply = handler_->Send(std::move(request), true);
  if (!reply) {
    wib_sds_log(
        __FILE__, __LINE__, "qel::iface::tavk::ErrorServerProxy::Report", kLogTag,
        wib_sds_fatal(1, kModuleError, "The connection was lost during 'ErrorServer.Report'"));
    handler_->Free(nullptr);
    return -1;
  }
  int count = -1;
  try {
    count = IntMarshaller::Decode(reply, handler_);
  } catch (...) {
    // A decoding error must not keep the reply from going back to the handler.
    handler_->Free(std::move(reply));
    throw;
  }
  handler_->Free(std::move(reply));
  return count;
}

// Threads take the shards in turn, so up to kRaiseShards threads never share one.
std::size_t ErrorServerProxy::ThisThreadsShard() {
  static std::atomic<std::size_t> next{0};
  // The seventeenth thread draws 16, and 16 % 16 puts it in shard 0 beside the first.
  thread_local const std::size_t shard =
      next.fetch_add(1, std::memory_order_relaxed) % kRaiseShards;
  return shard;
}

void ErrorServerProxy::IncreaseReferenceCount() {
  raise_shards_[ThisThreadsShard()].raises.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace tavk
}  // namespace iface
}  // namespace qel
