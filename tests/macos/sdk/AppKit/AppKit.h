// Stand-in: the AppKit classes the installer uses (NSApplication.h, NSResponder.h, NSWindow.h,
// NSView.h, NSMenu.h, NSMenuItem.h, NSEvent.h, NSGraphicsContext.h).
#pragma once

#include <Foundation/Foundation.h>

// Declares just enough of AppKit to build an application object with a menu, a window and an event
// loop, and has no implementations. NSApplication runs the loop and, like NSWindow, reports to a
// delegate through optional methods. From here to the matching end, a plain object pointer counts
// as never nil, so one that may be nil has to say so.
NS_ASSUME_NONNULL_BEGIN

@class NSMenu, NSEvent, NSWindow, NSView, NSGraphicsContext;

@interface NSResponder : NSObject
@end

@interface NSGraphicsContext : NSObject
@end

typedef NS_ENUM(NSUInteger, NSEventType){
    NSEventTypeApplicationDefined = 15,
};
// Each flag is one bit, so flags combine with |: shift with command is 131072 + 1048576 = 1179648.
// Zero means no modifier.
typedef NS_OPTIONS(NSUInteger, NSEventModifierFlags){
    NSEventModifierFlagShift = 1 << 17,
    NSEventModifierFlagControl = 1 << 18,
    NSEventModifierFlagOption = 1 << 19,
    NSEventModifierFlagCommand = 1 << 20,
};

// An application-defined event is the usual way to wake the event loop: stop: takes effect only
// after the loop has handled an event, so one is posted behind it.
@interface NSEvent : NSObject <NSCopying>
+ (nullable NSEvent*)otherEventWithType:(NSEventType)type
                               location:(NSPoint)location
                          modifierFlags:(NSEventModifierFlags)flags
                              timestamp:(NSTimeInterval)time
                           windowNumber:(NSInteger)wNum
                                context:(nullable NSGraphicsContext*)unusedPassNil
                                subtype:(short)subtype
                                  data1:(NSInteger)d1
                                  data2:(NSInteger)d2;
@end

@interface NSMenuItem : NSObject <NSCopying>
@property (nullable, strong) NSMenu* submenu;
@end

@interface NSMenu : NSObject <NSCopying>
- (void)addItem:(NSMenuItem*)newItem;
- (NSMenuItem*)addItemWithTitle:(NSString*)string action:(nullable SEL)selector keyEquivalent:(NSString*)charCode;
@end

typedef NS_ENUM(NSInteger, NSApplicationActivationPolicy){
    NSApplicationActivationPolicyRegular,
    NSApplicationActivationPolicyAccessory,
    NSApplicationActivationPolicyProhibited,
};
typedef NS_ENUM(NSUInteger, NSApplicationTerminateReply){
    NSTerminateCancel = 0,
    NSTerminateNow = 1,
    NSTerminateLater = 2,
};

// The protocol below names the class and the class names the protocol, so one of them has to be
// announced first.
@class NSApplication;

// Since the methods are optional, a caller has to ask respondsToSelector: before sending one.
@protocol NSApplicationDelegate <NSObject>
@optional
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender;
- (void)applicationDidFinishLaunching:(NSNotification*)notification;
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender;
@end

@interface NSApplication : NSResponder
@property (class, readonly, strong) __kindof NSApplication* sharedApplication;
// Weak: the application does not keep its delegate alive, so someone else must hold it for as long
// as the loop runs.
@property (nullable, weak) id<NSApplicationDelegate> delegate;
@property (nullable, strong) NSMenu* mainMenu;
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
- (void)activateIgnoringOtherApps:(BOOL)flag;
- (void)run;
- (void)stop:(nullable id)sender;
- (void)terminate:(nullable id)sender;
- (void)postEvent:(NSEvent*)event atStart:(BOOL)flag;
@end

APPKIT_EXTERN __kindof NSApplication* _Null_unspecified NSApp;

// Width and height sizable together, 2 | 16 = 18, make a view grow and shrink with its parent.
typedef NS_OPTIONS(NSUInteger, NSAutoresizingMaskOptions){
    NSViewNotSizable = 0,
    NSViewMinXMargin = 1,
    NSViewWidthSizable = 2,
    NSViewMaxXMargin = 4,
    NSViewMinYMargin = 8,
    NSViewHeightSizable = 16,
    NSViewMaxYMargin = 32,
};

@interface NSView : NSResponder
- (instancetype)initWithFrame:(NSRect)frameRect;
@property NSAutoresizingMaskOptions autoresizingMask;
@end

typedef NS_OPTIONS(NSUInteger, NSWindowStyleMask){
    // Zero, so it cannot be tested with &. A titled window that can be closed and miniaturized is
    // 1 | 2 | 4 = 7.
    NSWindowStyleMaskBorderless = 0,
    NSWindowStyleMaskTitled = 1 << 0,
    NSWindowStyleMaskClosable = 1 << 1,
    NSWindowStyleMaskMiniaturizable = 1 << 2,
    NSWindowStyleMaskResizable = 1 << 3,
};
typedef NS_ENUM(NSUInteger, NSBackingStoreType){
    NSBackingStoreRetained = 0,
    NSBackingStoreNonretained = 1,
    NSBackingStoreBuffered = 2,
};

// performClose: asks windowShouldClose: first, while close skips the question; windowWillClose:
// follows either way.
@protocol NSWindowDelegate <NSObject>
@optional
- (BOOL)windowShouldClose:(NSWindow*)sender;
- (void)windowWillClose:(NSNotification*)notification;
@end

@interface NSWindow : NSResponder
- (instancetype)initWithContentRect:(NSRect)contentRect
                          styleMask:(NSWindowStyleMask)style
                            backing:(NSBackingStoreType)backingStoreType
                              defer:(BOOL)flag;
@property (copy) NSString* title;
@property (nullable, strong) __kindof NSView* contentView;
@property (nullable, weak) id<NSWindowDelegate> delegate;
// A window made in code starts with YES. Under ARC an owner with a strong reference has to set NO,
// or closing releases the window once too often.
@property (getter=isReleasedWhenClosed) BOOL releasedWhenClosed;
@property (getter=isVisible, readonly) BOOL visible;
- (void)center;
- (void)makeKeyAndOrderFront:(nullable id)sender;
- (void)close;
- (void)performClose:(nullable id)sender;
- (void)setContentSize:(NSSize)size;
@end

NS_ASSUME_NONNULL_END
