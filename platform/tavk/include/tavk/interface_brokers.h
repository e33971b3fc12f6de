// The base module's brokers record: owns the module's broker; derives virtually from the
// record of quenvalistrom, the module tavk depends on.
//
// Held by std::shared_ptr by every proxy, stub and factory made from it. Its broker is set
// before the record is shared and only read afterwards; thread-compatible.
#ifndef TAVK_INTERFACE_BROKERS_H_
#define TAVK_INTERFACE_BROKERS_H_

#include <memory>

#include "quenvalistrom/interface_brokers.h"
#include "tavk/export.h"
#include "tavk/interface_broker.h"

namespace qel {
namespace iface {
namespace tavk {

struct InterfaceBrokers : virtual quenvalistrom::InterfaceBrokers {
  std::unique_ptr<InterfaceBroker> broker;
};

// A record holding the module's default broker.
TAVK_EXPORT std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}  // namespace tavk
}  // namespace iface
}  // namespace qel

#endif  // TAVK_INTERFACE_BROKERS_H_
