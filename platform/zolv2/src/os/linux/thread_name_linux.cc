#include <pthread.h>

#include <cstring>
#include <string>

#include "os/thread_name.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

void NameCurrentThread(const char* name) {
  const std::string cut(name, strnlen(name, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
