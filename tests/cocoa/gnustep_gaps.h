// A test aid for check_window_cocoa.sh, included before everything else: names of Apple's
// current AppKit that GNUstep does not have yet, mapped to what GNUstep has under an older name
// or declared as Apple documents them. Nothing here changes what the window's code means.
#pragma once

#import <AppKit/AppKit.h>

typedef NSRect CGRect;  // the same type on 64-bit macOS

// macOS 10.12 renamed the event types.
#define NSEventTypeApplicationDefined NSApplicationDefined

@interface NSApplication (TavroAppleOnly)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
// macOS 14.
- (void)activate;
@end

// macOS 10.13: the keys of orderFrontStandardAboutPanelWithOptions:, which GNUstep spells as
// plain strings.
typedef NSString* NSAboutPanelOptionKey;
APPKIT_EXTERN NSAboutPanelOptionKey const NSAboutPanelOptionApplicationName;
APPKIT_EXTERN NSAboutPanelOptionKey const NSAboutPanelOptionApplicationVersion;
APPKIT_EXTERN NSAboutPanelOptionKey const NSAboutPanelOptionVersion;
