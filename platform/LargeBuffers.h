// SPDX-License-Identifier: GPL-3.0-or-later
// Memory for large buffers (a catalogue's text, its line and key tables, sort rows) in huge pages.
// Every 4 KiB page touched for the first time costs a fault, and faults cost dearly on virtual
// machines: reading a 5 MB catalogue into ordinary memory took 1,150 of them, where 2 MiB pages
// take three. Requests of 2 MiB and more get a mapping of their own, aligned to 2 MiB, for which
// the kernel is asked for huge pages (a hint: without them it is ordinary memory); smaller ones go
// to the ordinary allocator.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace files {

constexpr size_t kHugePage = size_t{2} << 20;

// A mapping of at least `bytes` (>= kHugePage) aligned to kHugePage; throws std::bad_alloc.
void* allocateLarge(size_t bytes);
// Gives back what allocateLarge(bytes) gave.
void freeLarge(void* data, size_t bytes) noexcept;

template <typename T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kHugePage) return std::allocator<T>().allocate(n);
    return static_cast<T*>(allocateLarge(n * sizeof(T)));
  }
  void deallocate(T* data, size_t n) noexcept {
    if (n * sizeof(T) < kHugePage)
      std::allocator<T>().deallocate(data, n);
    else
      freeLarge(data, n * sizeof(T));
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

using LargeString = std::basic_string<char, std::char_traits<char>, HugePageAllocator<char>>;
template <typename T>
using LargeVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace files
