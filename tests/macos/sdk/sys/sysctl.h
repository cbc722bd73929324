// Stand-in: the part of macOS's sys/sysctl.h the installer uses (glibc has no sysctl).
#pragma once

#include <stddef.h>

#if defined(__cplusplus)
extern "C" {
#endif
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
#if defined(__cplusplus)
}
#endif
