#include "shell/backend.hpp"

#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "shell/bridge.hpp"
#include "shell/cocoa/single_instance.hpp"
#include "shell/load_queue.hpp"
#include "shell/log_target.hpp"
#include "shell/origin.hpp"
#include "support/ascii.hpp"
#include "support/log.hpp"

namespace shell {
namespace {

std::shared_ptr<spdlog::logger> logger()
{
    static const auto instance = support::log::get(log_target);
    return instance;
}

NSString* ns_string(std::string_view text)
{
    NSString* string = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
    return string != nil ? string : @"";
}

std::string std_string(NSString* string)
{
    const char* text = string.UTF8String;
    return text != nullptr ? std::string(text) : std::string();
}

std::string url_text(NSURL* url)
{
    return url != nil ? std_string(url.absoluteString) : std::string();
}

// As browsers serialise an origin: the port only when there is one.
std::string origin_text(WKSecurityOrigin* origin)
{
    if (origin == nil) {
        return "null";
    }
    std::string text = std_string(origin.protocol) + "://" + std_string(origin.host);
    if (origin.port != 0) {
        text += ":" + std::to_string(origin.port);
    }
    return text;
}

void evaluate(WKWebView* view, std::string_view script)
{
    [view evaluateJavaScript:ns_string(script)
           completionHandler:^(id, NSError* error) {
             if (error != nil) {
                 logger()->debug("script evaluation failed: {}", std_string(error.localizedDescription));
             }
           }];
}

} // namespace
} // namespace shell

using shell::Backend;

@interface InstallerWindowDelegate
    : NSObject <NSWindowDelegate, WKNavigationDelegate, WKUIDelegate, WKScriptMessageHandlerWithReply>
- (instancetype)initWithWindow:(Backend::Window*)window;
@end

@interface InstallerSchemeHandler : NSObject <WKURLSchemeHandler>
- (instancetype)initWithBackend:(Backend*)backend;
@end

@interface InstallerAppDelegate : NSObject <NSApplicationDelegate>
- (instancetype)initWithBackend:(Backend*)backend;
@end

namespace shell {

struct cocoa::Window : WindowState {
    using WindowState::WindowState;

    [[nodiscard]] bool visible() const { return static_cast<bool>(window.visible); }

    NSWindow* window = nil;
    WKWebView* view = nil;
    InstallerWindowDelegate* delegate = nil; // NSWindow and WKWebView hold their delegates weakly
    std::uint64_t load_turn = 0;             // counts loads, so a late timer knows it is stale
    WKNavigation* navigation = nil;          // the load in progress; a cancelled one's end is not its
};

template struct BackendBase<cocoa::Window>;

struct Backend::Native {
    InstallerAppDelegate* delegate = nil;
    InstallerSchemeHandler* scheme_handler = nil;
    SingleInstance single_instance;
};

namespace {

bool is_valid_identifier(std::string_view identifier)
{
    return !identifier.empty() && identifier.size() <= 255 && std::ranges::all_of(identifier, [](unsigned char c) {
        return support::ascii::is_alphanumeric(c) || c == '.' || c == '-' || c == '_';
    });
}

void install_menu()
{
    NSMenu* bar = [[NSMenu alloc] init];
    NSMenuItem* application_item = [[NSMenuItem alloc] init];
    [bar addItem:application_item];
    NSMenu* application_menu = [[NSMenu alloc] init];
    NSString* quit_title = [@"Quit " stringByAppendingString:NSProcessInfo.processInfo.processName];
    [application_menu addItemWithTitle:quit_title action:@selector(terminate:) keyEquivalent:@"q"];
    application_item.submenu = application_menu;
    NSApp.mainMenu = bar;
}

// -[NSApplication stop:] takes effect once the loop has handled an event, so it gets one.
void stop_event_loop()
{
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
    [NSApp postEvent:wake atStart:NO];
}

WKNavigation* _Nullable load(WKWebView* view, const std::string& url)
{
    return [view loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns_string(url)]]];
}

void start_load(Backend::Window* window, const std::string& url);

// However the load in progress ended, the next address waiting is loaded now.
void page_load_ended(Backend::Window* window)
{
    ++window->load_turn;
    if (auto url = window->loads.next()) {
        start_load(window, *url);
    }
}

void start_load(Backend::Window* window, const std::string& url)
{
    window->navigation = load(window->view, url);
    // A load that has not ended in time stops holding up the ones after it. The window may be gone
    // by then, so it is looked up again by its label.
    const std::uint64_t turn = ++window->load_turn;
    Backend* backend = window->backend;
    const std::string label = window->label;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(LoadQueue::longest_wait.count()) *
                                                        static_cast<int64_t>(NSEC_PER_SEC)),
                   dispatch_get_main_queue(), ^{
                     Backend::Window* found = backend->find(label);
                     if (found != nullptr && found->load_turn == turn) {
                         page_load_ended(found);
                     }
                   });
}

void handle_bridge_message(Backend::Window* window, WKScriptMessage* message,
                           void (^reply_handler)(id _Nullable, NSString* _Nullable))
{
    // Answered later, maybe from a worker: the handler must outlive this call, and runs on main.
    void (^reply)(id _Nullable, NSString* _Nullable) = [reply_handler copy];
    auto deliver = [reply](shell::Answer answer) {
        Backend::post_impl(
            [reply, answer = std::move(answer)] { reply(ns_string(shell::encode_answer(answer)), nil); });
    };
    shell::Reply answer(std::move(deliver));
    const std::string origin = origin_text(message.frameInfo.securityOrigin);
    const std::string page = url_text(window->view.URL);
    const bool is_text = [message.body isKindOfClass:[NSString class]];
    const std::string text = is_text ? std_string(static_cast<NSString*>(message.body)) : std::string();
    window->handle_bridge_text(
        window->backend->on_command,
        Sender{window->bridge, static_cast<bool>(message.frameInfo.isMainFrame), origin, page},
        is_text ? std::optional<std::string_view>(text) : std::nullopt, std::move(answer),
        [window](WindowSize size) { [window->window setContentSize:NSMakeSize(size.width, size.height)]; });
}

} // namespace
} // namespace shell

@implementation InstallerWindowDelegate {
    Backend::Window* _window;
}

- (instancetype)initWithWindow:(Backend::Window*)window
{
    if ((self = [super init])) {
        _window = window;
    }
    return self;
}

- (BOOL)windowShouldClose:(NSWindow*)sender
{
    if (_window->intercept_close) {
        shell::evaluate(_window->view, shell::close_requested_script());
        return NO;
    }
    _window->closing_by_user = true;
    return YES;
}

- (void)windowWillClose:(NSNotification*)notification
{
    _window->backend->forget(_window);
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler
{
    if (action.targetFrame == nil) {
        shell::logger()->warn("refused a new window from the page of window {}", _window->label);
        decisionHandler(WKNavigationActionPolicyCancel);
        return;
    }
    const bool allowed = _window->allows_navigation(shell::url_text(action.request.URL));
    decisionHandler(allowed ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationResponse:(WKNavigationResponse*)response
                      decisionHandler:(void (^)(WKNavigationResponsePolicy))decisionHandler
{
    // What WebKit cannot show it would download; pages never get to save files.
    if (!response.canShowMIMEType) {
        shell::logger()->warn("refused a download in window {}", _window->label);
        decisionHandler(WKNavigationResponsePolicyCancel);
        return;
    }
    decisionHandler(WKNavigationResponsePolicyAllow);
}

- (void)webView:(WKWebView*)webView didCommitNavigation:(WKNavigation*)navigation
{
    // A new document has registered no close handlers yet.
    _window->intercept_close = false;
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation
{
    if (navigation == _window->navigation) {
        shell::page_load_ended(_window);
    }
}

- (void)webView:(WKWebView*)webView didFailProvisionalNavigation:(WKNavigation*)navigation withError:(NSError*)error
{
    shell::logger()->debug("window {} could not load {}: {}", _window->label,
                           shell::std_string(error.userInfo[NSURLErrorFailingURLStringErrorKey]),
                           shell::std_string(error.localizedDescription));
    // A load that the next one cancelled has handed over already.
    if (navigation == _window->navigation) {
        shell::page_load_ended(_window);
    }
}

- (void)webView:(WKWebView*)webView didFailNavigation:(WKNavigation*)navigation withError:(NSError*)error
{
    shell::logger()->debug("window {} could not load {}: {}", _window->label,
                           shell::std_string(webView.URL.absoluteString),
                           shell::std_string(error.localizedDescription));
    if (navigation == _window->navigation) {
        shell::page_load_ended(_window);
    }
}

- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView
{
    _window->page_ended();
}

- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features
{
    return nil;
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable, NSString* _Nullable))replyHandler
{
    shell::handle_bridge_message(_window, message, replyHandler);
}

@end

@implementation InstallerSchemeHandler {
    Backend* _backend;
}

- (instancetype)initWithBackend:(Backend*)backend
{
    if ((self = [super init])) {
        _backend = backend;
    }
    return self;
}

- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task
{
    NSURL* url = task.request.URL;
    NSURLComponents* parts = [NSURLComponents componentsWithURL:url resolvingAgainstBaseURL:NO];
    const std::string path = shell::std_string(parts.percentEncodedPath);
    const auto asset = shell::find_asset(_backend->assets, path);
    if (!asset) {
        NSString* reason = shell::ns_string(fmt::format("{} is not part of the page", path));
        [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain
                                                   code:NSURLErrorFileDoesNotExist
                                               userInfo:@{NSLocalizedDescriptionKey : reason}]];
        return;
    }
    NSDictionary* headers = @{
        @"Content-Type" : shell::ns_string(shell::mime_type_for(asset->path)),
        @"Content-Length" : shell::ns_string(std::to_string(asset->data.size())),
        @"Content-Security-Policy" : shell::ns_string(shell::content_security_policy),
    };
    NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc] initWithURL:url
                                                              statusCode:200
                                                             HTTPVersion:@"HTTP/1.1"
                                                            headerFields:headers];
    [task didReceiveResponse:response];
    // The page is compiled into the executable and outlives every request.
    [task didReceiveData:[NSData dataWithBytesNoCopy:const_cast<char*>(asset->data.data())
                                              length:asset->data.size()
                                        freeWhenDone:NO]];
    [task didFinish];
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task
{
}

@end

@implementation InstallerAppDelegate {
    Backend* _backend;
}

- (instancetype)initWithBackend:(Backend*)backend
{
    if ((self = [super init])) {
        _backend = backend;
    }
    return self;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification
{
    [NSApp activateIgnoringOtherApps:YES];
    _backend->start();
}

// Quit from the menu or the Dock is a title-bar close of every window on screen: the page decides.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender
{
    bool any_visible = false;
    for (const auto& window : _backend->windows) {
        if (window->window.visible) {
            any_visible = true;
            [window->window performClose:nil];
        }
    }
    if (!any_visible) {
        _backend->exit_impl(0);
    }
    return NSTerminateCancel;
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender
{
    return NO;
}

@end

namespace shell {

Backend::Backend(App& app, std::string identifier, std::span<const Asset> assets)
    : BackendBase(&app, std::move(identifier), assets), native(std::make_unique<Native>())
{
}

Backend::~Backend()
{
    while (!windows.empty()) {
        close_window_impl(windows.back()->label);
    }
}

// WKWebView loads nothing into this process that it could spare.
void prepare_process()
{
}

support::Result<int> Backend::run_impl(std::span<const std::string> arguments)
{
    @autoreleasepool {
        if (!is_valid_identifier(identifier)) {
            return support::fail("{} is not a valid application identifier", identifier);
        }
        // A second copy hands its arguments to the first and ends.
        if (auto told = SingleInstance::tell_first_copy(identifier, arguments)) {
            if (!*told) {
                return support::fail("the application could not reach its first copy");
            }
            return 0;
        }
        auto on_second_copy = [this](std::vector<std::string> arguments, std::string cwd) {
            post_impl([this, arguments = std::move(arguments), cwd = std::move(cwd)]() mutable {
                if (on_second_instance) {
                    on_second_instance(std::move(arguments), std::move(cwd));
                }
            });
        };
        if (auto listening = native->single_instance.listen(identifier, std::move(on_second_copy)); !listening) {
            return std::unexpected(listening.error());
        }

        [NSApplication sharedApplication];
        [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
        install_menu();
        native->delegate = [[InstallerAppDelegate alloc] initWithBackend:this];
        native->scheme_handler = [[InstallerSchemeHandler alloc] initWithBackend:this];
        NSApp.delegate = native->delegate;

        running = true;
        [NSApp run];
        running = false;
        NSApp.delegate = nil;
        native->single_instance.stop();

        if (startup_error) {
            return std::unexpected(*startup_error);
        }
        return exit_code;
    }
}

void Backend::start()
{
    if (!start_once(*this)) {
        while (!windows.empty()) {
            close_window_impl(windows.back()->label);
        }
        stop_event_loop();
    }
}

support::Result<void> Backend::create_window_impl(const WindowConfig& config)
{
    if (auto allowed = may_create(config, running); !allowed) {
        return allowed;
    }
    auto window = std::make_unique<Window>(this, config);
    window->delegate = [[InstallerWindowDelegate alloc] initWithWindow:window.get()];

    WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
    configuration.websiteDataStore = [WKWebsiteDataStore nonPersistentDataStore];
    [configuration setURLSchemeHandler:native->scheme_handler forURLScheme:ns_string(app_scheme)];
    if (config.bridge) {
        // The handler lives in the bridge's own world, which only the main frame's script enters;
        // the page's world gets a port to it. The handler still checks the frame and its origin.
        WKContentWorld* world = [WKContentWorld worldWithName:ns_string(bridge_world_name)];
        WKUserScript* page_script = [[WKUserScript alloc] initWithSource:ns_string(bridge_script())
                                                           injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                                        forMainFrameOnly:YES
                                                          inContentWorld:WKContentWorld.pageWorld];
        WKUserScript* world_script = [[WKUserScript alloc] initWithSource:ns_string(bridge_world_script())
                                                            injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                                         forMainFrameOnly:YES
                                                           inContentWorld:world];
        [configuration.userContentController addUserScript:page_script];
        [configuration.userContentController addUserScript:world_script];
        [configuration.userContentController addScriptMessageHandlerWithReply:window->delegate
                                                                 contentWorld:world
                                                                         name:ns_string(bridge_handler_name)];
    }

    const NSSize size = config.size ? NSMakeSize(config.size->width, config.size->height) : NSMakeSize(800, 600);
    NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable;
    if (config.resizable) {
        style |= NSWindowStyleMaskResizable;
    }
    NSWindow* toplevel = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, size.width, size.height)
                                                     styleMask:style
                                                       backing:NSBackingStoreBuffered
                                                         defer:NO];
    toplevel.releasedWhenClosed = NO;
    if (config.title) {
        toplevel.title = ns_string(*config.title);
    }
    WKWebView* view = [[WKWebView alloc] initWithFrame:NSMakeRect(0, 0, size.width, size.height)
                                         configuration:configuration];
    view.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    view.navigationDelegate = window->delegate;
    view.UIDelegate = window->delegate;
    toplevel.contentView = view;
    toplevel.delegate = window->delegate;
    window->window = toplevel;
    window->view = view;
    if (config.centred) {
        [toplevel center];
    }

    NSURL* url = [NSURL URLWithString:ns_string(window->own_page)];
    if (url == nil) {
        return support::fail("window {}: {} is not a page address", config.label, config.page);
    }
    window->navigation = [view loadRequest:[NSURLRequest requestWithURL:url]];
    if (config.visible) {
        [toplevel makeKeyAndOrderFront:nil];
    }
    windows.push_back(std::move(window));
    return {};
}

bool Backend::close_window_impl(std::string_view label)
{
    Window* window = find(label);
    if (window == nullptr) {
        return false;
    }
    // -close does not ask windowShouldClose:. windowWillClose: normally forgets the window already;
    // forgetting it again does nothing, and a window must not stay listed whatever happened.
    [window->window close];
    forget(window);
    return true;
}

void Backend::forget(Window* window)
{
    std::shared_ptr<Window> closing = take(window);
    if (!closing) {
        return;
    }
    [closing->view stopLoading];
    closing->view.navigationDelegate = nil;
    closing->view.UIDelegate = nil;
    [closing->view.configuration.userContentController removeAllScriptMessageHandlers];
    closing->window.delegate = nil;
    // The delegate is still on the stack of this call; it is released on a later turn of the loop.
    dispatch_async(dispatch_get_main_queue(), ^{
      (void)closing;
    });

    if (ends_process(*closing)) {
        exit_impl(0);
    }
}

support::Result<void> Backend::eval_impl(std::string_view label, std::string_view script)
{
    Window* window = find(label);
    if (window == nullptr) {
        return support::fail("there is no window {}", label);
    }
    evaluate(window->view, script);
    return {};
}

support::Result<void> Backend::load_url_impl(std::string_view label, std::string_view url)
{
    Window* window = find(label);
    if (window == nullptr) {
        return support::fail("there is no window {}", label);
    }
    if ([NSURL URLWithString:ns_string(url)] == nil) {
        return support::fail("window {} cannot load {}: not an address", label, url);
    }
    if (window->loads.admit(url)) {
        start_load(window, std::string(url));
    }
    return {};
}

void Backend::emit_impl(std::string_view event, const nlohmann::ordered_json& payload)
{
    const std::string script = event_script(event, payload);
    for (const auto& window : windows) {
        if (window->receives_events(url_text(window->view.URL))) {
            evaluate(window->view, script);
        }
    }
}

void Backend::exit_impl(int code)
{
    exit_code = code;
    if (running) {
        stop_event_loop();
    }
}

// At once on the main thread; otherwise queued for it. Queued work left when the loop has ended
// never runs, rather than running on whichever thread asks.
void Backend::post_impl(std::function<void()> work)
{
    if ([NSThread isMainThread]) {
        work();
        return;
    }
    dispatch_async_f(dispatch_get_main_queue(), new std::function<void()>(std::move(work)), [](void* data) {
        const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
        (*owned)();
    });
}

} // namespace shell
