// The update window's watch over its X connection, where the framework leaves three gaps: it reads
// X events only when poll() finds the connection readable, so events that an Xlib round trip of
// its own has already taken off the connection (a window manager's close among them) wait for
// unrelated traffic, for ever when none comes; it ignores the destruction of its window by
// another client; and a lost connection ends the process through Xlib's exit(1). Main thread
// only, like every X call of the framework.
#pragma once

namespace Kelvora {
namespace Updater {

class X11WindowWatch
{
public:
    // Hands the events that Xlib already holds to the framework's X event handler, which
    // dispatches them as it does after a poll. Does nothing without an X display.
    static void DispatchQueuedEvents();

    // False when the X window `nativeHandle` (a peer's native handle) no longer exists, or once
    // the connection to the X server is lost (the window went with it); true when it does, or
    // without an X display. One round trip to the X server while the connection lasts.
    static bool WindowExists(void* nativeHandle);

    // From now on a lost connection to the X server (the server's end, the connection killed by
    // another client) leaves the process running: one error line is logged, the framework's event
    // loop goes on without the connection, every later X call of the program returns at once and
    // WindowExists says the window is gone. Call once, after the framework has opened its display;
    // does nothing without one, or with an Xlib that has no XSetIOErrorExitHandler (older than
    // Debian 12's), whose loss of the connection still ends the process with exit code 1.
    static void OutliveConnectionLoss();
    // True once the connection to the X server is lost (after OutliveConnectionLoss). While it
    // is not known to be, asks the server (one round trip), so that a loss that no X call has met
    // yet is found now. False without an X display.
    static bool ConnectionLost();
};

} // namespace Updater
} // namespace Kelvora
