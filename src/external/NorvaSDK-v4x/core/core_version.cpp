// The library version, from the project version at build time.
#include "norva_version.h"
#include "vexa_state.h"

extern "C" const char *vexa_sdk_version(void) { return NORVA_VERSION; }
