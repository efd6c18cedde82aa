// The window on macOS: AppKit and WKWebView. Built with ARC.
//
// What every window does alike (the bridge's calls, the page's addresses and what answers them,
// which addresses the view may show) is window_dispatcher.hpp; this file holds AppKit's and
// WebKit's part: the WKURLSchemeHandler and the script message handler that hand requests to the
// dispatcher and its answers back to WebKit on the main queue, the window, its menus, and the
// page shown when the page cannot be loaded.
//
// Every way of ending goes through closing the window (windowWillClose:): the closing handler
// runs once there and the event loop stops, so that run() returns and main() leaves on its own
// terms. AppKit is never left to call exit() itself: a Quit it carries out (the Dock, logout)
// ends in applicationWillTerminate: with the same _Exit as main().
#import <Cocoa/Cocoa.h>
#import <CoreGraphics/CoreGraphics.h>
#import <WebKit/WebKit.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/text.hpp"
#include "platform/notifier.hpp"
#include "platform/stop_signals.hpp"
#include "platform/window.hpp"
#include "platform/window_dispatcher.hpp"

namespace {

NSString* const kHandlerName = @"tavro";

NSString* ns_text(const std::string& text) {
  NSString* s = [[NSString alloc] initWithBytes:text.data()
                                         length:text.size()
                                       encoding:NSUTF8StringEncoding];
  return s != nil ? s : @"";
}

std::string utf8_of(NSString* text) {
  const char* utf8 = text.UTF8String;
  return utf8 != nullptr ? utf8 : "";
}

// "#rrggbb" as a colour; nil when the text is not of that form.
NSColor* colour_of(const std::string& hex) {
  unsigned int rgb = 0;
  if (hex.size() != 7 || hex[0] != '#' || std::sscanf(hex.c_str() + 1, "%6x", &rgb) != 1) {
    return nil;
  }
  return [NSColor colorWithSRGBRed:((rgb >> 16) & 0xff) / 255.0
                             green:((rgb >> 8) & 0xff) / 255.0
                              blue:(rgb & 0xff) / 255.0
                             alpha:1.0];
}

// What the window shows instead of a page that could not be loaded: the system's own words for
// the failure, on the window's background. `background` is a checked "#rrggbb".
NSString* error_page(NSString* message, const std::string& background) {
  const std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
                           "<body style=\"margin:48px;background:" +
                           background +
                           ";color:#e6e8ee;font:14px -apple-system,sans-serif\">"
                           "<h3>The control panel could not be shown</h3><p>" +
                           tavro::escape_markup(utf8_of(message)) + "</p></body></html>";
  return ns_text(page);
}

// Makes the app the active one. macOS 14 replaced activateIgnoringOtherApps: with activate,
// which only the macOS 14 SDK declares: under ARC a selector no header declares is an error even
// inside @available, so an older Xcode (14 and before) must not see the call at all. The number
// is written out: in an SDK without __MAC_14_0 the macro would count as 0 and let the call in.
void bring_forward(NSApplication* app) {
#if defined(__MAC_OS_X_VERSION_MAX_ALLOWED) && __MAC_OS_X_VERSION_MAX_ALLOWED >= 140000
  if (@available(macOS 14.0, *)) {
    [app activate];
    return;
  }
#endif
  [app activateIgnoringOtherApps:YES];
}

// Runs `task` on the main queue.
void run_on_main(tavro::WindowDispatcher::Task task) {
  @autoreleasepool {
    [[NSOperationQueue mainQueue] addOperationWithBlock:^{
      task();
    }];
  }
}

}  // namespace

// Hands each request of the page's scheme to the dispatcher and its answer back to WebKit. A
// task WebKit stopped meanwhile (an image whose address changed, a page that went away) must not
// be answered: WebKit raises an exception for that.
@interface TavroPageSchemeHandler : NSObject <WKURLSchemeHandler>
- (instancetype)initWithDispatcher:(std::shared_ptr<const tavro::WindowDispatcher>)dispatcher;
@end

@interface TavroPageSchemeHandler ()
- (void)answer:(id<WKURLSchemeTask>)task with:(const tavro::PageAnswer&)answer;
@end

@implementation TavroPageSchemeHandler {
  std::shared_ptr<const tavro::WindowDispatcher> _dispatcher;
  NSMutableSet* _running;  // the tasks not yet answered nor stopped; touched on the main queue
}

- (instancetype)initWithDispatcher:(std::shared_ptr<const tavro::WindowDispatcher>)dispatcher {
  if ((self = [super init])) {
    _dispatcher = std::move(dispatcher);
    _running = [NSMutableSet set];
  }
  return self;
}

- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
  (void)webView;
  [_running addObject:task];
  TavroPageSchemeHandler* handler = self;
  _dispatcher->request(
      utf8_of(task.request.URL.absoluteString),
      [handler, task](tavro::PageAnswer answer) { [handler answer:task with:answer]; });
}

- (void)answer:(id<WKURLSchemeTask>)task with:(const tavro::PageAnswer&)answer {
  if (![_running containsObject:task]) return;
  [_running removeObject:task];
  // Without the page itself there is nothing to show: rather than an empty "not found" document,
  // the navigation fails, and the window shows why.
  if (answer.failure) {
    [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain
                                               code:NSURLErrorFileDoesNotExist
                                           userInfo:@{
                                             NSLocalizedDescriptionKey : ns_text(*answer.failure)
                                           }]];
    return;
  }
  // An HTTP response, as module scripts are checked for their status and type.
  const tavro::ServerResponse& response = answer.response;
  NSMutableDictionary* headers = [NSMutableDictionary dictionary];
  headers[@"Content-Type"] = ns_text(response.content_type);
  for (const auto& [name, value] : response.headers) headers[ns_text(name)] = ns_text(value);
  NSHTTPURLResponse* head = [[NSHTTPURLResponse alloc] initWithURL:task.request.URL
                                                        statusCode:response.status
                                                       HTTPVersion:@"HTTP/1.1"
                                                      headerFields:headers];
  [task didReceiveResponse:head];
  [task didReceiveData:[NSData dataWithBytes:response.body.data() length:response.body.size()]];
  [task didFinish];
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
  (void)webView;
  [_running removeObject:task];
}
@end

// WebKit's navigation callbacks are all optional, so a misspelled one would compile and simply
// never be called. The ones this window depends on are required here: a misspelling fails to
// compile instead.
@protocol TavroPageNavigation <WKNavigationDelegate>
@required
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler;
- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(null_unspecified WKNavigation*)navigation
                       withError:(NSError*)error;
- (void)webView:(WKWebView*)webView
    didFailNavigation:(null_unspecified WKNavigation*)navigation
            withError:(NSError*)error;
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView;
@end

// AppKit's application callbacks are optional as well; the ones the app relies on are required
// here for the same reason.
@protocol TavroApplicationLifecycle <NSApplicationDelegate>
@required
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender;
- (void)applicationWillTerminate:(NSNotification*)notification;
- (BOOL)applicationSupportsSecureRestorableState:(NSApplication*)app;
@end

// The bridge, the navigation policy, the menu's commands and the window's closing.
@interface TavroWindowController : NSObject <WKScriptMessageHandlerWithReply,
                                             TavroPageNavigation,
                                             NSWindowDelegate,
                                             TavroApplicationLifecycle>
- (instancetype)initWithConfig:(const tavro::WindowConfig&)config
                    dispatcher:(std::shared_ptr<const tavro::WindowDispatcher>)dispatcher
                       onClose:(std::function<void()>)onClose;
- (void)loadPage;
- (void)closeWindow;
@property(nonatomic, strong) NSWindow* window;
@property(nonatomic, strong) WKWebView* webView;
@property(nonatomic, strong) NSURL* pageAddress;
@property(nonatomic) std::atomic<bool>* open;
@end

@implementation TavroWindowController {
  tavro::WindowConfig _config;
  std::shared_ptr<const tavro::WindowDispatcher> _dispatcher;
  std::function<void()> _onClose;
  // The latest load of the page itself; the failures of other navigations leave the view alone.
  WKNavigation* _pageNavigation;
  std::optional<std::chrono::steady_clock::time_point> _lastCrash;
}

- (instancetype)initWithConfig:(const tavro::WindowConfig&)config
                    dispatcher:(std::shared_ptr<const tavro::WindowDispatcher>)dispatcher
                       onClose:(std::function<void()>)onClose {
  if ((self = [super init])) {
    _config = config;
    _dispatcher = std::move(dispatcher);
    _onClose = std::move(onClose);
  }
  return self;
}

// --- the bridge ---

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id reply, NSString* errorMessage))replyHandler {
  (void)controller;
  // A body that is not a text reaches the handler as "" and is answered as malformed.
  std::string text;
  if ([message.body isKindOfClass:[NSString class]]) text = utf8_of((NSString*)message.body);
  void (^reply_to)(id, NSString*) = [replyHandler copy];
  _dispatcher->message(std::move(text), [reply_to](const std::string& answer) {
    NSString* reply = ns_text(answer);
    if (reply.length == 0) reply = @(tavro::BRIDGE_FAILURE_REPLY);
    reply_to(reply, nil);
  });
}

// --- the page ---

- (void)loadPage {
  _pageNavigation = [self.webView loadRequest:[NSURLRequest requestWithURL:self.pageAddress]];
}

- (void)showError:(NSString*)message {
  _pageNavigation = nil;
  const std::string background =
      colour_of(_config.background) != nil ? _config.background : std::string("#000000");
  [self.webView loadHTMLString:error_page(message, background) baseURL:nil];
}

// Only the page itself is shown in the window; links go through open_url. The error page is
// loaded as HTML text, which WebKit navigates to as about:blank.
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  (void)webView;
  NSString* address = action.request.URL.absoluteString;
  const bool ours = tavro::WindowDispatcher::may_show(utf8_of(address)) ||
                    [address isEqualToString:@"about:blank"];
  decisionHandler(ours ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}

// A page that could not be loaded would leave the window blank: its error is shown instead,
// unless a newer load replaced it (the page reloading itself, say).
- (void)navigation:(WKNavigation*)navigation failedWith:(NSError*)error {
  if (navigation == nil || navigation != _pageNavigation) return;
  if ([error.domain isEqualToString:NSURLErrorDomain] && error.code == NSURLErrorCancelled) return;
  [self showError:error.localizedDescription];
}

- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(WKNavigation*)navigation
                       withError:(NSError*)error {
  (void)webView;
  [self navigation:navigation failedWith:error];
}

- (void)webView:(WKWebView*)webView
    didFailNavigation:(WKNavigation*)navigation
            withError:(NSError*)error {
  (void)webView;
  [self navigation:navigation failedWith:error];
}

// The web content process ended (it crashed, or the system reclaimed it) and left the view
// blank: the page starts again. A page that ends its process again at once would do so in a
// loop, so a second end within a short while shows an error instead.
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
  (void)webView;
  const auto now = std::chrono::steady_clock::now();
  const bool again = _lastCrash && now - *_lastCrash < std::chrono::seconds(10);
  _lastCrash = now;
  if (again) {
    [self showError:[NSString stringWithFormat:@"The page stopped unexpectedly twice in a row. "
                                               @"Quit and open %@ again.",
                                               ns_text(_config.title)]];
  } else {
    [self loadPage];
  }
}

// --- the menu's commands ---

- (void)showAbout:(id)sender {
  (void)sender;
  [NSApp orderFrontStandardAboutPanelWithOptions:@{
    NSAboutPanelOptionApplicationName : ns_text(_config.title),
    NSAboutPanelOptionApplicationVersion : ns_text(_config.version),
    // Left empty: the build number would repeat the version in brackets.
    NSAboutPanelOptionVersion : @"",
  }];
}

// --- closing ---

- (void)windowWillClose:(NSNotification*)notification {
  (void)notification;
  if (!self.open->exchange(false)) return;
  tavro::mark_stopping();
  if (_onClose) _onClose();
  // stop: takes effect once the run loop has handled an event; post one so it does at once.
  [NSApp stop:nil];
  NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                     location:NSZeroPoint
                                modifierFlags:0
                                    timestamp:0
                                 windowNumber:0
                                      context:nil
                                      subtype:0
                                        data1:0
                                        data2:0];
  [NSApp postEvent:wake atStart:YES];
}

// Quit from the menu (⌘Q), from the Dock, or at logout. The window closes the ordinary way
// first, which runs the shutdown. Cancelling would also cancel a logout or restart the user
// asked for, so AppKit is let go on; but its exit() would run static destructors while bridge
// threads still run, so the process leaves in applicationWillTerminate: with _Exit, as main()
// leaves after every other exit.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  (void)sender;
  [self closeWindow];
  return NSTerminateNow;
}

// The window keeps no state of its own for macOS to restore; saying so quiets AppKit's warning
// about insecure restorable state (macOS 14) and opts into the secure coding it asks for.
- (BOOL)applicationSupportsSecureRestorableState:(NSApplication*)app {
  (void)app;
  return YES;
}

- (void)applicationWillTerminate:(NSNotification*)notification {
  (void)notification;
  std::fflush(stdout);
  std::_Exit(0);
}

- (void)closeWindow {
  [self.window close];
}
@end

namespace tavro {

namespace {

NSMenuItem* menu_item(NSString* title, SEL action, NSString* key) {
  return [[NSMenuItem alloc] initWithTitle:title action:action keyEquivalent:key];
}

void add_top_menu(NSMenu* bar, NSMenu* menu) {
  NSMenuItem* item = menu_item(menu.title, NULL, @"");
  [item setSubmenu:menu];
  [bar addItem:item];
}

// About, Hide and Quit. Quit sends terminate:, which ends in applicationShouldTerminate: like
// every other way of quitting.
NSMenu* app_menu(NSString* title, TavroWindowController* controller) {
  NSMenu* menu = [[NSMenu alloc] initWithTitle:title];
  NSMenuItem* about =
      menu_item([@"About " stringByAppendingString:title], @selector(showAbout:), @"");
  [about setTarget:controller];
  [menu addItem:about];
  [menu addItem:[NSMenuItem separatorItem]];
  [menu addItem:menu_item([@"Hide " stringByAppendingString:title], @selector(hide:), @"h")];
  [menu addItem:[NSMenuItem separatorItem]];
  [menu addItem:menu_item([@"Quit " stringByAppendingString:title], @selector(terminate:), @"q")];
  return menu;
}

// Without an Edit menu the web view's text fields get no copy, paste or select-all keys.
NSMenu* edit_menu() {
  NSMenu* menu = [[NSMenu alloc] initWithTitle:@"Edit"];
  [menu addItem:menu_item(@"Undo", @selector(undo:), @"z")];
  [menu addItem:menu_item(@"Redo", @selector(redo:), @"Z")];
  [menu addItem:[NSMenuItem separatorItem]];
  [menu addItem:menu_item(@"Cut", @selector(cut:), @"x")];
  [menu addItem:menu_item(@"Copy", @selector(copy:), @"c")];
  [menu addItem:menu_item(@"Paste", @selector(paste:), @"v")];
  [menu addItem:menu_item(@"Select All", @selector(selectAll:), @"a")];
  return menu;
}

// The standard window commands; AppKit lists the open windows below them.
NSMenu* window_menu() {
  NSMenu* menu = [[NSMenu alloc] initWithTitle:@"Window"];
  [menu addItem:menu_item(@"Minimize", @selector(performMiniaturize:), @"m")];
  [menu addItem:menu_item(@"Zoom", @selector(performZoom:), @"")];
  [menu addItem:[NSMenuItem separatorItem]];
  [menu addItem:menu_item(@"Close", @selector(performClose:), @"w")];
  return menu;
}

void install_menus(NSApplication* app, NSString* title, TavroWindowController* controller) {
  NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];
  add_top_menu(bar, app_menu(title, controller));
  add_top_menu(bar, edit_menu());
  NSMenu* windows = window_menu();
  add_top_menu(bar, windows);
  [app setMainMenu:bar];
  [app setWindowsMenu:windows];
}

}  // namespace

struct Window::Impl {
  WindowConfig config;
  TavroWindowController* controller = nil;
  std::shared_ptr<const WindowDispatcher> dispatcher;
  TavroPageSchemeHandler* pages = nil;
  std::atomic<bool> open{false};
  // Made with the window, on the main thread, so that other threads may ask it for a refusal.
  std::unique_ptr<DesktopNotifier> notifier;

  void build(MessageHandler on_message, std::function<void()> on_close);
  NSWindow* make_window();
  WKWebView* make_web_view(NSWindow* window);
  void close_on_stop_signals();
};

void Window::Impl::build(MessageHandler on_message, std::function<void()> on_close) {
  NSApplication* app = [NSApplication sharedApplication];
  // A regular app with a Dock icon and a menu bar, also when started outside its bundle.
  [app setActivationPolicy:NSApplicationActivationPolicyRegular];
  dispatcher = std::make_shared<const WindowDispatcher>(config, std::move(on_message), run_on_main);
  controller = [[TavroWindowController alloc] initWithConfig:config
                                                  dispatcher:dispatcher
                                                     onClose:std::move(on_close)];
  controller.open = &open;
  [app setDelegate:controller];
  install_menus(app, ns_text(config.title), controller);

  NSWindow* window = make_window();
  controller.window = window;
  controller.webView = make_web_view(window);
  controller.pageAddress = [NSURL URLWithString:ns_text(dispatcher->page_address())];
  [controller loadPage];
  notifier = std::make_unique<DesktopNotifier>(config.title);
  open = true;
  close_on_stop_signals();
  // Queued now, run once [NSApp run] serves the main queue: after run() has put the window in
  // front.
  if (config.on_shown) run_on_main(config.on_shown);
}

NSWindow* Window::Impl::make_window() {
  const NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                  NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;
  NSWindow* window =
      [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, config.width, config.height)
                                  styleMask:style
                                    backing:NSBackingStoreBuffered
                                      defer:NO];
  NSString* title = ns_text(config.title);
  [window setTitle:title];
  [window setContentMinSize:NSMakeSize(config.min_width, config.min_height)];
  [window setReleasedWhenClosed:NO];
  if (NSColor* background = colour_of(config.background)) [window setBackgroundColor:background];
  [window setDelegate:controller];
  [window center];
  return window;
}

WKWebView* Window::Impl::make_web_view(NSWindow* window) {
  WKWebViewConfiguration* web_config = [[WKWebViewConfiguration alloc] init];
  pages = [[TavroPageSchemeHandler alloc] initWithDispatcher:dispatcher];
  [web_config setURLSchemeHandler:pages forURLScheme:@(PAGE_SCHEME)];
  [web_config.userContentController addScriptMessageHandlerWithReply:controller
                                                        contentWorld:[WKContentWorld pageWorld]
                                                                name:kHandlerName];
  WKWebView* view = [[WKWebView alloc] initWithFrame:[[window contentView] bounds]
                                       configuration:web_config];
  [view setAutoresizingMask:NSViewWidthSizable | NSViewHeightSizable];
  [view setNavigationDelegate:controller];
  // Until the page paints, the web view fills itself white: a white flash in a dark window.
  // Without its own background the window's colour shows through instead. The setting is not
  // public API (WebKit's setter is _setDrawsBackground:, which key-value coding finds for
  // "drawsBackground"), hence the check before it.
  if ([view respondsToSelector:NSSelectorFromString(@"_setDrawsBackground:")]) {
    [view setValue:@(NO) forKey:@"drawsBackground"];
  }
  if (@available(macOS 12.0, *)) {
    if (NSColor* background = colour_of(config.background)) {
      view.underPageBackgroundColor = background;
    }
  }
  [window setContentView:view];
  [window makeFirstResponder:view];
  return view;
}

// SIGINT and SIGTERM close the window the ordinary way: a thread reads the byte they leave and
// asks the main queue to close the window.
void Window::Impl::close_on_stop_signals() {
  const int fd = watch_stop_signals();
  if (fd == -1) return;
  TavroWindowController* target = controller;
  std::thread([target, fd] {
    char byte = 0;
    while (::read(fd, &byte, 1) == 1) {
      @autoreleasepool {
        [[NSOperationQueue mainQueue] addOperationWithBlock:^{
          [target closeWindow];
        }];
      }
    }
  }).detach();
}

bool Window::display_available() {
  // No session dictionary: started outside a graphical login (over ssh, say), where AppKit
  // would abort instead of opening a window.
  CFDictionaryRef session = CGSessionCopyCurrentDictionary();
  if (session == nullptr) return false;
  CFRelease(session);
  return true;
}

Window::Window(const WindowConfig& config, MessageHandler on_message,
               std::function<void()> on_close)
    : impl_(std::make_unique<Impl>()) {
  impl_->config = config;
  @autoreleasepool {
    impl_->build(std::move(on_message), std::move(on_close));
  }
}

Window::~Window() = default;

std::optional<std::string> Window::pick_folder() {
  if (!impl_->open) return std::nullopt;
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto chosen = answer->get_future();
  NSWindow* window = impl_->controller.window;
  [[NSOperationQueue mainQueue] addOperationWithBlock:^{
    NSOpenPanel* panel = [NSOpenPanel openPanel];
    [panel setCanChooseDirectories:YES];
    [panel setCanChooseFiles:NO];
    [panel setAllowsMultipleSelection:NO];
    [panel setCanCreateDirectories:YES];
    [panel setMessage:@"Choose the poster folder"];
    [panel setPrompt:@"Choose"];
    [panel beginSheetModalForWindow:window
                  completionHandler:^(NSModalResponse result) {
                    std::optional<std::string> folder;
                    NSURL* url = panel.URLs.firstObject;
                    if (result == NSModalResponseOK && url != nil && url.path != nil) {
                      folder = std::string(url.path.UTF8String);
                    }
                    answer->set_value(folder);
                  }];
  }];
  return chosen.get();
}

std::optional<std::string> Window::notifications_refused() const {
  return impl_->notifier->refusal();
}

void Window::notify_when_away(const std::string& title, const std::string& text) {
  Impl* impl = impl_.get();
  const std::string title_copy = title;
  const std::string text_copy = text;
  [[NSOperationQueue mainQueue] addOperationWithBlock:^{
    NSWindow* window = impl->controller.window;
    if (!impl->open || ([NSApp isActive] && [window isKeyWindow])) return;
    if (!impl->notifier) impl->notifier = std::make_unique<DesktopNotifier>(impl->config.title);
    impl->notifier->show(title_copy, text_copy, [window] {
      [window makeKeyAndOrderFront:nil];
      bring_forward(NSApp);
    });
  }];
}

void Window::run() {
  @autoreleasepool {
    NSApplication* app = [NSApplication sharedApplication];
    [impl_->controller.window makeKeyAndOrderFront:nil];
    bring_forward(app);
    [app run];
  }
}

}  // namespace tavro
