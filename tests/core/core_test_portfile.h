// A portfile for core tests: counting allocator that can be told to fail,
// settable clock, real mutexes, and a capture of the state log callback.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "vexa_state.h"
#include "vexa_sysdep.h"

namespace core_test {

struct allocation_stats {
    int live = 0;                      // blocks not yet freed
    int total = 0;                     // allocations that succeeded
    std::vector<std::string> tags;     // module tag of every allocation
    std::vector<uint32_t> sizes;       // size of every allocation
};

// The shared test portfile (all fifteen slots set).
const vexa_sysdep_portfile_t *portfile();

// Resets the statistics; allocation number fail_at (0-based) and every later
// one fails when fail_at >= 0.
void reset_allocator(int fail_at = -1);
allocation_stats allocator();

// The clock the portfile reports, in milliseconds.
void set_clock(uint64_t ms);

// Collects lines passed to the state log callback while alive.
class log_capture {
 public:
  log_capture();
  ~log_capture();
  std::vector<std::pair<int32_t, std::string>> lines() const;
};

}  // namespace core_test
