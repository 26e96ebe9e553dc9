#pragma once
// The firmware window as the window switcher reaches it: its connection lamp and the window
// itself. The firmware window implements it and registers itself in fmUpdateVctl while it lives.

#include "platform/UiServices.h"

#include <string>

namespace util {

class FirmwareWindow {
public:
    virtual ~FirmwareWindow();

    // Lights the connection lamp exactly while frames can be sent to the mixer.
    virtual void syncStatusLCD() = 0;
    virtual platform::ModalWindow& window() = 0;
    // What the window is writing into the mixer now, as a sentence for the quit question; empty
    // while it writes nothing.
    virtual std::string writingToMixer() const { return {}; }
    // A run is under way, from the Program click to its end, pauses and the reboot countdown
    // included, the window shown or not.
    virtual bool runUnderWay() const { return false; }
    // The preset window's work into the mixer holds Program: it is disabled and the status line
    // says why, until presetWorkEnded tells that the work has ended.
    virtual void presetWorkHolds() {}
    virtual void presetWorkEnded() {}
};

}  // namespace util

// The firmware window while it exists; null until it registers itself.
extern util::FirmwareWindow* fmUpdateVctl;
