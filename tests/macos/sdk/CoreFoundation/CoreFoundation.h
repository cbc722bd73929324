// Stand-in: the CoreFoundation types and functions the installer calls (CFBase.h, CFDictionary.h,
// CFString.h, CFNumber.h, CFArray.h, CFLocale.h, CFPreferences.h, CFURL.h, CFRunLoop.h, CFStream.h).
// Plain C, as the real header.
#pragma once

#include <stdint.h>

#if defined(__cplusplus)
// Gives the C types and calls for reading strings, numbers, arrays, dictionaries and preferences,
// and for running a run loop until a source has fired. Ownership follows the function names: what
// a Create or Copy call returns must be released with CFRelease, while what a Get call returns is
// borrowed from its container. The two macros give the declarations C linkage when a C++ or
// Objective-C++ file includes them, and expand to nothing in C.
#define CF_EXTERN_C_BEGIN extern "C" {
#define CF_EXTERN_C_END }
#else
#define CF_EXTERN_C_BEGIN
#define CF_EXTERN_C_END
#endif

CF_EXTERN_C_BEGIN
#pragma clang assume_nonnull begin

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef int32_t SInt32;
typedef double CFTimeInterval;
typedef signed long CFIndex;
typedef unsigned long CFTypeID;
typedef const void* CFTypeRef;
// Each reference type points to its own incomplete struct, so the compiler rejects a string where
// an array is wanted, yet they all convert to CFTypeRef for CFRetain and CFRelease.
typedef const struct __CFString* CFStringRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFNumber* CFNumberRef;
typedef const struct __CFArray* CFArrayRef;

typedef uint32_t CFStringEncoding;
enum {
    kCFStringEncodingUTF8 = 0x08000100,
};

typedef CFIndex CFNumberType;
enum {
    kCFNumberIntType = 9,
};

CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);

// The value is borrowed and untyped: compare its CFGetTypeID with the expected type before
// casting, and retain it if it must outlive the dictionary.
const void* _Nullable CFDictionaryGetValue(CFDictionaryRef theDict, const void* _Nullable key);

CFTypeID CFStringGetTypeID(void);
CFIndex CFStringGetLength(CFStringRef theString);
// Worst case for the encoding, without the terminating null, so a buffer for CFStringGetCString
// needs one byte more.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);

CFTypeID CFNumberGetTypeID(void);
// The type behind valuePtr has to match theType, an int for kCFNumberIntType, since the compiler
// cannot check it.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);

CFIndex CFArrayGetCount(CFArrayRef theArray);
const void* _Nullable CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);

CFArrayRef _Nullable CFLocaleCopyPreferredLanguages(void);

typedef CFTypeRef CFPropertyListRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFAllocator* CFAllocatorRef;
CFStringRef _Nullable CFStringCreateWithCString(CFAllocatorRef _Nullable alloc, const char* cStr,
                                                CFStringEncoding encoding);
CFTypeID CFBooleanGetTypeID(void);
Boolean CFBooleanGetValue(CFBooleanRef boolean);
CFPropertyListRef _Nullable CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID);
Boolean CFPreferencesAppValueIsForced(CFStringRef key, CFStringRef applicationID);

typedef const struct __CFURL* CFURLRef;
typedef struct __CFError* CFErrorRef;
CFURLRef _Nullable CFURLCreateWithBytes(CFAllocatorRef _Nullable allocator, const UInt8* URLBytes, CFIndex length,
                                        CFStringEncoding encoding, CFURLRef _Nullable baseURL);

typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef SInt32 CFRunLoopRunResult;
enum {
    kCFRunLoopRunFinished = 1,
    kCFRunLoopRunStopped = 2,
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4,
};
CFRunLoopRef CFRunLoopGetCurrent(void);
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);
void CFRunLoopStop(CFRunLoopRef rl);

// The retain and release callbacks may be null; info must then stay valid for as long as the
// callback can still run.
typedef struct {
    CFIndex version;
    void* _Nullable info;
    void* _Nullable (*_Nullable retain)(void* _Nullable info);
    void (*_Nullable release)(void* _Nullable info);
    CFStringRef _Nullable (*_Nullable copyDescription)(void* _Nullable info);
} CFStreamClientContext;

#pragma clang assume_nonnull end
CF_EXTERN_C_END
