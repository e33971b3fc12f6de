#include "zolv2/connector_runtime.h"

#include <mutex>
#include <utility>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<ConnectorRuntime> runtime;  // guarded by mutex
};

Installed& GetInstalled() {
  // Never destroyed: connectors of other libraries unregister from their static destructors.
  static Installed* installed = new Installed;
  return *installed;
}

}  // namespace

std::shared_ptr<ConnectorRuntime> GetConnectorRuntime() {
  Installed& installed = GetInstalled();
  {
    std::lock_guard<std::mutex> lock(installed.mutex);
    if (installed.runtime) return installed.runtime;
  }
  return GetDefaultConnectorRuntime();
}

std::shared_ptr<ConnectorRuntime> SetConnectorRuntime(std::shared_ptr<ConnectorRuntime> runtime) {
  Installed& installed = GetInstalled();
  std::lock_guard<std::mutex> lock(installed.mutex);
  std::swap(installed.runtime, runtime);
  return runtime;
}

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
