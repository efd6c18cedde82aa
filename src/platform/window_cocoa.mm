// The window on macOS: AppKit and WKWebView. Built with ARC.
//
// The page is served to the web view from its folder under the scheme "tavro-app" rather than
// from file:// URLs, where WebKit refuses to load the page's ES modules (each file counts as an
// origin of its own). Everything else mirrors window_gtk.cpp: the bridge posts a JSON text to the
// handler "tavro" and gets the result's JSON text back; each call runs on a thread of its own
// and its reply is delivered on the main queue; navigation never leaves the page.
#import <Cocoa/Cocoa.h>
#import <CoreGraphics/CoreGraphics.h>
#import <WebKit/WebKit.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/window.hpp"

namespace {

NSString* const kScheme = @"tavro-app";
NSString* const kHandlerName = @"tavro";

NSString* ns_text(const std::string& text) {
  NSString* s = [[NSString alloc] initWithBytes:text.data()
                                         length:text.size()
                                       encoding:NSUTF8StringEncoding];
  return s != nil ? s : @"";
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

NSString* mime_type_of(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return @"text/html";
  if (ext == ".js" || ext == ".mjs") return @"text/javascript";
  if (ext == ".css") return @"text/css";
  if (ext == ".json") return @"application/json";
  if (ext == ".svg") return @"image/svg+xml";
  if (ext == ".png") return @"image/png";
  if (ext == ".jpg" || ext == ".jpeg") return @"image/jpeg";
  if (ext == ".woff2") return @"font/woff2";
  return @"application/octet-stream";
}

// SIGINT and SIGTERM close the window the ordinary way. The handler only writes one byte to a
// pipe; a thread reads it and asks the main queue to close the window.
int g_signal_pipe[2] = {-1, -1};

void on_stop_signal(int /*signo*/) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
}

}  // namespace

// Serves the page's folder under tavro-app://page/…; nothing outside that folder.
@interface TavroPageSchemeHandler : NSObject <WKURLSchemeHandler>
- (instancetype)initWithFolder:(const std::string&)folder;
@end

@implementation TavroPageSchemeHandler {
  std::filesystem::path _folder;
}

- (instancetype)initWithFolder:(const std::string&)folder {
  if ((self = [super init])) {
    std::error_code ec;
    _folder = std::filesystem::weakly_canonical(folder, ec);
  }
  return self;
}

- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
  (void)webView;
  NSURL* url = task.request.URL;
  NSString* relative = url.path.length > 1 ? [url.path substringFromIndex:1] : @"index.html";
  std::error_code ec;
  const auto file = std::filesystem::weakly_canonical(_folder / relative.UTF8String, ec);
  const auto [inside, end] =
      std::mismatch(_folder.begin(), _folder.end(), file.begin(), file.end());
  NSData* data = nil;
  if (!ec && inside == _folder.end()) {
    data = [NSData dataWithContentsOfFile:ns_text(file.string())];
  }
  // An HTTP response, as module scripts are checked for their status and type.
  NSString* type = data != nil ? mime_type_of(file) : @"text/plain";
  if ([type hasPrefix:@"text/"]) type = [type stringByAppendingString:@"; charset=utf-8"];
  NSDictionary* headers = @{@"Content-Type" : type, @"Cache-Control" : @"no-store"};
  NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc] initWithURL:url
                                                            statusCode:data != nil ? 200 : 404
                                                           HTTPVersion:@"HTTP/1.1"
                                                          headerFields:headers];
  [task didReceiveResponse:response];
  [task didReceiveData:data != nil ? data : [NSData data]];
  [task didFinish];
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
  (void)webView;
  (void)task;  // every task is answered at once, so none is left to stop
}
@end

// The bridge, the navigation policy and the window's closing.
@interface TavroWindowController : NSObject <WKScriptMessageHandlerWithReply,
                                             WKNavigationDelegate,
                                             NSWindowDelegate,
                                             NSApplicationDelegate>
- (instancetype)initWithHandler:(tavro::MessageHandler)handler
                        onClose:(std::function<void()>)onClose;
@property(nonatomic, strong) NSWindow* window;
@property(nonatomic, strong) WKWebView* webView;
@property(nonatomic) std::atomic<bool>* open;
@end

@implementation TavroWindowController {
  tavro::MessageHandler _handler;
  std::function<void()> _onClose;
}

- (instancetype)initWithHandler:(tavro::MessageHandler)handler
                        onClose:(std::function<void()>)onClose {
  if ((self = [super init])) {
    _handler = std::move(handler);
    _onClose = std::move(onClose);
  }
  return self;
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id reply, NSString* errorMessage))replyHandler {
  (void)controller;
  // A body that is not a text reaches the handler as "" and is answered as malformed.
  std::string text;
  if ([message.body isKindOfClass:[NSString class]]) {
    const char* utf8 = [(NSString*)message.body UTF8String];
    if (utf8 != nullptr) text = utf8;
  }
  tavro::MessageHandler handler = _handler;
  void (^reply_to)(id, NSString*) = [replyHandler copy];
  std::thread([handler, reply_to, text = std::move(text)] {
    @autoreleasepool {
      std::string answer;
      try {
        answer = handler(text);
      } catch (const std::exception&) {
        answer = tavro::BRIDGE_FAILURE_REPLY;
      }
      NSString* reply = ns_text(answer);
      if (reply.length == 0) reply = @(tavro::BRIDGE_FAILURE_REPLY);
      [[NSOperationQueue mainQueue] addOperationWithBlock:^{
        reply_to(reply, nil);
      }];
    }
  }).detach();
}

// Only the page itself is shown in the window; links go through open_url.
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  (void)webView;
  const bool ours = [action.request.URL.scheme isEqualToString:kScheme];
  decisionHandler(ours ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}

// The web view stays hidden until the page has painted once, so the window shows its
// background colour instead of a white flash.
- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
  (void)navigation;
  [webView setHidden:NO];
}

- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(WKNavigation*)navigation
                       withError:(NSError*)error {
  (void)navigation;
  (void)error;
  [webView setHidden:NO];
}

- (void)windowWillClose:(NSNotification*)notification {
  (void)notification;
  if (!self.open->exchange(false)) return;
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

// Quit from the menu closes the window: the same shutdown as closing it, after which the event
// loop returns to main.
- (void)quitFromMenu:(id)sender {
  (void)sender;
  [self.window close];
}

// Anything else that ends the app (the Dock's Quit, logging out) must not be refused: the window
// is closed first so that the same shutdown runs, then AppKit ends the process.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  (void)sender;
  [self.window close];
  return NSTerminateNow;
}

- (void)closeWindow {
  [self.window close];
}
@end

namespace tavro {

namespace {

// The application menu with Quit, and an Edit menu: without it the web view's text fields get
// no copy, paste or select-all keys.
NSMenu* main_menu(NSString* title, TavroWindowController* controller) {
  NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];
  NSMenuItem* app_item = [[NSMenuItem alloc] initWithTitle:title action:NULL keyEquivalent:@""];
  NSMenu* app_menu = [[NSMenu alloc] initWithTitle:title];
  [app_menu addItemWithTitle:[@"Hide " stringByAppendingString:title]
                      action:@selector(hide:)
               keyEquivalent:@"h"];
  [app_menu addItem:[NSMenuItem separatorItem]];
  NSMenuItem* quit = [[NSMenuItem alloc] initWithTitle:[@"Quit " stringByAppendingString:title]
                                                action:@selector(quitFromMenu:)
                                         keyEquivalent:@"q"];
  [quit setTarget:controller];
  [app_menu addItem:quit];
  [app_item setSubmenu:app_menu];
  [bar addItem:app_item];

  NSMenuItem* edit_item = [[NSMenuItem alloc] initWithTitle:@"Edit" action:NULL keyEquivalent:@""];
  NSMenu* edit_menu = [[NSMenu alloc] initWithTitle:@"Edit"];
  [edit_menu addItemWithTitle:@"Undo" action:@selector(undo:) keyEquivalent:@"z"];
  [edit_menu addItemWithTitle:@"Redo" action:@selector(redo:) keyEquivalent:@"Z"];
  [edit_menu addItem:[NSMenuItem separatorItem]];
  [edit_menu addItemWithTitle:@"Cut" action:@selector(cut:) keyEquivalent:@"x"];
  [edit_menu addItemWithTitle:@"Copy" action:@selector(copy:) keyEquivalent:@"c"];
  [edit_menu addItemWithTitle:@"Paste" action:@selector(paste:) keyEquivalent:@"v"];
  [edit_menu addItemWithTitle:@"Select All" action:@selector(selectAll:) keyEquivalent:@"a"];
  [edit_item setSubmenu:edit_menu];
  [bar addItem:edit_item];
  return bar;
}

}  // namespace

struct Window::Impl {
  WindowConfig config;
  TavroWindowController* controller = nil;
  TavroPageSchemeHandler* pages = nil;
  std::atomic<bool> open{false};

  void build(MessageHandler on_message, std::function<void()> on_close);
  void watch_stop_signals();
};

void Window::Impl::build(MessageHandler on_message, std::function<void()> on_close) {
  NSApplication* app = [NSApplication sharedApplication];
  // A regular app with a Dock icon and a menu bar, also when started outside its bundle.
  [app setActivationPolicy:NSApplicationActivationPolicyRegular];
  NSString* title = ns_text(config.title);
  controller = [[TavroWindowController alloc] initWithHandler:std::move(on_message)
                                                      onClose:std::move(on_close)];
  controller.open = &open;
  [app setDelegate:controller];
  [app setMainMenu:main_menu(title, controller)];

  const NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                  NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;
  NSWindow* window =
      [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, config.width, config.height)
                                  styleMask:style
                                    backing:NSBackingStoreBuffered
                                      defer:NO];
  [window setTitle:title];
  [window setContentMinSize:NSMakeSize(config.min_width, config.min_height)];
  [window setReleasedWhenClosed:NO];
  if (NSColor* background = colour_of(config.background)) [window setBackgroundColor:background];
  [window setDelegate:controller];
  [window center];
  controller.window = window;

  WKWebViewConfiguration* web_config = [[WKWebViewConfiguration alloc] init];
  const std::string ui_dir = std::filesystem::path(config.page_path).parent_path().string();
  pages = [[TavroPageSchemeHandler alloc] initWithFolder:ui_dir];
  [web_config setURLSchemeHandler:pages forURLScheme:kScheme];
  [web_config.userContentController addScriptMessageHandlerWithReply:controller
                                                        contentWorld:[WKContentWorld pageWorld]
                                                                name:kHandlerName];
  WKWebView* view = [[WKWebView alloc] initWithFrame:[[window contentView] bounds]
                                       configuration:web_config];
  [view setAutoresizingMask:NSViewWidthSizable | NSViewHeightSizable];
  [view setNavigationDelegate:controller];
  [view setHidden:YES];
  [window setContentView:view];
  [window makeFirstResponder:view];
  controller.webView = view;

  const std::string page = std::filesystem::path(config.page_path).filename().string();
  NSURLComponents* address = [[NSURLComponents alloc] init];
  address.scheme = kScheme;
  address.host = @"page";
  address.path = [@"/" stringByAppendingString:ns_text(page)];
  [view loadRequest:[NSURLRequest requestWithURL:address.URL]];
  open = true;
  watch_stop_signals();
}

void Window::Impl::watch_stop_signals() {
  if (g_signal_pipe[0] != -1 || ::pipe(g_signal_pipe) != 0) return;
  ::fcntl(g_signal_pipe[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(g_signal_pipe[1], F_SETFD, FD_CLOEXEC);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  TavroWindowController* target = controller;
  std::thread([target] {
    char byte = 0;
    while (::read(g_signal_pipe[0], &byte, 1) == 1) {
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

void Window::run() {
  @autoreleasepool {
    NSApplication* app = [NSApplication sharedApplication];
    [impl_->controller.window makeKeyAndOrderFront:nil];
    [app activateIgnoringOtherApps:YES];
    [app run];
  }
}

}  // namespace tavro
