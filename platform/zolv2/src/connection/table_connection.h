// Base of both ends of a connection: streams, module ids and the connection's object tables,
// which the two ends keep alike. Each end adds how its requests travel.
//
// Owned by std::shared_ptr, as the derived ends are. Thread-safe.
#ifndef ZOLV2_SRC_TABLE_CONNECTION_H_
#define ZOLV2_SRC_TABLE_CONNECTION_H_

#include <memory>
#include <string>
#include <vector>

#include "connection/object_tables.h"
#include "zolv2/connection_handler.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class TableConnection : public ConnectionHandler {
 public:
  std::shared_ptr<ByteStream> Allocate(int size) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  unsigned char GetModuleId(std::string module) override;
  std::shared_ptr<IStub> GetStub(int id) override;
  std::shared_ptr<IStub> GetOrCreateStub(void* identity, std::string name,
                                         StubFactory factory) override;
  std::shared_ptr<IProxy> GetOrCreateProxy(int id, ProxyFactory factory) override;
  void RemoveProxy(int id) override;
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                  std::string name) override;

 protected:
  // `modules` is the module list given at connect; module ids are indexes into it.
  explicit TableConnection(std::vector<std::string> modules);
  ~TableConnection() override;

  // This end, as the handler that factories are given.
  virtual std::shared_ptr<ConnectionHandler> Self() = 0;
  ObjectTables& Tables() { return tables_; }

 private:
  const std::vector<std::string> modules_;
  ObjectTables tables_;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_TABLE_CONNECTION_H_
