// A test aid for check_window_cocoa.sh, included before everything else: names of Apple's
// current AppKit that GNUstep does not have yet, mapped to what GNUstep has under an older name
// or declared as Apple documents them. Nothing here changes what the window's code means.
#pragma once

#import <AppKit/AppKit.h>

typedef NSRect CGRect;  // the same type on 64-bit macOS

// The SDK the check stands in for, as Apple's <Availability.h> names it: the macOS 14 SDK
// (Xcode 15) unless the check asks for an older one with -D__MAC_OS_X_VERSION_MAX_ALLOWED, as
// the macOS 13 SDK of Xcode 14 (130300). Each SDK defines the version macros up to its own only.
#ifndef __MAC_OS_X_VERSION_MAX_ALLOWED
#define __MAC_OS_X_VERSION_MAX_ALLOWED 140000
#endif
#define __MAC_13_0 130000
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 140000
#define __MAC_14_0 140000
#endif

// macOS 10.12 renamed the event types.
#define NSEventTypeApplicationDefined NSApplicationDefined

@interface NSApplication (TavroAppleOnly)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end

// macOS 14, declared by the macOS 14 SDK only.
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 140000
@interface NSApplication (TavroAppleOnlySDK14)
- (void)activate;
@end
#endif

// macOS 10.13: the keys of orderFrontStandardAboutPanelWithOptions:, which GNUstep spells as
// plain strings.
typedef NSString* NSAboutPanelOptionKey;
APPKIT_EXTERN NSAboutPanelOptionKey const NSAboutPanelOptionApplicationName;
APPKIT_EXTERN NSAboutPanelOptionKey const NSAboutPanelOptionApplicationVersion;
APPKIT_EXTERN NSAboutPanelOptionKey const NSAboutPanelOptionVersion;
