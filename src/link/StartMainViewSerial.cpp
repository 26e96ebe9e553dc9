// The serial link: the mixer's USB serial adapter (or the device the user named) is opened when
// present or plugged in, gets the search frame, and a frame header from it during the search makes
// it the active transport; when that link ends, the network search comes back. An adapter that
// cannot be opened is said in the device field, with what to do.

#include "link/StartMainView.h"

#include "platform/Trace.h"
#include "serial/SerialPort.h"
#include "serial/SerialPortList.h"
#include "util/Duziz.h"
#include "util/MixerWork.h"
#include "util/Userprofile.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>

#include <utility>

namespace {
// Every port the main window makes carries these, whatever its real path.
constexpr const char* kPortName = "/dev/cu.usbserial";
constexpr const char* kPortType = "IORS232SerialStream";
}  // namespace

void StartMainView::cxhPort() {
    if (!settings_.serialLink) return;
    portsObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        SerialPortListDidAddPortsNotification, [this](const platform::Notification&) { didAddPorts(); });
    SerialPortList::sharedPortList();
    listSerialDev();
}

void StartMainView::didAddPorts() { listSerialDev(true); }

void StartMainView::listSerialDev(bool plugIn) {
    if (!settings_.serialLink) return;
    // The device the user named, else the first listed one whose path holds the marker.
    std::string chosen = trimmed(settings_.serialDevice);
    auto ports = SerialPortList::portEnumerator();
    while (chosen.empty()) {
        auto port = ports->nextObject();
        if (!port) break;
        if (port->bsdPath().find(settings_.serialPathMarker) != std::string::npos) chosen = trimmed(port->bsdPath());
    }
    // A plug-in report for the device that is open already leaves its link alone.
    if (plugIn && !chosen.empty() && comport_ && comport_->isOpen() && comport_->bsdPath() == chosen) return;
    m_device_ = chosen;
    platform::trace("search comport device is :%s", m_device_.c_str());
    adapterFailure_.clear();
    if (m_device_.size() > 1) initComPort();
    showFailureWords(plugIn);
}

void StartMainView::showFailureWords(bool plugIn) {
    if (!view_) return;
    const std::string& words = adapterFailure_.empty() ? searchPortFailure_ : adapterFailure_;
    if (words.empty()) {
        if (!shownFailure_.empty() && view_->deviceLabel() == shownFailure_) view_->setDeviceLabel("");
        shownFailure_.clear();
        return;
    }
    if (plugIn && !deviceList.empty()) return;
    view_->setDeviceLabel(words);
    shownFailure_ = words;
}

void StartMainView::initComPort() {
    if (m_device_.empty()) return;
    platform::trace("init comport with  port  %s", m_device_.c_str());
    setCompPort(SerialPort::initWithNameType(m_device_, kPortName, kPortType));
    if (!comport_) return;
    comport_->setDelegate(serialDelegate());
    // With an exclusive lock: a program that locked the adapter (as serial terminals and
    // libraries do) must not receive the search frame in the middle of its own exchange.
    platform::Error error;
    if (!comport_->openWithFlags(O_RDWR | O_NOCTTY | O_EXLOCK_SERIAL, &error)) {
        setCompPort(nullptr);
        platform::trace("port cannot opened with  %s", m_device_.c_str());
        platform::trace("serial device %s: %s", m_device_.c_str(), error.toString().c_str());
        adapterFailure_ = serialOpenFailureText(m_device_, static_cast<int>(error.code),
                                                error.code == EACCES || error.code == EPERM ? readWriteGroup(m_device_)
                                                                                            : std::string());
        return;
    }
    // A fresh Linux terminal is cooked, and an adapter keeps the settings of the program that
    // used it last: the frames need a raw 8N1 line without any flow control.
    comport_->makeRaw();
    comport_->setSpeed(settings_.serialSpeed);
    comport_->commitChanges();
    serialHeaderScan_.reset();
    // While the search runs (at start-up and on refresh it is about to), the answer to the search
    // frame comes once per open: leftovers of an earlier connection (in the adapter, or a partial
    // frame in the accumulator) must not swallow it. An open while the network carries the link
    // (a plug-in) touches neither.
    const bool networkCarriesLink = connectType_ == kConnectTypeTcp && (isNetworkOpen_ || gc_.isconnected);
    if (!networkCarriesLink) dropSerialInput();
    // During a firmware run nothing but the run's frames may reach the mixer, and the adapter may
    // be its line: the search frame goes out once the run has ended.
    searchFrameHeld_ = util::firmwareRunUnderWay();
    if (searchFrameHeld_)
        platform::trace("search frame to %s held until the firmware run ends", m_device_.c_str());
    else
        sendSearchFrame();
    comport_->readDataInBackground();
}

void StartMainView::sendSearchFrame() {
    uint8_t search[11] = {};
    XCoreData::PackageofSearchDevice(search);
    comport_->writeBytesLengthError(search, sizeof search, nullptr);
}

void StartMainView::firmwareRunEnded() {
    if (!std::exchange(searchFrameHeld_, false) || !comport_ || !comport_->isOpen()) return;
    platform::trace("firmware run ended: search frame to %s", m_device_.c_str());
    sendSearchFrame();
}

void StartMainView::dropSerialInput() {
    if (comport_) comport_->flushInputOutput(true, false);
    ClearBuffer();
}

void StartMainView::serialPortReadData(const SerialPortReadData& info) {
    const std::shared_ptr<SerialPort>& port = info.serialPort;
    if (info.data.empty() && port && !port->isOpen()) {
        // End of input: the port closed itself; nothing more will come from it.
        serialEnded(port);
        return;
    }
    try {
        if (port) port->readDataInBackground();
    } catch (...) {
    }
    // Only the transport that carries the link feeds the reassembly: bytes of an adapter that
    // does not (another device, or the mixer's adapter while the network carries the frames)
    // would be spliced into the frames of the link.
    if (!port || port != comport_ || info.data.empty()) return;
    if (serialCarriesLink()) {
        // Switched off, the link waits for nothing: what the mixer still sends (the rest of a
        // reply cut off by Disconnect) would be taken for an answer after Connect.
        if (isSerialComportOpen_) parseData(info.data);
        return;
    }
    if (!begin_verifyDevice_withSearchIP) return;
    const size_t end = serialHeaderScan_.find(info.data.data(), info.data.size());
    if (end == frame::HeaderScan::kNotFound) {
        parseData(info.data);
        return;
    }
    // A mixer's frame: the link is the adapter's. The mixer's answer is fed from its header on,
    // so that a partial frame fed before it cannot swallow it and the replies after it.
    claimSerialLink();
    ClearBuffer();
    parseData(serialHeaderScan_.header(), frame::HeaderScan::kLength);
    parseData(info.data.data() + end, info.data.size() - end);
}

void StartMainView::claimSerialLink() {
    begin_verifyDevice_withSearchIP = false;
    platform::trace("found  device is :%s", m_device_.c_str());
    if (view_) view_->setDeviceLabel(m_device_);
    connectType_ = kConnectTypeSerial;
    closeAllSocket();
    isFounded = 1;
    serialClaimed_ = true;
    updateIsConnected();
    if (view_) view_->setConnectEnabled(true);
}

void StartMainView::serialEnded(const std::shared_ptr<SerialPort>& port) {
    if (port != comport_) return;  // a port replaced earlier
    platform::trace("serial device ended: %s", m_device_.c_str());
    const bool carried = serialCarriesLink();
    setCompPort(nullptr);
    if (!carried) return;
    updateIsConnected();
    Duziz::sendMsg(MSG_DISCONNECTED, 0, kMessageBusName);
    // Back to the state before the adapter answered: the adapter claims the link again when it
    // comes back, and meanwhile the network search runs again on new sockets and its own tick
    // (closeAllSocket stopped both when the adapter claimed the link).
    setLinkSwitch(kConnectTypeSerial, false);
    connectType_ = 0;
    ResetAllDevices();
    createTimer_Ready_searchDevice();
}

void StartMainView::setCompPort(std::shared_ptr<SerialPort> port) {
    try {
        if (comport_) freePort(comport_);
        if (port != comport_) serialClaimed_ = searchFrameHeld_ = false;
        comport_ = std::move(port);
    } catch (...) {
    }
}

void StartMainView::freePort(const std::shared_ptr<SerialPort>& port) {
    if (!port) return;
    if (port->isOpen()) port->close();
    port->free();
}

void StartMainView::closePort() {
    freePort(comport_);
    setCompPort(nullptr);
}

bool StartMainView::isComportConnect() const { return comport_ && comport_->isOpen(); }

std::string StartMainView::serialOpenFailureText(const std::string& device, int errnum, const std::string& group) {
    switch (errnum) {
    case EACCES:
    case EPERM:
        if (group.empty()) return device + ": no permission. Ask the administrator for read and write access.";
        return device + ": no permission. Add your user to the group " + group + " and log in again.";
    case EBUSY:
    case EWOULDBLOCK:
        return device + ": in use by another program. Close that program, then press Refresh.";
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return device + ": gone before it could be opened. Plug it in again.";
    default:
        return device + ": cannot be opened (" + platform::Error::posix(errnum).description + ").";
    }
}

std::string StartMainView::readWriteGroup(const std::string& device) {
    struct stat node {};
    if (::stat(device.c_str(), &node) != 0) return {};
    if ((node.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return {};
    group entry{};
    group* found = nullptr;
    char buffer[4096];
    if (getgrgid_r(node.st_gid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return {};
    return found->gr_name;
}
