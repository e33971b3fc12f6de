// Constants of the base module shared by its proxy, stub and marshaller.
#ifndef TAVK_SRC_TAVK_CONSTANTS_H_
#define TAVK_SRC_TAVK_CONSTANTS_H_

#include "zolv2/marshallers.h"

namespace qel {
namespace iface {
namespace tavk {
namespace detail {

inline constexpr char kModuleName[] = "tavk";
inline constexpr char kLogTag[] = "TAVK";
inline constexpr char kErrorServerName[] = "ErrorServer";
inline constexpr int kModuleError = 11000;

inline constexpr int kMethodRelease = 1;
inline constexpr int kMethodReport = 2;

inline constexpr int kHeaderSize = proglibs::zolv2::RequestHeaderMarshaller::kSize;

}  // namespace detail
}  // namespace tavk
}  // namespace iface
}  // namespace qel

#endif  // TAVK_SRC_TAVK_CONSTANTS_H_
