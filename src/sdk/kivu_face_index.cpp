// Compact index of the lists of a group file.
#include "kivu_face_index.h"

#include <cstring>

namespace kivu {

namespace {
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}
uint64_t fnv(const char* s, uint64_t h) {
  for (; *s; ++s) {
    h ^= static_cast<unsigned char>(*s);
    h *= 0x100000001b3ULL;
  }
  return h;
}
}  // namespace

// A null text is hashed like an empty one.
uint64_t text_hash(const char* text) { return mix(fnv(text ? text : "", 0xcbf29ce484222325ULL)); }

uint64_t pair_hash(const char* id, const char* md5) {
  // Hash 0 is reserved for a missing id or digest. A real pair hashing to 0 is bumped to 1 below,
  // and count_pair ignores 0.
  if (!id || !md5) return 0;
  uint64_t h = fnv(id, 0xcbf29ce484222325ULL);
  h ^= 0xff;  // no text holds this byte between the two
  h *= 0x100000001b3ULL;
  uint64_t p = mix(fnv(md5, h));
  return p ? p : 1;
}

// The mask works only because the table size is always a power of two (16, then doubled in grow);
// callers check that the table is non-empty first.
size_t FlatMap::slot(uint64_t k) const { return static_cast<size_t>(mix(k)) & (keys_.size() - 1); }

const uint64_t* FlatMap::find(uint64_t key) const {
  if (keys_.empty()) return nullptr;
  // Key 0 marks an empty slot, so a key of 0 is stored as 1; keys 0 and 1 therefore act as the
  // same key.
  key = fix(key);
  // The probe always ends, because at() keeps at most three quarters of the slots used, so a
  // missing key meets an empty slot.
  for (size_t i = slot(key);; i = (i + 1) & (keys_.size() - 1)) {
    if (keys_[i] == key) return &vals_[i];
    if (keys_[i] == 0) return nullptr;
  }
}

uint64_t* FlatMap::find(uint64_t key) {
  return const_cast<uint64_t*>(static_cast<const FlatMap*>(this)->find(key));
}

uint64_t& FlatMap::at(uint64_t key) {
  // Grows before the insert whenever one more key would pass three quarters, even when the key is
  // already present. With 16 slots and 12 used, 13*4=52 > 48 doubles the table to 32; an empty
  // table (0 slots) goes to 16.
  if ((used_ + 1) * 4 > keys_.size() * 3) grow();
  key = fix(key);
  size_t i = slot(key);
  for (;; i = (i + 1) & (keys_.size() - 1)) {
    if (keys_[i] == key) return vals_[i];
    if (keys_[i] == 0) break;
  }
  keys_[i] = key;
  vals_[i] = 0;
  ++used_;
  return vals_[i];
}

void FlatMap::erase(uint64_t key) {
  if (keys_.empty()) return;
  key = fix(key);
  const size_t mask = keys_.size() - 1;
  size_t i = slot(key);
  for (;; i = (i + 1) & mask) {
    if (keys_[i] == 0) return;
    if (keys_[i] == key) break;
  }
  // Moves later members of the probe run back into the hole.
  size_t hole = i;
  for (size_t j = (hole + 1) & mask; keys_[j] != 0; j = (j + 1) & mask) {
    size_t home = slot(keys_[j]);
    // An entry may fill the hole only when its home slot is outside the cyclic range (hole, j];
    // otherwise a lookup starting at its home would stop at the hole. With hole 3 and j 5, home 3
    // moves and home 4 stays; across the wrap, hole 14 and j 1 move an entry whose home is 2..14.
    bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
    if (movable) {
      keys_[hole] = keys_[j];
      vals_[hole] = vals_[j];
      hole = j;
    }
  }
  // The last position vacated by the shifts becomes empty.
  keys_[hole] = 0;
  vals_[hole] = 0;
  --used_;
}

void FlatMap::reserve(size_t n) {
  while ((used_ + n + 1) * 4 > keys_.size() * 3) grow();
}

void FlatMap::grow() {
  // Reinserts through at(), which rehashes into the doubled table and cannot grow again, since at
  // most three eighths of it is then used; values move with their keys, zero included.
  Slots keys = std::move(keys_), vals = std::move(vals_);
  size_t n = keys.empty() ? 16 : keys.size() * 2;
  keys_.assign(n, 0);
  vals_.assign(n, 0);
  used_ = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i]) at(keys[i]) = vals[i];
  }
}

void GroupIndex::count_pair(FlatMap& m, uint64_t p, int delta) {
  // Pairs of hash 0 are not counted. A count that would drop to zero removes the key, so the map
  // never holds a zero count. Decrementing an absent pair does nothing.
  if (!p) return;
  if (delta > 0) {
    ++m.at(p);
    return;
  }
  uint64_t* n = m.find(p);
  if (!n) return;
  if (*n <= 1) m.erase(p);
  else --*n;
}

void GroupIndex::add_current(const char* id, const char* md5) {
  // Every entry is counted, even one without id or digest, but only entries with an id can later
  // be taken out by remove_current.
  ++current_entries_;
  uint64_t p = pair_hash(id, md5);
  count_pair(current_pairs_, p, 1);
  if (!id) return;
  uint64_t k = text_hash(id);
  auto dup = current_dups_.find(k);
  if (dup != current_dups_.end()) {
    dup->second.push_back(p);
    return;
  }
  // A second entry of an id moves both pairs into current_dups_ in arrival order, so an id lives
  // in exactly one of current_ids_ and current_dups_.
  if (uint64_t* one = current_ids_.find(k)) {
    current_dups_[k] = std::deque<uint64_t>{*one, p};
    current_ids_.erase(k);
    return;
  }
  current_ids_.at(k) = p;
}

void GroupIndex::add_failed(const char* id, const char* md5) { count_pair(failed_pairs_, pair_hash(id, md5), 1); }

bool GroupIndex::current_has(const char* id, const char* md5) const {
  uint64_t p = pair_hash(id, md5);
  return p && current_pairs_.find(p);
}

bool GroupIndex::failed_has(const char* id, const char* md5) const {
  uint64_t p = pair_hash(id, md5);
  return p && failed_pairs_.find(p);
}

bool GroupIndex::remove_current(const char* id) {
  if (!id) return false;
  uint64_t k = text_hash(id);
  auto dup = current_dups_.find(k);
  uint64_t p;
  if (dup != current_dups_.end()) {
    // The oldest entry goes first. When one remains, the id returns to current_ids_, keeping the
    // one-or-several split.
    p = dup->second.front();
    dup->second.pop_front();
    if (dup->second.size() == 1) {
      current_ids_.at(k) = dup->second.front();
      current_dups_.erase(dup);
    }
  } else if (uint64_t* one = current_ids_.find(k)) {
    p = *one;
    current_ids_.erase(k);
  } else {
    return false;
  }
  count_pair(current_pairs_, p, -1);
  --current_entries_;
  return true;
}

void GroupIndex::remove_current_all(const char* id) {
  while (remove_current(id)) {
  }
}

void GroupIndex::erase_failed(const char* id, const char* md5) {
  uint64_t p = pair_hash(id, md5);
  // Removes the pair whatever its count, unlike count_pair, which drops one.
  if (p) failed_pairs_.erase(p);
}

void GroupIndex::reserve_one() {
  current_pairs_.reserve(1);
  current_ids_.reserve(1);
  failed_pairs_.reserve(1);
}

size_t GroupIndex::bytes() const {
  size_t dups = 0;
  // The 64 bytes per id are a rough allowance for node and deque overhead, so the total is an
  // estimate.
  for (const auto& d : current_dups_) dups += 64 + d.second.size() * sizeof(uint64_t);
  return current_pairs_.bytes() + current_ids_.bytes() + failed_pairs_.bytes() + dups;
}

}  // namespace kivu
