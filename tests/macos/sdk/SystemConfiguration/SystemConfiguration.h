// Stand-in: the system proxy settings of SystemConfiguration (SCDynamicStoreCopySpecific.h,
// SCSchemaDefinitions.h). Plain C, as the real header.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

// Declares the call that copies the system's proxy settings and the keys for reading that
// dictionary. The store may be null, the result may be null too, and a dictionary that does come
// back is the caller's to release.
CF_EXTERN_C_BEGIN

typedef const struct __SCDynamicStore* SCDynamicStoreRef;

CFDictionaryRef _Nullable SCDynamicStoreCopyProxies(SCDynamicStoreRef _Nullable store);

extern const CFStringRef _Nonnull kSCPropNetProxiesHTTPEnable;
extern const CFStringRef _Nonnull kSCPropNetProxiesHTTPProxy;
extern const CFStringRef _Nonnull kSCPropNetProxiesHTTPPort;
extern const CFStringRef _Nonnull kSCPropNetProxiesHTTPSEnable;
extern const CFStringRef _Nonnull kSCPropNetProxiesHTTPSProxy;
extern const CFStringRef _Nonnull kSCPropNetProxiesHTTPSPort;
extern const CFStringRef _Nonnull kSCPropNetProxiesProxyAutoConfigEnable;
extern const CFStringRef _Nonnull kSCPropNetProxiesProxyAutoDiscoveryEnable;

CF_EXTERN_C_END
