/*
 * Keeps a message in a buffer of fixed capacity: Write appends at size_, Read moves read_position_
 * on. Both check the room or the unread bytes first and throw StreamError with the stream
 * unchanged.
 */
#include "zolv2/byte_stream.h"

#include <cstring>
#include <string>

namespace qel {
namespace proglibs {
namespace zolv2 {

ByteStream::ByteStream(int capacity) : capacity_(0) {
  if (capacity < 0) {
    throw StreamError("ByteStream: negative capacity " + std::to_string(capacity));
  }
  capacity_ = static_cast<unsigned>(capacity);
  if (capacity_ > kInlineCapacity) heap_.reset(new unsigned char[capacity_]);
}

ByteStream::ByteStream(const void* data, unsigned size) : capacity_(size), size_(size) {
  if (size > kInlineCapacity) heap_.reset(new unsigned char[size]);
  if (size > 0) std::memcpy(Buffer(), data, size);
}

void ByteStream::Write(const void* data, unsigned size) {
  // Subtracting avoids the overflow that adding size to Size() could cause. With capacity 10 and 8
  // bytes written, 2 more fit and 3 throw.
  if (size > capacity_ - Size()) {
    throw StreamError("ByteStream: writing " + std::to_string(size) + " bytes with " +
                      std::to_string(capacity_ - Size()) + " of " + std::to_string(capacity_) +
                      " left");
  }
  if (size == 0) return;
  std::memcpy(Buffer() + size_, data, size);
  size_ += size;
}

const unsigned char* ByteStream::Read(unsigned size) {
  if (size > Unread()) {
    throw StreamError("ByteStream: reading " + std::to_string(size) + " bytes with " +
                      std::to_string(Unread()) + " unread");
  }
  // The result points into the stream's own buffer, so it must not outlive the stream.
  const unsigned char* position = Data() + read_position_;
  read_position_ += size;
  return position;
}

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
