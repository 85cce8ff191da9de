// Keeps the last image of an X window: has the X server draw the window into a pixmap of its own
// (Composite's automatic redirection, which still shows it on the screen as before), holds that
// pixmap, and once the window is destroyed writes the pixmap's content, which outlives the window,
// to FILE as a binary PPM. FILE.ready is made once the window is watched. The display
// is $DISPLAY.
//
// Usage: keep_window_image WINDOW_ID FILE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

bool badWindow = false;

int NoteError(Display*, XErrorEvent*)
{
    badWindow = true;
    return 0;
}

// The pixmap that holds the window's content now; None when the window has none (not viewable).
Pixmap NameContent(Display* display, Window window)
{
    badWindow = false;
    const Pixmap content = XCompositeNameWindowPixmap(display, window);
    XSync(display, False);
    return badWindow ? None : content;
}

bool WriteImage(Display* display, Pixmap content, const std::string& file)
{
    Window root = None;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    if (!XGetGeometry(display, content, &root, &x, &y, &width, &height, &border, &depth))
        return false;
    XImage* image = XGetImage(display, content, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr)
        return false;
    std::string pixels;
    pixels.reserve(static_cast<size_t>(width) * height * 3);
    for (unsigned row = 0; row < height; ++row) {
        for (unsigned column = 0; column < width; ++column) {
            const unsigned long pixel = XGetPixel(image, static_cast<int>(column), static_cast<int>(row));
            pixels += static_cast<char>((pixel >> 16) & 0xff);
            pixels += static_cast<char>((pixel >> 8) & 0xff);
            pixels += static_cast<char>(pixel & 0xff);
        }
    }
    XDestroyImage(image);
    // Written under another name first: a reader never sees half of it.
    {
        std::ofstream out(file + ".writing", std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n" << pixels;
        if (!out.flush())
            return false;
    }
    return std::rename((file + ".writing").c_str(), file.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "Usage: keep_window_image WINDOW_ID FILE\n");
        return 2;
    }
    const std::string file = argv[2];
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "keep_window_image: cannot open the display\n");
        return 1;
    }
    int eventBase = 0;
    int errorBase = 0;
    if (!XCompositeQueryExtension(display, &eventBase, &errorBase)) {
        std::fprintf(stderr, "keep_window_image: the X server has no Composite extension\n");
        return 1;
    }
    XSetErrorHandler(NoteError);
    const Window window = std::strtoul(argv[1], nullptr, 0);
    // Events first, so that an unmap that comes while the rest is set up is not missed.
    XSelectInput(display, window, StructureNotifyMask);
    XCompositeRedirectWindow(display, window, CompositeRedirectAutomatic);
    Pixmap content = NameContent(display, window);
    if (content == None) {
        std::fprintf(stderr, "keep_window_image: no window %s on screen\n", argv[1]);
        return 1;
    }
    std::ofstream(file + ".ready").put('1');
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ConfigureNotify || event.type == MapNotify) {
            // A new size or a new mapping gives the window a new pixmap.
            const Pixmap renamed = NameContent(display, window);
            if (renamed != None) {
                XFreePixmap(display, content);
                content = renamed;
            }
        } else if (event.type == DestroyNotify) {
            // Unmapped first or not, the pixmap holds what the window showed last.
            const bool written = WriteImage(display, content, file);
            XCloseDisplay(display);
            return written ? 0 : 1;
        }
    }
}
