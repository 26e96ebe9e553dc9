// Which window's work holds the mixer, and telling the other one when it ends.

#include "util/MixerWork.h"

#include "util/FirmwareWindow.h"
#include "util/PresetWindow.h"

namespace util {

bool firmwareRunUnderWay() { return fmUpdateVctl && fmUpdateVctl->runUnderWay(); }

bool presetWorkUnderWay() { return saveLoadView && saveLoadView->waitsForMixer(); }

void enablePresetWindowIfIdle() {
    if (!saveLoadView || saveLoadView->isBusy() || saveLoadView->memoryTransferUnderWay() || firmwareRunUnderWay())
        return;
    saveLoadView->LockGUI(true);
}

void presetWorkMayHaveEnded() {
    if (fmUpdateVctl && !presetWorkUnderWay()) fmUpdateVctl->presetWorkEnded();
}

void firmwareRunEnded() {
    if (saveLoadView) saveLoadView->firmwareRunEnded();
}

}  // namespace util
