// Stand-in: the WKWebView classes and protocols the installer uses (WKWebView.h,
// WKWebViewConfiguration.h, WKWebsiteDataStore.h, WKUserContentController.h, WKUserScript.h,
// WKContentWorld.h, WKScriptMessage.h, WKScriptMessageHandlerWithReply.h, WKFrameInfo.h,
// WKSecurityOrigin.h, WKNavigationAction.h, WKNavigationResponse.h, WKNavigationDelegate.h,
// WKUIDelegate.h, WKURLSchemeHandler.h, WKURLSchemeTask.h).
#pragma once

#include <AppKit/AppKit.h>
#include <Foundation/Foundation.h>

// Declares the pieces that put a web page in a native window and let the two talk. A configuration
// is filled first, with a data store, scheme handlers and a content controller holding scripts and
// message handlers, and the web view is then made from it. Navigation passes through the delegate,
// which allows or cancels each step, while a message from the page reaches the handler together
// with a block for the reply. A request for a custom scheme arrives as a task, which is answered
// with a response, then data, then didFinish, or else with didFailWithError:, and must not be
// called again once stopped.
NS_ASSUME_NONNULL_BEGIN

@class WKWebView, WKWebViewConfiguration, WKUserContentController, WKFrameInfo;

@interface WKNavigation : NSObject
@end

@interface WKWindowFeatures : NSObject
@end

@interface WKSecurityOrigin : NSObject
@property (readonly, copy) NSString* protocol;
@property (readonly, copy) NSString* host;
// Reads 0 when the origin uses its scheme's default port, so a comparison of origins has to allow
// for that.
@property (readonly) NSInteger port;
@end

@interface WKFrameInfo : NSObject <NSCopying>
@property (readonly, getter=isMainFrame) BOOL mainFrame;
@property (readonly) WKSecurityOrigin* securityOrigin;
@end

@interface WKNavigationAction : NSObject
@property (nullable, readonly, copy) WKFrameInfo* targetFrame;
@property (readonly, copy) NSURLRequest* request;
@end

@interface WKNavigationResponse : NSObject
@property (readonly) BOOL canShowMIMEType;
@end

typedef NS_ENUM(NSInteger, WKNavigationActionPolicy){
    // The values follow the order of declaration: Cancel is 0, Allow is 1 and Download is 2, and
    // the response policies below are numbered alike.
    WKNavigationActionPolicyCancel,
    WKNavigationActionPolicyAllow,
    WKNavigationActionPolicyDownload,
};
typedef NS_ENUM(NSInteger, WKNavigationResponsePolicy){
    WKNavigationResponsePolicyCancel,
    WKNavigationResponsePolicyAllow,
    WKNavigationResponsePolicyDownload,
};

// Every method is optional, but a decision method that is implemented must call its
// decisionHandler exactly once on every path, or WebKit raises an exception. The handler may be
// called later, after the method has returned.
@protocol WKNavigationDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler;
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationResponse:(WKNavigationResponse*)navigationResponse
                      decisionHandler:(void (^)(WKNavigationResponsePolicy))decisionHandler;
- (void)webView:(WKWebView*)webView didCommitNavigation:(null_unspecified WKNavigation*)navigation;
- (void)webView:(WKWebView*)webView didFinishNavigation:(null_unspecified WKNavigation*)navigation;
- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(null_unspecified WKNavigation*)navigation
                       withError:(NSError*)error;
- (void)webView:(WKWebView*)webView
    didFailNavigation:(null_unspecified WKNavigation*)navigation
            withError:(NSError*)error;
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView;
@end

@protocol WKUIDelegate <NSObject>
@optional
- (nullable WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)navigationAction
                    windowFeatures:(WKWindowFeatures*)windowFeatures;
@end

@interface WKScriptMessage : NSObject
@property (readonly, copy) id body;
// Identifies the frame that sent the message. Subframes can post to a handler in their content
// world too, so code that serves just one page has to look at the origin and the main-frame flag
// here.
@property (readonly, copy) WKFrameInfo* frameInfo;
@end

@protocol WKScriptMessageHandlerWithReply <NSObject>
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable reply, NSString* _Nullable errorMessage))replyHandler;
@end

@protocol WKURLSchemeTask <NSObject>
@property (readonly, copy) NSURLRequest* request;
- (void)didReceiveResponse:(NSURLResponse*)response;
- (void)didReceiveData:(NSData*)data;
- (void)didFinish;
- (void)didFailWithError:(NSError*)error;
@end

@protocol WKURLSchemeHandler <NSObject>
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask;
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask;
@end

@interface WKContentWorld : NSObject
@property (class, readonly) WKContentWorld* pageWorld;
+ (WKContentWorld*)worldWithName:(NSString*)name;
@end

typedef NS_ENUM(NSInteger, WKUserScriptInjectionTime){
    WKUserScriptInjectionTimeAtDocumentStart,
    WKUserScriptInjectionTimeAtDocumentEnd,
};

// The shorter initializer puts the script in the page's own world, where it shares globals with
// the page's scripts. The longer one can name a separate world, which sees the same DOM but keeps
// its own variables.
@interface WKUserScript : NSObject <NSCopying>
- (instancetype)initWithSource:(NSString*)source
                 injectionTime:(WKUserScriptInjectionTime)injectionTime
              forMainFrameOnly:(BOOL)forMainFrameOnly;
- (instancetype)initWithSource:(NSString*)source
                 injectionTime:(WKUserScriptInjectionTime)injectionTime
              forMainFrameOnly:(BOOL)forMainFrameOnly
                inContentWorld:(WKContentWorld*)contentWorld;
@end

@interface WKUserContentController : NSObject
- (void)addUserScript:(WKUserScript*)userScript;
- (void)addScriptMessageHandlerWithReply:(id<WKScriptMessageHandlerWithReply>)scriptMessageHandlerWithReply
                            contentWorld:(WKContentWorld*)contentWorld
                                    name:(NSString*)name;
- (void)removeAllScriptMessageHandlers;
@end

@interface WKWebsiteDataStore : NSObject
+ (WKWebsiteDataStore*)nonPersistentDataStore;
@end

@interface WKWebViewConfiguration : NSObject <NSCopying>
@property (strong) WKWebsiteDataStore* websiteDataStore;
// The controller holds its message handlers strongly. A handler that also owns the web view
// therefore forms a cycle, which lasts until the handlers are removed.
@property (strong) WKUserContentController* userContentController;
- (void)setURLSchemeHandler:(nullable id<WKURLSchemeHandler>)urlSchemeHandler forURLScheme:(NSString*)urlScheme;
@end

@interface WKWebView : NSView
- (instancetype)initWithFrame:(CGRect)frame configuration:(WKWebViewConfiguration*)configuration;
// Returns a copy, so setting a property on it does not change the running view; scheme handlers in
// particular have to be in place before the view is created.
@property (readonly, copy) WKWebViewConfiguration* configuration;
// Weak, as is UIDelegate below: something else must own the delegate, or it becomes nil and its
// callbacks stop silently.
@property (nullable, weak) id<WKNavigationDelegate> navigationDelegate;
@property (nullable, weak) id<WKUIDelegate> UIDelegate;
@property (nullable, readonly, copy) NSURL* URL;
- (nullable WKNavigation*)loadRequest:(NSURLRequest*)request;
- (void)stopLoading;
- (void)evaluateJavaScript:(NSString*)javaScriptString
         completionHandler:(void (^_Nullable)(_Nullable id, NSError* _Nullable error))completionHandler;
@end

NS_ASSUME_NONNULL_END
