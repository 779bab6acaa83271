// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/LargeBuffers.h"

#include <sys/mman.h>

#include <cstdint>

namespace files {
namespace {

// The mask works because kHugePage is a power of two: 3 MiB becomes 4 MiB, while an exact 2 MiB
// stays as it is.
size_t roundUp(size_t bytes) {
  return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

}  // namespace

void* allocateLarge(size_t bytes) {
  const size_t length = roundUp(bytes);
  // A size too close to the top of size_t wraps round to 0 in roundUp.
  if (length < bytes) throw std::bad_alloc();
  // One huge page more than needed, so that an aligned stretch lies inside; the rest goes back.
  void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<uintptr_t>(mapped);
  // A mapping that begins 0.5 MiB past a boundary loses 1.5 MiB in front and 0.5 MiB behind.
  const uintptr_t aligned = (begin + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (aligned > begin) ::munmap(mapped, aligned - begin);
  const uintptr_t end = begin + length + kHugePage;
  if (end > aligned + length)
    ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// Needs the same `bytes` as the allocation, since rounding it again is what recovers the mapped
// length.
void freeLarge(void* data, size_t bytes) noexcept {
  ::munmap(data, roundUp(bytes));
}

}  // namespace files
