// The brokers record of module quenvalistrom, the root of the family's record hierarchy.
//
// It holds no broker: quenvalistrom has no interfaces of its own that cross a connection.
// Every module's record derives virtually from the records of the modules it depends on, so a
// record serving several modules holds this one once. Held by std::shared_ptr; thread-compatible.
#ifndef QUENVALISTROM_INTERFACE_BROKERS_H_
#define QUENVALISTROM_INTERFACE_BROKERS_H_

namespace qel {
namespace iface {
namespace quenvalistrom {

struct InterfaceBrokers {
  InterfaceBrokers() = default;
  InterfaceBrokers(const InterfaceBrokers&) = delete;
  InterfaceBrokers& operator=(const InterfaceBrokers&) = delete;
  virtual ~InterfaceBrokers() = default;
};

}  // namespace quenvalistrom
}  // namespace iface
}  // namespace qel

#endif  // QUENVALISTROM_INTERFACE_BROKERS_H_
