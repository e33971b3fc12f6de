// A message buffer: bytes are appended up to a fixed capacity and read back in order.
//
// Streams are made by a connection handler (Allocate) or by a transport from received bytes,
// and always held by std::shared_ptr. No operation can touch memory outside the buffer:
// a write past the capacity or a read of more bytes than are unread throws StreamError and
// changes nothing.
//
// Small streams (every request and reply of a get() is) keep their bytes inside the object, so
// a stream made with std::make_shared costs one heap allocation; larger ones own one buffer of
// exactly their capacity (or, handed over by the server's frame reader, the pages of the system
// a long payload arrived in, which go back to the system as the stream goes).
//
// Thread-compatible: one thread at a time writes or reads a stream.
#ifndef ZOLV2_BYTE_STREAM_H_
#define ZOLV2_BYTE_STREAM_H_

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "zolv2/export.h"
#include "zolv2/stream_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
class FrameReader;
}  // namespace detail

class ByteStream {
 public:
  // An empty stream with room for `capacity` bytes. A negative capacity is a contract breach.
  ZOLV2_EXPORT explicit ByteStream(int capacity);
  // A stream holding a copy of `size` bytes, ready to be read (for transports and tests).
  ZOLV2_EXPORT ByteStream(const void* data, unsigned size);

  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  ByteStream(ByteStream&& other) noexcept : capacity_(0) { TakeFrom(other); }
  ByteStream& operator=(ByteStream&& other) noexcept {
    if (this != &other) TakeFrom(other);
    return *this;
  }
  ~ByteStream() = default;

  // Capacities up to this are held inside the object.
  static constexpr unsigned kInlineCapacity = 48;

  // Appends `size` bytes; throws StreamError (writing nothing) past the capacity.
  ZOLV2_EXPORT void Write(const void* data, unsigned size);

  // A pointer to the next `size` unread bytes, which are consumed. With fewer unread bytes it
  // consumes nothing and throws StreamError. The pointer stays valid while the stream lives.
  ZOLV2_EXPORT const unsigned char* Read(unsigned size);

  unsigned Size() const { return size_; }  // bytes written
  unsigned Capacity() const { return capacity_; }
  unsigned Unread() const { return Size() - read_position_; }
  unsigned ReadPosition() const { return read_position_; }
  const unsigned char* Data() const { return heap_ ? heap_.get() : inline_; }

  // The unread bytes (for a transport that forwards the rest of a request).
  const unsigned char* UnreadData() const { return Data() + read_position_; }

 private:
  friend class detail::FrameReader;

  // Frees a buffer as it was allocated: `pages` bytes of pages of the system, or (0) new[].
  struct FreeBuffer {
    constexpr FreeBuffer() noexcept : pages(0) {}
    constexpr explicit FreeBuffer(std::size_t pageBytes) noexcept : pages(pageBytes) {}
    std::size_t pages;
    ZOLV2_EXPORT void operator()(unsigned char* buffer) const noexcept;
  };
  using OwnedBuffer = std::unique_ptr<unsigned char[], FreeBuffer>;

  // Takes `pages` (pages of the system, `pagesSize` bytes, AllocatePages') holding `size`
  // bytes, ready to be read: the server's frame reader hands over the pages it assembled a
  // long payload in, rather than copy them.
  ByteStream(unsigned char* pages, std::size_t pagesSize, unsigned size)
      : capacity_(size), size_(size), heap_(pages, FreeBuffer{pagesSize}) {}

  // A buffer of `capacity` bytes from the heap, or none when they fit inline.
  static OwnedBuffer NewBuffer(unsigned capacity);
  unsigned char* Buffer() { return heap_ ? heap_.get() : inline_; }
  // Takes `other`'s bytes and positions; `other` is left empty with no capacity. Inline bytes
  // cannot move with a buffer: they are copied.
  void TakeFrom(ByteStream& other) noexcept {
    capacity_ = other.capacity_;
    size_ = other.size_;
    read_position_ = other.read_position_;
    heap_ = std::move(other.heap_);
    if (!heap_ && size_ > 0) std::memcpy(inline_, other.inline_, size_);
    other.capacity_ = other.size_ = other.read_position_ = 0;
  }

  unsigned capacity_;
  unsigned size_ = 0;
  unsigned read_position_ = 0;
  OwnedBuffer heap_;  // empty while the bytes fit inline_
  unsigned char inline_[kInlineCapacity];
};

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_BYTE_STREAM_H_
