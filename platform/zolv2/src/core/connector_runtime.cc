/*
 * Keeps the process-wide choice of ConnectorRuntime: one installed through SetConnectorRuntime
 * wins, otherwise the default serves. Installing an empty pointer brings the default back.
 */
#include "zolv2/connector_runtime.h"

#include <utility>

#include "core/mutex.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace {

struct Installed {
  detail::Mutex mutex;
  std::shared_ptr<ConnectorRuntime> runtime GUARDED_BY(mutex);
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
    detail::MutexLock lock(installed.mutex);
    if (installed.runtime) return installed.runtime;
  }
  // Reached with the mutex released, so the default's creation cannot deadlock on it.
  return GetDefaultConnectorRuntime();
}

std::shared_ptr<ConnectorRuntime> SetConnectorRuntime(std::shared_ptr<ConnectorRuntime> runtime) {
  Installed& installed = GetInstalled();
  detail::MutexLock lock(installed.mutex);
  // After the swap the parameter holds the previous runtime, which goes to the caller.
  std::swap(installed.runtime, runtime);
  return runtime;
}

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
