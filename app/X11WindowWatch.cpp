// The framework declares its X11 internals (the display, the loaded Xlib functions, its lock)
// only for code that asks for them before its first include.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/X11WindowWatch.h"

#include "common/CLog.h"

#include <juce_gui_basics/juce_gui_basics.h>
// After the framework's headers: this one is written for inclusion after them.
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdint>

// Last: Xlib's own view of a display (its request buffer), whose min and max macros would break
// any standard header included after it.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace Kelvora {
namespace Updater {

namespace {

::Display* FrameworkDisplay()
{
    juce::XWindowSystem* system = juce::XWindowSystem::getInstanceWithoutCreating();
    return system != nullptr ? system->getDisplay() : nullptr;
}

// Set by Xlib's handler on the thread whose call found the loss (the main thread, the one that
// calls Xlib); read by the main thread.
std::atomic<bool> connectionLost{false};

// Xlib's XSetAfterFunction, found with its exit handler's setter.
using SetAfterFunction = int (*(*)(::Display*, int (*)(::Display*)))(::Display*);
SetAfterFunction setAfterFunction = nullptr;

// Where a display's last request points once its buffer is emptied: a request type that none of
// Xlib's merging of drawing requests matches.
xReq noRequest = {};

// After the loss Xlib sends nothing, but still appends each request to the display's buffer and
// never empties it: a full buffer then ends in a null request (a crash). Emptying it after every
// call, and once at the loss, keeps one call's requests at most in it. No lock is taken: only the
// main thread calls Xlib, and taking the display's lock here would call this function again.
void DiscardRequests(::Display* display)
{
    display->bufptr = display->buffer;
    display->last_req = reinterpret_cast<char*>(&noRequest);
}

int DiscardRequestsAfterLoss(::Display* display)
{
    if (connectionLost.load())
        DiscardRequests(display);
    return 0;
}

// Replaces the framework's handler, which would stop the event loop (and so end the run with
// the installer still running); Xlib calls the exit handler next.
int OnConnectionError(::Display*)
{
    return 0;
}

// Xlib's default here is exit(1). Returning marks the display broken instead: its calls return at
// once from then on. Xlib may report the same loss again.
void OnConnectionLost(::Display* display, void*)
{
    if (!connectionLost.exchange(true)) {
        DiscardRequests(display);
        setAfterFunction(display, DiscardRequestsAfterLoss);
        // The descriptor stays readable (at its end) for ever: polled on, it would keep the loop
        // busy.
        juce::LinuxEventLoop::unregisterFdCallback(juce::X11Symbols::getInstance()->xConnectionNumber(display));
        Logger()->Error("app", "The connection to the X server is lost; the window is gone with it.");
    }
    // Xlib (1.8.4 to 1.8.12 at least) releases the display's lock before its handlers and returns
    // without taking it back, though the call that found the loss holds it and releases it again.
    LockDisplay(display);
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
    if (connectionLost.load())
        return false;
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

bool X11WindowWatch::ConnectionLost()
{
    if (connectionLost.load())
        return true;
    ::Display* display = FrameworkDisplay();
    if (display == nullptr)
        return false;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        juce::X11Symbols::getInstance()->xSync(display, False);
    }
    return connectionLost.load();
}

void X11WindowWatch::OutliveConnectionLoss()
{
    ::Display* display = FrameworkDisplay();
    if (display == nullptr)
        return;
    // The framework loads Xlib itself and binds neither function: the library it loaded is asked,
    // and stays loaded by the framework until after its display is closed.
    using SetExitHandler = void (*)(::Display*, XIOErrorExitHandler, void*);
    void* xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (xlib == nullptr)
        return;
    auto setExitHandler = reinterpret_cast<SetExitHandler>(dlsym(xlib, "XSetIOErrorExitHandler"));
    setAfterFunction = reinterpret_cast<SetAfterFunction>(dlsym(xlib, "XSetAfterFunction"));
    if (setExitHandler != nullptr && setAfterFunction != nullptr) {
        // The handler is the process's: the framework set its own when it opened the display.
        juce::X11Symbols::getInstance()->xSetIOErrorHandler(OnConnectionError);
        setExitHandler(display, OnConnectionLost, nullptr);
    }
    dlclose(xlib);
}

} // namespace Updater
} // namespace Kelvora
