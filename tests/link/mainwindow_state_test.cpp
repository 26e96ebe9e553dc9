// The main window's link without sockets on the wire: start-up, the connection state, the busy
// display and link check, the about window and alerts, the search's bookkeeping, the Connect
// button's refusals and the broadcast address rule.

#include "MainWindowFixture.h"

#include "link/NetUtil.h"
#include "net/AsyncTcpSocket.h"
#include "net/AsyncUdpSocket.h"
#include "support/DescriptorWatch.h"
#include "util/PresetWindow.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>

using namespace mainwindowtest;

namespace {

// Packs host and port into the raw bytes of a sockaddr_in, the form in which the UDP callback
// receives a sender's address; the port goes in network order through htons.
platform::Bytes ipv4Address(const std::string& host, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &in.sin_addr);
    const auto* p = reinterpret_cast<const uint8_t*>(&in);
    return platform::Bytes(p, p + sizeof in);
}

// A reply datagram from host to the search.
void reply(StartMainView& link, const std::string& host, size_t length) {
    // Only the length of the reply matters to the search: every byte is 0x33. The sender is always
    // port 8000, and there is no socket and no filter context.
    link.udpSocketDidReceiveDataFromAddressWithFilterContext(nullptr, platform::Bytes(length, 0x33),
                                                             ipv4Address(host, 8000), {});
}

// Reports an open TCP network link with the serial port closed, so the link check treats the
// connection as a live network link.
struct ScriptedConnection : LinkConnectionState {
    int32_t connectType() const override { return kConnectTypeTcp; }
    bool isSerialComportOpen() const override { return false; }
    bool isNetworkOpen() const override { return true; }
};

// Counts every write, TCP or serial alike, so a test can see how many link-check requests went
// out. Reading the next TCP packet does nothing.
struct CountingTransport : LinkTransport {
    int writes = 0;
    void writeTcp(const uint8_t*, size_t) override { ++writes; }
    void readNextTcp() override {}
    void writeSerial(const uint8_t*, size_t) override { ++writes; }
};

}  // namespace

// After start-up the link has registered itself as mainVctl, the lamp is green when lit and gray
// when unlit but is off, the search is running with its timer, and no link is open.
TEST_F(MainWindowTest, StartUpPreparesTheWindowAndStartsTheSearch) {
    StartMainView& link = start();
    EXPECT_EQ(mainVctl, &link);
    EXPECT_TRUE(view.prepared);
    EXPECT_EQ(view.lamp.lit, util::LampColor::greenColor());
    EXPECT_EQ(view.lamp.unlit, util::LampColor::grayColor());
    EXPECT_FALSE(view.lamp.lighted);
    EXPECT_FALSE(link.isLinkCheckRunning());
    EXPECT_TRUE(link.begin_verifyDevice_withSearchIP);
    EXPECT_TRUE(link.isSearchTimerValid());
    EXPECT_EQ(link.bAddr, "127.0.0.1");
    EXPECT_EQ(link.connectType(), 0);
    EXPECT_FALSE(link.isNetworkOpen());
    EXPECT_FALSE(link.isSerialComportOpen());
    ASSERT_NE(link.tcpCilent(), nullptr);
    // Nothing found: the link is never usable, whatever the store says.
    gc.isconnected = true;
    EXPECT_FALSE(link.isRealConnect());
}

// setBar(true) shows and animates the spinner and starts the link check. It also resets nc, here
// from 5 to 0. setBar(false) hides both and stops the check.
TEST_F(MainWindowTest, BusyDisplayDrivesTheLinkCheckTimer) {
    StartMainView& link = start();
    link.nc = 5;
    link.setBar(true);
    EXPECT_FALSE(view.busyHidden);
    EXPECT_TRUE(view.spinner.visible && view.spinner.animating);
    EXPECT_TRUE(link.isLinkCheckRunning());
    EXPECT_EQ(link.nc, 0);
    link.setBar(false);
    EXPECT_TRUE(view.busyHidden);
    EXPECT_FALSE(view.spinner.visible || view.spinner.animating);
    EXPECT_FALSE(link.isLinkCheckRunning());
    // Pausing a paused check leaves it paused and the count at 0.
    link.nc = 3;
    link.setBar(false);
    EXPECT_FALSE(link.isLinkCheckRunning());
    EXPECT_EQ(link.nc, 0);
}

// Here setAnimate serves as one link-check tick, and parseData with `answer` as the reply the
// check waits for.
TEST_F(MainWindowTest, LinkCheckRequestsOnEvenTicksAndCountsUnansweredOddTicks) {
    StartMainView& link = start(false);
    ScriptedConnection connection;
    CountingTransport transport;
    link.setConnectionState(&connection);
    link.setTransport(&transport);
    gc.isconnected = true;
    // A reply frame that parseData accepts as the answer to a link-check request.
    const platform::Bytes answer = {0x01, 0x20, 0x03, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x25, 0x00, 0x00, 0x40};

    // A link that answers every request never counts a miss.
    for (int tick = 0; tick < 8; ++tick) {
        // Each even tick sends a request, and the answer arrives before the next tick. Eight ticks
        // therefore give 4 writes, and no miss is ever counted.
        link.setAnimate();
        if (tick % 2 == 0) link.parseData(answer);
    }
    EXPECT_EQ(link.tcoffline, 0);
    EXPECT_EQ(transport.writes, 4);

    // A silent link: nc and tcoffline after each tick.
    struct Tick {
        int nc;
        int tcoffline;
        int writes;
    };
    // Traced from the table: nc climbs 1, 2, 3 and then starts again at 1. tcoffline is 1 exactly
    // while nc is 2 or 3. The writes rise from 4 to 5, 6 and 7 on the first, third and sixth
    // silent ticks.
    const Tick expected[] = {{1, 0, 5}, {2, 1, 5}, {3, 1, 6}, {1, 0, 6}, {2, 1, 6}, {3, 1, 7}};
    // The answered loop may leave nc above 0. Zeroing it gives the silent trace a known starting
    // point.
    link.nc = 0;
    for (const Tick& t : expected) {
        link.setAnimate();
        EXPECT_EQ(link.nc, t.nc);
        EXPECT_EQ(link.tcoffline, t.tcoffline);
        EXPECT_EQ(transport.writes, t.writes);
    }
    EXPECT_TRUE(gc.isconnected);  // the count changes nothing else
}

// The manifest entries in firmware_ver slots 4 to 7 become the about window's texts in order. The
// scripted modal run ends with -60006, and the window must be shown once, closed once and run
// modally once.
TEST_F(MainWindowTest, AboutWindowShowsTheManifestEntriesModally) {
    StartMainView& link = start(false);
    const char* entries[] = {"Varnel Utility", "2.1.0", "Varnel Audio", "www.varnel.example"};
    for (size_t i = 0; i < 4; ++i) core.firmware_ver[4 + i] = entries[i];
    ui.onModal([](platform::ModalWindow&) { return -60006; });
    link.AboutVersionClick();
    EXPECT_EQ(view.aboutTexts, std::vector<std::string>(entries, entries + 4));
    EXPECT_EQ(view.about.shown, 1);
    EXPECT_EQ(view.about.closed, 1);
    EXPECT_EQ(ui.callsOf("modal").size(), 1u);
}

TEST_F(MainWindowTest, WarningAlertAndWindowClosing) {
    StartMainView& link = start(false);
    // A warning is a single alert titled "Warning!" whose only option is OK.
    link.PopMessage("Something went wrong");
    const auto alerts = ui.callsOf("alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Warning!");
    EXPECT_EQ(alerts[0].message, "Something went wrong");
    EXPECT_EQ(alerts[0].options, std::vector<std::string>{"OK"});

    // Closing a window ends the modal run with code -60006, the same code the about window's
    // scripted run returns.
    link.windowWillClose();
    const auto stops = ui.callsOf("stopModal");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].code, -60006);
    // Reopening only brings the main window to the front.
    link.reopenClick();
    EXPECT_EQ(view.fronted, 1);
}

// A backup or restore of the preset window keeps its lock: its own end unlocks the window.
TEST_F(MainWindowTest, ClosingAWindowUnlocksTheRegisteredPresetWindowBeforeEndingTheModalRun) {
    // Records each LockGUI with the number of modal stops made before it.
    struct PresetWindow : util::PresetWindow {
        explicit PresetWindow(const platform::ScriptedUiServices& ui) : ui_(ui) {}
        // Each LockGUI call is paired with the number of stopModal calls made before it. A pair
        // {true, 0} therefore means the window was unlocked before the modal run was ended.
        void LockGUI(bool enable) override { locks.push_back({enable, ui_.callsOf("stopModal").size()}); }
        void UpdatePresetList() override {}
        void syncStatusLCD() override {}
        void setFalse() override {}
        platform::ModalWindow& window() override { return modal_; }
        void setDelegate(util::WindowDelegate*) override {}
        // The test sets this flag to say whether a backup or restore is under way.
        bool memoryTransferUnderWay() const override { return transferring; }
        std::vector<std::pair<bool, size_t>> locks;
        bool transferring = false;

    private:
        const platform::ScriptedUiServices& ui_;
        RecordingModal modal_;
    };
    StartMainView& link = start(false);
    PresetWindow preset(ui);
    using Locks = std::vector<std::pair<bool, size_t>>;
    struct Case {
        const char* name;
        bool registered;
        bool transferring;
        Locks expected;
    };
    // With no window registered there is nothing to unlock. A registered, idle window gets exactly
    // one LockGUI(true) before the stop. A window that is transferring gets no call, and the stop
    // still happens.
    const Case cases[] = {
        {"no preset window", false, false, {}},
        {"preset window registered", true, false, {{true, 0u}}},
        {"preset window with a backup or restore under way", true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // saveLoadView is the registration that windowWillClose consults. It is cleared after each
        // case so that no later case or test sees a window left over from this one.
        saveLoadView = c.registered ? &preset : nullptr;
        preset.transferring = c.transferring;
        // Call records and locks are cleared per case so that each case's counts start at zero.
        ui.clearCalls();
        preset.locks.clear();
        link.windowWillClose();
        saveLoadView = nullptr;
        const auto stops = ui.callsOf("stopModal");
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(stops[0].code, -60006);
        EXPECT_EQ(preset.locks, c.expected);
    }
}

// Replies of 20 bytes or less are ignored. The first reply of 21 or more bytes while the search is
// on names the mixer: the connect type becomes TCP, both lists hold that host alone, the search
// ends and isFounded becomes 1. Later replies change nothing.
TEST_F(MainWindowTest, SearchRepliesNameTheFirstMixerOnly) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, size_t>> replies;
        bool searching;
        std::string device;  // empty: nothing found
    };
    const Case cases[] = {
        {"twenty bytes are too short", {{"10.1.1.1", 20}}, true, ""},
        {"twenty-one bytes name the mixer", {{"10.1.1.1", 21}}, true, "10.1.1.1"},
        {"the first of two wins", {{"10.1.1.1", 40}, {"10.1.1.2", 40}}, true, "10.1.1.1"},
        {"a short reply does not end the search", {{"10.1.1.1", 5}, {"10.1.1.2", 30}}, true, "10.1.1.2"},
        {"ignored once the search is off", {{"10.1.1.1", 40}}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The view outlives each start(), so the device a previous case named has to be cleared.
        view.device.clear();
        StartMainView& link = start(false);
        // The flag the search callback checks. With it false, even a long reply is ignored.
        link.begin_verifyDevice_withSearchIP = c.searching;
        for (const auto& [host, length] : c.replies) reply(link, host, length);
        EXPECT_EQ(view.device, c.device);
        if (c.device.empty()) {
            EXPECT_EQ(link.connectType(), 0);
            EXPECT_TRUE(link.deviceList.empty());
            // An ignored or too-short reply leaves the flag as it was, so a short reply does not
            // end a search that is running.
            EXPECT_EQ(link.begin_verifyDevice_withSearchIP, c.searching);
        } else {
            EXPECT_EQ(link.connectType(), kConnectTypeTcp);
            EXPECT_EQ(link.deviceList, std::vector<std::string>{c.device});
            EXPECT_EQ(link.searchIPList, std::vector<std::string>{c.device});
            EXPECT_FALSE(link.begin_verifyDevice_withSearchIP);
            EXPECT_EQ(link.isFounded, 1);
        }
    }
}

// The helpers are static, so no window is started. Addresses compare without case, "FE80::A"
// matching "fe80::a". An address that is blank after trimming is never added. A null list reports
// absent and adds nothing.
TEST(MainWindowLists, DeviceListsCompareWithoutCaseAndSkipBlankAddresses) {
    struct Case {
        std::vector<std::string> list;
        std::string address;
        bool present;
        size_t sizeAfterAdd;
    };
    const Case cases[] = {
        {{}, "fe80::1", false, 1},
        {{"FE80::A"}, "fe80::a", true, 1},
        {{"10.0.0.1"}, "10.0.0.2", false, 2},
        {{"10.0.0.1"}, "   \n", false, 1},
        {{"10.0.0.1"}, "", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(StartMainView::isInDeveList(c.address, &c.list), c.present);
        std::vector<std::string> list = c.list;
        StartMainView::addDeviceIP(c.address, &list);
        EXPECT_EQ(list.size(), c.sizeAfterAdd);
    }
    EXPECT_FALSE(StartMainView::isInDeveList("x", nullptr));
    StartMainView::addDeviceIP("10.0.0.9", nullptr);  // no list: nothing to add to
    // trimmed strips spaces, tabs and newlines from both ends, and a string made only of
    // whitespace becomes empty.
    EXPECT_EQ(StartMainView::trimmed(" \t10.0.0.1\n "), "10.0.0.1");
    EXPECT_EQ(StartMainView::trimmed(" \n"), "");
}

// The words for the search ports that cannot be bound: one sentence for the ports refused for
// the first port's reason; a port refused for another reason waits for the next attempt.
TEST(MainWindowSearchPorts, TheWordsNameThePortsRefusedForTheFirstReasonAndWhatToDo) {
    using Refused = StartMainView::RefusedPort;
    // Builds a platform error from an errno value, as a failed bind would report it.
    const auto posix = [](int errnum) { return platform::Error::posix(errnum); };
    struct Case {
        std::vector<Refused> refused;
        std::string words;
    };
    // With no refused ports there are no words. One port takes "port" and "it", and several take
    // "ports" and "them". EADDRINUSE and EACCES/EPERM have fixed sentences, and any other reason
    // shows the system's text in parentheses. For 48899 refused with EACCES and 8000 with
    // EADDRINUSE, only 48899 is named.
    const Case cases[] = {
        {{}, ""},
        {{{48899, posix(EADDRINUSE)}}, "UDP port 48899 is in use by another program. Close it, then press Refresh."},
        {{{48899, posix(EADDRINUSE)}, {8000, posix(EADDRINUSE)}},
         "UDP ports 48899 and 8000 are in use by another program. Close it, then press Refresh."},
        {{{8000, posix(EACCES)}},
         "UDP port 8000: no permission. Ask the administrator to allow it, then press Refresh."},
        {{{48899, posix(EPERM)}, {8000, posix(EPERM)}},
         "UDP ports 48899 and 8000: no permission. Ask the administrator to allow them, then press Refresh."},
        {{{8000, posix(EMFILE)}}, "UDP port 8000 cannot be used (Too many open files). Press Refresh to try again."},
        {{{48899, posix(EACCES)}, {8000, posix(EADDRINUSE)}},
         "UDP port 48899: no permission. Ask the administrator to allow it, then press Refresh."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(StartMainView::searchPortFailureText(c.refused), c.words);
    }
}

// switchLighted is the Connect button. Each block starts a fresh link, so the alerts and sleeps
// counted belong to that block alone.
TEST_F(MainWindowTest, ConnectButtonRefusalsOnANetworkLink) {
    // Found on the network but the list was emptied: the alert, and the search goes on.
    {
        StartMainView& link = start(false);
        link.begin_verifyDevice_withSearchIP = true;
        reply(link, "10.1.1.1", 30);
        ASSERT_EQ(link.connectType(), kConnectTypeTcp);
        link.deviceList.clear();
        link.begin_verifyDevice_withSearchIP = true;
        // With no device listed the button alerts and opens nothing. It neither sleeps nor stops
        // the search.
        link.switchLighted();
        const auto alerts = ui.callsOf("alert");
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].message, "No Device,you should connect to the device first~!");
        EXPECT_TRUE(link.begin_verifyDevice_withSearchIP);
        EXPECT_FALSE(link.isNetworkOpen());
        EXPECT_TRUE(sleeper.sleeps().empty());
    }
    // Nothing found: the search stops, the button waits 2 s and changes nothing else.
    {
        StartMainView& link = start(false);
        link.begin_verifyDevice_withSearchIP = true;
        // With nothing found the button stops the search and waits the 2 s through the fake
        // sleeper. The lamp stays off and the title stays "Connect".
        link.switchLighted();
        EXPECT_FALSE(link.begin_verifyDevice_withSearchIP);
        EXPECT_EQ(sleeper.sleeps(), std::vector<double>{2.0});
        EXPECT_FALSE(link.isNetworkOpen());
        EXPECT_FALSE(view.lamp.lighted);
        EXPECT_EQ(view.connectTitle, "Connect");
    }
}

// Disconnect reports from a socket that is not the link's own TCP client, or from no socket at
// all, are ignored. The link stays connected, the lamp stays lit and no MSG_DISCONNECTED is
// posted.
TEST_F(MainWindowTest, DisconnectOfAnotherSocketLeavesTheLinkAlone) {
    StartMainView& link = start();
    gc.isconnected = true;
    view.lamp.lighted = true;
    auto other = AsyncTcpSocket::init();
    link.socketDidDisconnectWithError(other, nullptr);
    link.socketDidDisconnectWithError(nullptr, nullptr);
    EXPECT_TRUE(gc.isconnected);
    EXPECT_TRUE(view.lamp.lighted);
    EXPECT_EQ(bus.count(MSG_DISCONNECTED), 0u);
}

TEST_F(MainWindowTest, RefreshSearchesAgainWithNewSockets) {
    StartMainView& link = start();
    // The reply ends the search, so the refresh below is what restarts it.
    reply(link, "10.1.1.1", 30);
    ASSERT_FALSE(link.begin_verifyDevice_withSearchIP);
    // The old sockets give up their ports first, so the new ones can bind them.
    link.refleshSearchDevice();
    // A refresh empties the device, search and IP lists and starts a new search, which the next
    // reply answers with its host.
    EXPECT_TRUE(link.begin_verifyDevice_withSearchIP);
    EXPECT_TRUE(link.deviceList.empty());
    EXPECT_TRUE(link.searchIPList.empty());
    EXPECT_TRUE(link.ipList.empty());
    reply(link, "10.1.1.2", 30);
    EXPECT_EQ(view.device, "10.1.1.2");

    // Each refresh gives back the descriptors of the sockets it replaces: once the old ones are
    // closed, what is open of all the refreshes made is what the last one opened.
    loop.drain();
    // Watches descriptors from before the first of three refreshes. The second watch starts before
    // the last one.
    const testsupport::DescriptorWatch sinceFirst;
    for (int i = 0; i < 2; ++i) link.refleshSearchDevice();
    const testsupport::DescriptorWatch sinceLast;
    link.refleshSearchDevice();
    EXPECT_FALSE(sinceLast.opened().empty());  // the new sockets are seen
    // Sockets close through the event loop, so the test polls for up to 10 s until the descriptors
    // opened since the first refresh are exactly those the last refresh opened.
    EXPECT_TRUE(runUntil([&] { return sinceFirst.opened() == sinceLast.opened(); }, 10s))
        << "opened by all three: " << testsupport::DescriptorWatch::describe(sinceFirst.opened())
        << "; by the last: " << testsupport::DescriptorWatch::describe(sinceLast.opened());
}

// ---- The broadcast address ----

namespace {

// An interface list built in memory.
class Interfaces {
public:
    // Builds a getifaddrs-style list in memory. Each ifaddrs node points into its own entry, so
    // copying is deleted: a copy's nodes would still point into the original.
    Interfaces() = default;
    Interfaces(const Interfaces&) = delete;
    Interfaces& operator=(const Interfaces&) = delete;
    Interfaces& add(const char* name, unsigned flags, const char* address, const char* broadcast, const char* mask,
                    int family = AF_INET) {
        // A deque keeps existing entries in place as it grows, so the pointers stored in earlier
        // nodes stay valid.
        Entry& e = entries_.emplace_back();
        e.name = name;
        auto fill = [&](sockaddr_in& in, const char* text) {
            // The family is written into all three addresses, even when the text is null, so an
            // AF_INET6 entry reads as IPv6 in every field.
            in.sin_family = static_cast<sa_family_t>(family);
            if (text) inet_pton(AF_INET, text, &in.sin_addr);
        };
        fill(e.address, address);
        fill(e.broadcast, broadcast);
        fill(e.mask, mask);
        e.node.ifa_name = e.name.data();
        e.node.ifa_flags = flags;
        e.node.ifa_addr = reinterpret_cast<sockaddr*>(&e.address);
        // A null broadcast or mask becomes a null pointer, as getifaddrs gives for interfaces
        // without one.
        e.node.ifa_broadaddr = broadcast ? reinterpret_cast<sockaddr*>(&e.broadcast) : nullptr;
        e.node.ifa_netmask = mask ? reinterpret_cast<sockaddr*>(&e.mask) : nullptr;
        // Every add relinks the whole chain in list order. The last node keeps the null ifa_next
        // it was value-initialised with.
        for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].node.ifa_next = &entries_[i + 1].node;
        return *this;
    }
    // An empty list is null, the same as a machine with no interfaces.
    const ifaddrs* list() const { return entries_.empty() ? nullptr : &entries_.front().node; }

private:
    struct Entry {
        std::string name;
        sockaddr_in address{}, broadcast{}, mask{};
        ifaddrs node{};
    };
    std::deque<Entry> entries_;
};

}  // namespace

TEST(NetUtilTest, BroadcastOfTheFirstUpNonLoopbackBroadcastCapableIPv4InterfaceThatRunsIfAny) {
    // Up and broadcast-capable but without IFF_RUNNING, so these interfaces have no carrier.
    constexpr unsigned up = IFF_UP | IFF_BROADCAST;
    struct Case {
        const char* name;
        std::function<void(Interfaces&)> build;
        const char* broadcast;
        const char* ip;
    };
    std::vector<Case> cases;
    // When no interface qualifies, both the broadcast and the IP address fall back to 127.0.0.1.
    cases.push_back({"none", [](Interfaces&) {}, "127.0.0.1", "127.0.0.1"});
    cases.push_back({"loopback only",
                     [](Interfaces& i) { i.add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1", nullptr, "255.0.0.0"); },
                     "127.0.0.1", "127.0.0.1"});
    // lo is loopback, down0 lacks IFF_UP and ptp0 lacks IFF_BROADCAST, so eth0 is the first that
    // qualifies and wins over the later eth1.
    cases.push_back({"none runs: the first qualifying wins",
                     [](Interfaces& i) {
                     i.add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1", nullptr, "255.0.0.0")
                         .add("down0", IFF_BROADCAST, "10.9.0.5", "10.9.255.255", "255.255.0.0")
                         .add("ptp0", IFF_UP | IFF_POINTOPOINT, "10.8.0.5", nullptr, "255.255.255.255")
                         .add("eth0", up, "192.168.1.20", "192.168.1.255", "255.255.255.0")
                         .add("eth1", up, "172.16.4.2", "172.16.255.255", "255.255.0.0");
                     },
                     "192.168.1.255", "192.168.1.20"});
    // The running lo is still loopback. dock0 qualifies but has no carrier, so the running wlan0
    // wins although it is listed after dock0.
    cases.push_back({"an interface with a carrier wins over one without listed first",
                     [](Interfaces& i) {
                         i.add("lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, "127.0.0.1", nullptr, "255.0.0.0")
                             .add("dock0", up, "169.254.7.7", "169.254.255.255", "255.255.0.0")
                             .add("wlan0", up | IFF_RUNNING, "192.168.5.9", "192.168.5.255", "255.255.255.0")
                             .add("eth1", up | IFF_RUNNING, "172.16.4.2", "172.16.255.255", "255.255.0.0");
                     },
                     "192.168.5.255", "192.168.5.9"});
    // The broadcast is derived from the address and mask: 30 AND 240 is 16, and 16 with the four
    // free host bits set is 31, while the last byte is all host bits, 255. That gives
    // 10.20.31.255.
    cases.push_back({"netmask when no broadcast address is given",
                     [](Interfaces& i) { i.add("eth0", up, "10.20.30.40", nullptr, "255.255.240.0"); }, "10.20.31.255",
                     "10.20.30.40"});
    cases.push_back({"IPv6 entries are skipped",
                     [](Interfaces& i) { i.add("eth0", up, nullptr, nullptr, nullptr, AF_INET6); }, "127.0.0.1",
                     "127.0.0.1"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Interfaces interfaces;
        c.build(interfaces);
        EXPECT_EQ(NetUtil::broadcastAddressFrom(interfaces.list()), c.broadcast);
        EXPECT_EQ(NetUtil::ipAddressFrom(interfaces.list()), c.ip);
    }
    // The machine's own answer is some dotted IPv4 address.
    in_addr parsed{};
    // The live query reads the real machine's interfaces, so the test only checks that the answer
    // parses as a dotted IPv4 address.
    EXPECT_EQ(inet_pton(AF_INET, NetUtil().getBroadcastAddress().c_str(), &parsed), 1);
}
