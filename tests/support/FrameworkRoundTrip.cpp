// The framework declares its X11 internals only for code that asks before its first include.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "tests/support/FrameworkRoundTrip.h"

#include <juce_gui_basics/juce_gui_basics.h>

void FrameworkRoundTrip()
{
    juce::XWindowSystem* system = juce::XWindowSystem::getInstanceWithoutCreating();
    if (system == nullptr || system->getDisplay() == nullptr)
        return;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    juce::X11Symbols::getInstance()->xSync(system->getDisplay(), False);
}
