/*
 * Reports an x86 platform unconditionally: the result is always 1.
 */
#include "kelo/boot.h"

int KELOPlatformIsX86() {
    return 1;
}
