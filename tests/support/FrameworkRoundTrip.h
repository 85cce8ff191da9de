// One round trip on the GUI framework's own X connection, as its painting and window queries
// make: Xlib reads every event that came before the reply into its own queue, off the
// connection, where the framework's poll no longer sees it. For the app's tests only (it links
// the framework); main thread.
#pragma once

// Does nothing without an X display.
void FrameworkRoundTrip();
