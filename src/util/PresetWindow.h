#pragma once
// The preset window as the window switcher and the main window reach it: its busy lock, its list,
// its connection lamp, its channel boxes, the window itself and who hears that it closes. The
// preset window implements it and registers itself in saveLoadView while it lives.

#include "platform/UiServices.h"

#include <string>

namespace util {

// Told that a window is closing, in place of the window ending its own modal run.
class WindowDelegate {
public:
    virtual ~WindowDelegate();
    virtual void windowWillClose() = 0;
};

class PresetWindow {
public:
    virtual ~PresetWindow();

    // true enables every control of the window, false disables them.
    virtual void LockGUI(bool enable) = 0;
    // Refills the list of the selected preset type from the stored names.
    virtual void UpdatePresetList() = 0;
    // Lights the connection lamp exactly while frames can be sent to the mixer.
    virtual void syncStatusLCD() = 0;
    // Enables the channel boxes that the selected preset type uses and disables the others.
    virtual void setFalse() = 0;
    // The preset lists were just asked for: while the request could go out, the window waits for
    // them as for a Recall (busy, its watchdog, the failure text when they do not all come).
    virtual void waitForPresetLists() {}
    virtual platform::ModalWindow& window() = 0;
    // From now on the window's close goes to delegate (null: the window ends its modal run itself).
    virtual void setDelegate(WindowDelegate* delegate) = 0;
    // What the window is writing into the mixer now, as a sentence for the quit question; empty
    // while it writes nothing (quitting then leaves no memory half-written).
    virtual std::string writingToMixer() const { return {}; }
    // A whole-memory backup or restore is under way: its own end (the last packet, a failure,
    // the watchdog, a lost link) enables the controls, and nothing else unlocks them meanwhile.
    virtual bool memoryTransferUnderWay() const { return false; }
    // The window's own work into the mixer still under way: a backup or a restore, or a request
    // that went out and waits for its answer (a Load, a write, a rename, a Recall or the lists
    // read on opening). It goes on while the window is closed, keeps the window locked when it
    // opens again, and holds the firmware window's Program until it ends (its answer, the
    // watchdog, a lost link).
    virtual bool waitsForMixer() const { return false; }
    // The window is busy with anything, a delete waiting for its watchdog included.
    virtual bool isBusy() const { return false; }
    // The window opens while its own work or a firmware run holds it: its controls stay locked
    // and the status line says why.
    virtual void showWhyHeld() {}
    // The firmware run that held the mixer has ended: a window it held works again and, shown,
    // reads its lists.
    virtual void firmwareRunEnded() {}
    // The window switcher shows the window (true) until its modal run ends (false).
    virtual void setShown(bool) {}
};

}  // namespace util

// The preset window while it exists; null until it registers itself.
extern util::PresetWindow* saveLoadView;
