#include "os/shared_segment.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

void SharedSegmentCloser::operator()(SharedSegment* segment) const { delete segment; }

unsigned char* SegmentBase(SharedSegment& segment) { return segment.base(); }
std::size_t SegmentSize(const SharedSegment& segment) { return segment.size(); }

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
