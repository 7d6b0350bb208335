/** @file
  Device and firmware start of the transport: card preparation, power
  management, NIC initialisation, firmware download over the service DMA
  channel, scheduler start after the alive notification, and device stop.
**/
#include "IntelWifiFirmwareDxeImpl.h"

// A link without a configuration answers FALSE, so callers then follow the path for the other
// families.
STATIC
BOOLEAN
IwlIsFamily16 (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  return (BOOLEAN)((Link->Config != NULL) && (Link->Config->DeviceFamily == IWL_DEVICE_FAMILY_16));
}

// Selects the devices that get the oscillator sequence in IwlPowerManagementStart. A link without
// a configuration uses id 0, which matches none of the three.
STATIC
BOOLEAN
IwlHasOscillator (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  UINT32  Id;

  Id = (Link->Config != NULL) ? Link->Config->PciDeviceId : 0;
  return (BOOLEAN)((Id == 0x08B1) || (Id == 0x08B2) || (Id == 0x08B3));
}

// Readiness is found by setting the bit and reading it back: the request counts as granted if the
// bit is still set. Success also marks the driver as alive. Failure costs 100 us before
// -IWL_ETIME, which adds to the delay of the loop in IwlPrepareCard.
STATIC
INT32
IwlSetHardwareReady (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IwlSetBit (Link, IWL_CSR_HW_IF_CONFIG, IWL_HW_IF_CONFIG_NIC_READY);
  if ((IwlRead32 (Link, IWL_CSR_HW_IF_CONFIG) & IWL_HW_IF_CONFIG_NIC_READY) != 0) {
    IwlSetBit (Link, IWL_CSR_MBOX_SET, IWL_MBOX_DRIVER_ALIVE);
    return 0;
  }
  gBS->Stall (100);
  return -IWL_ETIME;
}

// Tries the plain ready request first and falls back to the longer prepare sequence when it fails.
// Returns 0 as soon as the device grants the ready bit, or -1 after ten passes. IwlStartHardware
// and IwlStartFirmware both go through here before they program the device.
STATIC
INT32
IwlPrepareCard (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  UINT32  Pass;
  UINT32  Waited;

  if (IwlSetHardwareReady (Link) == 0) {
    return 0;
  }

  IwlSetBit (Link, IWL_CSR_LINK_POWER, BIT31);
  gBS->Stall (1000);
  Waited = 0;
  for (Pass = 0; Pass < 10; Pass++) {
    IwlSetBit (Link, IWL_CSR_HW_IF_CONFIG, IWL_HW_IF_CONFIG_PREPARE);
    // Testing the time at the bottom gives every PREPARE request at least one readiness check.
    do {
      if (IwlSetHardwareReady (Link) == 0) {
        return 0;
      }
      gBS->Stall (250);
      Waited += 200;
    } while (Waited < 150000);
    gBS->Stall (25000);
  }
  return -1;
}

// Starts the MAC clock, with two ways of waiting for it. A ClockStepUs of 0 leaves the wait to
// IwlPoll, as IwlNicInit asks. Otherwise the ready bit is read here up to ClockTries times, so the
// 15 and 10 of IwlStartHardware allow ten reads 15 us apart, about 150 us.
STATIC
INT32
IwlPowerManagementStart (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 ClockStepUs,
  IN UINT32                 ClockTries
  )
{
  UINT32  Try;
  BOOLEAN Ready;

  if (!IwlIsFamily16 (Link)) {
    IwlSetBit (Link, IWL_CSR_CHICKEN_BITS, BIT29 | BIT23);
  }
  IwlSetBit (Link, IWL_CSR_DEBUG_TIMER, 0xFFFF0000);
  IwlSetBit (Link, IWL_CSR_HW_IF_CONFIG, IWL_HW_IF_CONFIG_WAKE);
  // This bit asks for the clock, so it must be set before the wait below. IwlPowerManagementStop
  // clears it again as its last step.
  IwlSetBit (Link, IWL_CSR_GP_CNTRL, IWL_GP_CNTRL_INIT_DONE);

  if (ClockStepUs == 0) {
    Ready = (BOOLEAN)(IwlPoll (Link, IWL_CSR_GP_CNTRL, IWL_GP_CNTRL_MAC_CLOCK_READY, IWL_GP_CNTRL_MAC_CLOCK_READY, 25000) >= 0);
  } else {
    Ready = FALSE;
    for (Try = 0; Try < ClockTries; Try++) {
      if ((IwlRead32 (Link, IWL_CSR_GP_CNTRL) & IWL_GP_CNTRL_MAC_CLOCK_READY) != 0) {
        Ready = TRUE;
        break;
      }
      gBS->Stall (ClockStepUs);
    }
  }
  // The rest of the function works on periphery registers, so a clock that never became ready ends
  // the start here.
  if (!Ready) {
    return -1;
  }

  if (IwlHasOscillator (Link)) {
    // The values read around the bit change are dropped; the accesses themselves are the point, so
    // they must not be removed as dead code.
    IwlReadPeripheryLocked (Link, IWL_PRPH_OSCILLATOR);
    IwlReadPeripheryLocked (Link, IWL_PRPH_OSCILLATOR);
    IwlSetPeripheryBits (Link, IWL_PRPH_OSCILLATOR, BIT3);
    IwlReadPeripheryLocked (Link, IWL_PRPH_OSCILLATOR);
    IwlReadPeripheryLocked (Link, IWL_PRPH_OSCILLATOR);
  }
  if (!IwlIsFamily16 (Link)) {
    IwlWritePeripheryLocked (Link, IWL_PRPH_CLOCK_ENABLE, 0x200);
    gBS->Stall (20);
    IwlSetPeripheryBits (Link, IWL_PRPH_BUS_STATUS, BIT11);
    IwlWritePeripheryLocked (Link, IWL_PRPH_RFKILL_STATUS, 0x10000000);
  }
  return 0;
}

/**
  Reports the radio state to the operation mode; a TRUE answer stops the
  device.
**/
VOID
IwlReportRadio (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN BOOLEAN                Killed
  )
{
  IWL_OP_MODE_RECORD  *OpMode;

  OpMode = IwlGetOpMode ();
  // Ops needs no check of its own, because IwlGetOpMode hands out no record whose Ops is NULL.
  if ((OpMode != NULL) && (OpMode->Ops->HwRfKill != NULL) && OpMode->Ops->HwRfKill (OpMode, Killed)) {
    // IwlStopDevice can call back into this function, but only when the radio state changed while
    // it was stopping, which keeps the two from calling each other endlessly.
    IwlStopDevice (Link);
  }
}

// The hardware bit means enabled, so a clear bit is reported as killed. The answer is also kept in
// Link->Status, where IwlRsSend looks before it sends a command.
STATIC
BOOLEAN
IwlReadRadioKilled (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  BOOLEAN  Killed;

  Killed = (BOOLEAN)((IwlRead32 (Link, IWL_CSR_GP_CNTRL) & IWL_GP_CNTRL_RADIO_ENABLED) == 0);
  if (Killed) {
    Link->Status |= IWL_STATUS_RADIO_KILLED;
  } else {
    Link->Status &= ~IWL_STATUS_RADIO_KILLED;
  }
  return Killed;
}

// Readies the card without loading firmware: prepare, software reset, clock, then the radio state.
// A killed radio is not an error here; it is passed to the operation mode, which may have the
// device stopped, and the result is still 0.
INT32
EFIAPI
IwlStartHardware (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  if ((Link == NULL) || (Link->PciIo == NULL)) {
    return -1;
  }
  if (IwlPrepareCard (Link) != 0) {
    return -1;
  }

  IwlWrite32 (Link, IWL_CSR_RESET, IWL_RESET_SOFTWARE);
  gBS->Stall (15);
  if (IwlPowerManagementStart (Link, 15, 10) != 0) {
    return -1;
  }

  // Leaves the radio switch as the one enabled interrupt, so a change of it can be noticed before
  // any firmware runs.
  IwlWrite32 (Link, IWL_CSR_INT_MASK, IWL_INT_RF_KILL);
  IwlReportRadio (Link, IwlReadRadioKilled (Link));
  return 0;
}

STATIC
INT32
IwlNicInit (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_OP_MODE_RECORD  *OpMode;
  INT32               Result;

  // Set before the first step that can fail, so that IwlStopDevice also shuts down the DMA
  // channels after a start that ended halfway.
  Link->Status |= IWL_STATUS_DEVICE_ENABLED;
  Result        = IwlPowerManagementStart (Link, 0, 0);
  if (Result != 0) {
    return Result;
  }

  if (!IwlIsFamily16 (Link)) {
    IwlWritePeripheryLocked (Link, IWL_PRPH_CLOCK_ENABLE, 0x200);
    gBS->Stall (20);
    IwlWritePeripheryLocked (Link, IWL_PRPH_RFKILL_STATUS, 0x10000000);
    gBS->Stall (20);
    IwlSetPeripheryBits (Link, IWL_PRPH_BUS_STATUS, BIT11);
    IwlWritePeripheryLocked (Link, IWL_PRPH_RFKILL_STATUS, 0x10000000);
  }

  OpMode = IwlGetOpMode ();
  if ((OpMode != NULL) && (OpMode->Ops->NicConfig != NULL)) {
    OpMode->Ops->NicConfig (OpMode);
  }

  // Receive errors are passed on unchanged, while any transmit failure becomes -IWL_ENOMEM.
  Result = IwlRxInit (Link);
  if (Result != 0) {
    return Result;
  }
  if (IwlTxInit (Link) != 0) {
    return -IWL_ENOMEM;
  }
  return 0;
}

/**
  Copies one chunk of host memory (already mapped) into device memory over
  the service DMA channel.  The channel is not waited for: the 10 ms stall
  covers the copy.
**/
STATIC
INT32
IwlLoadChunk (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 DeviceAddress,
  IN UINT64                 HostAddress,
  IN UINT32                 Length
  )
{
  IWL_PCIE  *Pcie;

  Pcie               = IWL_PCIE_FROM_LINK (Link);
  Pcie->ChunkWritten = FALSE;
  // The channel is switched off while its addresses and length change, and the enable comes last
  // because it starts the copy.
  IwlWriteLocked (Link, IWL_FH_SERVICE_CONFIG, 0);
  IwlWriteLocked (Link, IWL_FH_SERVICE_DEVICE_ADDR, DeviceAddress);
  IwlWriteLocked (Link, IWL_FH_SERVICE_HOST_LOW, (UINT32)HostAddress);
  // The length register also carries bits 32 to 35 of the host address in its top four bits. Host
  // address 0x234567000 with length 0x1000 gives a low word of 0x34567000 and a length word of
  // 0x20001000. Address bits above 35 would be lost.
  IwlWriteLocked (Link, IWL_FH_SERVICE_LENGTH, Length | ((UINT32)((HostAddress >> 32) & 0xF) << 28));
  IwlWriteLocked (Link, IWL_FH_SERVICE_BUFFER_STATUS, 0x101003);
  IwlWriteLocked (Link, IWL_FH_SERVICE_CONFIG, IWL_SERVICE_CONFIG_ENABLE);
  gBS->Stall (10000);
  Pcie->ChunkWritten = TRUE;
  return 0;
}

// Sends a section piece by piece through one bounce page, so the image itself need not be
// reachable by DMA. A piece has to fit in that page, which limits IWL_FIRMWARE_CHUNK_SIZE. An
// empty section is refused with -IWL_ENOSECTION before anything is allocated.
STATIC
INT32
IwlLoadSection (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN CONST IWL_FW_SECTION   *Section
  )
{
  UINT64  Page;
  UINT64  Device;
  VOID    *Mapping;
  UINT32  Done;
  UINT32  Piece;
  INT32   Result;

  if (Section->Length == 0) {
    return -IWL_ENOSECTION;
  }
  if (EFI_ERROR (IwlAllocatePage (&Page))) {
    return -IWL_ENOMEM;
  }

  Result = 0;
  for (Done = 0; Done < Section->Length; Done += Piece) {
    Piece = MIN (Section->Length - Done, (UINT32)IWL_FIRMWARE_CHUNK_SIZE);
    CopyMem ((VOID *)(UINTN)Page, (CONST UINT8 *)Section->Data + Done, Piece);
    if (IwlMapDma (Link, (VOID *)(UINTN)Page, Piece, IWL_DMA_TO_DEVICE, &Device, &Mapping) != 0) {
      Result = -IWL_ENOMEM;
      break;
    }
    // Checked for each mapping, since IwlLoadChunk can pass just 36 address bits to the device.
    if (Device >= IWL_DMA_ADDRESS_LIMIT) {
      IwlUnmapDma (Link, Mapping);
      Result = -IWL_EINVAL;
      break;
    }
    Result = IwlLoadChunk (Link, Section->Offset + Done, Device, Piece);
    // The mapping must outlive the copy; IwlLoadChunk returns after its stall, so it can be
    // released here whether or not the chunk succeeded.
    IwlUnmapDma (Link, Mapping);
    if (Result != 0) {
      break;
    }
  }
  // Errors inside the loop leave it by break, not by return, so the page is freed on those paths
  // too.
  IwlFreePage (Page);
  return Result;
}

// A separator is a table entry whose Offset holds a marker instead of a load address, so it must
// end a run and never be loaded.
STATIC
BOOLEAN
IwlIsSeparator (
  IN UINT32  Offset
  )
{
  return (BOOLEAN)((Offset == IWL_CPU1_CPU2_SEPARATOR) || (Offset == IWL_PAGING_SEPARATOR));
}

/**
  Loads the run of one processor for family 16, marking each section in the
  load status.  *Next receives the section after the run's separator.
**/
STATIC
INT32
IwlLoadRunFamily16 (
  IN  IWL_TRANS_LINK_RECORD  *Link,
  IN  CONST IWL_FW_SECTION   *Sections,
  IN  UINT32                 First,
  IN  UINT32                 Shift,
  OUT UINT32                 *Next
  )
{
  UINT32  Index;
  UINT32  Loaded;
  INT32   Result;

  Loaded = 0;
  // A First beyond the table, which results when the first run reached the end without a
  // separator, loads nothing and still succeeds.
  for (Index = First; Index < IWL_FW_SECTIONS_PER_IMAGE; Index++) {
    if ((Sections[Index].Data == NULL) || IwlIsSeparator (Sections[Index].Offset)) {
      break;
    }
    Result = IwlLoadSection (Link, &Sections[Index]);
    if (Result != 0) {
      return Result;
    }
    // Sets one more low bit for each loaded section: 1, 3, 7 and so on. With a Shift of 16 the
    // same pattern goes into the upper half, 0x10000, 0x30000, 0x70000, and the bits already set
    // for the first processor are kept.
    IwlWriteLocked (Link, IWL_CSR_LOAD_STATUS,
                    IwlReadLocked (Link, IWL_CSR_LOAD_STATUS) | ((((UINT32)2 << Loaded) - 1) << Shift));
    Loaded++;
  }
  *Next = Index + 1;
  // Marks the run as complete by filling its half of the register; the second run keeps the lower
  // half filled.
  IwlWriteLocked (Link, IWL_CSR_LOAD_STATUS, (Shift == 0) ? 0xFFFF : 0xFFFFFFFF);
  return 0;
}

/**
  Loads the run of one processor for other families: plain, or secure with
  the run marked in periphery 0x1E70.
**/
STATIC
INT32
IwlLoadRun (
  IN  IWL_TRANS_LINK_RECORD  *Link,
  IN  CONST IWL_FW_SECTION   *Sections,
  IN  UINT32                 First,
  IN  UINT32                 Shift,
  IN  BOOLEAN                Secure,
  OUT UINT32                 *Next
  )
{
  UINT32  Index;
  UINT32  Count;
  INT32   Result;

  Count = 0;
  // Unlike the family 16 loader, a section of length 0 ends the run here and does not reach
  // IwlLoadSection, which would fail on it.
  for (Index = First; Index < IWL_FW_SECTIONS_PER_IMAGE; Index++) {
    if ((Sections[Index].Data == NULL) || (Sections[Index].Length == 0) ||
        (Sections[Index].Offset == IWL_CPU1_CPU2_SEPARATOR) ||
        (Secure && (Sections[Index].Offset == IWL_PAGING_SEPARATOR)))
    {
      break;
    }
    // The marking has two stages: 3 before the second section and 7 after the last. For the second
    // processor, with a Shift of 16, these are 0x30000 and 0x70000.
    if (Secure && (Count == 1)) {
      IwlSetPeripheryBits (Link, IWL_PRPH_SECURE_STATUS, (UINT32)3 << Shift);
    }
    Result = IwlLoadSection (Link, &Sections[Index]);
    if (Result != 0) {
      return Result;
    }
    Count++;
  }
  if (Secure) {
    IwlSetPeripheryBits (Link, IWL_PRPH_SECURE_STATUS, (UINT32)7 << Shift);
  }
  *Next = Index + 1;
  return 0;
}

INT32
EFIAPI
IwlStartFirmware (
  IN IWL_TRANS_LINK_RECORD   *Link,
  IN CONST IWL_FW_SECTION    *Sections,
  IN BOOLEAN                 RunInRfKill
  )
{
  CONST IWL_FW_IMAGE  *Image;
  BOOLEAN             Killed;
  UINT32              Next;
  INT32               Result;

  if ((Link == NULL) || (Sections == NULL) || (IWL_PCIE_FROM_LINK (Link) == NULL)) {
    return -1;
  }
  // Sections must be the array at the start of an IWL_FW_IMAGE, because the IsSecure and
  // IsDualCpus flags are read through this same pointer.
  Image = (CONST IWL_FW_IMAGE *)Sections;

  if (IwlPrepareCard (Link) != 0) {
    return -1;
  }
  IwlWrite32 (Link, IWL_CSR_INT_MASK, IWL_INT_RF_KILL);
  Killed = IwlReadRadioKilled (Link);
  IwlReportRadio (Link, Killed);
  // RunInRfKill lets a caller load an image although the radio is off; otherwise the load ends
  // before the NIC is set up.
  if (Killed && !RunInRfKill) {
    return -IWL_ERFKILL;
  }

  IwlWrite32 (Link, IWL_CSR_INT, 0xFFFFFFFF);
  Result = IwlNicInit (Link);
  if (Result != 0) {
    return Result;
  }
  IwlWrite32 (Link, IWL_CSR_DRIVER_STATUS_CLEAR, 2);
  IwlWrite32 (Link, IWL_CSR_DRIVER_STATUS_CLEAR, 4);
  IwlWrite32 (Link, IWL_CSR_INT, 0xFFFFFFFF);
  IwlEnableInterrupts (Link);
  IwlWrite32 (Link, IWL_CSR_DRIVER_STATUS_CLEAR, 2);
  IwlWrite32 (Link, IWL_CSR_DRIVER_STATUS_CLEAR, 2);

  // Family 16 has its processor released before the sections are loaded. The other families stay
  // in reset until everything is loaded, and the write to IWL_CSR_RESET further down lets them
  // run.
  if (IwlIsFamily16 (Link)) {
    IwlWritePeripheryLocked (Link, IWL_PRPH_POWER_CONTROL, IWL_POWER_RELEASE_CPU);
    Result = IwlLoadRunFamily16 (Link, Sections, 0, 0, &Next);
    if (Result == 0) {
      Result = IwlLoadRunFamily16 (Link, Sections, Next, 16, &Next);
    }
    return Result;
  }

  if (Image->IsSecure) {
    IwlWritePeripheryLocked (Link, IWL_PRPH_SECURE_CPU1_HDR, 0x400000);
    IwlWritePeripheryLocked (Link, IWL_PRPH_SECURE_CPU1_LOAD, 0x402000);
    IwlWritePeripheryLocked (Link, IWL_PRPH_SECURE_CPU2_HDR, 0x420000);
  }
  Result = IwlLoadRun (Link, Sections, 0, 0, Image->IsSecure, &Next);
  // The second processor's sections begin at Next, just behind the separator that ended the first
  // run.
  if ((Result == 0) && Image->IsDualCpus) {
    if (Image->IsSecure) {
      IwlWritePeripheryLocked (Link, IWL_PRPH_SECURE_CPU2_LOAD, 0x420400);
    }
    Result = IwlLoadRun (Link, Sections, Next, 16, Image->IsSecure, &Next);
  }
  if (Result != 0) {
    return Result;
  }

  IwlWrite32 (Link, IWL_CSR_RESET, 0);
  gBS->Stall (100);
  if (Image->IsSecure) {
    UINT32  Waited;
    // Bits 0 and 1 must both be set. They are read at most ten times, 10 us apart.
    for (Waited = 0; Waited < 100; Waited += 10) {
      if ((IwlReadPeripheryLocked (Link, IWL_PRPH_SECURE_DONE) & 3) == 3) {
        break;
      }
      gBS->Stall (10);
    }
  }
  return 0;
}

VOID
EFIAPI
IwlFirmwareAlive (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 SchedulerAddress
  )
{
  if (IWL_PCIE_FROM_LINK (Link) != NULL) {
    IwlTxStart (Link);
  }
}

// Undoes IwlPowerManagementStart. It clears the enabled flag, so IwlStopDevice has to test that
// flag before it calls here.
STATIC
VOID
IwlPowerManagementStop (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  Link->Status &= ~IWL_STATUS_DEVICE_ENABLED;
  if (Link->Config != NULL) {
    if (Link->Config->DeviceFamily == IWL_DEVICE_FAMILY_15) {
      IwlSetPeripheryBits (Link, IWL_PRPH_BUS_STATUS, BIT14);
    } else if (Link->Config->DeviceFamily == IWL_DEVICE_FAMILY_16) {
      IwlSetBit (Link, IWL_CSR_HW_IF_CONFIG, IWL_HW_IF_CONFIG_PERSIST);
      IwlSetBit (Link, IWL_CSR_LINK_POWER, BIT31);
      IwlSetBit (Link, IWL_CSR_HW_IF_CONFIG, IWL_HW_IF_CONFIG_PERSIST);
      gBS->Stall (1000);
      IwlClearBit (Link, IWL_CSR_LINK_POWER, BIT31);
    }
  }
  // Bus mastering is stopped and given time to settle before the software reset, so that the reset
  // does not cut into a running transfer. The reset follows even if the poll runs out.
  IwlSetBit (Link, IWL_CSR_RESET, IWL_RESET_STOP_MASTER);
  IwlPoll (Link, IWL_CSR_RESET, IWL_RESET_MASTER_DISABLED, IWL_RESET_MASTER_DISABLED, 100);
  IwlSetBit (Link, IWL_CSR_RESET, IWL_RESET_SOFTWARE);
  gBS->Stall (10);
  IwlClearBit (Link, IWL_CSR_GP_CNTRL, IWL_GP_CNTRL_INIT_DONE);
}

VOID
EFIAPI
IwlStopDevice (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_PCIE  *Pcie;
  BOOLEAN   WasKilled;
  BOOLEAN   Killed;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  if ((Pcie == NULL) || (Link->PciIo == NULL)) {
    return;
  }

  // Sampled before the stop, to be compared with the state afterwards.
  WasKilled = (BOOLEAN)((IwlRead32 (Link, IWL_CSR_GP_CNTRL) & IWL_GP_CNTRL_RADIO_ENABLED) == 0);
  IwlEnableInterrupts (Link);

  // A device that IwlNicInit never reached has no DMA to stop, so just the power-down below runs
  // for it.
  if ((Link->Status & IWL_STATUS_DEVICE_ENABLED) != 0) {
    IwlTxStop (Link);
    IwlWriteLocked (Link, IWL_FH_RX_CONFIG, 0);
    if (IwlGrabNicAccess (Link, FALSE)) {
      IwlPoll (Link, IWL_FH_RX_STATUS, IWL_RX_STATUS_IDLE, IWL_RX_STATUS_IDLE, 1000);
      IwlReleaseNicAccess (Link);
    }
    if (!IwlIsFamily16 (Link)) {
      IwlWritePeripheryLocked (Link, IWL_PRPH_CLOCK_DISABLE, 0x200);
      gBS->Stall (5);
    }
  }

  // The flag and the access request bit describe the same hold on the device and have to be
  // dropped together.
  Pcie->HeldAwake = FALSE;
  IwlClearBit (Link, IWL_CSR_GP_CNTRL, IWL_GP_CNTRL_MAC_ACCESS_REQ);
  IwlPowerManagementStop (Link);

  IwlEnableInterrupts (Link);
  IwlWrite32 (Link, IWL_CSR_RESET, IWL_RESET_PROCESSOR);
  Link->Status &= ~(UINT32)(BIT0 | BIT1 | BIT2 | BIT3 | BIT4);
  IwlWrite32 (Link, IWL_CSR_INT_MASK, IWL_INT_RF_KILL);

  // Read after the status bits were cleared, so that IWL_STATUS_RADIO_KILLED again matches the
  // hardware.
  Killed = IwlReadRadioKilled (Link);
  // Reporting a change and nothing else is what ends the recursion with IwlReportRadio.
  if (Killed != WasKilled) {
    IwlReportRadio (Link, Killed);
  }
}
