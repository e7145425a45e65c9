// An integrator's own portfile as a test sees it: the POSIX port behind a
// table of its own that counts the calls made through it, and a state log
// callback of its own that counts the lines it receives.
#pragma once

#include <atomic>

#include "posix_port.h"
#include "vexa_state.h"
#include "vexa_sysdep.h"

namespace norva_test {

struct PortCounts {
  std::atomic<int> mallocs{0};
  std::atomic<int> network_inits{0};
  std::atomic<int> log_lines{0};
};

inline PortCounts& port_counts() {
  static PortCounts counts;
  return counts;
}

inline void* counting_malloc(uint32_t size, const char* name) {
  port_counts().mallocs++;
  return g_vexa_sysdep_portfile.core_sysdep_malloc(size, name);
}

inline void* counting_network_init(void) {
  port_counts().network_inits++;
  return g_vexa_sysdep_portfile.core_sysdep_network_init();
}

inline int32_t counting_logcb(int32_t, const char*) {
  port_counts().log_lines++;
  return 0;
}

// The POSIX table with the allocator and the network creation counted.
inline const vexa_sysdep_portfile_t* counting_portfile() {
  static const vexa_sysdep_portfile_t table = [] {
    vexa_sysdep_portfile_t t = g_vexa_sysdep_portfile;
    t.core_sysdep_malloc = counting_malloc;
    t.core_sysdep_network_init = counting_network_init;
    return t;
  }();
  return &table;
}

}  // namespace norva_test
