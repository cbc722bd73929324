// Stand-in: the Objective-C base types (objc/objc.h, objc/NSObjCRuntime.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

// x86_64 macOS: BOOL is a signed char.
typedef signed char BOOL;
// Defines the base types and macros on which the other Objective-C headers build; the nullability
// pair switches a whole region to nonnull by default.
#define YES __objc_yes
#define NO __objc_no
#define nil nullptr
#define Nil nullptr

typedef long NSInteger;
typedef unsigned long NSUInteger;

#if defined(__cplusplus)
#define NS_ENUM(_type, _name) enum _name : _type _name; enum _name : _type
// In C++ the name becomes a plain integer type beside an unnamed enum, because combining two flags
// with | gives an integer, which would not convert back to an enum type.
#define NS_OPTIONS(_type, _name) _type _name; enum : _type
#define FOUNDATION_EXPORT extern "C"
#else
#define NS_ENUM(_type, _name) enum _name : _type _name; enum _name : _type
#define NS_OPTIONS(_type, _name) enum _name : _type _name; enum _name : _type
#define FOUNDATION_EXPORT extern
#endif
#define APPKIT_EXTERN FOUNDATION_EXPORT
#define WK_EXTERN FOUNDATION_EXPORT
#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
#define NS_RETURNS_INNER_POINTER __attribute__((objc_returns_inner_pointer))
