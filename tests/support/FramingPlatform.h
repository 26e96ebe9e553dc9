#pragma once
// What the tests of windows under a window manager need besides the platform itself
// (support/FramingPlatform.cpp).

namespace testsupport {

// Delivers every event that the window system has queued, and those that these queue in turn:
// the window manager's answers to a window's moves and resizes.
void deliverWindowSystemEvents();

}  // namespace testsupport
