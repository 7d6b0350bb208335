/** @file
  The pre-memory policy table: the catalogue of its 23 blocks with their
  default loaders, the table's creation and BuildPreMemPolicy, which runs
  the setting-driven updaters and installs PRE_MEMORY_POLICY_PPI.
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>

// Builds the policy table that pre-memory silicon code consumes. CreatePreMemPolicyTable sums the
// sizes of the four block lists, allocates one table for them and appends the lists, each entry
// pairing a block with the loader for its defaults. Several loaders sample the CPU, its MSRs or
// the host bridge, so the defaults vary by part. BuildPreMemPolicy then adjusts the finished
// table, lets Flag decide which updaters run, and installs the table as a PPI last, once its
// contents are settled.
#define POST_CODE_PORT        0x80
#define MSR_PLATFORM_INFO     0xCE
#define EDRAM_CAPABILITY      0x5DA8
#define CR4_SMXE              BIT14
#define GETSEC_CAPABILITIES   0

namespace {

template <typename BLOCK>
BLOCK *
As (
  IN VOID  *Block
  )
{
  // An unchecked cast: the block type used in a loader has to match the GUID and size that its
  // list entry gives.
  return (BLOCK *)Block;
}

// Gives blocks without defaults a callable loader, so no list entry carries a null function
// pointer.
VOID EFIAPI LoadNoDefaults (IN VOID *Block)
{
}

VOID EFIAPI LoadPchGeneralDefaults (IN VOID *Block)
{
  As<PCH_GENERAL_EARLY_BLOCK> (Block)->AcpiIoBase = PLATFORM_ACPI_IO_BASE;
}

VOID EFIAPI LoadPchPmDefaults (IN VOID *Block)
{
  As<PCH_PM_EARLY_BLOCK> (Block)->Options |= BIT1;
}

VOID EFIAPI LoadPchHpetDefaults (IN VOID *Block)
{
  As<PCH_HPET_EARLY_BLOCK> (Block)->Options |= BIT0;
  As<PCH_HPET_EARLY_BLOCK> (Block)->Base     = 0xFED00000;
}

// Only Options keeps its effect to the end: BuildPreMemPolicy writes the I/O base and the reserved
// addresses again. A change to the address list here therefore does not reach the installed table.
VOID EFIAPI LoadPchSmbusDefaults (IN VOID *Block)
{
  PCH_SMBUS_EARLY_BLOCK  *Smbus = As<PCH_SMBUS_EARLY_BLOCK> (Block);

  Smbus->Options              |= BIT0 | BIT3;
  Smbus->IoBase                = 0x580;
  Smbus->ReservedAddressCount  = 4;
  Smbus->ReservedAddresses[0]  = 0xA0;
  Smbus->ReservedAddresses[1]  = 0xA2;
  Smbus->ReservedAddresses[2]  = 0xA4;
  Smbus->ReservedAddresses[3]  = 0xA6;
}

VOID EFIAPI LoadPchLpcDefaults (IN VOID *Block)
{
  As<PCH_LPC_EARLY_BLOCK> (Block)->Options |= BIT0;
}

VOID EFIAPI LoadPchHsioPcieDefaults (IN VOID *Block)
{
  As<PCH_HSIO_PCIE_EARLY_BLOCK> (Block)->TableSelector = 0xFF;
}

VOID EFIAPI LoadPchHsioDefaults (IN VOID *Block)
{
  // Sets bit 0 and clears bit 1 in one assignment; the remaining bits keep their values.
  As<PCH_HSIO_EARLY_BLOCK> (Block)->Options = (As<PCH_HSIO_EARLY_BLOCK> (Block)->Options | BIT0) & ~(UINT32)BIT1;
}

VOID EFIAPI LoadPchPcieRpDefaults (IN VOID *Block)
{
  UINT8  Ports = CountPchRootPorts ();

  // Builds a mask with one bit per root port the PCH has: 4 ports give 0xF. The shift limits this
  // to 32 ports.
  for (UINT8 Port = 0; Port < Ports; Port++) {
    As<PCH_PCIE_RP_EARLY_BLOCK> (Block)->EnabledPorts |= 1U << Port;
  }
}

VOID EFIAPI LoadMeDefaults (IN VOID *Block)
{
  ME_EARLY_BLOCK  *Me = As<ME_EARLY_BLOCK> (Block);

  Me->Options  = 0x18401;
  // The three HECI windows sit 4 KB apart, directly above the EpBar at 0xFED19000 from
  // LoadSaMiscDefaults. Check both loaders before moving any of these addresses.
  Me->Heci1Bar = 0xFED1A000;
  Me->Heci2Bar = 0xFED1B000;
  Me->Heci3Bar = 0xFED1C000;
}

VOID EFIAPI LoadSaMiscDefaults (IN VOID *Block)
{
  SA_MISC_EARLY_BLOCK  *Misc = As<SA_MISC_EARLY_BLOCK> (Block);

  Misc->TrainingData = 0;
  Misc->MchBar       = 0xFED10000;
  Misc->DmiBar       = 0xFED18000;
  Misc->EpBar        = 0xFED19000;
  // The same I/O base as in LoadPchSmbusDefaults and BuildPreMemPolicy; the three places have to
  // agree.
  Misc->SmbusBase    = 0x580;
  Misc->GdxcBar      = 0xFED84000;
  Misc->Reserved38   = 0x1000000;
  Misc->EdramBar     = 0xFED80000;
  Misc->Reserved48   = 300;
  Misc->Reserved4A   = 100;
  Misc->Reserved50   = 1;
  // The window ends at 0xC0000000, which is where LoadGraphicsDefaults places GmAddress. Raising
  // the limit would make the two overlap.
  Misc->MmioBase     = 0x80000000;
  Misc->MmioLimit    = 0xC0000000;
}

VOID EFIAPI LoadPciePegDefaults (IN VOID *Block)
{
  // Offsets count from the block start, header included. The fields are packed, hence the
  // unaligned writes for everything wider than a byte.
  UINT8  *Peg = (UINT8 *)Block;

  WriteUnaligned32 ((UINT32 *)(Peg + 0x1C), 0xAA22);
  WriteUnaligned32 ((UINT32 *)(Peg + 0x20), 0x4802AE00);
  WriteUnaligned32 ((UINT32 *)(Peg + 0x24), 0x2);
  // SetMem takes the length before the value, so the next call puts four bytes of 7 at 0x2C. The
  // runs from here to the 0x56 one abut and fill 0x28 through 0x65; a longer run would spill into
  // its neighbour.
  SetMem (Peg + 0x28, 4, 4);
  SetMem (Peg + 0x2C, 4, 7);
  SetMem (Peg + 0x30, 4, 2);
  WriteUnaligned16 ((UINT16 *)(Peg + 0x34), 0x0303);
  SetMem (Peg + 0x36, 0x20, 7);
  SetMem (Peg + 0x56, 0x10, 2);
  WriteUnaligned16 ((UINT16 *)(Peg + 0x6E), 3000);
  WriteUnaligned16 ((UINT16 *)(Peg + 0x74), 2);
  WriteUnaligned16 ((UINT16 *)(Peg + 0x76), 10000);
  WriteUnaligned16 ((UINT16 *)(Peg + 0x78), 2);
  Peg[0x7D] = 1;
  WriteUnaligned32 ((UINT32 *)(Peg + 0x80), 0x01050016);
  Peg[0x8C] = 1;
}

VOID EFIAPI LoadGraphicsDefaults (IN VOID *Block)
{
  GRAPHICS_EARLY_BLOCK  *Graphics = As<GRAPHICS_EARLY_BLOCK> (Block);

  Graphics->Options      = 0x6033;
  Graphics->GttMmAddress = 0xDF000000;
  Graphics->Reserved24   = 3;
  Graphics->GmAddress    = 0xC0000000;
}

/// Host-bridge ids whose memory block carries bit 29 at +0x40.
BOOLEAN
IsMemoryOption29Part (
  IN UINT16  DeviceId
  )
{
  // Compared for an exact match; an id that is not listed gets the memory options without bit 29.
  STATIC CONST UINT16  Ids[] = { 0x1904, 0x190C, 0x1924, 0x5904, 0x5914, 0x590C };

  for (UINTN Index = 0; Index < ARRAY_SIZE (Ids); Index++) {
    if (Ids[Index] == DeviceId) {
      return TRUE;
    }
  }

  return FALSE;
}

VOID EFIAPI LoadMemoryDefaults (IN VOID *Block)
{
  MEMORY_BLOCK  *Memory = As<MEMORY_BLOCK> (Block);
  UINT8         *Bytes  = (UINT8 *)Block;
  // Read once because two fields below depend on it, Options44 and Reserved54.
  UINT8         Class   = ClassifyCpuSku ();

  Bytes[0x37] = 1;
  Bytes[0x38] = 0x1;
  WriteUnaligned32 ((UINT32 *)(Bytes + 0x3C), 0x73FFDFFE);
  // The two constants differ only in bit 29, so any other change to the defaults has to be made in
  // both.
  Memory->Options40  = IsMemoryOption29Part (ReadHostBridgeDeviceId ()) ? 0x3B06234E : 0x1B06234E;
  // U and Y parts additionally get bit 1; the other bits are the same in both values.
  Memory->Options44  = ((Class == CPU_SKU_CLASS_U) || (Class == CPU_SKU_CLASS_Y)) ? 0x177 : 0x175;
  Memory->RefClockHz = 100000000;
  Bytes[0x51] = 4;
  Bytes[0x52] = 0xC;
  Bytes[0x53] = 2;
  // The MSR is read only on U parts, since && stops at the class test. LShiftU64 builds the bit 57
  // mask without relying on a native 64-bit shift in 32-bit code.
  Memory->Reserved54 = ((Class == CPU_SKU_CLASS_U) && ((AsmReadMsr64 (MSR_PLATFORM_INFO) & LShiftU64 (1, 57)) != 0)) ? 0x30D0 : 0x30C8;
  SetMem (Bytes + 0x60, 0x10, 0xFF);
  WriteUnaligned16 ((UINT16 *)(Bytes + 0x84), 0x200);
  Bytes[0x87] = 0x30;
  Bytes[0x88] = 0x40;
  Bytes[0x89] = 3;
  Bytes[0x8C] = 0xFF;
  Bytes[0x8E] = 0xAA;
  // 0xCF8 and 0xCFC are the standard PCI configuration address and data ports.
  WriteUnaligned16 ((UINT16 *)(Bytes + 0xB0), 0xCF8);
  WriteUnaligned16 ((UINT16 *)(Bytes + 0xB2), 0xCFC);
  Bytes[0xB4] = 7;
  WriteUnaligned32 ((UINT32 *)(Bytes + 0xB8), 800);
  WriteUnaligned16 ((UINT16 *)(Bytes + 0xBC), 0x118);
  WriteUnaligned16 ((UINT16 *)(Bytes + 0xBE), 0x1A);
  WriteUnaligned16 ((UINT16 *)(Bytes + 0xC0), 0xB);
  Bytes[0xC3] = 0;
  Bytes[0xC4] = 0xB;
  Bytes[0xC5] = 3;
  Bytes[0xD2] = 1;
  Bytes[0xD5] = 1;
  Bytes[0xD6] = 2;
  Bytes[0xD7] = 2;
  Bytes[0xDC] = 3;
  Bytes[0xE0] = 0xF;
}

VOID EFIAPI LoadCpuDefaults (IN VOID *Block)
{
  CPU_EARLY_BLOCK  *Cpu = As<CPU_EARLY_BLOCK> (Block);

  Cpu->PrmrrSize  = 0x100000;
  Cpu->Reserved20 = 0x1C00;
  // A plain assignment, so earlier bits are lost. Of the bits PolicyUpdater.h names,
  // CPU_EARLY_FLASH_GUARD (bit 3) starts on, while CPU_EARLY_SGX and CPU_EARLY_TXT start off.
  Cpu->Options    = BIT0 | BIT3;
}

/// GETSEC[CAPABILITIES] bit 0 (a TXT chipset), with CR4.SMXE set just for the instruction.
BOOLEAN
TxtChipsetPresent (
  VOID
  )
{
  // Has to come first: without SMX support, setting CR4.SMXE faults, and so does GETSEC.
  if (!HasSmx ()) {
    return FALSE;
  }

  UINTN   Cr4          = AsmReadCr4 ();
  AsmWriteCr4 (Cr4 | CR4_SMXE);
  UINT32  Capabilities = AsmGetSec (GETSEC_CAPABILITIES, nullptr, nullptr, nullptr);
  // Writes back the saved value rather than clearing the bit, so SMXE stays on if it was on at
  // entry.
  AsmWriteCr4 (Cr4);
  return (Capabilities & BIT0) != 0;
}

VOID EFIAPI LoadCpuTxtDefaults (IN VOID *Block)
{
  // Without a TXT chipset the block is left exactly as it was passed in.
  if (!TxtChipsetPresent ()) {
    return;
  }

  CPU_TXT_EARLY_BLOCK  *Txt   = As<CPU_TXT_EARLY_BLOCK> (Block);
  UINT8                *Bytes = (UINT8 *)Block;
  Txt->Reserved1C = 0x50000;
  Txt->Reserved20 = 0xE0000;
  WriteUnaligned32 ((UINT32 *)(Bytes + 0x30), 0);
  WriteUnaligned32 ((UINT32 *)(Bytes + 0x34), 0);
  WriteUnaligned32 ((UINT32 *)(Bytes + 0x38), 0);
  WriteUnaligned32 ((UINT32 *)(Bytes + 0x3C), 0);
  WriteUnaligned32 ((UINT32 *)(Bytes + 0x54), 0);
}

/// 0 when the processor's EDRAM is present (desktop and H parts that have it), else 1.
UINT32
EdramTest (
  VOID
  )
{
  UINT32  Signature = ReadCpuSignature ();
  UINT16  DeviceId  = ReadHostBridgeDeviceId ();

  // The cheap tests run before any MMIO access. The id test rejects host bridges whose bits 2:1
  // are 10, for example 0x1904, where 0x1904 & 6 is 4. A vendor id of 0xFFFF means that no device
  // answers at 0:1.0.
  if (((Signature != 0x506E0) && (Signature != 0x906E0)) || ((DeviceId & 6) == 4) ||
      (PciExpressRead16 (PCI_EXPRESS_LIB_ADDRESS (0, 1, 0, 0)) == 0xFFFF)) {
    return 1;
  }

  // Offset 0x48 of the host bridge is MCHBAR, whose bit 0 is the enable flag and not part of the
  // address. The base must already be programmed, because the next line reads through it.
  UINT32  MchBar = PciExpressRead32 (PCI_EXPRESS_LIB_ADDRESS (0, 0, 0, 0x48)) & ~(UINT32)BIT0;
  // Isolates bit 3, which is inverted with respect to presence: a register value of 0x8 returns 1,
  // and 0 returns 0.
  return (MmioRead32 (MchBar + EDRAM_CAPABILITY) >> 3) & 1;
}

VOID EFIAPI LoadCpuPowerMgmtDefaults (IN VOID *Block)
{
  CPU_POWER_MGMT_EARLY_BLOCK  *Power = As<CPU_POWER_MGMT_EARLY_BLOCK> (Block);
  UINT8                       Class  = ClassifyCpuSku ();

  // Bits 15:8 of the MSR hold the ratio; the shift and the cast isolate them, so 0x2400 in the low
  // word gives 0x24, a ratio of 36.
  Power->MaxNonTurboRatio = (UINT8)(AsmReadMsr64 (MSR_PLATFORM_INFO) >> 8);
  // True for desktop parts and for H parts where EdramTest returns 0. The class check on the left
  // keeps EdramTest from touching hardware on other parts. The result decides only bit 7 of
  // Options, 0x885 against 0x805.
  BOOLEAN  NoEdramPerformance = (Class == CPU_SKU_CLASS_DESKTOP) || ((Class == CPU_SKU_CLASS_H) && (EdramTest () == 0));
  Power->Options = NoEdramPerformance ? 0x885 : 0x805;
}

VOID EFIAPI LoadCpuOverclockingDefaults (IN VOID *Block)
{
  As<CPU_OVERCLOCKING_EARLY_BLOCK> (Block)->Options = 0x100002;
}

//
// The block lists, in their storage order: CPU, ME, PCH, then the ME late
// block that no list adds, then SA.
//
CONST POLICY_BLOCK_DEFAULTS_ENTRY  mCpuBlocks[] = {
  { &gCpuEarlyBlockGuid,            CPU_EARLY_BLOCK_SIZE,             CPU_EARLY_BLOCK_REVISION,             LoadCpuDefaults             },
  { &gCpuTxtEarlyBlockGuid,         CPU_TXT_EARLY_BLOCK_SIZE,         CPU_TXT_EARLY_BLOCK_REVISION,         LoadCpuTxtDefaults          },
  { &gCpuPowerMgmtEarlyBlockGuid,   CPU_POWER_MGMT_EARLY_BLOCK_SIZE,  CPU_POWER_MGMT_EARLY_BLOCK_REVISION,  LoadCpuPowerMgmtDefaults    },
  { &gCpuOverclockingEarlyBlockGuid, CPU_OVERCLOCKING_EARLY_BLOCK_SIZE, CPU_OVERCLOCKING_EARLY_BLOCK_REVISION, LoadCpuOverclockingDefaults },
};

CONST POLICY_BLOCK_DEFAULTS_ENTRY  mMeBlocks[] = {
  { &gMeEarlyBlockGuid, ME_EARLY_BLOCK_SIZE, ME_EARLY_BLOCK_REVISION, LoadMeDefaults },
};

// The table size and the add calls both use ARRAY_SIZE of these lists, so a new entry in a list is
// counted and added without further edits. A new list has to be named in both places in
// CreatePreMemPolicyTable.
CONST POLICY_BLOCK_DEFAULTS_ENTRY  mPchBlocks[] = {
  { &gPchGeneralEarlyBlockGuid,  PCH_GENERAL_EARLY_BLOCK_SIZE,   PCH_GENERAL_EARLY_BLOCK_REVISION,   LoadPchGeneralDefaults  },
  { &gPchPmEarlyBlockGuid,       PCH_PM_EARLY_BLOCK_SIZE,        PCH_PM_EARLY_BLOCK_REVISION,        LoadPchPmDefaults       },
  { &gPchWdtEarlyBlockGuid,      PCH_WDT_EARLY_BLOCK_SIZE,       PCH_WDT_EARLY_BLOCK_REVISION,       LoadNoDefaults          },
  { &gPchTraceHubEarlyBlockGuid, PCH_TRACE_HUB_EARLY_BLOCK_SIZE, PCH_TRACE_HUB_EARLY_BLOCK_REVISION, LoadNoDefaults          },
  { &gPchHpetEarlyBlockGuid,     PCH_HPET_EARLY_BLOCK_SIZE,      PCH_HPET_EARLY_BLOCK_REVISION,      LoadPchHpetDefaults     },
  { &gPchSmbusEarlyBlockGuid,    PCH_SMBUS_EARLY_BLOCK_SIZE,     PCH_SMBUS_EARLY_BLOCK_REVISION,     LoadPchSmbusDefaults    },
  { &gPchLpcEarlyBlockGuid,      PCH_LPC_EARLY_BLOCK_SIZE,       PCH_LPC_EARLY_BLOCK_REVISION,       LoadPchLpcDefaults      },
  { &gPchHsioPcieEarlyBlockGuid, PCH_HSIO_PCIE_EARLY_BLOCK_SIZE, PCH_HSIO_PCIE_EARLY_BLOCK_REVISION, LoadPchHsioPcieDefaults },
  { &gPchHsioLaneEarlyBlockGuid, PCH_HSIO_LANE_EARLY_BLOCK_SIZE, PCH_HSIO_LANE_EARLY_BLOCK_REVISION, LoadNoDefaults          },
  { &gPchHsioEarlyBlockGuid,     PCH_HSIO_EARLY_BLOCK_SIZE,      PCH_HSIO_EARLY_BLOCK_REVISION,      LoadPchHsioDefaults     },
  { &gPchPcieRpEarlyBlockGuid,   PCH_PCIE_RP_EARLY_BLOCK_SIZE,   PCH_PCIE_RP_EARLY_BLOCK_REVISION,   LoadPchPcieRpDefaults   },
};

/// Sized and versioned beside the lists; the pre-memory table never holds it.
CONST POLICY_BLOCK_DEFAULTS_ENTRY  mMeLateBlock = {
  &gMeLateBlockGuid, ME_LATE_BLOCK_SIZE, ME_LATE_BLOCK_REVISION, LoadNoDefaults
};

// The memory platform block gets its callbacks separately: CreatePreMemPolicyTable fills them in
// after this list has been added.
CONST POLICY_BLOCK_DEFAULTS_ENTRY  mSaBlocks[] = {
  { &gSaMiscEarlyBlockGuid,             SA_MISC_EARLY_BLOCK_SIZE,             SA_MISC_EARLY_BLOCK_REVISION,             LoadSaMiscDefaults         },
  { &gPciePegEarlyBlockGuid,            PCIE_PEG_EARLY_BLOCK_SIZE,            PCIE_PEG_EARLY_BLOCK_REVISION,            LoadPciePegDefaults        },
  { &gGraphicsEarlyBlockGuid,           GRAPHICS_EARLY_BLOCK_SIZE,            GRAPHICS_EARLY_BLOCK_REVISION,            LoadGraphicsDefaults       },
  { &gSwitchableGraphicsEarlyBlockGuid, SWITCHABLE_GRAPHICS_EARLY_BLOCK_SIZE, SWITCHABLE_GRAPHICS_EARLY_BLOCK_REVISION, LoadNoDefaults             },
  { &gMemoryBlockGuid,                  MEMORY_BLOCK_SIZE,                    MEMORY_BLOCK_REVISION,                    LoadMemoryDefaults         },
  { &gMemoryPlatformBlockGuid,          MEMORY_PLATFORM_BLOCK_SIZE,           MEMORY_PLATFORM_BLOCK_REVISION,           LoadMemoryPlatformDefaults },
  { &gSaOverclockingEarlyBlockGuid,     SA_OVERCLOCKING_EARLY_BLOCK_SIZE,     SA_OVERCLOCKING_EARLY_BLOCK_REVISION,     LoadNoDefaults             },
};

}  // namespace

// Allocates the table at its final size, then appends the PCH, ME, SA and CPU lists in that order.
// The status returned is that of the allocation if it fails, otherwise that of the CPU list.
EFI_STATUS
EFIAPI
CreatePreMemPolicyTable (
  OUT POLICY_BLOCK_TABLE  **Table
  )
{
  // The sum has to cover every list added below and stay under 64 KB, because the cast keeps only
  // 16 bits.
  UINT16  Size = (UINT16)(POLICY_BLOCK_TABLE_HEADER_SIZE +
                          PolicyBlockListSize (mPchBlocks, ARRAY_SIZE (mPchBlocks)) +
                          PolicyBlockListSize (mSaBlocks, ARRAY_SIZE (mSaBlocks)) +
                          PolicyBlockListSize (mCpuBlocks, ARRAY_SIZE (mCpuBlocks)) +
                          PolicyBlockListSize (mMeBlocks, ARRAY_SIZE (mMeBlocks)));

  EFI_STATUS  Status = CreatePolicyBlockTable (Size, (VOID **)Table);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  (*Table)->Header.Revision = PRE_MEMORY_POLICY_TABLE_REVISION;
  (VOID)AddPolicyBlockList (*Table, mPchBlocks, ARRAY_SIZE (mPchBlocks));
  (VOID)AddPolicyBlockList (*Table, mMeBlocks, ARRAY_SIZE (mMeBlocks));
  Status = AddPolicyBlockList (*Table, mSaBlocks, ARRAY_SIZE (mSaBlocks));
  // The callbacks go into a block of the SA list, so they are filled only when that list was
  // added.
  if (!EFI_ERROR (Status)) {
    FillMemoryPlatformCallbacks (*Table);
  }

  // The two POST codes bracket the CPU list, whose loaders read MSRs and run GETSEC. A hang in
  // there leaves 0x00 on the port instead of 0x0F.
  IoWrite8 (POST_CODE_PORT, 0x00);
  Status = AddPolicyBlockList (*Table, mCpuBlocks, ARRAY_SIZE (mCpuBlocks));
  IoWrite8 (POST_CODE_PORT, 0x0F);
  return Status;
}

// Flag 0 runs only the two board steps on top of the defaults. Any other value also runs the
// updaters, and POLICY_FLAG_NO_SETUP adds two more of them.
VOID
EFIAPI
BuildPreMemPolicy (
  IN UINT8  Flag
  )
{
  POLICY_BLOCK_TABLE  *Table = nullptr;

  // On failure no PPI is installed, so code waiting for the policy is not started.
  if (EFI_ERROR (CreatePreMemPolicyTable (&Table)) || (Table == nullptr)) {
    return;
  }

  //
  // The SMBus addresses the silicon code must leave alone: the board's
  // SPD parts, whatever the loader's defaults said.
  //
  PCH_SMBUS_EARLY_BLOCK  *Smbus = nullptr;
  // Runs before the updaters, so what they write to this block later takes precedence.
  if (!EFI_ERROR (FindPolicyBlock (Table, &gPchSmbusEarlyBlockGuid, (VOID **)&Smbus))) {
    Smbus->IoBase               = 0x580;
    Smbus->ReservedAddressCount = 4;
    Smbus->ReservedAddresses[0] = 0xA2;
    Smbus->ReservedAddresses[1] = 0xA0;
    Smbus->ReservedAddresses[2] = 0xA2;
    Smbus->ReservedAddresses[3] = 0xA0;
  }

  ApplyBoardMemoryData (Table);
  ApplyTxtModuleAddress (Table);
  if (Flag != 0) {
    UpdatePchPolicy (Table);
    UpdateSaPolicy (Table);
    UpdateMePolicy (Table);
    (VOID)UpdateCpuPolicy (Table);
    // These two run after the general PCH and SA updaters, so where both write a field, the value
    // written here stays.
    if (Flag == POLICY_FLAG_NO_SETUP) {
      UpdatePchSmbusFromSetup (Table);
      UpdateSaPolicyFromSaSetup (Table);
    }

    ApplyMemoryDownData (Table);
    RunCpuSetupHooks (Table);
  }

  // The PPI is the table itself, not a copy, so the table has to stay allocated. Installing comes
  // last because the PEI core can run callbacks registered for this PPI before the install call
  // returns, and they would miss later changes.
  VOID  *Descriptor = AllocatePpiDescriptor (EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             &gPreMemoryPolicyPpiGuid, Table);
  if (Descriptor != nullptr) {
    (VOID)PeiServicesInstallPpi ((EFI_PEI_PPI_DESCRIPTOR *)Descriptor);
  }
}
