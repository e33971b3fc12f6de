#include "zolv2/byte_stream.h"

#include <cstring>
#include <string>

#include "os/socket_os.h"

namespace qel {
namespace proglibs {
namespace zolv2 {

void ByteStream::FreeBuffer::operator()(unsigned char* buffer) const noexcept {
  if (pages > 0) {
    detail::FreePages(buffer, pages);
  } else {
    delete[] buffer;
  }
}

ByteStream::OwnedBuffer ByteStream::NewBuffer(unsigned capacity) {
  // From the heap, even when long: a buffer of fresh pages costs a fault per page each time,
  // where the heap hands the same warm ones out again (what a burst left in it is given back
  // by the server once the burst is over).
  if (capacity <= kInlineCapacity) return OwnedBuffer();
  return OwnedBuffer(new unsigned char[capacity]);
}

ByteStream::ByteStream(int capacity) : capacity_(0) {
  if (capacity < 0) {
    throw StreamError("ByteStream: negative capacity " + std::to_string(capacity));
  }
  capacity_ = static_cast<unsigned>(capacity);
  heap_ = NewBuffer(capacity_);
}

ByteStream::ByteStream(const void* data, unsigned size)
    : capacity_(size), size_(size), heap_(NewBuffer(size)) {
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
