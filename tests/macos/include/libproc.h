/* What the tests use of <libproc.h>, declared as Apple's SDK declares it (macOS 10.5 and later;
 * proc_listpids with PROC_PPID_ONLY, proc_pidfdinfo since 10.7). */
#pragma once
#include <stdint.h>
#include <sys/proc_info.h>
#ifdef __cplusplus
extern "C" {
#endif
int proc_listpids(uint32_t type, uint32_t typeinfo, void* buffer, int buffersize);
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);
int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffersize);
#ifdef __cplusplus
}
#endif
