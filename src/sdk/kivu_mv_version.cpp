// The library version, from the project version at build time.
#include "kivu_mv_api.h"

extern "C" const char* kivu_mv_version(void) { return KIVU_MV_VERSION; }
