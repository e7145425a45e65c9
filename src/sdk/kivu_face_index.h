// What a sync needs to know about the lists of a group file, in a few bytes
// per face: which (face id, digest) pairs each list holds, and which entries
// a face id has in the current list. Faces are known by 64-bit hashes of
// their texts; two different faces share one with a chance of about n^2 /
// 2^65 for n faces.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <unordered_map>
#include <vector>

namespace kivu {

uint64_t text_hash(const char* text);
// Of a face id and digest together; 0 when either is missing.
uint64_t pair_hash(const char* id, const char* md5);

// Large blocks straight from the system: freed, they go back to it at once.
// Through the heap they would raise its thresholds, after which a thread's
// heap keeps megabytes it no longer uses.
template <typename T>
struct SystemAllocator {
  using value_type = T;
  static constexpr size_t kLarge = 64 * 1024;
  SystemAllocator() = default;
  template <typename U>
  SystemAllocator(const SystemAllocator<U>&) {}
  T* allocate(size_t n) {
    size_t bytes = n * sizeof(T);
    if (bytes < kLarge) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    size_t bytes = n * sizeof(T);
    if (bytes < kLarge) ::operator delete(p);
    else ::munmap(p, bytes);
  }
  bool operator==(const SystemAllocator&) const { return true; }
  bool operator!=(const SystemAllocator&) const { return false; }
};

// Open addressing map of 64-bit keys to 64-bit values (linear probing,
// deletion by backward shift).
class FlatMap {
 public:
  const uint64_t* find(uint64_t key) const;
  uint64_t* find(uint64_t key);
  // The value of key, inserted as 0 when absent.
  uint64_t& at(uint64_t key);
  void erase(uint64_t key);
  // Makes room for n more keys now, so that adding them allocates nothing.
  void reserve(size_t n);
  size_t size() const { return used_; }
  size_t bytes() const { return keys_.capacity() * 2 * sizeof(uint64_t); }

 private:
  static uint64_t fix(uint64_t k) { return k ? k : 1; }
  size_t slot(uint64_t k) const;
  void grow();
  using Slots = std::vector<uint64_t, SystemAllocator<uint64_t>>;
  Slots keys_, vals_;
  size_t used_ = 0;
};

class GroupIndex {
 public:
  void add_current(const char* id, const char* md5);
  void add_failed(const char* id, const char* md5);
  bool current_has(const char* id, const char* md5) const;
  bool failed_has(const char* id, const char* md5) const;
  // Entries of the current list (with or without id and digest).
  size_t current_count() const { return current_entries_; }
  // Takes out the first current entry of this id; false when it has none.
  bool remove_current(const char* id);
  // Takes out every current entry of this id.
  void remove_current_all(const char* id);
  // Takes every failed entry with this id and digest out.
  void erase_failed(const char* id, const char* md5);
  size_t bytes() const;
  // Makes room for one more entry of each list now (see FlatMap::reserve).
  void reserve_one();

 private:
  void count_pair(FlatMap& m, uint64_t p, int delta);
  FlatMap current_pairs_;  // pair -> entries
  FlatMap current_ids_;    // id -> pair of its one entry (0: no digest)
  std::unordered_map<uint64_t, std::deque<uint64_t>> current_dups_;  // ids with several entries, in order
  FlatMap failed_pairs_;   // pair -> entries
  size_t current_entries_ = 0;
};

}  // namespace kivu
