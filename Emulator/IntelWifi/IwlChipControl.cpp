// Control block of the emulated Intel chip: card readiness, reset, MAC
// clock and access grants, the radio switch and the interrupt cause.
#include <IntelWifi/IwlChip.h>

#include <Uefi.h>
#include <IndustryStandard/IwlPcie.h>

namespace fwemu {

void IwlChipControl::Reset ()
{
  Cause = DmaStatus = Mask = HwIfConfig = ResetReg = GpCntrl = 0;
  PreparePasses    = 0;
  ProcessorHeld    = true;
  ClockRequestedAt = 0;
  MasterStopAt     = 0;
  Plain.clear ();
}

bool IwlChipControl::ClockReady ()
{
  if ((GpCntrl & (IWL_GP_CNTRL_INIT_DONE | IWL_GP_CNTRL_MAC_ACCESS_REQ)) == 0) {
    return false;
  }
  return Chip.Now () >= ClockRequestedAt + Chip.ClockLatencyNs;
}

// Behind the clock, only the transmit write pointer (the queues' doorbell)
// answers without the MAC access request: the periphery and device-memory
// windows, the DMA channels, the loader and the receive block need the
// request held.  An access without it is lost (and counted).
bool IwlChipControl::Reachable (uint32_t Offset)
{
  if ((Offset == IWL_CSR_TX_WRITE_POINTER) || ((GpCntrl & IWL_GP_CNTRL_MAC_ACCESS_REQ) != 0)) {
    return true;
  }
  UngrantedAccesses++;
  return false;
}

uint32_t IwlChipControl::Read (uint32_t Offset)
{
  switch (Offset) {
    case IWL_CSR_HW_IF_CONFIG:
      return HwIfConfig;
    case IWL_CSR_INT:
      return Cause;
    case IWL_CSR_INT_MASK:
      return Mask;
    case IWL_CSR_FH_INT_STATUS:
      return DmaStatus;
    case IWL_CSR_RESET: {
      uint32_t  Value = ResetReg & ~IWL_RESET_MASTER_DISABLED;
      if (((ResetReg & IWL_RESET_STOP_MASTER) != 0) && (Chip.Now () >= MasterStopAt + Chip.MasterStopLatencyNs)) {
        Value |= IWL_RESET_MASTER_DISABLED;
      }
      return Value;
    }
    case IWL_CSR_GP_CNTRL: {
      uint32_t  Value = GpCntrl & (IWL_GP_CNTRL_INIT_DONE | IWL_GP_CNTRL_MAC_ACCESS_REQ);
      if (ClockReady ()) {
        Value |= IWL_GP_CNTRL_MAC_CLOCK_READY;
      }
      if (RadioOn) {
        Value |= IWL_GP_CNTRL_RADIO_ENABLED;
      }
      return Value;
    }
    default:
      return Plain.count (Offset) ? Plain[Offset] : 0;
  }
}

void IwlChipControl::Write (uint32_t Offset, uint32_t Value)
{
  switch (Offset) {
    case IWL_CSR_HW_IF_CONFIG: {
      // A prepare request starts one pass of the card's preparation; the bit clears itself.
      if ((Value & IWL_HW_IF_CONFIG_PREPARE) != 0) {
        PreparePasses++;
        Value &= ~IWL_HW_IF_CONFIG_PREPARE;
      }
      bool  Ready = (Chip.ReadyAfterPrepares >= 0) && (PreparePasses >= static_cast<uint32_t>(Chip.ReadyAfterPrepares));
      HwIfConfig  = Value & ~IWL_HW_IF_CONFIG_NIC_READY;
      if (((Value & IWL_HW_IF_CONFIG_NIC_READY) != 0) && Ready) {
        HwIfConfig |= IWL_HW_IF_CONFIG_NIC_READY;
      }
      return;
    }
    case IWL_CSR_INT:
      CauseWrites.push_back (Value);
      Cause &= ~Value;
      return;
    case IWL_CSR_INT_MASK:
      Mask = Value;
      return;
    case IWL_CSR_FH_INT_STATUS:
      DmaStatus &= ~Value;
      return;
    case IWL_CSR_RESET:
      if (((Value & IWL_RESET_STOP_MASTER) != 0) && ((ResetReg & IWL_RESET_STOP_MASTER) == 0)) {
        MasterStopAt = Chip.Now ();
      }
      if ((Value & IWL_RESET_FORCE_NMI) != 0) {
        Chip.CountNmi ();
      }
      if ((Value & IWL_RESET_SOFTWARE) != 0) {
        // Everything but the radio switch and the host-facing windows starts over.
        bool  Radio = RadioOn;
        Chip.ClearWork ();
        Reset ();
        RadioOn = Radio;
        Chip.Periphery.Reset ();
        Chip.Loader.Reset ();
        Chip.Scheduler.Reset ();
        Chip.Receive.Reset ();
        return;
      }
      if ((Value & IWL_RESET_PROCESSOR) != 0) {
        ProcessorHeld = true;
      } else if ((Value == 0) && ProcessorHeld) {
        ProcessorHeld = false;
        if (Chip.Family != 16) {
          Chip.Loader.ProcessorReleased ();
        }
      }
      ResetReg = Value & ~IWL_RESET_MASTER_DISABLED;
      return;
    case IWL_CSR_GP_CNTRL: {
      uint32_t  Before = GpCntrl & (IWL_GP_CNTRL_INIT_DONE | IWL_GP_CNTRL_MAC_ACCESS_REQ);
      GpCntrl          = Value & (IWL_GP_CNTRL_INIT_DONE | IWL_GP_CNTRL_MAC_ACCESS_REQ);
      if ((Before == 0) && (GpCntrl != 0)) {
        ClockRequestedAt = Chip.Now ();
      }
      return;
    }
    default:
      Plain[Offset] = Value;
      return;
  }
}

}  // namespace fwemu
