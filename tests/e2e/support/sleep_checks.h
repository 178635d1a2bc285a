// What an application sees of a system sleep with its port open, checked
// the same way on every device: a read waiting without time-outs lives
// through the sleep and the wake and ends with what the device sends after
// the wake.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/power_manager.h"
#include "sim/machine.h"
#include "testkit/comm_terminal.h"
#include "usb/hub.h"

namespace e2e {

// `send` makes the device send its bytes to the program. Leaves the port's
// time-outs at "no time-outs".
inline void ExpectReadLivesThroughSleep(sim::Machine &machine, sim::usb::UsbPort &port,
                                        sim::test::CommTerminal &terminal,
                                        const std::function<void(const std::string &)> &send) {
    sim::PowerManager &pm = machine.Get<sim::PowerManager>();
    const std::string kAfterWake = "after the wake";
    COMMTIMEOUTS forever = {};
    ASSERT_TRUE(SetCommTimeouts(terminal.Handle(), &forever));
    std::vector<char> buffer(kAfterWake.size());
    sim::test::Overlapped read;
    ASSERT_TRUE(terminal.StartRead(read, buffer));

    ASSERT_EQ(pm.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    machine.RunUntilIdle();
    EXPECT_NE(port.PowerState(), PowerDeviceD0) << "the device was not suspended";
    EXPECT_EQ(WaitForSingleObject(read.ov.hEvent, 0), DWORD(WAIT_TIMEOUT)) << "the read ended in the sleep";
    pm.Wake();
    machine.RunFor(100);
    machine.RunUntilIdle();
    EXPECT_EQ(port.PowerState(), PowerDeviceD0);

    send(kAfterWake);
    DWORD n = 0;
    BOOL ok = FALSE;
    ASSERT_TRUE(terminal.Finish(read, &n, &ok)) << "the read did not complete after the wake";
    EXPECT_TRUE(ok) << "error " << terminal.error;
    EXPECT_EQ(std::string(buffer.data(), n), kAfterWake);
}

}  // namespace e2e
