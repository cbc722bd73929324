// Stand-in: the Foundation classes and functions the installer uses (NSObject.h, NSString.h,
// NSURL.h, NSError.h, NSDictionary.h, NSURLRequest.h, NSURLResponse.h, NSData.h, NSProcessInfo.h,
// NSPathUtilities.h, NSThread.h, NSNotification.h, NSGeometry.h, NSDate.h).
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <dispatch/dispatch.h>
#include <objc/NSObject.h>
#include <objc/objc.h>

// Declares the Foundation surface for strings, URLs, requests, responses, errors and data, under
// one nonnull region where only the marked exceptions may be nil. Some members are reached through
// syntax and not by name: a dictionary literal compiles to dictionaryWithObjects:forKeys:count:, a
// subscript read to objectForKeyedSubscript:, and a string literal is an NSConstantString.
// Initializers and factories marked nullable report bad input by returning nil, for example bytes
// that are not valid in the given encoding. NSData made with dataWithBytesNoCopy: keeps pointing
// at the caller's bytes, so with freeWhenDone NO that buffer must outlive it.
NS_ASSUME_NONNULL_BEGIN

@class NSString;

typedef double NSTimeInterval;

typedef CGPoint NSPoint;
typedef CGSize NSSize;
typedef CGRect NSRect;
FOUNDATION_EXPORT const NSPoint NSZeroPoint;
// Static inline, so that each source file including the header gets its own copy and the linker
// sees no duplicate definitions.
static inline NSSize NSMakeSize(CGFloat w, CGFloat h)
{
    NSSize s;
    s.width = w;
    s.height = h;
    return s;
}
static inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h)
{
    NSRect r;
    r.origin.x = x;
    r.origin.y = y;
    r.size.width = w;
    r.size.height = h;
    return r;
}

typedef NSUInteger NSStringEncoding;
// The fixed underlying type lets the constant be passed as an NSStringEncoding without a change of
// width.
enum : NSStringEncoding {
    NSUTF8StringEncoding = 4,
};

@interface NSString : NSObject <NSCopying>
- (nullable instancetype)initWithBytes:(const void*)bytes length:(NSUInteger)len encoding:(NSStringEncoding)encoding;
// The bytes belong to the string. The attribute makes ARC keep the string alive while the pointer
// is in use in the calling code, but text that is stored for later has to be copied.
@property (nullable, readonly) const char* UTF8String NS_RETURNS_INNER_POINTER;
- (BOOL)isEqualToString:(NSString*)aString;
- (NSString*)stringByAppendingString:(NSString*)aString;
@end

@interface NSConstantString : NSString
@end

@interface NSDictionary<__covariant KeyType, __covariant ObjectType> : NSObject
+ (instancetype)dictionaryWithObjects:(const ObjectType _Nonnull[_Nullable])objects
                              forKeys:(const KeyType<NSCopying> _Nonnull[_Nullable])keys
                                count:(NSUInteger)cnt;
- (nullable ObjectType)objectForKeyedSubscript:(KeyType)key;
@end

@interface NSURL : NSObject <NSCopying>
+ (nullable instancetype)URLWithString:(NSString*)URLString;
@property (nullable, readonly, copy) NSString* absoluteString;
@end

@interface NSURLComponents : NSObject <NSCopying>
+ (nullable instancetype)componentsWithURL:(NSURL*)url resolvingAgainstBaseURL:(BOOL)resolve;
// Holds the path with its percent escapes in place, so a %2F stays distinct from a real slash.
@property (nullable, copy) NSString* percentEncodedPath;
@end

typedef NSString* NSErrorDomain;
typedef NSString* NSErrorUserInfoKey;
FOUNDATION_EXPORT NSErrorUserInfoKey const NSLocalizedDescriptionKey;
FOUNDATION_EXPORT NSErrorDomain const NSURLErrorDomain;
FOUNDATION_EXPORT NSString* const NSURLErrorFailingURLStringErrorKey;
enum : NSInteger {
    NSURLErrorFileDoesNotExist = -1100,
};

@interface NSError : NSObject <NSCopying>
+ (instancetype)errorWithDomain:(NSErrorDomain)domain
                           code:(NSInteger)code
                       userInfo:(nullable NSDictionary<NSErrorUserInfoKey, id>*)dict;
@property (readonly, copy) NSDictionary<NSErrorUserInfoKey, id>* userInfo;
@property (readonly, copy) NSString* localizedDescription;
@end

@interface NSURLRequest : NSObject <NSCopying>
+ (instancetype)requestWithURL:(NSURL*)URL;
@property (nullable, readonly, copy) NSURL* URL;
@end

@interface NSURLResponse : NSObject <NSCopying>
@end

@interface NSHTTPURLResponse : NSURLResponse
- (nullable instancetype)initWithURL:(NSURL*)url
                          statusCode:(NSInteger)statusCode
                         HTTPVersion:(nullable NSString*)HTTPVersion
                        headerFields:(nullable NSDictionary<NSString*, NSString*>*)headerFields;
@end

@interface NSData : NSObject <NSCopying>
+ (instancetype)dataWithBytesNoCopy:(void*)bytes length:(NSUInteger)length freeWhenDone:(BOOL)b;
@end

@interface NSProcessInfo : NSObject
@property (class, readonly, strong) NSProcessInfo* processInfo;
@property (copy) NSString* processName;
@end

FOUNDATION_EXPORT NSString* NSTemporaryDirectory(void);

@interface NSThread : NSObject
@property (class, readonly) BOOL isMainThread;
@end

@interface NSNotification : NSObject <NSCopying>
@end

NS_ASSUME_NONNULL_END
