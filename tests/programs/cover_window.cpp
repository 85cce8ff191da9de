// Covers an X window for a moment with one of another colour, which no window manager handles
// (override-redirect), and uncovers it again: the window's program must then draw the uncovered
// part anew, which it can only do while its event loop runs. Unlike an unmap and a map of the
// window itself, this leaves the window as a window manager manages it. The display is $DISPLAY.
//
// Usage: cover_window WINDOW_ID
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: cover_window WINDOW_ID\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cover_window: cannot open the display\n");
        return 1;
    }
    const Window target = std::strtoul(argv[1], nullptr, 0);
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    int x = 0;
    int y = 0;
    Window child = None;
    if (XGetWindowAttributes(display, target, &attributes) == 0
        || !XTranslateCoordinates(display, target, root, 0, 0, &x, &y, &child)) {
        std::fprintf(stderr, "cover_window: no window %s\n", argv[1]);
        XCloseDisplay(display);
        return 1;
    }
    XSetWindowAttributes cover{};
    cover.override_redirect = True;
    // Magenta: a colour that no drawing of the window has.
    cover.background_pixel = 0xff00ff;
    const Window covering = XCreateWindow(display, root, x, y, static_cast<unsigned>(attributes.width),
                                          static_cast<unsigned>(attributes.height), 0, CopyFromParent, InputOutput,
                                          CopyFromParent, CWOverrideRedirect | CWBackPixel, &cover);
    XMapRaised(display, covering);
    XSync(display, False);
    XDestroyWindow(display, covering);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
