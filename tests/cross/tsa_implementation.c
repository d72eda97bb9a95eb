/* tsa.h's code alone, as a device's firmware compiles it: the object that
   run_cross_tests.sh measures for Cortex-M0 and links into
   tsa_bare_metal.c. */
#define TSA_IMPLEMENTATION
#include "tsa.h"
