// The update window's watch over its X connection, where the framework leaves two gaps: it reads
// X events only when poll() finds the connection readable, so events that an Xlib round trip of
// its own has already taken off the connection (a window manager's close among them) wait for
// unrelated traffic, for ever when none comes; and it ignores the destruction of its window by
// another client. Main thread only, like every X call of the framework.
#pragma once

namespace Kelvora {
namespace Updater {

class X11WindowWatch
{
public:
    // Hands the events that Xlib already holds to the framework's X event handler, which
    // dispatches them as it does after a poll. Does nothing without an X display.
    static void DispatchQueuedEvents();

    // False when the X window `nativeHandle` (a peer's native handle) no longer exists; true
    // when it does, or without an X display. One round trip to the X server.
    static bool WindowExists(void* nativeHandle);
};

} // namespace Updater
} // namespace Kelvora
