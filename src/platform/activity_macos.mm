// The system activity on macOS, built with ARC: while it is held, App Nap leaves this program
// alone and the Mac does not go to idle sleep (NSActivityUserInitiated includes
// NSActivityIdleSystemSleepDisabled).
#import <Foundation/Foundation.h>

#include "platform/activity.hpp"

namespace tavro {

namespace {

// The token of the activity in progress; nil while none is. Guarded by the holds' lock.
id<NSObject> g_activity = nil;

}  // namespace

void begin_system_activity() {
  // Called on reader threads, which have no autorelease pool of their own.
  @autoreleasepool {
    g_activity = [[NSProcessInfo processInfo]
        beginActivityWithOptions:NSActivityUserInitiated
                          reason:@"Supervising the phone rig's tools and connections"];
  }
}

void end_system_activity() {
  @autoreleasepool {
    if (g_activity == nil) return;
    [[NSProcessInfo processInfo] endActivity:g_activity];
    g_activity = nil;
  }
}

}  // namespace tavro
