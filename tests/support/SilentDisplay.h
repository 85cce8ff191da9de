// An X display that accepts a connection and never answers it: a program that opens the display
// waits in the connection's set-up until the test closes the connection. For tests of what a
// program does while its display opens. It listens in the abstract namespace under the name that
// Xlib tries first for ":N", on a display number from 1000 on that nothing else holds.
#pragma once

#include <string>

class SilentDisplay
{
public:
    // Throws std::runtime_error when no display number can be taken.
    SilentDisplay();
    ~SilentDisplay();
    SilentDisplay(const SilentDisplay&) = delete;
    SilentDisplay& operator=(const SilentDisplay&) = delete;

    // ":N", the DISPLAY value for the program under test.
    const std::string& Display() const { return display; }
    // Waits until a client has connected, been accepted and sent its set-up request, so that it
    // now waits for the answer; false when none has after `limitSeconds`.
    bool WaitForClient(int limitSeconds = 60);
    // Closes the accepted connection (the client reads its end) and stops listening, so that a
    // later connect to the display is refused.
    void Close();

private:
    int listener = -1;
    int client = -1;
    std::string display;
};
