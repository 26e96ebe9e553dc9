#include "util/Duziz.h"

#include "platform/testing/ScriptedUiServices.h"
#include "support/TestFiles.h"
#include "support/UserPrivileges.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::Bytes;
using testsupport::readFile;
using testsupport::TempDir;

TEST(Duziz, StrToArrayFillsExactlyTheFieldWithSpacesAndNoTerminator) {
    struct Case {
        const char* source;
        int width;
        const char* expected;  // the whole field
    } cases[] = {
        {"AB", 4, "AB  "},
        {"EXACT16CHARSXXXX", 16, "EXACT16CHARSXXXX"},
        {"TWENTY-CHARACTERS-XX", 16, "TWENTY-CHARACTER"},
        {"", 3, "   "},
    };
    for (const auto& c : cases) {
        unsigned char field[24];
        memset(field, 0xAA, sizeof field);
        Duziz::strToArray(field, c.source, c.width);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(field), c.width), c.expected) << c.source;
        EXPECT_EQ(field[c.width], 0xAA) << "nothing written past the field for " << c.source;
    }
}

TEST(Duziz, ByteTostrDecodesExactlyLengthBytesOfValidUtf8) {
    struct Case {
        std::string bytes;
        int length;
        std::optional<std::string> expected;
    } cases[] = {
        {"Preset 1        ", 16, "Preset 1        "},
        {std::string("abc\0def", 7), 7, std::string("abc\0def", 7)},  // a zero byte stays part of the text
        {"abcdef", 3, "abc"},
        {"Gr\xC3\xBC\xC3\x9F", 6, "Gr\xC3\xBC\xC3\x9F"},
        {"cut \xC3", 5, std::nullopt},                  // a character cut at the end
        {"bad \xFF byte", 10, std::nullopt},
        {"\xC0\xAF", 2, std::nullopt},                   // overlong form
        {"\xED\xA0\x80", 3, std::nullopt},               // surrogate
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Duziz::ByteTostr(c.bytes.data(), c.length), c.expected) << c.bytes;
    }
}

TEST(Duziz, RoundHalvesUpAndTruncatesNegatives) {
    struct Case {
        double value;
        int decimals;
        double expected;
    } cases[] = {
        {0.995, 2, 1.0}, {0.994, 2, 0.99}, {0.5, 0, 1.0}, {0.125, 2, 0.13},
        {-0.126, 2, -0.12}, {0.0, 2, 0.0}, {0.3333, 2, 0.33}, {1.0, 2, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(Duziz::round(c.value, c.decimals), c.expected) << c.value << " to " << c.decimals;
    }
}

TEST(Duziz, FileSizeIsZeroWhereNothingExists) {
    TempDir dir;
    EXPECT_EQ(Duziz::fileSize(dir / "missing"), 0);
    std::ofstream(dir / "five", std::ios::binary) << "12345";
    EXPECT_EQ(Duziz::fileSize(dir / "five"), 5);
    // Sizes that a 32-bit number would turn negative or cut down to a small one.
    for (const int64_t size : {int64_t{2} << 30, (int64_t{4} << 30) + 5}) {
        testsupport::writeSparseFile(dir / "sparse", static_cast<uint64_t>(size));
        EXPECT_EQ(Duziz::fileSize(dir / "sparse"), size);
    }
}

TEST(Duziz, ClearDataEmptiesAndIgnoresNull) {
    Bytes data{1, 2, 3};
    Duziz::clearData(&data);
    EXPECT_TRUE(data.empty());
    Duziz::clearData(nullptr);
}

TEST(Duziz, SaveFileWritesAndEmptiesOnlyWhenConfirmedAndWritten) {
    TempDir dir;
    platform::ScriptedUiServices ui;

    // Cancelled: nothing written, data kept.
    ui.answerSave(std::nullopt);
    Bytes data{1, 2, 3};
    EXPECT_FALSE(Duziz::saveFile("Save preset data to file", "sDsp", &data));
    EXPECT_EQ(data.size(), 3u);
    auto saves = ui.callsOf("save");
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].title, "Save preset data to file");
    EXPECT_EQ(saves[0].message, "NewfilesDsp");
    EXPECT_EQ(saves[0].options, std::vector<std::string>{"sDsp"});

    // Confirmed: written, then emptied.
    ui.answerSave(dir / "a.sDsp");
    EXPECT_TRUE(Duziz::saveFile("Save preset data to file", "sDsp", &data));
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(readFile(dir / "a.sDsp"), (Bytes{1, 2, 3}));

    // Confirmed but the write fails: the data is kept and the error says why.
    data = {4, 5};
    ui.answerSave(dir / "no-such-folder/b.sDsp");
    platform::Error error;
    EXPECT_FALSE(Duziz::saveFile("Save preset data to file", "sDsp", &data, &error));
    EXPECT_EQ(data, (Bytes{4, 5}));
    EXPECT_EQ(error.domain, platform::kPosixErrorDomain);
    EXPECT_EQ(error.code, ENOENT);
}

TEST(Duziz, WriteFileAtomicallyReplacesWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    std::ofstream(dir / "memory.mprt", std::ios::binary) << "old contents that are longer";
    const Bytes fresh{9, 8, 7};
    ASSERT_TRUE(writeFileAtomically(dir / "memory.mprt", fresh.data(), fresh.size(), nullptr));
    EXPECT_EQ(readFile(dir / "memory.mprt"), fresh);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

// The folder's own sync comes after the rename, before the save returns: the rename is an entry
// of the folder, and without the folder's sync a power cut can bring the old file back. A sync
// that fails leaves the file in place and says so; a file system that cannot sync a folder at all
// (EINVAL) has nothing to put on the disk.
TEST(Duziz, WriteFileAtomicallySyncsTheFolderOnceTheFileIsRenamedIntoIt) {
    struct Case {
        const char* name;
        bool existed;
        int syncError;        // errno of the folder's sync; 0 for none
        const char* warning;  // in the unsynced error's description; null for none
    };
    const Case cases[] = {
        {"a new file", false, 0, nullptr},
        {"a file replaced", true, 0, nullptr},
        {"a folder its file system cannot sync", true, EINVAL, nullptr},
        {"a new file whose folder fails to sync", false, EIO, "After a power cut the file may be lost"},
        {"a file replaced whose folder fails to sync", true, EIO, "After a power cut the earlier file may come back"},
    };
    const Bytes fresh{9, 8, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "show.mprt";
        if (c.existed) testsupport::writeFile(path, {1, 2});
        struct stat folder {};
        ASSERT_EQ(::stat(dir.path().c_str(), &folder), 0);
        int syncs = 0;
        util::detail::setFolderSync([&](int fd) {
            ++syncs;
            struct stat synced {};
            EXPECT_EQ(::fstat(fd, &synced), 0);
            EXPECT_TRUE(synced.st_dev == folder.st_dev && synced.st_ino == folder.st_ino) << "not the file's folder";
            EXPECT_EQ(readFile(path), fresh) << "synced before the rename";
            int entries = 0;
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
            EXPECT_EQ(entries, 1) << "synced with the temporary file still beside the file";
            if (c.syncError == 0) return ::fsync(fd);
            errno = c.syncError;
            return -1;
        });
        platform::Error error;
        platform::Error unsynced;
        const bool saved = writeFileAtomically(path, fresh.data(), fresh.size(), &error, &unsynced);
        util::detail::setFolderSync({});
        EXPECT_TRUE(saved) << error.toString();
        EXPECT_EQ(syncs, 1);
        EXPECT_EQ(readFile(path), fresh);
        if (c.warning) {
            EXPECT_EQ(unsynced.code, c.syncError);
            EXPECT_NE(unsynced.description.find(path + " is saved, but the system cannot confirm"), std::string::npos)
                << unsynced.description;
            EXPECT_NE(unsynced.description.find(c.warning), std::string::npos) << unsynced.description;
        } else {
            EXPECT_TRUE(unsynced.domain.empty()) << unsynced.toString();
        }
    }
}

// A folder the user may write but not read (a drop box) cannot be opened to be synced: the file is
// saved, and no warning blames the disk.
TEST(Duziz, WriteFileAtomicallyIntoAWriteOnlyFolderSavesWithoutAWarning) {
    TempDir dir;
    const std::string folder = dir / "drop";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0333), 0);  // its owner too may write it but not read it
    const Bytes fresh{9, 8, 7};
    platform::Error error;
    platform::Error unsynced;
    bool saved = false;
    {
        testsupport::UserPrivileges user;
        saved = writeFileAtomically(folder + "/show.mprt", fresh.data(), fresh.size(), &error, &unsynced);
    }
    ::chmod(folder.c_str(), 0755);
    EXPECT_TRUE(saved) << error.toString();
    EXPECT_EQ(readFile(folder + "/show.mprt"), fresh);
    EXPECT_TRUE(unsynced.domain.empty()) << unsynced.toString();
}

// A save that fails says what cannot be written: a file the user may not write, or the folder,
// where the file itself may be writable (the file is replaced by a new one made in its folder).
TEST(Duziz, WriteFileAtomicallySaysWhetherTheFileOrItsFolderCannotBeWritten) {
    struct Case {
        const char* name;
        mode_t file;    // 0: no file there yet
        mode_t folder;  // of the folder the file is saved in; 0: the folder does not exist
        int code;
        const char* says;  // the description, with @ for the folder's path and % for the file's
    };
    const Case cases[] = {
        {"a read-only file", 0444, 0755, EACCES,
         "The file % cannot be written (Permission denied). Choose another file, or a file you may write to."},
        {"a writable file in a folder the user may not write", 0644, 0555, EACCES,
         "The folder @ cannot be written (Permission denied). A file is saved by making a new one in its folder: "
         "choose a folder you may write to."},
        {"a new file in a folder the user may not write", 0, 0555, EACCES,
         "The folder @ cannot be written (Permission denied). A file is saved by making a new one in its folder: "
         "choose a folder you may write to."},
        {"a folder that does not exist", 0, 0, ENOENT,
         "No file can be made in the folder @ (No such file or directory)."},
    };
    const Bytes old{1, 2, 3};
    const Bytes fresh{9, 8, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir / "shows";
        const std::string path = folder + "/show.mprt";
        if (c.folder) fs::create_directory(folder);
        if (c.file) {
            testsupport::writeFile(path, old);
            ASSERT_EQ(::chmod(path.c_str(), c.file), 0);
        }
        if (c.folder) ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
        platform::Error error;
        bool saved = false;
        {
            // As a desktop user: root writes any file and any folder.
            testsupport::UserPrivileges user;
            saved = writeFileAtomically(path, fresh.data(), fresh.size(), &error);
        }
        if (c.folder) ::chmod(folder.c_str(), 0755);
        EXPECT_FALSE(saved);
        EXPECT_EQ(error.code, c.code);
        std::string says = c.says;
        if (const size_t at = says.find('@'); at != std::string::npos) says.replace(at, 1, folder);
        if (const size_t at = says.find('%'); at != std::string::npos) says.replace(at, 1, path);
        EXPECT_EQ(error.description, says);
        if (c.file) {
            EXPECT_EQ(readFile(path), old);
        }
    }
}

// The umask of the process for the length of a test.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

mode_t permissions(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(Duziz, WriteFileAtomicallyKeepsTheReplacedFilesPermissionsAndGivesANewFileTheUmasks) {
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // none: a new file
        mode_t umask;
        mode_t expected;
    };
    const Case cases[] = {
        {"a private backup stays private", 0600, 022, 0600},
        {"a file readable by the group stays so", 0640, 077, 0640},
        {"a file readable by all stays so under a strict umask", 0644, 077, 0644},
        {"a new file under umask 022", std::nullopt, 022, 0644},
        {"a new file under umask 077", std::nullopt, 077, 0600},
        {"a new file under umask 002", std::nullopt, 002, 0664},
    };
    const Bytes fresh{9, 8, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "show.mprt";
        if (c.existing) {
            testsupport::writeFile(path, {1});
            ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
        }
        ScopedUmask mask(c.umask);
        ASSERT_TRUE(writeFileAtomically(path, fresh.data(), fresh.size(), nullptr));
        EXPECT_EQ(readFile(path), fresh);
        EXPECT_EQ(permissions(path), c.expected) << std::oct << permissions(path);
    }
}

TEST(Duziz, WriteFileAtomicallyThroughASymbolicLinkWritesTheFileItLeadsTo) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> links;  // name, what it leads to
        const char* written;                                     // the file that gets the data
        bool existed;
    };
    const Case cases[] = {
        {"a link to a file beside it", {{"show.mprt", "kept/show.mprt"}}, "kept/show.mprt", true},
        {"a link by absolute path", {{"show.mprt", "@/kept/show.mprt"}}, "kept/show.mprt", true},
        {"a chain of two links", {{"show.mprt", "hop.mprt"}, {"hop.mprt", "kept/show.mprt"}}, "kept/show.mprt", true},
        {"a link to a file not made yet", {{"show.mprt", "kept/new.mprt"}}, "kept/new.mprt", false},
    };
    const Bytes fresh{9, 8, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::create_directories(dir / "kept");
        if (c.existed) {
            testsupport::writeFile(dir / c.written, {1, 2});
            ASSERT_EQ(::chmod((dir / c.written).c_str(), 0600), 0);
        }
        for (const auto& [name, target] : c.links) {
            const std::string to = target[0] == '@' ? dir.path() + (target + 1) : std::string(target);
            fs::create_symlink(to, dir / name);
        }
        ASSERT_TRUE(writeFileAtomically(dir / "show.mprt", fresh.data(), fresh.size(), nullptr));
        for (const auto& [name, target] : c.links) {
            EXPECT_TRUE(fs::is_symlink(dir / name)) << name << " stays a link";
        }
        EXPECT_EQ(readFile(dir / c.written), fresh);
        if (c.existed) {
            EXPECT_EQ(permissions(dir / c.written), 0600u);
        }
        int entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "kept")) ++entries;
        EXPECT_EQ(entries, 1) << "no temporary file left beside the file written";
    }
}

namespace {

// Users of the machine for the tests of files owned by others: the one who saves, a member of a
// group shared with another user as well as of its own.
constexpr uid_t kUser = 4242;
constexpr gid_t kUserGroup = 4242;
constexpr gid_t kSharedGroup = 4444;
constexpr uid_t kOther = 4343;
constexpr gid_t kOtherGroup = 4343;

struct SaveOutcome {
    bool saved = false;
    int code = 0;  // the error's, when not saved
};

// Saves bytes to path as kUser would, in a child process that takes that user's identity.
SaveOutcome saveAsUser(const std::string& path, const Bytes& bytes) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return {false, -1};
    const pid_t child = ::fork();
    if (child == 0) {
        SaveOutcome outcome{false, -1};
        const gid_t groups[] = {kSharedGroup};
        if (::setgroups(1, groups) == 0 && ::setresgid(kUserGroup, kUserGroup, kUserGroup) == 0 &&
            ::setresuid(kUser, kUser, kUser) == 0) {
            platform::Error error;
            outcome.saved = writeFileAtomically(path, bytes.data(), bytes.size(), &error);
            outcome.code = error.code;
        }
        [[maybe_unused]] const ssize_t written = ::write(pipe[1], &outcome, sizeof outcome);
        ::_exit(0);
    }
    ::close(pipe[1]);
    SaveOutcome outcome{false, -1};
    if (::read(pipe[0], &outcome, sizeof outcome) != static_cast<ssize_t>(sizeof outcome)) outcome = {false, -1};
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    return outcome;
}

}  // namespace

// A file of another owner, or one its owner made read-only, is replaced only where the user who
// saves may write it, and the file written keeps its owner and group as far as the user may give
// them: a backup saved over by a program started with sudo stays its owner's, and a file shared
// through a group stays in that group.
TEST(Duziz, WriteFileAtomicallyReplacesOnlyWhatTheUserMayWriteAndKeepsItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root makes files of other users";
    struct Case {
        const char* name;
        uid_t owner;  // of the file saved over
        gid_t group;
        mode_t mode;
        bool byRoot;  // saved by root (a program started with sudo); otherwise by kUser
        bool replaced;
        uid_t ownerAfter;
        gid_t groupAfter;
    };
    const Case cases[] = {
        {"one's own file", kUser, kUserGroup, 0640, false, true, kUser, kUserGroup},
        {"one's own read-only file is not replaced", kUser, kUserGroup, 0444, false, false, kUser, kUserGroup},
        {"another user's file one may only read is not replaced", kOther, kOtherGroup, 0644, false, false, kOther,
         kOtherGroup},
        {"another user's file shared through a group stays in the group", kOther, kSharedGroup, 0660, false, true,
         kUser, kSharedGroup},
        {"a private backup saved over with sudo stays its owner's", kUser, kUserGroup, 0600, true, true, kUser,
         kUserGroup},
    };
    const Bytes old{1, 2, 3};
    const Bytes fresh{9, 8, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The user's own folder.
        const std::string home = dir / "home";
        fs::create_directory(home);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(home.c_str(), kUser, kUserGroup), 0);
        const std::string path = home + "/show.mprt";
        testsupport::writeFile(path, old);
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);

        SaveOutcome outcome;
        if (c.byRoot) {
            platform::Error error;
            outcome.saved = writeFileAtomically(path, fresh.data(), fresh.size(), &error);
            outcome.code = error.code;
        } else {
            outcome = saveAsUser(path, fresh);
        }
        EXPECT_EQ(outcome.saved, c.replaced);
        if (!c.replaced) {
            EXPECT_EQ(outcome.code, EACCES);
        }
        EXPECT_EQ(readFile(path), c.replaced ? fresh : old);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_uid, c.ownerAfter);
        EXPECT_EQ(st.st_gid, c.groupAfter);
        int entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(home)) ++entries;
        EXPECT_EQ(entries, 1) << "no temporary file left beside the file";
    }
}

TEST(Duziz, OpenFileCallsTheHandlerOnlyForAConfirmedExistingFile) {
    TempDir dir;
    std::ofstream(dir / "x.mprt") << "x";
    platform::ScriptedUiServices ui;
    int calls = 0;
    auto handler = [&](const std::string& path, int arg) {
        ++calls;
        EXPECT_EQ(path, (dir / "x.mprt"));
        EXPECT_EQ(arg, 3);
        return true;
    };

    ui.answerOpen(std::nullopt);
    EXPECT_FALSE(Duziz::_openFile("mprt", 3, handler));  // cancelled
    ui.answerOpen(dir / "deleted.mprt");
    EXPECT_FALSE(Duziz::_openFile("mprt", 3, handler));  // file gone meanwhile
    ui.answerOpen(dir / "x.mprt");
    EXPECT_FALSE(Duziz::_openFile("mprt", 3, nullptr));  // no handler
    EXPECT_EQ(calls, 0);

    ui.answerOpen(dir / "x.mprt");
    EXPECT_TRUE(Duziz::_openFile("mprt", 3, handler));
    EXPECT_EQ(calls, 1);
    auto opens = ui.callsOf("open");
    ASSERT_EQ(opens.size(), 4u);
    EXPECT_EQ(opens[0].title, "Open file");
    EXPECT_EQ(opens[0].options, std::vector<std::string>{"mprt"});
}

TEST(Duziz, ShowModalMakesKeyRunsClosesAndActivates) {
    struct Window : platform::ModalWindow {
        std::vector<std::string> log;
        void makeKeyWindow() override { log.push_back("key"); }
        void closeWindow() override { log.push_back("close"); }
    } window;
    platform::ScriptedUiServices ui;
    ui.onModal([&](platform::ModalWindow&) {
        window.log.push_back("modal");
        return 0;
    });
    Duziz::showModal(window);
    EXPECT_EQ(window.log, (std::vector<std::string>{"key", "modal", "close"}));
    EXPECT_EQ(ui.calls().back().kind, "activate");
}

TEST(Duziz, SpinBarStatusShowsAndAnimatesTogether) {
    struct Indicator : platform::Spinner {
        bool visible = false, animating = false;
        void setSpinnerVisible(bool v) override { visible = v; }
        void setSpinnerAnimating(bool a) override { animating = a; }
    } indicator;
    Duziz::setSpinBarStatus(true, &indicator);
    EXPECT_TRUE(indicator.visible && indicator.animating);
    Duziz::setSpinBarStatus(false, &indicator);
    EXPECT_FALSE(indicator.visible || indicator.animating);
    Duziz::setSpinBarStatus(true, nullptr);
}

TEST(Duziz, NumberAndTextHelpers) {
    EXPECT_EQ(Duziz::preStr(0), "000");
    EXPECT_EQ(Duziz::preStr(9), "009");
    EXPECT_EQ(Duziz::preStr(10), "010");
    EXPECT_EQ(Duziz::preStr(99), "099");
    EXPECT_EQ(Duziz::preStr(100), "100");
    EXPECT_EQ(Duziz::preStr(-3), "-3");
    EXPECT_EQ(Duziz::DpreStr(7), "007.-----empty-----");
    EXPECT_EQ(Duziz::convertBinAryToByte({1, 0, 0, 0, 0, 0, 0, 1}), 0x81);

    for (const char* good : {"192.168.1.10", " 10.0.0.1\n", "1.0.0.0", "255.255.255.255"})
        EXPECT_TRUE(Duziz::IpMatch(good)) << good;
    for (const char* bad : {"0.1.2.3", "256.1.1.1", "1.2.3", "1.2.3.4.5", "a.b.c.d", ""})
        EXPECT_FALSE(Duziz::IpMatch(bad)) << bad;

    for (int v = 0; v <= 28; ++v) EXPECT_EQ(Duziz::chTotg(Duziz::tgTochindex(v)), v) << v;
    EXPECT_EQ(Duziz::tgTochindex(16), 24);
    EXPECT_EQ(Duziz::tgTochindex(18), 16);
    EXPECT_EQ(Duziz::tgTochindex(22), 26);
    EXPECT_EQ(Duziz::tgTochindex(25), 20);
    EXPECT_EQ(Duziz::tgTochindex(29), 0);
    EXPECT_EQ(Duziz::chTotg(40), 40);

    const Duziz& tools = Duziz::shareDuziz();
    EXPECT_EQ(tools.pageRangeIndex(7), 0);
    EXPECT_EQ(tools.pageRangeIndex(8), 1);
    EXPECT_EQ(tools.pageRangeIndex(28), 3);
    EXPECT_EQ(tools.pageRangeIndex(29), 0);
    const double values[] = {1.0, 2.0, 4.0, 8.0};
    EXPECT_EQ(tools.halfSearchLensForV(values, 4, 4.0), 2);
    EXPECT_EQ(tools.halfSearchLensForV(values, 4, 9.0), 3);
}
