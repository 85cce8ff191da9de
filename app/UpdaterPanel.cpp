/*
 * Builds the panel's label, bar and two buttons, registers the panel as the one listener of both
 * buttons, and places all four children on each resize. The buttons start hidden, so only the
 * label and bar show until ShowButtons swaps the bar for the buttons. SetProgress only stores the
 * value, which the bar, built over that member, reads itself.
 */
#include "app/UpdaterPanel.h"

#include <algorithm>
#include <utility>

namespace Kelvora {
namespace Updater {

namespace {

constexpr int maxBarHeight = 30;
constexpr int barMargin = 10;
constexpr int buttonWidth = 110;
constexpr int buttonHeight = 24;

} // namespace

UpdaterPanel::UpdaterPanel(const std::string& name, Callback launchCallback, Callback quitCallback)
    : juce::Component(name),
      messageLabel("message", ""),
      progressBar(progress),
      launchButton("Launch Installer"),
      quitButton("Quit"),
      launchCallback(std::move(launchCallback)),
      quitCallback(std::move(quitCallback))
{
    messageLabel.setJustificationType(juce::Justification::centred);
    messageLabel.setComponentID("message");
    progressBar.setComponentID("progress");
    launchButton.setComponentID("launch");
    quitButton.setComponentID("quit");
    launchButton.addListener(this);
    quitButton.addListener(this);
    addAndMakeVisible(messageLabel);
    addAndMakeVisible(progressBar);
    // Added but hidden: ShowButtons shows them in the bar's place.
    addChildComponent(launchButton);
    addChildComponent(quitButton);
}

UpdaterPanel::~UpdaterPanel()
{
    // Taken off before the member buttons are destroyed, so neither button is left calling a panel
    // that is being torn down.
    launchButton.removeListener(this);
    quitButton.removeListener(this);
}

void UpdaterPanel::SetMessage(const std::string& text)
{
    // JUCE 7 reads a std::string as UTF-8, which is the ASCII text itself for the window's texts.
    messageLabel.setText(juce::String(text), juce::sendNotificationAsync);
}

void UpdaterPanel::SetProgress(double value)
{
    progress = value;
}

void UpdaterPanel::ShowButtons(bool show)
{
    progressBar.setVisible(!show);
    launchButton.setVisible(show);
    quitButton.setVisible(show);
}

void UpdaterPanel::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int half = h / 2;
    const int barHeight = std::min(half, maxBarHeight);
    // For the 300 by 100 panel: half is 50, the bar is 30 high and base is 75, so the bar spans y
    // 45 to 75 and the buttons sit at x 20 and x 170, y 51.
    const int base = (3 * h) / 4;
    messageLabel.setBounds(0, 0, w, half);
    progressBar.setBounds(barMargin, base - barHeight, w - 2 * barMargin, barHeight);
    launchButton.setBounds(w / 4 - buttonWidth / 2, base - buttonHeight, buttonWidth, buttonHeight);
    quitButton.setBounds((3 * w) / 4 - buttonWidth / 2, base - buttonHeight, buttonWidth, buttonHeight);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    // One listener serves both buttons, so the sender is told apart by its address.
    if (button == &launchButton) {
        if (launchCallback)
            launchCallback();
    } else if (button == &quitButton) {
        if (quitCallback)
            quitCallback();
    }
}

} // namespace Updater
} // namespace Kelvora
