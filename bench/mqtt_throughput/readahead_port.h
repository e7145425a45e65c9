// A prototype of the plain-TCP port change this benchmark argues for: the
// same portfile contract (recv fills the whole buffer or returns fewer bytes
// when the time-out passed; send moves the whole buffer or times out), but
// recv serves small reads from a per-connection read-ahead buffer and send
// writes first and waits only when the socket is full. Plain TCP only.
#pragma once

#include "vexa_sysdep.h"

const vexa_sysdep_portfile_t* readahead_portfile();
