// Stand-in: the proxy support of CFNetwork (CFProxySupport.h). Plain C, as the real header.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

// Declares the way from the system's proxy settings to the proxies for one URL. The settings
// dictionary goes into CFNetworkCopyProxiesForURL, and the dictionaries in the resulting array are
// read with the keys below. An entry of an auto-configuration type is not yet a proxy: its URL or
// script has to go through the matching Execute function, whose run loop source delivers a further
// list to the callback.
CF_EXTERN_C_BEGIN
#pragma clang assume_nonnull begin

CFDictionaryRef _Nullable CFNetworkCopySystemProxySettings(void);
CFArrayRef CFNetworkCopyProxiesForURL(CFURLRef url, CFDictionaryRef proxySettings);

// Runs on the run loop the source was added to, so nothing arrives until that loop runs in a
// matching mode. The client argument is the context's info pointer.
typedef void (*CFProxyAutoConfigurationResultCallback)(void* client, CFArrayRef proxyList, CFErrorRef _Nullable error);
CFRunLoopSourceRef CFNetworkExecuteProxyAutoConfigurationURL(CFURLRef proxyAutoConfigURL, CFURLRef targetURL,
                                                             CFProxyAutoConfigurationResultCallback cb,
                                                             CFStreamClientContext* clientContext);
CFRunLoopSourceRef CFNetworkExecuteProxyAutoConfigurationScript(CFStringRef proxyAutoConfigurationScript,
                                                                CFURLRef targetURL,
                                                                CFProxyAutoConfigurationResultCallback cb,
                                                                CFStreamClientContext* clientContext);

extern const CFStringRef kCFProxyTypeKey;
extern const CFStringRef kCFProxyHostNameKey;
extern const CFStringRef kCFProxyPortNumberKey;
extern const CFStringRef kCFProxyAutoConfigurationURLKey;
extern const CFStringRef kCFProxyAutoConfigurationJavaScriptKey;
extern const CFStringRef kCFProxyTypeNone;
extern const CFStringRef kCFProxyTypeHTTP;
extern const CFStringRef kCFProxyTypeHTTPS;
extern const CFStringRef kCFProxyTypeSOCKS;
extern const CFStringRef kCFProxyTypeAutoConfigurationURL;
extern const CFStringRef kCFProxyTypeAutoConfigurationJavaScript;

#pragma clang assume_nonnull end
CF_EXTERN_C_END
