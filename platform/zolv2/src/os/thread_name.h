// Names the calling thread, so that top -H, ps and debuggers tell the runtime's threads apart.
//
// Stateless; any thread names itself. Where the system has no way (an older Windows), the
// thread simply keeps no name.
#ifndef ZOLV2_SRC_OS_THREAD_NAME_H_
#define ZOLV2_SRC_OS_THREAD_NAME_H_

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// `name` is ASCII and at most 15 characters (Linux's limit; longer is cut).
void NameCurrentThread(const char* name);

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_OS_THREAD_NAME_H_
