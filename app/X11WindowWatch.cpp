// The framework declares its X11 internals (the display, the loaded Xlib functions, its lock)
// only for code that asks for them before its first include.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/X11WindowWatch.h"

#include <juce_gui_basics/juce_gui_basics.h>
// After the framework's headers: this one is written for inclusion after them.
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <cstdint>

namespace Kelvora {
namespace Updater {

namespace {

::Display* FrameworkDisplay()
{
    juce::XWindowSystem* system = juce::XWindowSystem::getInstanceWithoutCreating();
    return system != nullptr ? system->getDisplay() : nullptr;
}

// Swallows the error of the one request that asks after a window that may be gone; Xlib's
// default handler would end the process.
int IgnoreError(::Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

void X11WindowWatch::DispatchQueuedEvents()
{
    ::Display* display = FrameworkDisplay();
    if (display == nullptr)
        return;
    int queued = 0;
    int connection = -1;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        juce::X11Symbols* x = juce::X11Symbols::getInstance();
        queued = x->xEventsQueued(display, QueuedAlready);
        connection = x->xConnectionNumber(display);
    }
    // The handler registered for the connection drains Xlib's queue (XPending counts the events
    // it holds) whether or not the connection itself is readable.
    if (queued > 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(connection);
}

bool X11WindowWatch::WindowExists(void* nativeHandle)
{
    ::Display* display = FrameworkDisplay();
    if (display == nullptr)
        return true;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    juce::X11Symbols* x = juce::X11Symbols::getInstance();
    // The call waits for its reply, so its error is handled before the framework's handler is
    // back; errors of earlier requests that arrive meanwhile are swallowed, as that handler does.
    const XErrorHandler previous = x->xSetErrorHandler(IgnoreError);
    XWindowAttributes attributes;
    const Status found =
        x->xGetWindowAttributes(display, static_cast<::Window>(reinterpret_cast<uintptr_t>(nativeHandle)), &attributes);
    x->xSetErrorHandler(previous);
    return found != 0;
}

} // namespace Updater
} // namespace Kelvora
