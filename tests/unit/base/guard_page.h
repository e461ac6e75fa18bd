// Host memory that ends at an inaccessible page, so a read or write one byte
// past the end faults at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

class guarded_region {
 public:
  // `bytes` usable bytes (rounded up to pages) followed by one guard page.
  explicit guarded_region(size_t bytes) {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    usable_ = (bytes + page_ - 1) / page_ * page_;
    void* p = mmap(nullptr, usable_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<uint8_t*>(p);
    if (mprotect(base_ + usable_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
  }
  ~guarded_region() { munmap(base_, usable_ + page_); }
  guarded_region(const guarded_region&) = delete;
  guarded_region& operator=(const guarded_region&) = delete;

  uint8_t* begin() const { return base_; }
  uint8_t* guard() const { return base_ + usable_; }
  // Copies `n` bytes so that they end right at the guard page.
  uint8_t* place_at_end(const void* data, size_t n) const {
    uint8_t* at = guard() - n;
    std::memcpy(at, data, n);
    return at;
  }

 private:
  uint8_t* base_;
  size_t page_, usable_;
};
