// A private X server (Xvfb) for one test, so that tests running at the same time never see each
// other's windows, with what a user's eyes and hands stand in for: screenshots read from the
// server's own screen memory (a file), pointer clicks and keys with xdotool, and on request a
// window manager (openbox) as on a desktop. Every tool run is a child process with a time-out.
#pragma once

#include "tests/support/TempDir.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class StartedChild;

// RGB pixels of a screenshot.
struct Screenshot
{
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    // 0xRRGGBB; 0 outside the image.
    uint32_t Pixel(int x, int y) const;
};

// A top-level window as the X server has it: its position on the screen is that of its content,
// inside any frame that a window manager put around it.
struct XWindow
{
    std::string id;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class XvfbServer
{
public:
    // Starts Xvfb on a display number that it picks itself, 1024x768 in 24-bit colour. Throws
    // std::runtime_error when it is not ready within 30 seconds.
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    static bool Available();
    static bool WindowManagerAvailable();
    // ":N", the DISPLAY value for the programs under test.
    const std::string& Display() const { return display; }

    // The mapped windows whose name is exactly `name`, as they are now; with a `pid`, only those
    // that process marks as its own (_NET_WM_PID, which the framework sets).
    std::vector<XWindow> Windows(const std::string& name, int pid = 0) const;
    // Waits until one such window is mapped, one that `accept` takes when it is given; false when
    // none is after `limitSeconds`.
    bool WaitForWindow(const std::string& name, XWindow& window, int limitSeconds = 30, int pid = 0,
                       const std::function<bool(const XWindow&)>& accept = nullptr) const;
    // The whole screen as it is now, read without a child process, so that a short state is
    // caught on a busy machine too; empty (width 0) when it cannot be read.
    Screenshot Capture() const;
    // Moves the pointer to the screen position and clicks the left button there.
    bool Click(int x, int y) const;
    // Clicks the left button where the pointer already is: for clicks that follow one another at
    // the same place (a synchronous move to where the pointer is waits for motion that never comes).
    bool ClickInPlace() const;
    bool MovePointer(int x, int y) const;
    // What a window manager sends when the user presses a window's close button.
    bool RequestClose(const XWindow& window) const;
    // Presses keys as a person does, through the server (a window manager's key bindings see
    // them): xdotool's names, "alt+F4".
    bool PressKeys(const std::string& keys) const;
    // Destroys the window from this other client, as "xdotool windowclose" does, and returns once
    // the server has done it (so its program has been told); false when it has not in 30 s.
    bool DestroyWindow(const XWindow& window) const;
    // Covers the window for a moment with another, which leaves the covered part to its program
    // to draw anew: what it shows afterwards is what its program drew since. A window manager
    // does not take part (an unmap and a map of the window would have it manage the window anew,
    // with a geometry of its choosing).
    bool CoverAndUncover(const XWindow& window) const;
    // Has the X server keep the window's content from now on in a pixmap that outlives the window
    // (Composite; the screen shows the window as before), until the window is destroyed: what a
    // program shows just before its window closes is then seen however slowly the test looks.
    // False when that could not be set up. One window at a time.
    bool KeepLastImage(const XWindow& window);
    // The kept window's content as it was when the window went, in the window's own coordinates;
    // waits until it has gone. Empty (width 0) when it was not kept or has not gone within
    // `limitSeconds`.
    Screenshot LastImage(int limitSeconds = 60);
    // Kills the client that owns the window, as "xdotool windowkill" (XKillClient) does: the server
    // closes that program's connection. Returns once the server has done it (the window is gone);
    // false when it has not in 30 s.
    bool KillClient(const XWindow& window) const;
    // Ends the X server (and its window manager) now, as a logout does, and returns once it has
    // ended: every client's connection is closed. The object is then of no further use.
    void Stop();

    // Starts openbox on this server, with its default configuration, and waits until its start-up
    // is over and it manages the windows mapped from then on; false when it is not ready within
    // 20 seconds. It ends before the server.
    bool StartWindowManager();
    // Where openbox's close button is on the frame of `window` (its default theme: the right end
    // of the title bar above the content).
    static void CloseButtonOf(const XWindow& window, int& x, int& y);

private:
    bool Tool(const std::string& program, const std::vector<std::string>& arguments, std::string* out = nullptr) const;

    int pid = -1;
    int windowManager = -1;
    // The program that keeps a window's last image, and where it puts it.
    std::unique_ptr<StartedChild> imageKeeper;
    TempDir keptImage;
    // Where the server keeps its screen memory, as an XWD file it writes to as it draws.
    TempDir screenMemory;
    std::unique_ptr<TempDir> wmHome;
    std::string display;
};
