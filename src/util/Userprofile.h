#pragma once
// The message bus: the notification "vidod.update.k42-go" on the default notification centre,
// carrying a new Userprofile for every message. Delivery is synchronous: every observer has run
// when Duziz::sendMsg returns.

#include <cstdint>
#include <memory>

// The payload of a message: the message code and its argument (a board, packet or block number,
// or a preset type; 0 where the code has none).
struct Userprofile {
    int32_t cmdType = 0;
    int32_t mpos = 0;
};

// The notification's object is a std::shared_ptr<const Userprofile>.
using UserprofilePtr = std::shared_ptr<const Userprofile>;

inline constexpr const char* kMessageBusName = "vidod.update.k42-go";

// Posted by the main window, with no object, each time frames to the mixer start or stop being
// possible (the link is up and, on the serial line, switched on by Connect): the windows' lamps
// follow it.
inline constexpr const char* kLinkStateNotification = "varnel.link.can-send";

// The codes carried in cmdType.
enum MessageCode : int32_t {
    MSG_PRESET_LIST_LOADED = 256,
    MSG_BACKUP_PACKET = 257,
    MSG_PRESET_BUSY = 258,
    MSG_PRESET_IDLE = 259,
    MSG_PRESET_RECEIVED = 260,
    MSG_PRESET_WRITTEN = 261,
    MSG_RESTORE_PACKET = 262,
    MSG_DISCONNECTED = 263,
    MSG_BOARD_FAILED = 264,
    MSG_BOARD_DONE = 265,
    MSG_BLOCK_SENT = 273,
    // The preset that came with 260 was written to the file chosen in the save panel.
    MSG_PRESET_SAVED = 274,
    // The preset that came with 260 was not written to a file: mpos kPresetSaveCancelled or
    // kPresetSaveFailed (a "Warning!" that says why follows).
    MSG_PRESET_NOT_SAVED = 275,
    // A file the user chose to send to the mixer was refused, and nothing was sent: mpos
    // kRefusedPresetFile or kRefusedBackupFile (a "Warning!" that says why follows).
    MSG_FILE_REFUSED = 276,
    // The answer the operation under way waits for reached the link damaged and was dropped: it
    // will not come, so the operation has failed now rather than at its watchdog. mpos is the
    // reply's command byte: 0x18 a preset list, 0x32 preset data, 0x33 a preset stored, 0x30 a
    // restore acknowledgement, 0xFA, 0xF0, 0xFB or 0xF1 a firmware acknowledgement. (A damaged
    // backup packet ends the backup in the link itself, with 259 and its warning.)
    MSG_REPLY_DAMAGED = 277,
};

// The positions of MSG_PRESET_NOT_SAVED and MSG_FILE_REFUSED.
inline constexpr int32_t kPresetSaveCancelled = 0;
inline constexpr int32_t kPresetSaveFailed = 1;
inline constexpr int32_t kRefusedPresetFile = 0;
inline constexpr int32_t kRefusedBackupFile = 1;
