// The module's brokers record: owns this module's broker and, through its virtual base, the
// base module's. Every proxy, stub and factory made from the record shares it.
//
// Always held by std::shared_ptr. Its brokers are installed before the record is shared and
// only read afterwards; thread-compatible.
#ifndef TAVKSCANNERERROR_INTERFACE_BROKERS_H_
#define TAVKSCANNERERROR_INTERFACE_BROKERS_H_

#include <memory>

#include "tavk/interface_brokers.h"
#include "tavkscannererror/export.h"
#include "tavkscannererror/interface_broker.h"

namespace qel {
namespace iface {
namespace tavkscannererror {

struct InterfaceBrokers : virtual tavk::InterfaceBrokers {
  // Deleted before the base module's broker: a derived class's members are destroyed before
  // its (virtual) base, whatever the order of declaration.
  std::unique_ptr<InterfaceBroker> broker;
};

// A new record holding the default brokers of this module and of the base module.
TAVKSCANNERERROR_EXPORT std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel

#endif  // TAVKSCANNERERROR_INTERFACE_BROKERS_H_
