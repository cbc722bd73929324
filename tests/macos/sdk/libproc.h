// Stand-in: the part of macOS's libproc.h the installer uses to find a running app's processes.
#pragma once

#include <stdint.h>
#include <sys/param.h>

#define PROC_UID_ONLY 4
#define PROC_PIDPATHINFO_MAXSIZE (4 * MAXPATHLEN)

#if defined(__cplusplus)
extern "C" {
#endif
int proc_listpids(uint32_t type, uint32_t typeinfo, void* buffer, int buffersize);
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
#if defined(__cplusplus)
}
#endif
