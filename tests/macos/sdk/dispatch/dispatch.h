// Stand-in: the libdispatch calls the installer makes (queue.h, source.h, object.h, time.h, sys/qos.h).
// With Objective-C, dispatch objects are Objective-C objects that ARC manages, as on macOS.
#pragma once

#include <stdint.h>

#include <objc/NSObject.h>

// Declares the queues, timers and event sources with which work is moved between threads. Under
// Objective-C++ the objects are typed by protocols, so a main or serial queue converts to the
// plain queue type but a source does not. A source starts out inactive: set its handlers, then
// call dispatch_resume, and end it with dispatch_source_cancel.
@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_queue_global <OS_dispatch_queue>
@end
@protocol OS_dispatch_queue_serial <OS_dispatch_queue>
@end
@protocol OS_dispatch_queue_main <OS_dispatch_queue_serial>
@end
@protocol OS_dispatch_source <OS_dispatch_object>
@end

typedef NSObject<OS_dispatch_object>* dispatch_object_t;
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_queue_global>* dispatch_queue_global_t;
typedef NSObject<OS_dispatch_queue_main>* dispatch_queue_main_t;
typedef NSObject<OS_dispatch_source>* dispatch_source_t;
typedef const struct dispatch_source_type_s* dispatch_source_type_t;

typedef void (^dispatch_block_t)(void);
typedef void (*dispatch_function_t)(void* _Nullable);

// A larger value means more urgent work. These values can be passed as the identifier of
// dispatch_get_global_queue.
typedef enum : unsigned int {
    QOS_CLASS_USER_INTERACTIVE = 0x21,
    QOS_CLASS_USER_INITIATED = 0x19,
    QOS_CLASS_DEFAULT = 0x15,
    QOS_CLASS_UTILITY = 0x11,
    QOS_CLASS_BACKGROUND = 0x09,
    QOS_CLASS_UNSPECIFIED = 0x00,
} qos_class_t;

FOUNDATION_EXPORT const struct dispatch_source_type_s _dispatch_source_type_read;
#define DISPATCH_SOURCE_TYPE_READ (&_dispatch_source_type_read)

typedef uint64_t dispatch_time_t;
#define DISPATCH_TIME_NOW (0ull)
// Deltas for dispatch_time are in nanoseconds, so five seconds from now is
// dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC), a delta of 5000000000.
#define NSEC_PER_SEC 1000000000ull

NS_ASSUME_NONNULL_BEGIN

FOUNDATION_EXPORT dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
FOUNDATION_EXPORT void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
FOUNDATION_EXPORT dispatch_queue_main_t dispatch_get_main_queue(void);
FOUNDATION_EXPORT dispatch_queue_global_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
FOUNDATION_EXPORT void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
// ARC does not manage the raw context pointer, so it must stay valid until work has run.
FOUNDATION_EXPORT void dispatch_async_f(dispatch_queue_t queue, void* _Nullable context, dispatch_function_t work);

FOUNDATION_EXPORT dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle,
                                                           uintptr_t mask, dispatch_queue_t _Nullable queue);
FOUNDATION_EXPORT void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t _Nullable handler);
// Cancelling is asynchronous. A descriptor watched by a read source may be closed only here, once
// the system has let go of it.
FOUNDATION_EXPORT void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t _Nullable handler);
FOUNDATION_EXPORT void dispatch_source_cancel(dispatch_source_t source);
FOUNDATION_EXPORT void dispatch_resume(dispatch_object_t object);

NS_ASSUME_NONNULL_END
