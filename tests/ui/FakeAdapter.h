#pragma once
// The main window's USB serial adapter in the widget tests: the process's fake serial registry,
// through which a test lists (plugs) and unlists (unplugs) a device.

#include <algorithm>

#include "UiTestSupport.h"
#include "platform/testing/FakeSerialRegistry.h"
#include "serial/SerialPort.h"
#include "serial/SerialPortList.h"

namespace uitest {

inline platform::FakeSerialRegistry& fakeRegistry() {
    static auto* registry = [] {
        auto* r = new platform::FakeSerialRegistry();
        platform::SerialRegistry::setShared(r);
        return r;
    }();
    return *registry;
}

// Plugs (or unplugs) the adapter and waits until the shared port list has taken the report, as
// the system's list of devices has it before a program starts.
inline bool plugged(const platform::SerialDevice& adapter, bool in) {
    if (in)
        fakeRegistry().plug({adapter});
    else
        fakeRegistry().unplug({adapter});
    return spinUntil([&] {
        const auto ports = SerialPortList::sharedPortList()->serialPorts();
        const bool listed =
            std::any_of(ports.begin(), ports.end(), [&](const auto& port) { return port->bsdPath() == *adapter.path; });
        return listed == in;
    });
}

}  // namespace uitest
