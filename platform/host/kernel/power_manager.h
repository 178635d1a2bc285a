// The power manager: system sleep, wake and shutdown through every device
// stack, device power requests (PoRequestPowerIrp), and the check that each
// driver starts the next power request exactly once per request it handled.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kernel/pnp_manager.h"

namespace sim {

class PowerManager : public Service {
public:
    explicit PowerManager(Machine &m) : machine_(m) {}

    SYSTEM_POWER_STATE SystemState() const { return systemState_; }
    // Puts the machine to sleep (S1-S4) or shuts it down (S5): a query to every
    // started stack, leaves first; on a veto the stacks queried so far are told
    // the machine stays in S0 and the veto is returned. Then the set requests,
    // leaves first.
    NTSTATUS Sleep(SYSTEM_POWER_STATE state, POWER_ACTION action = PowerActionSleep);
    // Back to S0: set requests root first.
    void Wake();
    // The device signals wake: its held wait-wake request completes.
    bool RemoteWake(DevNode *node);
    bool WaitWakeHeld(DevNode *node);
    DEVICE_POWER_STATE RecordedDeviceState(PDEVICE_OBJECT device) const;

    // --- for the kernel routines ---
    void NoteDelivered(PIRP irp, PDEVICE_OBJECT device);
    void NoteStartNext(PIRP irp);
    void CheckStartNext(PIRP irp);
    POWER_STATE SetRecordedState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);
    // The system power requests in order, "S3 QUERY -> <instance path>: status".
    std::vector<std::string> log;
    // Every request of this power manager as it completed, in completion
    // order, with the final status: "S3 SET 0x00000000" (system), "D3 SET
    // 0x00000000", "WAIT_WAKE 0xC0000120" (PoRequestPowerIrp), so a test can
    // see which request ended first and how.
    std::vector<std::string> completed;

private:
    NTSTATUS SendSystem(DevNode *node, UCHAR minor, SYSTEM_POWER_STATE state, POWER_ACTION action);
    std::vector<DevNode *> LeavesFirst();

    Machine &machine_;
    SYSTEM_POWER_STATE systemState_ = PowerSystemWorking;
    // Per power request in flight: how often each device it reached started the next one.
    std::map<PIRP, std::map<PDEVICE_OBJECT, int>> startNext_;
    std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> deviceStates_;
    std::map<PDEVICE_OBJECT, SYSTEM_POWER_STATE> systemStates_;
};

}  // namespace sim
