// Stand-in: the umbrella header, as the real one: Foundation and AppKit.
#pragma once

#include <AppKit/AppKit.h>
#include <Foundation/Foundation.h>
