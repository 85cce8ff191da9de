#include "app/JUCEUpdaterApplication.h"

#include "app/X11WindowWatch.h"
#include "platform/Environment.h"
#include "platform/Process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace Kelvora {
namespace Updater {

std::vector<Platform::QuotedArgument> JUCEUpdaterApplication::relaunchArguments;
bool JUCEUpdaterApplication::relaunchRequested = false;

namespace {

[[noreturn]] void UsageError()
{
    std::cout << "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]" << std::endl;
    std::cout << "Example: updater --product-sku myproduct -- \"/Application/Kelvora/My Product.app\" myarg1 myarg2"
              << std::endl;
    std::exit(1);
}

// The window can only be placed on a screen: without one the framework has no primary display.
// An unset DISPLAY names none (the framework would try ":0.0", which may be anyone's server).
// A start that fails like the others, with exit code 1, before the server is asked or anything
// is written, and with one fixed line: the variable's text is not ours to print.
void RequireDisplay()
{
    std::string name;
    const char* problem = nullptr;
    if (!Platform::GetEnvironmentVariable("DISPLAY", name) || name.empty())
        problem = "Cannot open an X display: DISPLAY is not set.";
    else if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        problem = "Cannot open the X display that DISPLAY names.";
    if (problem == nullptr)
        return;
    std::cerr << problem << std::endl;
    std::exit(1);
}

} // namespace

void JUCEUpdaterApplication::initialise(const juce::String&)
{
    // First: a signal must never end the process by its default action. Until the display is
    // open, nothing has begun, and a signal ends the run at once, also while the opening waits on
    // a server that does not answer; from then on the window reads it.
    signals = std::make_unique<TerminationSignals>();
    signals->EndAtOnce(true);

    bool afterSeparator = false;
    bool expectingSku = false;
    bool expectingServer = false;
    std::string sku;
    std::string server;
    for (const juce::String& argument : getCommandLineParameterArray()) {
        if (afterSeparator) {
            relaunchArguments.emplace_back(argument.toStdString());
        } else if (expectingSku) {
            sku = argument.toStdString();
            expectingSku = false;
        } else if (expectingServer) {
            server = argument.toStdString();
            expectingServer = false;
        } else if (argument == "--product-sku") {
            expectingSku = true;
        } else if (argument == "--server") {
            expectingServer = true;
        } else if (argument == "--") {
            afterSeparator = true;
        }
    }
    if (expectingSku || sku.empty())
        UsageError();
    RequireDisplay();
    X11WindowWatch::OutliveConnectionLoss();
    signals->EndAtOnce(false);

    lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());
    mainWindow = std::make_unique<UpdaterWindow>(sku, server, [this] { return signals->Take(); });
    mainWindow->Start();
    signals->Listen([this] {
        if (mainWindow != nullptr)
            mainWindow->closeButtonPressed();
    });
}

void JUCEUpdaterApplication::shutdown()
{
    if (mainWindow != nullptr)
        relaunchRequested = mainWindow->IsRelaunchRequested();
    mainWindow.reset();
    signals.reset();
    juce::Desktop::getInstance().setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String&)
{
}

std::vector<std::string> JUCEUpdaterApplication::GetRelaunchArguments()
{
    std::vector<std::string> quoted;
    for (const Platform::QuotedArgument& argument : relaunchArguments)
        quoted.push_back(argument.Quoted());
    return quoted;
}

std::vector<std::string> JUCEUpdaterApplication::GetRelaunchTexts()
{
    std::vector<std::string> texts;
    for (const Platform::QuotedArgument& argument : relaunchArguments)
        texts.push_back(argument.Text());
    return texts;
}

bool JUCEUpdaterApplication::IsRelaunchRequested()
{
    return relaunchRequested;
}

juce::JUCEApplicationBase* CreateApplication()
{
    return new JUCEUpdaterApplication();
}

void RelaunchProduct(const std::vector<std::string>& texts)
{
    // A Windows program's own command-line parsing gives it back the texts it was started with;
    // here they are passed as they are, the program's path first.
    if (!texts.empty() && !texts.front().empty() && Platform::StartDetachedProcess(texts.front(), texts)) {
        // What was written is kept; nothing else of the exit-time clean-up runs.
        std::cout.flush();
        std::fflush(stdout);
        _exit(0);
    }
    std::exit(1);
}

} // namespace Updater
} // namespace Kelvora
