#pragma once
// One writer into the mixer at a time. The preset window's work (a backup, a restore, a request
// waiting for its answer) and a firmware run each go on while their window is closed; while one
// is under way the other window starts nothing, keeps its controls locked and says why, and it
// works again as soon as the work ends. The two windows reach each other only through these
// functions and the globals saveLoadView and fmUpdateVctl.
//
// Main thread only; no locks.

namespace util {

// A firmware run is under way (its window shown or not, the reboot countdown included).
bool firmwareRunUnderWay();
// The preset window's own work into the mixer is under way.
bool presetWorkUnderWay();
// Another window closed: the preset window's controls are enabled again, unless something holds
// them (its own busy state or transfer, or a firmware run).
void enablePresetWindowIfIdle();
// The preset window's work may have ended: a firmware window it held works again.
void presetWorkMayHaveEnded();
// The firmware run has ended (told by the firmware window once it runs no more): a preset window
// it held works again.
void firmwareRunEnded();

}  // namespace util
