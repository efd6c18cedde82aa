// Notifications through the user notification centre. The first one asks the user's permission;
// the system remembers the answer, so later requests are answered at once.
#import <AppKit/AppKit.h>
#import <UserNotifications/UserNotifications.h>

#include <memory>

#include "platform/notifier.hpp"
#include "platform/notifier_text.hpp"

// Keeps each notification's click until it is used. The centre calls its delegate on a queue
// of its own choosing, so the click is handed to the main thread.
@interface TavroNoticeDelegate : NSObject <UNUserNotificationCenterDelegate>
@property(nonatomic, strong) NSMutableDictionary<NSString*, void (^)(void)>* clicks;
@end

@implementation TavroNoticeDelegate

- (instancetype)init {
  self = [super init];
  if (self != nil) _clicks = [NSMutableDictionary dictionary];
  return self;
}

- (void)remember:(void (^)(void))click forIdentifier:(NSString*)identifier {
  @synchronized(self) {
    [self.clicks setObject:click forKey:identifier];
  }
}

- (void)userNotificationCenter:(UNUserNotificationCenter*)center
    didReceiveNotificationResponse:(UNNotificationResponse*)response
             withCompletionHandler:(void (^)(void))completionHandler {
  NSString* identifier = response.notification.request.identifier;
  void (^click)(void) = nil;
  @synchronized(self) {
    click = [self.clicks objectForKey:identifier];
    [self.clicks removeObjectForKey:identifier];
  }
  if (click != nil &&
      [response.actionIdentifier isEqualToString:UNNotificationDefaultActionIdentifier]) {
    [[NSOperationQueue mainQueue] addOperationWithBlock:click];
  }
  completionHandler();
}

// Shown even when the app is active: it is posted only while the window is not in front.
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:
             (void (^)(UNNotificationPresentationOptions options))completionHandler {
  completionHandler(UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList);
}

@end

namespace tavro {

namespace {

TavroNoticeDelegate* g_delegate = nil;  // the centre holds its delegate weakly

// What the user turned off is said in the settings' words; an error (a copy whose Info.plist is
// not bound to its signature is refused with one) in the system's own.
constexpr const char* kTurnedOff =
    "notifications for Tavro Control are turned off in System Settings \u2192 Notifications";

NSString* ns_text(const std::string& text) {
  return [NSString stringWithUTF8String:text.c_str()] ?: @"";
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {
  if ([[NSBundle mainBundle] bundleIdentifier] == nil) return;
  // Asked without asking the user: a denial already given shows in Settings before any notice.
  // The notifier lives as long as the window, which outlives the app's run loop.
  DesktopNotifier* notifier = this;
  [[UNUserNotificationCenter currentNotificationCenter]
      getNotificationSettingsWithCompletionHandler:^(UNNotificationSettings* settings) {
        if (settings.authorizationStatus == UNAuthorizationStatusDenied) {
          notifier->set_refusal(std::string(kTurnedOff));
        }
      }];
}

DesktopNotifier::~DesktopNotifier() = default;

bool DesktopNotifier::show(const std::string& title, const std::string& text,
                           std::function<void()> on_click) {
  // The centre belongs to an app bundle; a program started outside one has none.
  if ([[NSBundle mainBundle] bundleIdentifier] == nil) return false;
  UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
  if (!ready_) {
    g_delegate = [[TavroNoticeDelegate alloc] init];
    center.delegate = g_delegate;
    ready_ = true;
  }
  UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
  content.title = ns_text(title);
  content.body = ns_text(notice_body(text, /*markup=*/false));  // the centre shows plain text
  content.sound = [UNNotificationSound defaultSound];
  NSString* identifier = [[NSUUID UUID] UUIDString];
  auto click = std::make_shared<std::function<void()>>(std::move(on_click));
  [g_delegate
           remember:^{
             if (*click) (*click)();
           }
      forIdentifier:identifier];
  DesktopNotifier* notifier = this;
  UNNotificationRequest* request = [UNNotificationRequest requestWithIdentifier:identifier
                                                                        content:content
                                                                        trigger:nil];
  [center
      requestAuthorizationWithOptions:(UNAuthorizationOptionAlert | UNAuthorizationOptionSound)
                    completionHandler:^(BOOL granted, NSError* _Nullable error) {
                      if (!granted) {
                        notifier->set_refusal(
                            error != nil ? std::string(error.localizedDescription.UTF8String ?: "")
                                         : std::string(kTurnedOff));
                        return;
                      }
                      notifier->set_refusal(std::nullopt);
                      [center addNotificationRequest:request withCompletionHandler:nil];
                    }];
  return true;
}

}  // namespace tavro
