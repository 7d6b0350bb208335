/** @file
  The USB device controller xDCI (20:1) and, on PCH-LP, the camera
  (imaging) function 20:3: the xDCI on or put to sleep through the xHCI's
  dual-role registers, and the camera function switched on or off (a
  change takes a PCH global reset) and set up through a BAR and the
  imaging sideband port.
**/
#include "PchPostMem.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/TimerLib.h>

#define XDCI_CONFIG(Register)    PCH_CONFIG (20, 1, Register)
#define CAMERA_CONFIG(Register)  PCH_CONFIG (20, 3, Register)
#define XDCI_PCR_PORT            0xE5
#define CAMERA_SIDEBAND_PORT     0xAA
#define XDCI_POLLS               1000
#define XDCI_POLL_US             100
#define XDCI_ENABLED             BIT0       ///< PCH_USB_BLOCK +0x1C0

#define CAMERA_FIXED_BAR         0xFE400000U

/// Polls until the register's masked bits are non-zero (1,000 x 100 us).
STATIC
VOID
WaitBitsSet (
  IN UINT32  Address,
  IN UINT32  Mask
  )
{
  // Running out of polls, after about 100 ms of delay, looks the same to the caller as success.
  // One bit of Mask is enough to end the wait, so a mask such as 0xF00 does not wait for all four
  // bits.
  for (UINT32 Poll = 0; Poll < XDCI_POLLS; Poll++) {
    if ((MmioRead32 (Address) & Mask) != 0) {
      return;
    }

    MicroSecondDelay (XDCI_POLL_US);
  }
}

// TempMmio is lent first to the xHCI and then, when the xDCI is to sleep, to the xDCI. The two
// must not decode the same range together, so the xHCI has memory decoding switched off and its
// BAR zeroed before the address is passed on.
EFI_STATUS
EFIAPI
ConfigureXdci (
  IN POLICY_BLOCK_TABLE  *Post,
  IN UINT32              TempMmio
  )
{
  // A vendor ID of all ones means that no function answers at 20:1, so nothing, the xHCI included,
  // is touched.
  if (PciExpressRead16 (XDCI_CONFIG (0)) == 0xFFFF) {
    return EFI_NOT_FOUND;
  }

  CONST UINT8  *Usb     = FindPchBlock (Post, &gPchUsbBlockGuid);
  BOOLEAN      Enabled  = (BlockRead32 (Usb, 0x1C0) & XDCI_ENABLED) != 0;
  UINT32       T        = TempMmio;

  ModifyPchSidebandReg32 (XDCI_PCR_PORT, 0x1D0, 0xFFFFFFFF, 0x3F);
  ModifyPchSidebandReg16 (XDCI_PCR_PORT, 0xA2, 0xFFFF, 4);
  PciExpressWrite32 (PCH_XHCI_CONFIG (0x10), T);
  PciExpressOr16 (PCH_XHCI_CONFIG (0x04), BIT1);

  if (!Enabled) {
    // The dual-role bits 21 and 20 are driven to 1 and 0 here, while the enabled path clears both.
    // The wait on 0x80DC has to come before decoding is switched off, since it reads through the
    // xHCI's BAR.
    MmioOr32 (T + 0x80D8, 0x200000);
    MmioAnd32 (T + 0x80D8, ~(UINT32)0x100000);
    WaitBitsSet (T + 0x80DC, BIT29);
    PciExpressAnd16 (PCH_XHCI_CONFIG (0x04), (UINT16)~BIT1);
    PciExpressWrite32 (PCH_XHCI_CONFIG (0x10), 0);

    PciExpressWrite32 (XDCI_CONFIG (0x10), T);
    PciExpressOr16 (XDCI_CONFIG (0x04), BIT1);
    MmioOr32 (T + 0xC110, BIT1);
    MmioOr32 (T + 0xC200, 0x40);
    MmioOr32 (T + 0xC2C0, 0x08000000);
    MmioOr16 (T + 0x10F818, 3);
    WaitBitsSet (T + 0x10F810, 0xF00);
    PciExpressAnd16 (XDCI_CONFIG (0x04), (UINT16)~BIT1);
    PciExpressWrite32 (XDCI_CONFIG (0x10), 0);

    // Clears bit 1 and sets bit 2 in one write, keeping the rest: 0x0003 becomes 0x0005.
    PciExpressWrite16 (XDCI_CONFIG (0xA2), (UINT16)((PciExpressRead16 (XDCI_CONFIG (0xA2)) & 0xFFFD) | 4));
    PciExpressOr32 (XDCI_CONFIG (0x84), BIT0 | BIT1);
    BOOLEAN  Lp = (QueryPchSeries () == PCH_SERIES_LP);
    ModifyPchSidebandReg32 (0xBB, Lp ? 0x61C : 0x21C, 0xFFFFFFFF, 0x100);

    UINT32  Pwrm = 0;
    // The tests run left to right, so the PWRM base is read only on PCH-LP with a stepping of 0x23
    // or higher, and the write happens only with a usable base.
    if (Lp && (QueryPchStepping () > 0x22) && !EFI_ERROR (ReadPwrmBase (&Pwrm)) && (Pwrm != 0)) {
      MmioOr32 (Pwrm + 0x628, 0x01000000);
    }
  } else {
    MmioAnd32 (T + 0x80D8, 0xFFCFFFFF);
    PciExpressAnd16 (PCH_XHCI_CONFIG (0x04), (UINT16)~BIT1);
    PciExpressWrite32 (PCH_XHCI_CONFIG (0x10), 0);
    PciExpressWrite16 (XDCI_CONFIG (0xA2), (UINT16)((PciExpressRead16 (XDCI_CONFIG (0xA2)) & 0xFFFD) | 4));
  }

  return EFI_SUCCESS;
}

/// Switches the camera function off; it is gone after the global reset.
STATIC
VOID
DisableCameraIo (
  IN UINT32  Pwrm
  )
{
  // Bit 6 of PWRM 0x620, set below, is what CheckCameraIoEnable reads as "disabled". It has to be
  // set before the reset is requested.
  PciExpressOr8 (CAMERA_CONFIG (0xD4), 3);
  ModifyPchSidebandReg32 (0xBA, 0x31C, 0xFFFFFFFF, 0x100);
  MmioOr32 (Pwrm + 0x620, 0x40);
  RequestPchGlobalResetWithCode ();
}

// Compares the policy with the present state and asks for a reset only when the two differ.
// Resetting without that comparison would repeat on every boot.
EFI_STATUS
EFIAPI
CheckCameraIoEnable (
  IN POLICY_BLOCK_TABLE  *Post
  )
{
  CONST UINT8  *Camera = FindPchBlock (Post, &gPchCameraIoBlockGuid);
  UINT32       Pwrm    = 0;
  if ((Camera == NULL) || EFI_ERROR (ReadPwrmBase (&Pwrm)) || (Pwrm == 0)) {
    return EFI_NOT_FOUND;
  }

  BOOLEAN  FusedOff = (MmioRead32 (Pwrm + 0x644) & BIT2) != 0;
  BOOLEAN  Disabled = (MmioRead32 (Pwrm + 0x620) & BIT6) != 0;
  // Both low option bits clear means the policy wants the camera off. If it is already fused off
  // or disabled, there is nothing to change.
  if ((BlockRead32 (Camera, PCH_POLICY_OPTIONS) & 3) == 0) {
    if (!FusedOff && !Disabled) {
      DisableCameraIo (Pwrm);
    }

    return EFI_SUCCESS;
  }

  if (FusedOff) {
    return EFI_UNSUPPORTED;
  }

  if (Disabled) {
    MmioAnd32 (Pwrm + 0x620, ~(UINT32)BIT6);
    RequestPchGlobalResetWithCode ();
  }

  return EFI_SUCCESS;
}

/// One setting written to the imaging sideband port.  It goes as a
/// memory write: a read opcode would leave the data behind.
STATIC
VOID
CameraSideband (
  IN UINT32  Offset,
  IN UINT32  Data
  )
{
  UINT8  Response = 0;
  (VOID)PchSbiExecute (CAMERA_SIDEBAND_PORT, Offset, P2SB_OPCODE_MEMORY_WRITE, 0, 0, &Data, &Response);
}

/// The imaging sideband settings from PCH_CAMERA_IO_BLOCK.
STATIC
VOID
ConfigureCameraIoSideband (
  IN CONST UINT8  *Camera,
  IN UINT32       Stepping
  )
{
  UINT32  Options = BlockRead32 (Camera, PCH_POLICY_OPTIONS);
  UINT32  A       = BlockRead32 (Camera, 0x20);
  UINT32  B       = BlockRead32 (Camera, 0x24);

  // Steppings below 0x24 take a few single settings and return; later ones take the packed
  // registers further down.
  if (Stepping < 0x24) {
    if ((Options & BIT2) != 0) {
      CameraSideband (0, 0x1FF81);
    }

    if ((Options & BIT3) != 0) {
      CameraSideband (3, 0x1FF81);
    }

    // The offset is decimal 10 (0xA), not the 0x10 used just below. Option bit 4 selects the data,
    // 0x1FF80 or 0x1FF81.
    CameraSideband (10, 0x1FF80 + ((Options >> 4) & 1));
    if ((Options & BIT5) != 0) {
      CameraSideband (0x10, 0x19);
    }

    return;
  }

  // Each field is shifted by all the steps after it. The final layout is B[3:0] at bit 0, B[16:12]
  // at 4, A[4] at 9, B[7:4] at 10, B[21:17] at 14, A[5] at 19, B[11:8] at 20, B[26:22] at 24 and
  // A[6] at 29. For example, A = 0x40 alone gives 0x20000000. Changing one shift moves every field
  // gathered before it.
  UINT32  Packed = ((A & 0x40) << 9) | (A & 0x20);
  Packed = (Packed << 2) | (B & 0xF00);
  Packed = (Packed << 6) | (B & 0xF0);
  Packed = (Packed << 1) | (A & 0x10);
  Packed = (Packed << 3) | (B & 0x07C00000);
  Packed = (Packed << 2) | ((((B >> 5) & 0xF80) | (B & 0x3E0000)) >> 3) | (B & 0xF);

  UINT16  Value28, Value2A, Value2E;
  UINT32  Value2C = BlockRead32 (Camera, 0x2C);
  CopyMem (&Value28, Camera + 0x28, sizeof (Value28));
  CopyMem (&Value2A, Camera + 0x2A, sizeof (Value2A));
  CopyMem (&Value2E, Camera + 0x2E, sizeof (Value2E));

  CameraSideband (10, 0);
  CameraSideband (0x25, Packed);
  CameraSideband (0xF, ((A & 0xF) << 16) | Value28);
  // Value2C was read as 32 bits, but the shift drops its upper half, which is the word at 0x2E.
  // That word goes out separately as Value2E.
  CameraSideband (0x24, (Value2C << 16) | Value2A);
  CameraSideband (0x30, Value2E);
  CameraSideband (0x13, 0x04000000);
}

VOID
EFIAPI
ConfigureCameraIo (
  IN POLICY_BLOCK_TABLE  *Post,
  IN UINT32              TempMmio
  )
{
  UINT32       Stepping = QueryPchStepping ();
  CONST UINT8  *Camera  = FindPchBlock (Post, &gPchCameraIoBlockGuid);
  // Without a policy block or a function that answers, the PWRM bit is set and the rest is
  // skipped; otherwise the bit is cleared.
  if ((Camera == NULL) || (PciExpressRead16 (CAMERA_CONFIG (0)) == 0xFFFF)) {
    SetPwrmBit12Of31C (1);
    return;
  }

  PchProgress (0x18);
  ConfigureCameraIoSideband (Camera, Stepping);
  SetPwrmBit12Of31C (0);

  UINT32  Bar = CAMERA_FIXED_BAR;
  // From stepping 0x25 on the BAR is borrowed and given back at the end. Earlier steppings keep
  // the fixed address and leave decoding on.
  if (Stepping >= 0x25) {
    PciExpressWrite8 (CAMERA_CONFIG (0x91), 0xD0);
    Bar = TempMmio;
  }

  PciExpressWrite32 (CAMERA_CONFIG (0x14), 0);
  PciExpressAndThenOr16 (CAMERA_CONFIG (0x04), (UINT16)~BIT1, BIT1 | BIT2);
  PciExpressWrite32 (CAMERA_CONFIG (0x10), Bar);
  MmioOr8 (Bar + 0x1430, 6);
  MmioWrite32 (Bar + 0x1434, 0x01134640);
  MmioWrite32 (Bar + 0x1438, 0x31C0);
  MmioWrite8 (Bar + 0x1408, 4);
  MmioOr32 (Bar + 0x1400, 0x3D7E);
  if (Stepping < 0x25) {
    ModifyPchSidebandReg32 (0xBA, 0x338, 0xFFFFFFFF, 1);
  } else {
    PciExpressAnd16 (CAMERA_CONFIG (0x04), (UINT16)~(BIT1 | BIT2));
    PciExpressWrite32 (CAMERA_CONFIG (0x10), 0);
  }

  PchProgress (0x19);
  ModifyPchSidebandReg8 (0xA1, 0xC, 0xFF, 1);
}

VOID
EFIAPI
ConfigureLpImaging (
  IN POLICY_BLOCK_TABLE  *Post,
  IN UINT32              TempMmio
  )
{
  (VOID)CheckCameraIoEnable (Post);
  // Runs whatever the check returned; the function's presence on the bus decides whether it is set
  // up.
  ConfigureCameraIo (Post, TempMmio);
}
