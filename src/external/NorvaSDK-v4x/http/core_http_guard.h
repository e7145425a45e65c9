// A portfile mutex holder that can step out of the lock for a while (around
// a user handler) and back in; released at scope end if still held.
#ifndef CORE_HTTP_GUARD_H
#define CORE_HTTP_GUARD_H

#include "vexa_sysdep.h"

namespace core_http {

class MutexGuard {
 public:
  MutexGuard(const vexa_sysdep_portfile_t *sysdep, void *mutex) : sysdep_(sysdep), mutex_(mutex) { lock(); }
  ~MutexGuard() { unlock(); }
  MutexGuard(const MutexGuard &) = delete;
  MutexGuard &operator=(const MutexGuard &) = delete;
  void lock() {
    if (!held_) {
      sysdep_->core_sysdep_mutex_lock(mutex_);
      held_ = true;
    }
  }
  void unlock() {
    if (held_) {
      sysdep_->core_sysdep_mutex_unlock(mutex_);
      held_ = false;
    }
  }

 private:
  const vexa_sysdep_portfile_t *sysdep_;
  void *mutex_;
  bool held_ = false;
};

}  // namespace core_http

#endif  // CORE_HTTP_GUARD_H
