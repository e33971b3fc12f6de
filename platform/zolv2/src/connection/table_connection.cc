#include "connection/table_connection.h"

#include <utility>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

TableConnection::TableConnection(std::vector<std::string> modules)
    : modules_(std::move(modules)), tables_([this] { return Self(); }) {}

TableConnection::~TableConnection() = default;

std::shared_ptr<ByteStream> TableConnection::Allocate(int size) {
  return std::make_shared<ByteStream>(size);
}

// Streams are plain shared objects: the last owner frees them.
void TableConnection::Free(std::shared_ptr<ByteStream> /*stream*/) {}

// The module's index in the list the connection speaks, or 0xFF when it is not listed.
unsigned char TableConnection::GetModuleId(std::string module) {
  for (std::size_t i = 0; i < modules_.size() && i < 0xFF; ++i) {
    if (modules_[i] == module) return static_cast<unsigned char>(i);
  }
  return 0xFF;
}

std::shared_ptr<IStub> TableConnection::GetStub(int id) { return tables_.GetStub(id); }

std::shared_ptr<IStub> TableConnection::GetOrCreateStub(void* identity, std::string name,
                                                        StubFactory factory) {
  return tables_.GetOrCreateStub(identity, name, factory);
}

std::shared_ptr<IProxy> TableConnection::GetOrCreateProxy(int id, ProxyFactory factory) {
  return tables_.GetOrCreateProxy(id, factory);
}

void TableConnection::RemoveProxy(int id) { tables_.RemoveProxy(id); }

void TableConnection::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                                 std::string /*name*/) {
  tables_.DecreaseStubReferenceCount(stub, count);
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
