/* What the tests use of <sys/sysctl.h>, declared as Apple's SDK declares it (glibc dropped the
 * header): a process's arguments through KERN_PROCARGS2. */
#pragma once
#include <stddef.h>
#include <sys/types.h>
#define CTL_KERN 1
#define KERN_PROCARGS2 49
#ifdef __cplusplus
extern "C" {
#endif
int sysctl(int* name, u_int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
#ifdef __cplusplus
}
#endif
