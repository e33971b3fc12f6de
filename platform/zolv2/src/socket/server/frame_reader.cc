#include "socket/server/frame_reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "socket/frame/receive_room.h"
#ifndef _WIN32
#include "os/shm_os.h"
#endif

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// The granule of AllocatePages on the systems we run on.
constexpr std::size_t kPageSize = 4096;
// A payload from this long up is handed over in the pages it arrived in; a shorter one is
// copied out of them, cheaply, into the heap.
constexpr std::size_t kHandOverBytes = std::size_t{128} * 1024;

}  // namespace

FrameReader::FrameReader(ByteBudget* budget, HeaderCheck check)
    : budget_(budget), check_(std::move(check)) {}

FrameReader::~FrameReader() {
  FreeAssembly();
  DropDescriptor();
}

void FrameReader::FreeAssembly() {
  FreePages(assembly_, assembly_capacity_);
  ForgetAssembly();
}

void FrameReader::ForgetAssembly() {
  if (budget_ != nullptr) budget_->Give(assembly_capacity_);
  assembly_ = nullptr;
  assembly_size_ = assembly_capacity_ = 0;
}

std::size_t FrameReader::MakeRoom() { return MakeReceiveRoom(&buffer_, &begin_, &end_, &grow_); }

long FrameReader::Received(long got) {
  if (got > 0) {
    grow_ = end_ + static_cast<std::size_t>(got) == buffer_.size();
    end_ += static_cast<std::size_t>(got);
  } else {
    ReleaseIfEmpty();
  }
  return got;
}

long FrameReader::ReceiveNow(Socket& socket) {
  const std::size_t room = MakeRoom();
#ifndef _WIN32
  if (takes_descriptors_) {
    std::intptr_t came = kNoDescriptor;
    bool extra = false;
    const long got = ReceiveNowTakingDescriptor(socket, buffer_.data() + end_, room, &came, &extra);
    extra_descriptors_ = extra_descriptors_ || extra;
    if (came != kNoDescriptor) {
      extra_descriptors_ = extra_descriptors_ || DropDescriptor();
      descriptor_ = came;
    }
    return Received(got);
  }
#endif
  return Received(detail::ReceiveNow(socket, buffer_.data() + end_, room));
}

std::intptr_t FrameReader::TakeDescriptor() {
  const std::intptr_t taken = descriptor_;
  descriptor_ = -1;
  return taken;
}

bool FrameReader::DropDescriptor() {
  if (descriptor_ == -1) return false;
#ifndef _WIN32
  CloseReceivedDescriptor(descriptor_);
#endif
  descriptor_ = -1;
  return true;
}

bool FrameReader::TakeExtraDescriptorsSeen() {
  const bool seen = extra_descriptors_;
  extra_descriptors_ = false;
  return seen;
}

void FrameReader::ReleaseIfEmpty() {
  if (begin_ != end_) return;
  begin_ = end_ = 0;
  std::vector<unsigned char>().swap(buffer_);
}

std::string FrameReader::DescribeFrameSoFar() const {
  if (!header_taken_ && end_ - begin_ >= kFrameHeaderSize) {
    return std::to_string(end_ - begin_) + " bytes of frames not yet taken";
  }
  if (!header_taken_) {
    return std::to_string(end_ - begin_) + " of " + std::to_string(kFrameHeaderSize) +
           " header bytes";
  }
  return std::to_string(header_.length - assembly_size_) + " of " + std::to_string(header_.length) +
         " payload bytes missing";
}

std::string FrameReader::DescribeEndInsideFrame() const {
  if (!header_taken_) {
    return "connection ended inside a frame header (" + std::to_string(end_ - begin_) + " of " +
           std::to_string(kFrameHeaderSize) + " bytes)";
  }
  return "connection ended inside a frame (" + DescribeFrameSoFar() + ")";
}

bool FrameReader::Assemble(std::string* problem) {
  const std::size_t length = header_.length;
  const std::size_t take = std::min(length - assembly_size_, end_ - begin_);
  if (assembly_size_ + take > assembly_capacity_) {
    // Doubling, so that a long frame costs few copies, in whole pages; what the payload holds
    // is taken from the budget first.
    const std::size_t wanted =
        std::min(length, std::max(assembly_size_ + take, assembly_capacity_ * 2));
    const std::size_t grown = (wanted + kPageSize - 1) / kPageSize * kPageSize;
    const std::size_t more = grown - assembly_capacity_;
    if (budget_ != nullptr && !budget_->Take(more)) {
      *problem = "a frame of " + std::to_string(length) + " bytes would take more than the " +
                 std::to_string(budget_->limit()) +
                 " bytes all connections may hold in frames still arriving";
      return false;
    }
    auto* pages = static_cast<unsigned char*>(AllocatePages(grown));
    if (pages == nullptr) {
      if (budget_ != nullptr) budget_->Give(more);
      throw std::bad_alloc();
    }
    if (assembly_size_ > 0) std::memcpy(pages, assembly_, assembly_size_);
    FreePages(assembly_, assembly_capacity_);
    assembly_ = pages;
    assembly_capacity_ = grown;
  }
  // (Nothing to take when the buffer ran empty and was dropped: its data() is null then.)
  if (take > 0) std::memcpy(assembly_ + assembly_size_, buffer_.data() + begin_, take);
  assembly_size_ += take;
  begin_ += take;
  return true;
}

FrameReader::Status FrameReader::Next(FrameHeader* header, std::shared_ptr<ByteStream>* payload,
                                      std::string* problem) {
  if (!header_taken_) {
    if (end_ - begin_ < kFrameHeaderSize) {
      ReleaseIfEmpty();
      return Status::kNeedBytes;
    }
    const HeaderStatus status = DecodeFrameHeader(buffer_.data() + begin_, end_ - begin_, header);
    if (status != HeaderStatus::kComplete) {
      *problem = DescribeHeaderStatus(status);
      return Status::kMalformed;
    }
    // A frame that will be refused holds nothing first, however long it says it is.
    if (check_ && !check_(*header, problem)) return Status::kMalformed;
    begin_ += kFrameHeaderSize;
    BeforeFrameAllocation(*header);
    if (end_ - begin_ >= header->length) {
      // The usual case: the whole payload came with the header.
      *payload = std::make_shared<ByteStream>(buffer_.data() + begin_, header->length);
      begin_ += header->length;
      ReleaseIfEmpty();
      return Status::kFrame;
    }
    header_ = *header;
    header_taken_ = true;
  }
  if (!Assemble(problem)) return Status::kOverBudget;
  ReleaseIfEmpty();
  if (assembly_size_ < header_.length) return Status::kNeedBytes;
  *header = header_;
  header_taken_ = false;
  if (header_.length < kHandOverBytes) {
    *payload = std::make_shared<ByteStream>(assembly_, header_.length);
    FreeAssembly();
    return Status::kFrame;
  }
  // A long payload: the stream takes its pages over rather than copy them on this thread. They
  // leave the budget of frames still arriving as the whole frame goes to be served.
  ByteStream pages(assembly_, assembly_capacity_, header_.length);
  ForgetAssembly();
  *payload = std::make_shared<ByteStream>(std::move(pages));
  return Status::kFrame;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
