// A test aid, never part of a build for the Mac: the UserNotifications classes and protocol that
// src/platform/notifier_macos.mm uses, declared as Apple's documentation gives them (macOS 10.14,
// the presentation options of macOS 11), so that the notifier can be compiled in syntax-only mode
// on Linux (see check_window_cocoa.sh). Only what the notifier uses is here.
#pragma once

#import <Foundation/Foundation.h>

// From here to the end of the file every pointer not marked nullable is nonnull, so the notifier
// may pass or expect nil only for the content's sound, a request's trigger, the centre's delegate
// and the error arguments of the completion handlers.
NS_ASSUME_NONNULL_BEGIN

typedef NS_OPTIONS(NSUInteger, UNAuthorizationOptions) {
  // Each option is one bit, so a request ORs them: Badge | Sound | Alert is 1 + 2 + 4 = 7.
  UNAuthorizationOptionBadge = (1 << 0),
  UNAuthorizationOptionSound = (1 << 1),
  UNAuthorizationOptionAlert = (1 << 2),
};

typedef NS_OPTIONS(NSUInteger, UNNotificationPresentationOptions) {
  // No constant here takes bit 2 (value 4); List is 8 and Banner is 16, so Badge | Sound | List |
  // Banner is 1 + 2 + 8 + 16 = 27.
  UNNotificationPresentationOptionBadge = (1 << 0),
  UNNotificationPresentationOptionSound = (1 << 1),
  UNNotificationPresentationOptionList = (1 << 3),
  UNNotificationPresentationOptionBanner = (1 << 4),
};

// Declared as an external constant only; a syntax-only compile never links, so it needs no
// definition.
FOUNDATION_EXPORT NSString* const UNNotificationDefaultActionIdentifier;

@interface UNNotificationSound : NSObject
@property(class, nonatomic, readonly, copy) UNNotificationSound* defaultSound;
@end

@interface UNNotificationContent : NSObject
@property(nonatomic, readonly, copy) NSString* title;
@property(nonatomic, readonly, copy) NSString* body;
@end

@interface UNMutableNotificationContent : UNNotificationContent
@property(nonatomic, copy) NSString* title;
@property(nonatomic, copy) NSString* body;
// The only nullable property of the content, so setting the sound to nil stays within its declared
// contract.
@property(nonatomic, copy, nullable) UNNotificationSound* sound;
@end

@interface UNNotificationTrigger : NSObject
@end

@interface UNNotificationRequest : NSObject
@property(nonatomic, readonly, copy) NSString* identifier;
+ (instancetype)requestWithIdentifier:(NSString*)identifier
                              content:(UNNotificationContent*)content
                              trigger:(nullable UNNotificationTrigger*)trigger;
// The trigger is nullable, so a request can be built with no trigger at all.
@end

@interface UNNotification : NSObject
@property(nonatomic, readonly, copy) UNNotificationRequest* request;
@end

@interface UNNotificationResponse : NSObject
@property(nonatomic, readonly, copy) UNNotification* notification;
@property(nonatomic, readonly, copy) NSString* actionIdentifier;
@end

typedef NS_ENUM(NSInteger, UNAuthorizationStatus) {
  // The later statuses count on from 0, so Denied is 1, Authorized 2 and Provisional 3.
  UNAuthorizationStatusNotDetermined = 0,
  UNAuthorizationStatusDenied,
  UNAuthorizationStatusAuthorized,
  UNAuthorizationStatusProvisional,
};

@interface UNNotificationSettings : NSObject
@property(nonatomic, readonly) UNAuthorizationStatus authorizationStatus;
@end

@class UNUserNotificationCenter;

// Both methods are @optional, so a delegate that implements only one of them still conforms.
@protocol UNUserNotificationCenterDelegate <NSObject>
@optional
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:
             (void (^)(UNNotificationPresentationOptions options))completionHandler;
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
    didReceiveNotificationResponse:(UNNotificationResponse*)response
             withCompletionHandler:(void (^)(void))completionHandler;
@end

@interface UNUserNotificationCenter : NSObject
@property(nonatomic, weak, nullable) id<UNUserNotificationCenterDelegate> delegate;
+ (UNUserNotificationCenter*)currentNotificationCenter;
- (void)requestAuthorizationWithOptions:(UNAuthorizationOptions)options
                      completionHandler:
                          (void (^)(BOOL granted, NSError* _Nullable error))completionHandler;
- (void)getNotificationSettingsWithCompletionHandler:
    (void (^)(UNNotificationSettings* settings))completionHandler;
- (void)addNotificationRequest:(UNNotificationRequest*)request
         withCompletionHandler:(nullable void (^)(NSError* _Nullable error))completionHandler;
// The completion handler of addNotificationRequest is nullable, so a caller may pass none.
@end

NS_ASSUME_NONNULL_END
