// A test aid for check_window_cocoa.sh: the one CoreGraphics call the window makes, declared as
// Apple documents it (GNUstep has no CoreGraphics).
#pragma once

typedef const void* CFTypeRef;
typedef const struct __CFDictionary* CFDictionaryRef;

#ifdef __cplusplus
extern "C" {
#endif
void CFRelease(CFTypeRef cf);
CFDictionaryRef CGSessionCopyCurrentDictionary(void);
#ifdef __cplusplus
}
#endif
