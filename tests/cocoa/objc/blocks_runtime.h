// A test aid for check_window_cocoa.sh. Debian's GNUstep headers include this header of the
// libobjc2 runtime whenever the compiler has blocks, but Debian builds GNUstep on GCC's runtime
// and does not ship it: these are its two functions of the blocks ABI.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
void* _Block_copy(const void* block);
void _Block_release(const void* block);
#ifdef __cplusplus
}
#endif
