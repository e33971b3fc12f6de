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
  data_.reserve(capacity_);
}

ByteStream::ByteStream(const void* data, unsigned size) : capacity_(size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  data_.assign(bytes, bytes + size);
}

void ByteStream::Write(const void* data, unsigned size) {
  if (size > capacity_ - Size()) {
    throw StreamError("ByteStream: writing " + std::to_string(size) + " bytes with " +
                      std::to_string(capacity_ - Size()) + " of " + std::to_string(capacity_) +
                      " left");
  }
  if (size == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  data_.insert(data_.end(), bytes, bytes + size);
}

const unsigned char* ByteStream::Read(unsigned size) {
  if (size > Unread()) {
    throw StreamError("ByteStream: reading " + std::to_string(size) + " bytes with " +
                      std::to_string(Unread()) + " unread");
  }
  const unsigned char* position = data_.data() + read_position_;
  read_position_ += size;
  return position;
}

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
