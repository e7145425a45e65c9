// Small RAII holders over portfile resources, for every device SDK module:
//   core::mutex_guard   locks a portfile mutex for a scope;
//   core::owned_mutex   owns a portfile mutex handle (deinit on destruction);
//   core::block<T>      owns a portfile block (free on destruction);
//   core::scope_exit    runs a cleanup that is not an object.
// None of them allocates from the global heap or throws.
#ifndef CORE_GUARD_H
#define CORE_GUARD_H

#include <stdint.h>
#include <string.h>

#include <utility>

#include "vexa_sysdep.h"

namespace core {

// Holds a portfile mutex locked from construction to destruction. A null
// mutex is not locked (the default port treats it the same way).
class mutex_guard {
 public:
  mutex_guard(const vexa_sysdep_portfile_t *sysdep, void *mutex) : sysdep_(sysdep), mutex_(mutex) {
    if (sysdep_ != nullptr && mutex_ != nullptr) sysdep_->core_sysdep_mutex_lock(mutex_);
  }
  ~mutex_guard() {
    if (sysdep_ != nullptr && mutex_ != nullptr) sysdep_->core_sysdep_mutex_unlock(mutex_);
  }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;

 private:
  const vexa_sysdep_portfile_t *sysdep_;
  void *mutex_;
};

// Owns a mutex made by the portfile's core_sysdep_mutex_init.
class owned_mutex {
 public:
  owned_mutex() = default;
  explicit owned_mutex(const vexa_sysdep_portfile_t *sysdep)
      : sysdep_(sysdep), mutex_(sysdep != nullptr ? sysdep->core_sysdep_mutex_init() : nullptr) {}
  ~owned_mutex() { reset(); }
  owned_mutex(owned_mutex &&o) noexcept : sysdep_(o.sysdep_), mutex_(o.mutex_) { o.mutex_ = nullptr; }
  owned_mutex &operator=(owned_mutex &&o) noexcept {
    if (this != &o) {
      reset();
      sysdep_ = o.sysdep_;
      mutex_ = o.mutex_;
      o.mutex_ = nullptr;
    }
    return *this;
  }
  owned_mutex(const owned_mutex &) = delete;
  owned_mutex &operator=(const owned_mutex &) = delete;

  void *get() const { return mutex_; }
  explicit operator bool() const { return mutex_ != nullptr; }
  // Gives up ownership without destroying the mutex.
  void *release() {
    void *m = mutex_;
    mutex_ = nullptr;
    return m;
  }
  void reset() {
    if (mutex_ != nullptr && sysdep_ != nullptr) sysdep_->core_sysdep_mutex_deinit(&mutex_);
    mutex_ = nullptr;
  }

 private:
  const vexa_sysdep_portfile_t *sysdep_ = nullptr;
  void *mutex_ = nullptr;
};

// Owns a block from the portfile's allocator, viewed as T. T must be a plain
// record or byte type: no constructor or destructor runs.
template <typename T = uint8_t>
class block {
 public:
  block() = default;
  // Adopts a block already allocated through sysdep.
  block(const vexa_sysdep_portfile_t *sysdep, T *ptr) : sysdep_(sysdep), ptr_(ptr) {}
  ~block() { reset(); }
  block(block &&o) noexcept : sysdep_(o.sysdep_), ptr_(o.ptr_) { o.ptr_ = nullptr; }
  block &operator=(block &&o) noexcept {
    if (this != &o) {
      reset();
      sysdep_ = o.sysdep_;
      ptr_ = o.ptr_;
      o.ptr_ = nullptr;
    }
    return *this;
  }
  block(const block &) = delete;
  block &operator=(const block &) = delete;

  // Allocates count elements of T, zero-filled; empty on failure or when the
  // byte size does not fit the allocator's 32-bit size.
  static block alloc(const vexa_sysdep_portfile_t *sysdep, uint32_t count, const char *module_name) {
    block b;
    b.sysdep_ = sysdep;
    if (sysdep == nullptr || count == 0) return b;
    uint64_t bytes = static_cast<uint64_t>(count) * sizeof(T);
    if (bytes > UINT32_MAX) return b;
    void *p = sysdep->core_sysdep_malloc(static_cast<uint32_t>(bytes), module_name);
    if (p != nullptr) memset(p, 0, static_cast<size_t>(bytes));
    b.ptr_ = static_cast<T *>(p);
    return b;
  }

  T *get() const { return ptr_; }
  T &operator*() const { return *ptr_; }
  T *operator->() const { return ptr_; }
  T &operator[](size_t i) const { return ptr_[i]; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Hands the block to the caller, who frees it through the portfile.
  T *release() {
    T *p = ptr_;
    ptr_ = nullptr;
    return p;
  }
  void reset() {
    if (ptr_ != nullptr && sysdep_ != nullptr) sysdep_->core_sysdep_free(ptr_);
    ptr_ = nullptr;
  }

 private:
  const vexa_sysdep_portfile_t *sysdep_ = nullptr;
  T *ptr_ = nullptr;
};

// Runs f at scope end unless dismissed.
template <typename F>
class scope_exit {
 public:
  explicit scope_exit(F f) : f_(std::move(f)) {}
  ~scope_exit() {
    if (active_) f_();
  }
  scope_exit(const scope_exit &) = delete;
  scope_exit &operator=(const scope_exit &) = delete;
  void dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

template <typename F>
scope_exit<F> make_scope_exit(F f) {
  return scope_exit<F>(std::move(f));
}

}  // namespace core

#endif  // CORE_GUARD_H
