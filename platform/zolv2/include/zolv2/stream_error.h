// The runtime's exception for a contract breach on a byte stream or in a primitive marshaller:
// a read past the unread bytes, a write past the capacity, a text length that the stream
// cannot hold.
#ifndef ZOLV2_STREAM_ERROR_H_
#define ZOLV2_STREAM_ERROR_H_

#include <stdexcept>
#include <string>

namespace qel {
namespace proglibs {
namespace zolv2 {

class StreamError : public std::runtime_error {
 public:
  explicit StreamError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_STREAM_ERROR_H_
