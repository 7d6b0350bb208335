/** @file
  The discrete Thunderbolt host router behind a PCI Express root port: its
  description for later phases (THUNDERBOLT_INFO_HOB), and at the end of
  PEI its force-power line, the boot-kind commands through the
  PCIe-to-Thunderbolt mailbox and the wait for the router to appear.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Guid/PostMemPolicyHobs.h>
#include <Library/GpioPadLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>

//
// "Setup" bytes.
//
#define TBT_SETUP_MODE            0x448
// Root ports are numbered from 1 here, and 0 means that none is chosen; lookups by index subtract
// 1.
#define TBT_SETUP_ROOT_PORT       0x475
#define TBT_SETUP_POWER_SIGNAL    0x452
#define TBT_SETUP_BOOT_SIGNAL     0x12D3
#define TBT_SETUP_SETTLE_MS       0x457
#define TBT_SETUP_DELAY_30_MS     0x1546
#define TBT_SETUP_DELAY_32_MS     0x1548
#define TBT_DEFAULT_DELAY_MS      200

#define PCD_TBT_ENABLED           0x103

//
// The router's upstream port at bus 0x70 and its mailbox.
//
#define TBT_BUS                   0x70
// Value for the bridge's bus-number dword at 0x18: primary bus 0x00, secondary 0x70, subordinate
// 0x70. Only bus 0x70 is routed below the port.
#define TBT_BUS_NUMBERS           0x00707000U
// Configuration space of bus 0x70, device 0, function 0: each bus takes 1 MB, so 0x70 << 20 =
// 0x07000000 above 0xE0000000. The address must change together with the bus numbers, and it
// answers only while a root port routes that bus.
#define TBT_ROUTER_ID             0xE7000000U
#define TBT_MAILBOX_STATUS        0xE7000548U
#define TBT_MAILBOX_COMMAND       0xE700054CU
// 30 polls at 100 ms give a command about 3 seconds to complete.
#define TBT_MAILBOX_POLLS         30
#define TBT_MAILBOX_POLL_MS       100
// 150 polls at TBT_MAILBOX_POLL_MS give the router about 15 seconds to appear.
#define TBT_PRESENCE_POLLS        150
#define TBT_CMD_BOOT_ON           0x30
#define TBT_CMD_USB_ON            0x32
#define TBT_CMD_ENUMERATE         0x08

#define BOOT_ON_S4_RESUME_MODE    0x05
#define BOOT_ON_S3_WITH_FLASH     0x10

// Device and function recorded in the HOB when the root port is 0 or its lookup fails.
#define HOB_UNRESOLVED_DEVICE     0x1C
#define HOB_UNRESOLVED_FUNCTION   4

namespace {

/// THUNDERBOLT_INFO_HOB's data, once built.
UINT8  *mThunderboltInfo = nullptr;

struct THUNDERBOLT_SETUP {
  BOOLEAN  Read;
  UINT8    Mode;
  UINT8    RootPort;
  UINT8    PowerSignal;
  UINT8    BootSignal;
  UINT16   SettleMs;
  UINT16   Delay30Ms;
  UINT16   Delay32Ms;
};

VOID
Delay (
  IN UINT32  Milliseconds
  )
{
  if (Milliseconds != 0) {
    MicroSecondDelay ((UINTN)Milliseconds * 1000);
  }
}

// Unaligned writes, since the HOB is a packed byte layout with 16-bit fields at odd offsets such
// as 0x27 and 0x4D.
VOID
Put16 (UINT8 *Data, UINTN Offset, UINT16 Value) { WriteUnaligned16 ((UINT16 *)(Data + Offset), Value); }

VOID
Put32 (UINT8 *Data, UINTN Offset, UINT32 Value) { WriteUnaligned32 ((UINT32 *)(Data + Offset), Value); }

/// The root port's configuration base, or 0 when the number cannot be resolved.
UINTN
RootPortBase (
  IN UINT8  Number
  )
{
  UINT32  Device = 0, Function = 0;

  // Zero is rejected before the subtraction, which would otherwise wrap. Number 25 becomes index
  // 24, device 1 function 0, and the address 0x8000. A return of 0 can mean "no port" because that
  // address is device 0 function 0, which the lookup is not asked for.
  if ((Number == 0) || EFI_ERROR (GetRootPortDevFun ((UINT32)Number - 1, &Device, &Function))) {
    return 0;
  }

  return PCI_EXPRESS_LIB_ADDRESS (0, Device, Function, 0);
}

/// With the root port routing bus 0x70 for the time of it: when Send,
/// waits DelayMs and sends one mailbox command.
VOID
SignalRouter (
  IN UINTN    Port,
  IN BOOLEAN  Send,
  IN UINT32   DelayMs,
  IN UINT8    Command
  )
{
  // The port's own bus numbers are put back at the end, so the temporary routing does not outlast
  // the call. With Send false the numbers are still written and restored, but no command goes out.
  UINT32  Saved = PciExpressRead32 (Port + 0x18);

  PciExpressWrite32 (Port + 0x18, TBT_BUS_NUMBERS);
  if (Send) {
    Delay (DelayMs);
    (VOID)SendPcie2TbtCommand (Command);
  }

  PciExpressWrite32 (Port + 0x18, Saved);
}

/// The setup values of the sequence: zeros and 200 ms without "Setup".
VOID
ReadThunderboltSetup (
  OUT THUNDERBOLT_SETUP  *S
  )
{
  *S = { FALSE, 0, 0, 0, 0, TBT_DEFAULT_DELAY_MS, TBT_DEFAULT_DELAY_MS, TBT_DEFAULT_DELAY_MS };
  // Failure to allocate or to read leaves the defaults set above in place, so callers need no
  // status.
  UINT8  *Setup = AllocateSetupBuffer ();
  if (Setup == nullptr) {
    return;
  }

  if (!EFI_ERROR (ReadSetupVariable (u"Setup", &gSetupVariableGuid, Setup))) {
    S->Read        = TRUE;
    S->Mode        = Setup[TBT_SETUP_MODE];
    S->RootPort    = Setup[TBT_SETUP_ROOT_PORT];
    S->PowerSignal = Setup[TBT_SETUP_POWER_SIGNAL];
    S->BootSignal  = Setup[TBT_SETUP_BOOT_SIGNAL];
    S->SettleMs    = ReadUnaligned16 ((UINT16 *)(Setup + TBT_SETUP_SETTLE_MS));
    S->Delay30Ms   = ReadUnaligned16 ((UINT16 *)(Setup + TBT_SETUP_DELAY_30_MS));
    S->Delay32Ms   = ReadUnaligned16 ((UINT16 *)(Setup + TBT_SETUP_DELAY_32_MS));
  }

  FreePool (Setup);
}

}  // namespace

// Maps a zero-based index to a device and function on bus 0. Indexes 0 to 23 go through the PCH
// lookup, 24 to 26 are device 1 functions 0 to 2, and from 27 on the call fails without touching
// the outputs. Index 25, for example, gives device 1 function 1.
EFI_STATUS
EFIAPI
GetRootPortDevFun (
  IN  UINT32  Index,
  OUT UINT32  *Device,
  OUT UINT32  *Function
  )
{
  if (Index >= 27) {
    return EFI_INVALID_PARAMETER;
  }

  if (Index >= 24) {
    *Device   = 1;
    *Function = Index - 24;
    return EFI_SUCCESS;
  }

  return LookupRootPortDevFun (Index, Device, Function);
}

// Copies board policy and setup bytes into a new HOB. Setup is optional and reads as zeros when
// absent, and so is the board's post-memory block, whose fields then stay 0. A missing board
// information HOB ends the build early, but the HOB created by then remains, with its GUID set and
// nearly all of its data zero.
EFI_STATUS
EFIAPI
BuildThunderboltInfoHob (
  VOID
  )
{
  UINT8  *Setup = AllocateSetupBuffer ();
  if (Setup == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  BOOLEAN  HaveSetup = !EFI_ERROR (ReadSetupVariable (u"Setup", &gSetupVariableGuid, Setup));
  if (!HaveSetup) {
    // A failed read must not leave stray bytes in the buffer, because the fields below are copied
    // from it without further checks.
    ZeroMem (Setup, SETUP_VARIABLE_BUFFER_SIZE);
  }

  EFI_HOB_GUID_TYPE  *Hob = nullptr;
  EFI_STATUS  Status = PeiServicesCreateHob (EFI_HOB_TYPE_GUID_EXTENSION,
                                             (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + THUNDERBOLT_INFO_HOB_DATA_SIZE),
                                             (VOID **)&Hob);
  if (EFI_ERROR (Status)) {
    FreePool (Setup);
    return Status;
  }

  //
  // The HOB space the core hands out is not cleared: every byte of the
  // description is written, the unlisted ones 0.
  //
  UINT8  *Data = (UINT8 *)(Hob + 1);
  ZeroMem (Data, THUNDERBOLT_INFO_HOB_DATA_SIZE);
  CopyGuid (&Hob->Name, &gThunderboltInfoHobGuid);
  mThunderboltInfo = Data;
  Data[0x00] = 2;
  Data[0x06] = 0;

  VOID  *BoardInfo = nullptr;
  if (EFI_ERROR (FindBoardInfoHob (&BoardInfo))) {
    FreePool (Setup);
    return EFI_NOT_FOUND;
  }

  Put32 (Data, 0x01, (QueryPchSeries () == PCH_SERIES_LP) ? 0x1FFF : 0x1FFFFF);
  Data[0x05] = 5;

  BOARD_POST_MEMORY_BLOCK  *Board = nullptr;
  if (!EFI_ERROR (GetBoardPolicyBlock (&gBoardPostMemoryBlockGuid, (VOID **)&Board))) {
    Data[0x07] = Board->TbtForcePowerType;
    Data[0x08] = Board->TbtForcePowerExpander;
    Put32 (Data, 0x09, ReadUnaligned32 (&Board->TbtForcePowerPad));
    Data[0x0E] = Board->TbtForcePowerLevel;
    Data[0x1B] = Board->Const59;
    Put32 (Data, 0x1D, ReadUnaligned32 (&Board->TbtWakePad));
    Data[0x21] = Board->Const5F;
    CopyMem (Data + 0x23, Board->GpeMethod, 4);
    Put16 (Data, 0x27, ReadUnaligned16 (&Board->GpeStatusPort));
    Data[0x29] = Board->GpeStatusBit;
    Put32 (Data, 0x2A, ReadUnaligned32 (&Board->GpeNumber));
    Data[0x2E] = Board->Const6C;
    Data[0x2F] = Board->Pcd95;
    Data[0x30] = Board->Pcd96;
    Data[0x31] = Board->Pcd97;
  }

  // This comes after the board copy because it tests and overrides what was copied. The name
  // "XTBT" replaces the board's method when setup is missing, the mode is 0, or byte 0x2E is 0,
  // which is also the case without a board block. Four characters are stored, with no terminator.
  if (!HaveSetup || (Setup[TBT_SETUP_MODE] == 0) || (Data[0x2E] == 0)) {
    CopyMem (Data + 0x23, "XTBT", 4);
  }

  Data[0x32] = Setup[TBT_SETUP_MODE];
  Data[0x33] = Setup[TBT_SETUP_ROOT_PORT];
  Data[0x34] = 0;
  UINT32  Device = HOB_UNRESOLVED_DEVICE, Function = HOB_UNRESOLVED_FUNCTION;
  // Setup value 25 records device 1, function 0; value 0 records the unresolved pair. The pair is
  // assigned again on failure in case the lookup changed the outputs.
  if ((Setup[TBT_SETUP_ROOT_PORT] == 0) ||
      EFI_ERROR (GetRootPortDevFun ((UINT32)Setup[TBT_SETUP_ROOT_PORT] - 1, &Device, &Function)))
  {
    Device   = HOB_UNRESOLVED_DEVICE;
    Function = HOB_UNRESOLVED_FUNCTION;
  }

  Data[0x35] = (UINT8)Device;
  Data[0x36] = (UINT8)Function;
  Data[0x37] = Setup[0x459];
  Data[0x38] = Setup[0x11F4];
  Data[0x39] = Setup[0x11F4];
  Data[0x3A] = Setup[TBT_SETUP_POWER_SIGNAL];
  Data[0x3B] = Setup[TBT_SETUP_POWER_SIGNAL];
  Data[0x3C] = Setup[0x11F4];
  Data[0x3D] = Setup[0x455];
  Put16 (Data, 0x3E, GpioGroupIdByIndex (3));
  Put16 (Data, 0x40, 0x14);
  Put16 (Data, 0x42, GpioGroupIdByIndex (6));
  Put16 (Data, 0x44, 2);
  // The setup byte is inverted: 1 is stored as 0, and every other value as 1.
  Data[0x46] = (Setup[0x12D6] != 1) ? 1 : 0;
  Data[0x47] = Setup[0x485];
  Data[0x48] = Setup[0x477];
  Data[0x49] = Setup[0x478];
  Data[0x4A] = Setup[0x471];
  Data[0x4B] = Setup[0x473];
  Data[0x4C] = Setup[0x488];
  Put16 (Data, 0x4D, ReadUnaligned16 ((UINT16 *)(Setup + 0x468)));
  Put16 (Data, 0x4F, ReadUnaligned16 ((UINT16 *)(Setup + 0x46A)));
  Data[0x51] = Setup[0x46D];
  Data[0x52] = Setup[0x46C];
  FreePool (Setup);
  return EFI_SUCCESS;
}

// Sends one command and returns TRUE only when the router reports completion. The caller must
// already have routed bus 0x70 to the router.
BOOLEAN
EFIAPI
SendPcie2TbtCommand (
  IN UINT8  Command
  )
{
  BOOLEAN  Done = FALSE;

  // Bit 0 starts the command, so the command codes keep it clear: 0x30 is written as 0x31.
  MmioWrite32 (TBT_MAILBOX_COMMAND, (UINT32)Command | BIT0);
  for (UINT32 Poll = 0; Poll < TBT_MAILBOX_POLLS; Poll++) {
    UINT32  Status = MmioRead32 (TBT_MAILBOX_STATUS);
    // All ones is what a read returns when no device answers, so further polling is pointless. It
    // is tested before bit 0, which is also set in that value.
    if (Status == MAX_UINT32) {
      break;
    }

    if ((Status & BIT0) != 0) {
      Done = TRUE;
      break;
    }

    Delay (TBT_MAILBOX_POLL_MS);
  }

  // Cleared on every outcome, timeout included, so that the start bit is not left set for the next
  // command.
  MmioWrite32 (TBT_MAILBOX_COMMAND, 0);
  return Done;
}

// Needs bus 0x70 routed, like the mailbox call it starts with; if that command fails there is no
// wait. Progress goes to the POST code port 0x80: 0x60 while waiting, then 0x61 when the router's
// id reads back, 0x6F when the mailbox stops answering, or 0x62 when the polls run out.
VOID
EFIAPI
WaitForThunderboltDevice (
  VOID
  )
{
  if (!SendPcie2TbtCommand (TBT_CMD_ENUMERATE)) {
    return;
  }

  IoWrite8 (0x80, 0x60);
  UINT8  Code = 0x62;
  for (UINT32 Poll = 0; Poll < TBT_PRESENCE_POLLS; Poll++) {
    if (MmioRead32 (TBT_MAILBOX_STATUS) == MAX_UINT32) {
      Code = 0x6F;
      break;
    }

    if (MmioRead32 (TBT_ROUTER_ID) != MAX_UINT32) {
      Code = 0x61;
      break;
    }

    Delay (TBT_MAILBOX_POLL_MS);
  }

  IoWrite8 (0x80, Code);
}

VOID
EFIAPI
SetThunderboltForcePower (
  IN UINT8   Type,
  IN UINT8   Expander,
  IN UINT32  Pad,
  IN UINT8   Level
  )
{
  // Type 1 drives a chipset pad and accepts only levels 0 and 1. Type 2 drives an expander pin and
  // uses the low byte of Pad as the pin number. Other types, including the 0 of a HOB without
  // board data, do nothing.
  if (Type == 1) {
    if (Level <= 1) {
      (VOID)GpioSetOutputValue (Pad, Level);
    }
  } else if (Type == 2) {
    ExpanderSetPinDefault (Expander, (UINT8)Pad, Level);
  }
}

BOOLEAN
EFIAPI
ReadHostRouterStatus (
  IN CONST UINT8  *Status
  )
{
  UINT8  Again[2] = { 0, 0 };

  // The second read only checks that the variable can still be read; its bytes are dropped and the
  // answer comes from the caller's Status[1].
  if (EFI_ERROR (ReadVariableBytes (TBT_HOST_ROUTER_STATUS_NAME, &gTbtHostRouterStatusGuid, sizeof (Again), Again))) {
    return FALSE;
  }

  return Status[1] != 0;
}

// Order matters here: power the router, let it settle, send the boot commands, wait for it on
// resume, and only then drop the force-power line. The status of the HOB build is ignored, since
// the search by GUID also finds a partly filled HOB.
EFI_STATUS
EFIAPI
RunThunderboltEndOfPei (
  VOID
  )
{
  THUNDERBOLT_SETUP  S;
  ReadThunderboltSetup (&S);

  BOOLEAN        F1       = S.PowerSignal != 0;
  // F2 implies F1, so a power signal of 0 turns off both steps, and a boot signal of 0xFF turns
  // off only F2.
  BOOLEAN        F2       = F1 && (S.BootSignal != 0xFF);
  EFI_BOOT_MODE  BootMode = CurrentBootMode ();

  (VOID)BuildThunderboltInfoHob ();
  EFI_HOB_GUID_TYPE  *Hob = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob (&gThunderboltInfoHobGuid);
  if (Hob == nullptr) {
    return EFI_NOT_FOUND;
  }

  CONST UINT8  *Info = (CONST UINT8 *)GET_GUID_HOB_DATA (Hob);
  PCD_PPI      *Pcd  = GetPcdPpiPointer ();
  // Mode 2 leaves before the PCD is touched. Mode 0 sets it to FALSE and then stops below; mode 1
  // sets it to TRUE and goes on.
  if (S.Mode == 2) {
    return EFI_SUCCESS;
  }

  if (Pcd != nullptr) {
    (VOID)Pcd->SetBool (PCD_TBT_ENABLED, (S.Mode == 1) ? TRUE : FALSE);
  }

  if (S.Mode == 0) {
    return EFI_SUCCESS;
  }

  UINT8  Number = S.RootPort;
  // Without a port from setup the board's default is used; if that is missing too, Number stays 0
  // and RootPortBase returns 0.
  if (Number == 0) {
    BOARD_POST_MEMORY_BLOCK  *Board = nullptr;
    if (!EFI_ERROR (GetBoardPolicyBlock (&gBoardPostMemoryBlockGuid, (VOID **)&Board))) {
      Number = Board->TbtDefaultRootPort;
    }
  }

  UINT8  RouterStatus[2] = { 0, 0 };
  if (EFI_ERROR (ReadVariableBytes (TBT_HOST_ROUTER_STATUS_NAME, &gTbtHostRouterStatusGuid, sizeof (RouterStatus),
                                    RouterStatus)))
  {
    return EFI_SUCCESS;                 // nothing powered without the router's last state
  }

  //
  // A root-port number that names no port gives no place for the mailbox,
  // the bus numbers or the bridge control: those steps are skipped.
  //
  UINTN    Port  = RootPortBase (Number);
  UINT8    Type  = Info[0x07];
  UINT8    Exp   = Info[0x08];
  UINT32   Pad   = ReadUnaligned32 ((CONST UINT32 *)(Info + 0x09));
  UINT8    Level = Info[0x0E];

  if (F1 || F2) {
    SetThunderboltForcePower (Type, Exp, Pad, Level);
    Delay (S.SettleMs);
    if (F2 && (Port != 0)) {
      // The boot-on command is withheld on S3 and S4 resume and in boot mode 0x10; the port is
      // still routed and restored in those cases.
      SignalRouter (Port,
                    (BootMode != BOOT_ON_S3_WITH_FLASH) && (BootMode != BOOT_ON_S3_RESUME_MODE) &&
                    (BootMode != BOOT_ON_S4_RESUME_MODE),
                    S.Delay30Ms, TBT_CMD_BOOT_ON);
    }

    if (F1 && (Port != 0)) {
      // S3 resume never sends this command. S4 resume sends it only when the saved router status
      // byte 1 is 0; the other boot modes always send it.
      SignalRouter (Port,
                    (BootMode != BOOT_ON_S3_RESUME_MODE) &&
                    !((BootMode == BOOT_ON_S4_RESUME_MODE) && ReadHostRouterStatus (RouterStatus)),
                    S.Delay32Ms, TBT_CMD_USB_ON);
    }
  }

  //
  // The PMC register follows the same unread-base rule as every PWRM access.
  //
  UINT32  Pwrm = 0;
  if (!EFI_ERROR (ReadPwrmBase (&Pwrm)) && (Pwrm != 0)) {
    MmioOr32 (Pwrm + 0x18, 3);
  }

  if (Port != 0) {
    // In the bridge control register these bits are VGA Enable and VGA 16-bit Decode; clearing
    // them stops the port from claiming legacy VGA cycles.
    PciExpressAnd16 (Port + 0x3E, (UINT16)~(BIT3 | BIT4));
  }

  BootMode = CurrentBootMode ();
  if (ReadHostRouterStatus (RouterStatus) &&
      ((BootMode == BOOT_ON_S3_RESUME_MODE) || (BootMode == BOOT_ON_S4_RESUME_MODE)))
  {
    Delay (500);
    // Nothing is left asserted by this early return, because the force-power line is driven only
    // when F1 or F2 is set. S3 resume goes on to the wait even with both clear.
    if ((BootMode == BOOT_ON_S4_RESUME_MODE) && !F1 && !F2) {
      return EFI_SUCCESS;
    }

    if (Port != 0) {
      UINT32  Saved = PciExpressRead32 (Port + 0x18);
      // The wait reads the router through bus 0x70, so the port must route it for the whole poll;
      // the old numbers return afterwards.
      PciExpressWrite32 (Port + 0x18, TBT_BUS_NUMBERS);
      WaitForThunderboltDevice ();
      PciExpressWrite32 (Port + 0x18, Saved);
    }
  }

  if (F1 || F2) {
    // Releases the line by driving the opposite of the active level: an active level of 1 ends at
    // 0, and 0 ends at 1.
    SetThunderboltForcePower (Type, Exp, Pad, (Level == 0) ? 1 : 0);
  }

  return EFI_SUCCESS;
}
