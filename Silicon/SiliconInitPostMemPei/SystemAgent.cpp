/** @file
  The system agent after memory: device enables, the host-bridge data HOB,
  the imaging device, subsystem ids, the PEG root ports and the root-complex
  topology, the VT-d engines, PAVP, the register lock table and the late
  memory-controller settings.
**/
#include "SystemAgent.h"

#include <Guid/HostBridgeHobs.h>
#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>
#include <Ppi/PostMemoryPolicy.h>
#include <Ppi/PreMemoryPolicy.h>

// Programs the host bridge and the devices behind it from the policy blocks, in four stages called
// from the module's sequence: setup, locking, late settings and end of PEI. Each stage locates the
// policy again, so nothing but the registers and the host-bridge data HOB carries over between
// them. Setup decides device enables first, because later steps probe configuration space and pass
// over functions that do not answer. Missing policy blocks are replaced by zeros, so most readers
// need no NULL check. Setup has to finish before the lock table runs.
#define MSR_PLATFORM_INFO             0xCE

// HOST_BRIDGE_DATA_HOB fields written here (offsets from the HOB start).
#define HB_HOB_PEG_OPTION             0x28
#define HB_HOB_GRAPHICS_SETTING       0x69
#define HB_HOB_IMAGING                0x6A
#define HB_HOB_VTD_DISABLED           0x6B
#define HB_HOB_VTD_ENGINE0            0x6C
#define HB_HOB_VTD_ENGINE1            0x70
#define HB_HOB_VTD_OPTION             0x74
#define HB_HOB_VTD_ECAP               0x75
#define HB_HOB_SA_MISC_BIT2           0x76
#define HB_HOB_SA_MISC_BIT3           0x77
#define HB_HOB_PEG_PAYLOAD            0x7B

// PCIE_PEG_BLOCK fields.
#define PEG_DMI_ASPM                  0x20
// The port fields are arrays indexed by PEG port 0 to 2: option bytes at 0x21-0x23, payloads at
// 0x24-0x26, power values at 0x27-0x29, scales at 0x2A-0x2C, and 16-bit slot numbers at 0x2E, 0x30
// and 0x32.
#define PEG_PORT_OPTION               0x21
#define PEG_MAX_PAYLOAD               0x24
#define PEG_SLOT_POWER_VALUE          0x27
#define PEG_SLOT_POWER_SCALE          0x2A
#define PEG_SLOT_NUMBER               0x2E

// The EPBAR virtual-channel negotiation: bounded at 10 ms.
#define EPBAR_VC_PENDING_BYTE         0x26
#define EPBAR_VC_WAIT_POLLS           1000
#define EPBAR_VC_POLL_US              10

#define IMAGING_DEVICE                5
#define DEVICE8                       8
#define PCH_IMAGING_FUNCTION_BASE     0xE00A3000U

STATIC UINT8  mZeroBlock[0x100];

STATIC
UINT8 *
BlockOrZeros (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST EFI_GUID      *Guid
  )
{
  VOID  *Block = NULL;
  if ((Table == NULL) || EFI_ERROR (FindPolicyBlock (Table, Guid, &Block)) || (Block == NULL)) {
    return mZeroBlock;
  }

  return (UINT8 *)Block;
}

EFI_STATUS
EFIAPI
LocateSaPolicy (
  OUT SA_POLICY  *Policy
  )
{
  ZeroMem (Policy, sizeof (*Policy));
  // Both tables are required. On failure the structure may be partly filled, so callers must not
  // use it.
  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Policy->PreMem)) ||
      EFI_ERROR (PeiServicesLocatePpi (&gPostMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Policy->PostMem)))
  {
    return EFI_NOT_FOUND;
  }

  Policy->SaMisc        = BlockOrZeros (Policy->PostMem, &gSaMiscBlockGuid);
  Policy->SaImaging     = BlockOrZeros (Policy->PostMem, &gSaImagingBlockGuid);
  Policy->SaDevice8     = BlockOrZeros (Policy->PostMem, &gSaDevice8BlockGuid);
  Policy->PciePeg       = BlockOrZeros (Policy->PostMem, &gPciePegBlockGuid);
  Policy->SaVtd         = BlockOrZeros (Policy->PostMem, &gSaVtdBlockGuid);
  Policy->Graphics      = BlockOrZeros (Policy->PostMem, &gGraphicsBlockGuid);
  Policy->GraphicsEarly = BlockOrZeros (Policy->PreMem, &gGraphicsEarlyBlockGuid);
  Policy->PciePegEarly  = BlockOrZeros (Policy->PreMem, &gPciePegEarlyBlockGuid);
  // This block is left NULL when absent instead of being replaced by zeros: ProgramSaLockTable
  // acts on a zero byte in it, and a zero block would look like a real request to skip a row.
  VOID  *MiscEarly = NULL;
  if (!EFI_ERROR (FindPolicyBlock (Policy->PreMem, &gSaMiscEarlyBlockGuid, &MiscEarly))) {
    Policy->SaMiscEarly = (UINT8 *)MiscEarly;
  }

  return EFI_SUCCESS;
}

// Bit 0 is the window's enable bit and not part of the address. Only the low 32 bits are read, so
// the window has to lie below 4 GB.
UINT32 EFIAPI ReadMchBar (VOID) { return PciExpressRead32 (HOST_BRIDGE_CONFIG (HB_MCHBAR)) & ~BIT0; }

// Configuration reads of a function that does not answer return all ones, and 0xFFFF is not a
// valid vendor ID.
BOOLEAN EFIAPI IgdPresent (VOID) { return PciExpressRead16 (IGD_CONFIG (0)) != 0xFFFF; }

// Takes an absolute memory address, unlike IgdPresent, which goes through the PCI Express library.
STATIC BOOLEAN FunctionPresent (UINTN Address) { return MmioRead16 (Address) != 0xFFFF; }

STATIC VOID PostCode (UINT8 Code) { IoWrite8 (POST_CODE_PORT, Code); }

STATIC
BOOLEAN
IsDesktopOrHaloSku (
  VOID
  )
{
  UINT8  Sku = ClassifyCpuSku ();
  return (Sku == CPU_SKU_CLASS_DESKTOP) || (Sku == CPU_SKU_CLASS_H);
}

STATIC
VOID
SetDevenBit (
  IN UINT32   Bit,
  IN BOOLEAN  On
  )
{
  if (On) {
    PciExpressOr32 (HOST_BRIDGE_CONFIG (HB_DEVEN), Bit);
  } else {
    PciExpressAnd32 (HOST_BRIDGE_CONFIG (HB_DEVEN), ~Bit);
  }
}

// Both states are written, so the policy overrides whatever was enabled before. Misc options of
// 0x2, for example, turn device 7 on and the graphics audio function off. A missing block reads as
// zero and so disables its device.
STATIC
VOID
ProgramSaDeviceEnables (
  IN CONST SA_POLICY  *P
  )
{
  UINT32  Misc = BlockRead32 (P->SaMisc, BLOCK_OPTIONS);
  SetDevenBit (DEVEN_DEVICE7, (Misc & BIT1) != 0);
  SetDevenBit (DEVEN_IGD_AUDIO, (Misc & BIT0) != 0);
  SetDevenBit (DEVEN_IMAGING, (BlockRead32 (P->SaImaging, BLOCK_OPTIONS) & BIT0) != 0);
  SetDevenBit (DEVEN_DEVICE8, (BlockRead32 (P->SaDevice8, BLOCK_OPTIONS) & BIT0) != 0);
}

/// The host-bridge data HOB, when there is one large enough.
STATIC
UINT8 *
HostBridgeDataHob (
  VOID
  )
{
  EFI_HOB_GUID_TYPE  *Hob = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob (&gHostBridgeDataHobGuid);
  // The length includes the HOB header, as do the HB_HOB offsets. This one check is what lets the
  // writers below use fixed offsets without testing them.
  if ((Hob == NULL) || (Hob->Header.HobLength < sizeof (HOST_BRIDGE_DATA_HOB))) {
    return NULL;
  }

  return (UINT8 *)Hob;
}

STATIC
VOID
UpdateHostBridgeDataHob (
  IN CONST SA_POLICY  *P
  )
{
  UINT8  *Hob = HostBridgeDataHob ();
  if (Hob == NULL) {
    return;
  }

  UINT32  Vtd = BlockRead32 (P->SaVtd, BLOCK_OPTIONS);
  UINT32  Misc = BlockRead32 (P->SaMisc, BLOCK_OPTIONS);
  Hob[HB_HOB_PEG_OPTION]       = (UINT8)((BlockRead32 (P->PciePegEarly, 0x24) >> 2) & 1);
  // Takes the seven bits 14-20 of the early graphics options: 0xC000 gives 3.
  Hob[HB_HOB_GRAPHICS_SETTING] = (UINT8)((BlockRead32 (P->GraphicsEarly, BLOCK_OPTIONS) >> 14) & 0x7F);
  Hob[HB_HOB_VTD_DISABLED]     = (UINT8)(Vtd & 1);
  CopyMem (Hob + HB_HOB_VTD_ENGINE0, P->SaVtd + 0x20, sizeof (UINT32));
  CopyMem (Hob + HB_HOB_VTD_ENGINE1, P->SaVtd + 0x24, sizeof (UINT32));
  Hob[HB_HOB_VTD_OPTION]       = (UINT8)((Vtd >> 1) & 1);
  Hob[HB_HOB_SA_MISC_BIT2]     = (UINT8)((Misc >> 2) & 1);
  Hob[HB_HOB_SA_MISC_BIT3]     = (UINT8)((Misc >> 3) & 1);
  // Three bytes, one payload setting for each PEG port.
  CopyMem (Hob + HB_HOB_PEG_PAYLOAD, P->PciePeg + PEG_MAX_PAYLOAD, 3);
}

STATIC
VOID
ConfigureImagingDevices (
  IN CONST SA_POLICY  *P
  )
{
  UINTN    Imaging = PCI_EXPRESS_LIB_ADDRESS (0, IMAGING_DEVICE, 0, 0);
  // Four things must agree: the capability bit is clear, the device answers, the policy asks for
  // it, and the PCH function is there. The second depends on ProgramSaDeviceEnables having run,
  // since it sets the device's enable bit.
  BOOLEAN  On      = ((PciExpressRead32 (HOST_BRIDGE_CONFIG (HB_CAPID0_B)) & BIT31) == 0) &&
                     (PciExpressRead16 (Imaging) != 0xFFFF) &&
                     ((BlockRead32 (P->SaImaging, BLOCK_OPTIONS) & BIT0) != 0) &&
                     FunctionPresent (PCH_IMAGING_FUNCTION_BASE);

  UINT8  HobValue = 0;
  if (!On) {
    SetDevenBit (DEVEN_IMAGING, FALSE);
  } else {
    // These three bytes are the PCI class code: base class 0x04 is multimedia, subclass 0x80 is
    // "other", and the programming interface is 0.
    PciExpressWrite8 (Imaging + 0x0B, 0x04);
    PciExpressWrite8 (Imaging + 0x0A, 0x80);
    PciExpressWrite8 (Imaging + 0x09, 0x00);
    PciExpressAnd8 (Imaging + 0x40, (UINT8)~BIT0);
    ModifyPchSidebandReg32 (0xA1, 0x10, ~(UINT32)BIT0, 0);
    // The HOB byte tells three cases apart: 0 for imaging off, 1 for on with integrated graphics,
    // 2 for on without it.
    HobValue = IgdPresent () ? 1 : 2;
  }

  UINT8  *Hob = HostBridgeDataHob ();
  if (Hob != NULL) {
    Hob[HB_HOB_IMAGING] = HobValue;
  }
}

typedef struct {
  UINT8   Device;
  UINT8   Function;
  UINT16  Register;
} SUBSYSTEM_ID_TARGET;

// Register is where the subsystem vendor ID sits, with the subsystem ID two bytes above. Ordinary
// functions have it at 0x2C; the device 1 ports are bridges, whose header uses 0x2C for something
// else, so theirs is at 0x8C.
STATIC CONST SUBSYSTEM_ID_TARGET  mSubsystemIdTargets[] = {
  { 0, 0, 0x2C }, { 1, 0, 0x8C }, { 1, 1, 0x8C }, { 1, 2, 0x8C }, { 2, 0, 0x2C },
  { 5, 0, 0x2C }, { 8, 0, 0x2C }, { 4, 0, 0x2C }, { 7, 0, 0x2C },
};

STATIC
VOID
ProgramSaSubsystemIds (
  IN CONST SA_POLICY  *P
  )
{
  UINT16  VendorId, SubsystemId;
  CopyMem (&VendorId, P->SaMisc + 0x20, sizeof (VendorId));
  CopyMem (&SubsystemId, P->SaMisc + 0x22, sizeof (SubsystemId));
  // Only a pair of zeros means "leave the IDs alone"; if one of them is set, both are written, the
  // zero included.
  if ((VendorId == 0) && (SubsystemId == 0)) {
    return;
  }

  for (CONST SUBSYSTEM_ID_TARGET &T : mSubsystemIdTargets) {
    UINTN  Function = PCI_EXPRESS_LIB_ADDRESS (0, T.Device, T.Function, 0);
    if (PciExpressRead16 (Function) == 0xFFFF) {
      continue;
    }

    PciExpressWrite16 (Function + T.Register, VendorId);
    PciExpressWrite16 (Function + T.Register + 2, SubsystemId);
  }
}

STATIC
VOID
ConfigurePegPort (
  IN CONST SA_POLICY  *P,
  IN UINT32           Port
  )
{
  UINTN  C = PEG_CONFIG (Port, 0);
  if (PciExpressRead16 (C) == 0xFFFF) {
    return;
  }

  UINT16  SlotNumber;
  CopyMem (&SlotNumber, P->PciePeg + PEG_SLOT_NUMBER + 2 * Port, sizeof (SlotNumber));
  UINT32  PowerValue = P->PciePeg[PEG_SLOT_POWER_VALUE + Port];
  UINT32  PowerScale = P->PciePeg[PEG_SLOT_POWER_SCALE + Port] & 3;

  // The port's PCI Express capability starts at 0xA0, so bit 8 of 0xA2 is Slot Implemented, which
  // makes the slot capabilities at 0xB4 meaningful.
  PciExpressOr16 (C + 0xA2, BIT8);
  // The mask keeps bits 0-6, 17 and 18 and clears the power value (7-14), power scale (15-16) and
  // slot number (19-31). Value 75, scale 0 and slot 1 add 0x2580 + 0x80000 = 0x82580, a 75 W
  // limit.
  UINT32  SlotCap = PciExpressRead32 (C + 0xB4) & 0x6007F;
  SlotCap |= (PowerValue << 7) | ((UINT32)SlotNumber << 19) | (PowerScale << 15);
  PciExpressWrite32 (C + 0xB4, SlotCap);
  // The upper halves of 0x04 and 0x1C are the status and secondary status registers, and 0xAA is
  // the device status; their error bits are cleared by writing ones.
  PciExpressOr32 (C + 0x04, 0xFFFF0000);
  PciExpressOr32 (C + 0x1C, 0xFFFF0000);
  PciExpressWrite16 (C + 0xAA, 0xFFFF);
  PciExpressWrite32 (C + 0x1C4, 0xFFFFFFFF);
  PciExpressWrite32 (C + 0x1D0, 0xFFFFFFFF);
  PciExpressWrite32 (C + 0x1F0, 0xFFFFFFFF);

  if (IsDesktopOrHaloSku ()) {
    PciExpressOr32 (C + 0xC4, BIT19);
  }

  PciExpressOr32 (C + 0x114, 0xFE);

  PciExpressOr32 (C + 0x1CC, BIT14);
  // 0xD0 is Link Control 2, where bit 6 selects the de-emphasis level. Both cases write, so an
  // earlier setting does not survive.
  if ((P->PciePeg[PEG_PORT_OPTION + Port] & BIT0) != 0) {
    PciExpressOr32 (C + 0xD0, BIT6);
  } else {
    PciExpressAnd32 (C + 0xD0, ~(UINT32)BIT6);
  }

  PciExpressOr32 (C + 0x22C, BIT31);
  // Clears bits 20 and 22 and sets bit 21, leaving 2 in the three-bit group.
  PciExpressAndThenOr32 (C + 0x250, 0xFFAFFFFF, 0x200000);
  PciExpressOr32 (C + 0x238, BIT29);
  PciExpressOr32 (C + 0x1F8, BIT16);
  PciExpressAndThenOr32 (C + 0xC28, 0xFFFFFFF3, 0x13);

  // Bits 24-25 become 3 on port 1 and 2 on port 2; port 0 keeps its value.
  if (Port == 1) {
    PciExpressOr32 (C + 0x258, 0x3000000);
  } else if (Port == 2) {
    PciExpressAndThenOr32 (C + 0x258, 0xFEFFFFFF, 0x2000000);
  }

  //
  // Write-once capability registers are written back to fix them.
  //
  PciExpressWrite8 (C + 0x3D, PciExpressRead8 (C + 0x3D));
  UINT32  DeviceCap = PciExpressRead32 (C + 0xA4);
  PciExpressWrite32 (C + 0xA4, DeviceCap);
  UINT8  Payload = P->PciePeg[PEG_MAX_PAYLOAD + Port];
  // 0xFF leaves the port as it is, and so does a size above what the port supports. The encoding
  // is 0 for 128 bytes, 1 for 256 and so on, so 1 is stored as 0x20. The comparison also keeps the
  // value within three bits, so the shift cannot spill out of bits 5-7.
  if ((Payload != 0xFF) && (Payload <= (DeviceCap & 7))) {
    PciExpressAndThenOr16 (C + 0xA8, (UINT16)~0xE0, (UINT16)(Payload << 5));
  }

  if (Port == 0) {
    PciExpressOr32 (C + 0xCD0, BIT11);
  }
}

STATIC
VOID
ConfigureDmiAspm (
  IN CONST SA_POLICY  *P,
  IN UINT32           DmiBar
  )
{
  MmioWrite32 (DmiBar + 0x1C4, 0xFFFFFFFF);
  MmioWrite32 (DmiBar + 0x1D0, 0xFFFFFFFF);
  if (!IsDesktopOrHaloSku ()) {
    return;
  }

  MmioOr32 (DmiBar + 0x22C, BIT31);
  UINT8  Aspm = P->PciePeg[PEG_DMI_ASPM];
  // Reduces the policy to "2 or nothing": 3 and 4 become 2, 1 becomes 0, and the PCH bit overrides
  // them all. Only 2 leads to a write below, and that write sets a bit without ever clearing it.
  if (PchGeneralBit2IsSet () || (Aspm == 1)) {
    Aspm = 0;
  } else if ((Aspm == 3) || (Aspm == 4)) {
    Aspm = 2;
  }

  if (Aspm == 2) {
    MmioOr8 (DmiBar + 0x88, BIT1);
  }

  UINT32  Options = BlockRead32 (P->PciePeg, BLOCK_OPTIONS);
  if ((Options & BIT0) != 0) {
    MmioOr8 (DmiBar + 0x88, BIT4);
  }

  if ((Options & BIT1) != 0) {
    MmioWrite8 (DmiBar + 0xD34, 0x44);
  }
}

STATIC
VOID
ProgramRootComplexTopology (
  IN UINT32  EpBar,
  IN UINT32  DmiBar
  )
{
  // The root-complex link declarations describe which component connects to which. Bits 16-23 hold
  // a component ID, made 1 here by clearing bits 17-23 and setting bit 16. In the link entries bit
  // 0 marks the entry valid.
  MmioAndThenOr32 (EpBar + 0x44, 0xFF01FFFF, 0x10000);
  MmioAndThenOr32 (EpBar + 0x50, 0xFF01FFFF, 0x10001);
  MmioWrite32 (EpBar + 0x58, DmiBar);
  MmioWrite32 (EpBar + 0x5C, 0);
  for (UINT32 Port = 0; Port < PEG_PORT_COUNT; Port++) {
    UINTN  C = PEG_CONFIG (Port, 0);
    if (PciExpressRead16 (C) == 0xFFFF) {
      continue;
    }

    UINT32  Link = 0x10 * Port;
    // The target is the port's configuration address, device 1 function Port: 1 << 15 plus Port <<
    // 12. Port 2 therefore writes 0xA000 at offset 0x88.
    MmioWrite32 (EpBar + 0x68 + Link, 0x8000 + 0x1000 * Port);
    MmioWrite32 (EpBar + 0x6C + Link, 0);
    MmioAndThenOr32 (EpBar + 0x60 + Link, 0xFF01FFFF, 0x10001);
    PciExpressAndThenOr32 (C + 0x144, 0xFF01FFFF, 0x10000);
    // The port's own entry points back at the EPBAR window, so the link is described from both
    // ends.
    PciExpressWrite32 (C + 0x158, EpBar);
    PciExpressWrite32 (C + 0x15C, 0);
    PciExpressAndThenOr32 (C + 0x150, 0xFF01FFFF, 0x10001);
    // Writing the value back fixes it, so the bit 19 that ConfigurePegPort may set in this
    // register has to be there beforehand.
    PciExpressWrite32 (C + 0xC4, PciExpressRead32 (C + 0xC4));
  }

  MmioAndThenOr32 (DmiBar + 0x44, 0xFF01FFFF, 0x10000);
  // The far side of DMI is component 2. This mask also clears the target port number in bits
  // 24-31, which the other entries keep.
  MmioAndThenOr32 (DmiBar + 0x50, 0xFFFE, 0x20001);
  MmioWrite32 (DmiBar + 0x5C, 0);
  MmioWrite32 (DmiBar + 0x68, EpBar);
  MmioWrite32 (DmiBar + 0x6C, 0);
  MmioAndThenOr32 (DmiBar + 0x60, 0xFF01FFFF, 0x10001);
  MmioWrite32 (DmiBar + 0x04, MmioRead32 (DmiBar + 0x04));
  MmioWrite32 (DmiBar + 0x84, MmioRead32 (DmiBar + 0x84));
}

STATIC
VOID
ConfigurePegPorts (
  IN CONST SA_POLICY  *P
  )
{
  UINT32  EpBar  = PciExpressRead32 (HOST_BRIDGE_CONFIG (HB_EPBAR)) & ~BIT0;
  UINT32  DmiBar = PciExpressRead32 (HOST_BRIDGE_CONFIG (HB_DMIBAR)) & ~BIT0;
  if ((EpBar == 0) || (DmiBar == 0)) {
    return;                               // windows not placed: nothing to reach
  }

  // Takes traffic classes 1-7 off virtual channel 0, leaving class 0, so that class 1 is free to
  // move to the second channel.
  MmioWrite32 (EpBar + 0x14, MmioRead32 (EpBar + 0x14) & BIT0);
  MmioAndThenOr8 (EpBar + 0x04, 0xF9, 0x01);
  // Gives the second channel ID 1 and maps traffic class 1 to it. The enable bit is set by a
  // separate write afterwards, when ID and map are already in place.
  MmioAndThenOr32 (EpBar + 0x20, 0xF9FFFF03, 0x01000002);
  MmioOr32 (EpBar + 0x20, BIT31);

  //
  // The virtual channel negotiates; a link that never settles costs at most
  // 10 ms and the ports are set up regardless.
  //
  for (UINT32 Poll = 0; (MmioRead8 (EpBar + EPBAR_VC_PENDING_BYTE) & BIT1) != 0; Poll++) {
    if (Poll == EPBAR_VC_WAIT_POLLS) {
      break;
    }

    MicroSecondDelay (EPBAR_VC_POLL_US);
  }

  if (IsDesktopOrHaloCpu (ReadCpuSignature ())) {
    // The two-bit split setting is read from port 0 and limits the loop: 3 leaves port 0 alone, 2
    // gives ports 0 and 1, and 0 or 1 gives all three. A register value of 0x20000 yields 2, so
    // Last is 1.
    UINT32  Furcation = (PciExpressRead32 (PEG_CONFIG (0, 0x504)) >> 16) & 3;
    UINT32  Last      = (Furcation == 3) ? 0 : (Furcation == 2) ? 1 : 2;
    for (UINT32 Port = 0; Port <= Last; Port++) {
      ConfigurePegPort (P, Port);
    }
  }

  ConfigureDmiAspm (P, DmiBar);
  ProgramRootComplexTopology (EpBar, DmiBar);
}

STATIC
EFI_STATUS
ConfigureVtd (
  IN CONST SA_POLICY  *P
  )
{
  UINT8  *Hob = HostBridgeDataHob ();
  // Option bit 0 is a disable bit, unlike the enable bits of the device blocks, so a missing VT-d
  // block does not stop this step.
  if ((Hob == NULL) || ((BlockRead32 (P->SaVtd, BLOCK_OPTIONS) & BIT0) != 0) ||
      ((PciExpressRead32 (HOST_BRIDGE_CONFIG (HB_CAPID0_A)) & BIT23) != 0))
  {
    return EFI_UNSUPPORTED;
  }

  for (UINT8 Port = 0xBA; Port <= 0xBD; Port++) {
    ModifyPchSidebandReg32 (Port, 0x4010, 0xFFFFFFFF, 1);
  }

  UINT32  MchBar = ReadMchBar ();
  // The first engine serves integrated graphics. Without graphics its register is not written, and
  // the first policy address goes to the remaining engine at 0x5410. Bit 0 enables the window.
  if (IgdPresent ()) {
    MmioWrite32 (MchBar + 0x5400, BlockRead32 (P->SaVtd, 0x20) | BIT0);
    MmioWrite32 (MchBar + 0x5410, BlockRead32 (P->SaVtd, 0x24) | BIT0);
  } else {
    MmioWrite32 (MchBar + 0x5410, BlockRead32 (P->SaVtd, 0x20) | BIT0);
  }

  for (UINT32 Register = 0x5400; Register <= 0x5410; Register += 0x10) {
    UINT32  Engine = MmioRead32 (MchBar + Register) & ~BIT0;
    // Passes over an engine that has no address or whose bit 31 at 0xFF0 is already set. That bit
    // is set below as the last write to the engine, so a repeated pass leaves it alone.
    if ((Engine == 0) || ((MmioRead32 (Engine + 0xFF0) & BIT31) != 0)) {
      continue;
    }

    MmioWrite32 (Engine + 0x100, 0x50A);
    MmioWrite32 (Engine + 0xF04, MmioRead32 (Engine + 0xF04));
    MmioWrite32 (Engine + 0xFF4, MmioRead32 (Engine + 0xFF4));
    MmioOr32 (Engine + 0xFF0, BIT31);
    // Offset 0x10 is the VT-d extended capability register, where bit 3 reports interrupt
    // remapping. With two engines set up, the byte holds the answer of the second.
    Hob[HB_HOB_VTD_ECAP] = (UINT8)((MmioRead8 (Engine + 0x10) >> 3) & 1);
  }

  return EFI_SUCCESS;
}

STATIC
VOID
ProgramPavp (
  IN CONST SA_POLICY  *P
  )
{
  UINT32  Pavp = PciExpressRead32 (HOST_BRIDGE_CONFIG (HB_PAVPC));
  if (IgdPresent () && ((BlockRead32 (P->Graphics, BLOCK_OPTIONS) & GRAPHICS_PAVP) != 0)) {
    UINT32  TopMb = PciExpressRead32 (HOST_BRIDGE_CONFIG (HB_TOLUD)) >> 20;
    // Places the base in the last megabyte below TOLUD: 0x80000000 >> 20 is 0x800, less one is
    // 0x7FF, giving 0x7FF00000. The shift also drops the low control bits of TOLUD.
    Pavp = (Pavp & 0xFFE34) | ((TopMb - 1) << 20) | 0x43;
  }

  // Bit 2 is set whether or not PAVP is on, in the same write as the base.
  PciExpressWrite32 (HOST_BRIDGE_CONFIG (HB_PAVPC), Pavp | BIT2);
}

STATIC
VOID
ApplySteppingMchbarSetting (
  IN CONST SA_POLICY  *P
  )
{
  UINT8   Sku      = ClassifyCpuSku ();
  UINT32  Stepping = ReadCpuStepping ();
  BOOLEAN Applies  = (((Sku == CPU_SKU_CLASS_U) || (Sku == CPU_SKU_CLASS_Y)) && ((Stepping == 3) || (Stepping == 9))) ||
                     (((Sku == CPU_SKU_CLASS_DESKTOP) || (Sku == CPU_SKU_CLASS_H)) && (Stepping == 3));
  if (!Applies) {
    return;
  }

  // Bits 4-5 of the options choose the value: 0x00 gives 0x80000000, 0x10 gives 0x80000001, and
  // 0x20 or 0x30 gives 0.
  UINT32  Setting = (BlockRead32 (P->SaMisc, BLOCK_OPTIONS) >> 4) & 3;
  UINT32  Value   = (Setting == 0) ? 0x80000000 : (Setting == 1) ? 0x80000001 : 0;
  MmioWrite32 (ReadMchBar () + 0x5878, Value);
}

EFI_STATUS
EFIAPI
RunSaPostMemSteps (
  VOID
  )
{
  UINT8  Sku = ClassifyCpuSku ();
  PostCode (0x00);

  SA_POLICY  P;
  // Without both policies none of the setup runs. OnPostMemPolicyReady ignores this status and
  // still calls the lock table, which copes without a policy.
  if (EFI_ERROR (LocateSaPolicy (&P))) {
    return EFI_NOT_FOUND;
  }

  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode (&BootMode);
  if (((BlockRead32 (P.GraphicsEarly, BLOCK_OPTIONS) & GRAPHICS_EARLY_PANEL_VDD) != 0) && (BootMode != BOOT_ON_S3_RESUME)) {
    EnablePanelVdd (P.GraphicsEarly);
  }

  PostCode (0x01);
  ProgramSaDeviceEnables (&P);
  PostCode (0x02);
  UpdateHostBridgeDataHob (&P);
  PostCode (0x03);
  RegisterGraphicsHandOff (P.Graphics, P.GraphicsEarly);
  PostCode (0x14);
  ConfigureImagingDevices (&P);
  PostCode (0x16);
  if (((PciExpressRead32 (HOST_BRIDGE_CONFIG (HB_CAPID0_B)) & BIT8) == 0) &&
      ((BlockRead32 (P.SaDevice8, BLOCK_OPTIONS) & BIT0) == 0))
  {
    SetDevenBit (DEVEN_DEVICE8, FALSE);
  }

  PostCode (0x18);
  ProgramSaSubsystemIds (&P);
  PostCode (0x20);
  ConfigurePegPorts (&P);
  PostCode (0x30);
  // The status is dropped because EFI_UNSUPPORTED is an ordinary outcome here, such as VT-d being
  // switched off by policy.
  ConfigureVtd (&P);
  PostCode (0x32);
  ProgramPavp (&P);
  if ((Sku == CPU_SKU_CLASS_U) || (Sku == CPU_SKU_CLASS_Y)) {
    UINT32  MchBar = ReadMchBar ();
    MmioAnd32 (MchBar + 0x7060, ~(UINT32)BIT0);
    MmioAnd32 (MchBar + 0x7070, ~(UINT32)BIT0);
    MmioAnd32 (MchBar + 0x7080, ~(UINT32)BIT0);
  }

  PostCode (0x34);
  InstallSmmAccessPpi ();
  // LShiftU64 builds the 64-bit mask because PEI commonly runs as 32-bit code, where a plain
  // 64-bit shift may need a compiler helper that firmware does not link.
  if ((AsmReadMsr64 (MSR_PLATFORM_INFO) & LShiftU64 (1, 57)) != 0) {
    PostCode (0x36);
    ApplySteppingMchbarSetting (&P);
  }

  PostCode (0x4F);
  return EFI_SUCCESS;
}

typedef struct {
  BOOLEAN  MchBar;                        ///< FALSE: host-bridge configuration space
  UINT32   Offset;
  // Only ORed in, so a row can set bits but not clear them. A value of 0 still reads the register
  // and writes the same value back.
  UINT32   OrValue;
} SA_LOCK_ROW;

// ProgramSaLockTable singles out the rows 0x50FC and 0x5880 by offset, so changing either offset
// here means changing it there too.
STATIC CONST SA_LOCK_ROW  mSaLockTable[] = {
  { FALSE, 0x50, 1 },   { FALSE, 0x5C, 1 },   { FALSE, 0x90, 1 },   { FALSE, 0x98, 1 },
  { FALSE, 0xA0, 1 },   { FALSE, 0xA8, 1 },   { FALSE, 0xB0, 1 },   { FALSE, 0xB4, 1 },
  { FALSE, 0xB8, 1 },   { FALSE, 0xBC, 1 },   { FALSE, 0x78, 0x400 },
  { TRUE, 0x5500, 1 },  { TRUE, 0x50FC, 0x8F }, { TRUE, 0x7000, 0x80000000 }, { TRUE, 0x77FC, 1 },
  { TRUE, 0x7BFC, 1 },  { TRUE, 0x6800, 0x80000000 }, { TRUE, 0x6020, 1 }, { TRUE, 0x63FC, 1 },
  { TRUE, 0x6030, 0 },  { TRUE, 0x6034, 0 },  { TRUE, 0x5880, 0x20 },
};

VOID
EFIAPI
ProgramSaLockTable (
  VOID
  )
{
  SA_POLICY  P;
  // A missing policy leaves both flags FALSE, and the && tests keep the fields of P from being
  // read. The rows are then applied with their table values.
  BOOLEAN    HavePolicy = !EFI_ERROR (LocateSaPolicy (&P));
  BOOLEAN    AudioOn    = HavePolicy && ((BlockRead32 (P.SaMisc, BLOCK_OPTIONS) & BIT0) != 0);
  BOOLEAN    Skip5880   = HavePolicy && (P.SaMiscEarly != NULL) && (P.SaMiscEarly[0x50] == 0);

  UINT8  Code = 0x50;
  for (CONST SA_LOCK_ROW &Row : mSaLockTable) {
    PostCode (Code);
    // The progress code stops at 0x5F: the first 15 rows show 0x50 to 0x5E and the remaining seven
    // share 0x5F, staying clear of the 0x61 used by the late steps.
    if (Code < 0x5F) {
      Code++;
    }

    if (!Row.MchBar) {
      PciExpressOr32 (HOST_BRIDGE_CONFIG (Row.Offset), Row.OrValue);
      continue;
    }

    UINT32  OrValue = Row.OrValue;
    if ((Row.Offset == 0x50FC) && AudioOn) {
      // Differs from the table's 0x8F in bit 3 alone, which is left unset while the graphics audio
      // function is enabled.
      OrValue = 0x87;
    }

    if ((Row.Offset == 0x5880) && Skip5880) {
      continue;
    }

    // Uses the fixed address rather than ReadMchBar, so the MCHBAR window must really be placed
    // there when this runs.
    MmioOr32 (SA_FIXED_MCHBAR + Row.Offset, OrValue);
  }

  UINT32  DmiBar = PciExpressRead32 (HOST_BRIDGE_CONFIG (HB_DMIBAR)) & ~BIT0;
  if (DmiBar != 0) {
    MmioOr32 (DmiBar + 0x328, BIT0);
  }
}

VOID
EFIAPI
RunSaLateSteps (
  VOID
  )
{
  UINT32  MchBar = ReadMchBar ();
  MmioOr32 (MchBar + 0x5F00, 0x600);
  PostCode (0x61);
  MmioOr8 (MchBar + 0x5DA8, 3);
  PostCode (0x63);
  SA_POLICY  P;
  // The two MCHBAR writes above do not depend on policy; a missing one costs only the graphics
  // step, and the progress codes continue.
  if (!EFI_ERROR (LocateSaPolicy (&P))) {
    InitIgdLate (P.GraphicsEarly, P.Graphics);
  }

  PostCode (0x64);
  PostCode (0x6F);
}

VOID
EFIAPI
RunSaEndOfPei (
  VOID
  )
{
  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode (&BootMode);

  SA_POLICY  P;
  BOOLEAN    HavePolicy = !EFI_ERROR (LocateSaPolicy (&P));
  // Panel power is requested again only when the early option is set and the graphics options have
  // no hand-off. A missing graphics block reads as no hand-off, while a missing early block
  // prevents the call.
  if ((BootMode != BOOT_ON_S3_RESUME) && HavePolicy &&
      ((BlockRead32 (P.GraphicsEarly, BLOCK_OPTIONS) & GRAPHICS_EARLY_PANEL_VDD) != 0) &&
      ((BlockRead32 (P.Graphics, BLOCK_OPTIONS) & GRAPHICS_HAND_OFF) == 0))
  {
    EnablePanelVdd (P.GraphicsEarly);
  }

  if (BootMode == BOOT_ON_S3_RESUME) {
    PostCode (0x70);
    VOID  *PostMem = NULL;
    PeiServicesLocatePpi (&gPostMemoryPolicyPpiGuid, 0, NULL, &PostMem);
    PostCode (0x7F);
  }
}
