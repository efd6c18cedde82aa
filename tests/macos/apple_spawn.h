/* Apple's additions to <spawn.h> that glibc lacks, declared as Apple's SDK declares them
 * (<spawn.h>, macOS 10.7 and later). Included before the file under check. */
#pragma once
#include <spawn.h>
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
#ifdef __cplusplus
extern "C" {
#endif
int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t*, int);
#ifdef __cplusplus
}
#endif
