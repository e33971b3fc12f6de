// Base of every client-side proxy: what the runtime's proxy table needs of it.
//
// Owned by std::shared_ptr held by the proxy's users; the runtime's proxy table holds it
// weakly and never keeps it alive. Implementations are thread-safe: users call them from any
// thread while the runtime calls IncreaseReferenceCount from its threads.
#ifndef ZOLV2_IPROXY_H_
#define ZOLV2_IPROXY_H_

namespace qel {
namespace proglibs {
namespace zolv2 {

class IProxy {
 public:
  virtual ~IProxy() = default;
  // The remote object's id on the proxy's connection.
  virtual int GetId() = 0;
  // The same remote reference arrived again on the connection.
  virtual void IncreaseReferenceCount() = 0;

 protected:
  IProxy() = default;
  IProxy(const IProxy&) = default;
  IProxy& operator=(const IProxy&) = default;
};

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_IPROXY_H_
