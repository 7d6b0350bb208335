/** @file
  The post-memory policy table: SILICON_BLOCK, the block lists with their
  default loaders (the PCH list is in PchPolicyDefaults.cpp), the table's
  creation, the update order and the installation of POST_MEMORY_POLICY_PPI.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Guid/PchPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/IoLib.h>
#include <Library/PlatformPolicyLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/PostMemoryPolicy.h>

#ifndef PLATFORM_FLASH_GUARD_DEFAULT_DIGEST
#error "PLATFORM_FLASH_GUARD_DEFAULT_DIGEST (32 bytes) is a build setting"
#endif

// Creates the post-memory policy table, fills its blocks with defaults, lets the updaters change
// them and publishes the result as a PPI. CreatePostMemPolicyTable sizes one allocation from the
// block lists, adds the silicon block and then the lists, whose rows name the loader that fills
// each block. Several CPU loaders choose values from the processor class, stepping, host bridge id
// and MSRs, so the defaults differ between machines. BuildPostMemPolicy drives the sequence:
// defaults come first, updaters overwrite them, hooks follow, and installation is last.
#define MSR_PLATFORM_INFO          0xCE
#define MSR_TURBO_RATIO_LIMIT      0x1AD
#define MSR_RAPL_POWER_UNIT        0x606
#define MSR_PACKAGE_POWER_SKU      0x614
#define PLATFORM_INFO_BIT57        LShiftU64 (1, 57)

// Declared with C linkage to match its definition elsewhere; two rows of mSaBlockList use it as
// their loader.
extern "C" VOID EFIAPI LoadEnableBitDefaults (IN VOID *Block);

namespace {

constexpr UINT8  kPostCodeBeforeCpuBlocks = 0x00;
constexpr UINT8  kPostCodeAfterCpuBlocks  = 0x09;

/// The flash-protection data's expected digest until the data are built
/// (Flash protection replaces it at run time); a setting of the build.
constexpr UINT8  kDefaultFlashGuardDigest[32] = { PLATFORM_FLASH_GUARD_DEFAULT_DIGEST };

BOOLEAN
PlatformInfoBit57 (
  VOID
  )
{
  return (AsmReadMsr64 (MSR_PLATFORM_INFO) & PLATFORM_INFO_BIT57) != 0;
}

// 0x1549 sets bits 0, 3, 6, 8, 10 and 12 of the flags dword. ApplyPlatformCpuHook later rewrites
// the same dword with 0x1540, so a change to the shared bits has to be made in both places to hold
// in every mode.
VOID EFIAPI
LoadCpuDefaults (
  IN VOID  *Block
  )
{
  ModifyBlock32 (Block, 0x1C, BIT7 | BIT9 | BIT11 | BIT13, 0x1549);
  SetBlock32 (Block, 0x20, 0);
  SetBlock32 (Block, 0x24, 0);
}

VOID EFIAPI
LoadCpuFlashGuardDefaults (
  IN VOID  *Block
  )
{
  CopyMem (BlockAt (Block, 0x20), kDefaultFlashGuardDigest, sizeof (kDefaultFlashGuardDigest));
}

VOID EFIAPI
LoadCpuPowerLimitDefaults (
  IN VOID  *Block
  )
{
  ModifyBlock32 (Block, 0x1C, BIT4 | BIT6, BIT3 | BIT5 | BIT7 | BIT17);
  // Class Y gets an extra flag and two values of its own; other classes keep what the block
  // already holds at 0x25 and 0x38.
  if (ClassifyCpuSku () == CPU_SKU_CLASS_Y) {
    ModifyBlock32 (Block, 0x1C, 0, BIT19);
    SetBlock8 (Block, 0x25, 0x0A);
    SetBlock32 (Block, 0x38, 5000);
  }

  ModifyBlock32 (Block, 0x1C, 0, BIT21);
  UINT64  Turbo = AsmReadMsr64 (MSR_TURBO_RATIO_LIMIT);
  // The eight ratio bytes of the MSR are split over two separate arrays: bytes 0 to 3 go to
  // 0x20..0x23 and bytes 4 to 7 to 0x3C..0x3F. With Index 1, bits 15:8 land at 0x21 and bits 47:40
  // at 0x3D.
  for (UINTN Index = 0; Index < 4; Index++) {
    SetBlock8 (Block, 0x20 + Index, (UINT8)(Turbo >> (8 * Index)));
    SetBlock8 (Block, 0x3C + Index, (UINT8)(Turbo >> (8 * (Index + 4))));
  }
}

//
// CPU_VR_BLOCK arrays (four domains each).
//
constexpr UINTN  kVrArrayD  = 0x24;   ///< UINT16
// Element width decides the stride: UINT16 arrays are indexed by 2 * Domain and UINT8 arrays by
// Domain. Domain 3 is thus at 0x32 in kVrArrayA but at 0x7F in kVrArrayE.
constexpr UINTN  kVrArrayA  = 0x2C;   ///< UINT16
constexpr UINTN  kVrArrayB  = 0x34;   ///< UINT16
constexpr UINTN  kVr3C      = 0x3C;   ///< UINT16
constexpr UINTN  kVr44      = 0x44;   ///< UINT16
constexpr UINTN  kVr4C      = 0x4C;   ///< UINT16
constexpr UINTN  kVr54      = 0x54;   ///< UINT8
constexpr UINTN  kVr58      = 0x58;   ///< UINT8
constexpr UINTN  kVrArrayC  = 0x68;   ///< UINT16
constexpr UINTN  kVr78      = 0x78;   ///< UINT8
constexpr UINTN  kVrArrayE  = 0x7C;   ///< UINT8
constexpr UINTN  kVr80      = 0x80;   ///< UINT8
constexpr UINT32 kVrDomains = 4;

/// One domain's values; a zero field in C, D or E is "not written".
struct VR_DOMAIN {
  // Initialisers list the fields in this order, and omitted trailing ones become zero. { 0x406,
  // 0x406, 0x12 } therefore sets A, B and C and leaves D and E unwritten.
  UINT16  A;
  UINT16  B;
  UINT16  C;
  UINT16  D;
  UINT8   E;
};

VOID
SetVrDomain (
  IN VOID              *Block,
  IN UINT32            Domain,
  IN CONST VR_DOMAIN   &Values
  )
{
  // A and B are stored even when zero, unlike the three fields below, so a { 0, 0 } entry really
  // does write zeros.
  SetBlock16 (Block, kVrArrayA + 2 * Domain, Values.A);
  SetBlock16 (Block, kVrArrayB + 2 * Domain, Values.B);
  if (Values.C != 0) {
    SetBlock16 (Block, kVrArrayC + 2 * Domain, Values.C);
  }

  if (Values.D != 0) {
    SetBlock16 (Block, kVrArrayD + 2 * Domain, Values.D);
  }

  if (Values.E != 0) {
    SetBlock8 (Block, kVrArrayE + Domain, Values.E);
  }
}

VOID
SetVrDomains (
  IN VOID             *Block,
  IN CONST VR_DOMAIN  (&Values)[4]
  )
{
  for (UINT32 Domain = 0; Domain < kVrDomains; Domain++) {
    SetVrDomain (Block, Domain, Values[Domain]);
  }
}

/// Package TDP in hundredths of a watt from MSRs 0x614 and 0x606.
UINT32
PackageTdpCentiwatts (
  VOID
  )
{
  UINT32  Raw     = (UINT32)AsmReadMsr64 (MSR_PACKAGE_POWER_SKU) & 0x7FFF;
  UINT32  Unit    = (UINT32)AsmReadMsr64 (MSR_RAPL_POWER_UNIT) & 0xF;
  UINT8   Divisor = (UINT8)(1u << Unit);

  // The shift result is cut to eight bits, so a unit of 8 or more yields 0; using 1 instead avoids
  // a division by zero.
  if (Divisor == 0) {
    Divisor = 1;
  }

  // The remainder is scaled separately to keep the hundredths, rounded down. With Unit 3 the
  // divisor is 8: Raw 520 gives 6500, and Raw 764 gives 9500 + 50 = 9550.
  return (Raw / Divisor) * 100 + ((Raw % Divisor) * 100) / Divisor;
}

// Writes values common to all domains first, then a set chosen by processor class and, within it,
// by stepping, host bridge id or bit 57 of MSR 0xCE. A combination without a set of its own keeps
// just the common values, for instance class Y with bit 57 set.
VOID EFIAPI
LoadCpuVrDefaults (
  IN VOID  *Block
  )
{
  UINT8    Class     = ClassifyCpuSku ();
  UINT32   Stepping  = ReadCpuStepping ();
  UINT16   HostId    = ReadHostBridgeDeviceId ();
  BOOLEAN  F         = PlatformInfoBit57 ();

  for (UINT32 Domain = 0; Domain < kVrDomains; Domain++) {
    SetBlock8 (Block, kVr78 + Domain, 1);
    SetBlock8 (Block, kVr80 + Domain, 1);
    SetBlock16 (Block, kVr3C + 2 * Domain, 0x50);
    SetBlock16 (Block, kVr44 + 2 * Domain, 0x14);
    SetBlock16 (Block, kVr4C + 2 * Domain, 4);
    SetBlock8 (Block, kVr54 + Domain, 1);
    SetBlock8 (Block, kVr58 + Domain, 1);
  }

  switch (Class) {
    case CPU_SKU_CLASS_U:
      // From stepping 0xA on, the host bridge id decides instead of bit 57, and an id other than
      // the two below gets no class-specific values.
      if (Stepping < 0xA) {
        if (!F) {
          SetVrDomains (Block, { { 0x406, 0x406 }, { 0xF0, 0xF0 }, { 0x136, 0x136 }, { 0x136, 0x136 } });
        } else {
          SetVrDomains (Block, { { 0x406, 0x406 }, { 0xF0, 0xF0 }, { 0x258, 0x258 }, { 0xC8, 0xC8 } });
        }
      } else if (HostId == 0x5904) {
        SetVrDomains (Block, { { 0x406, 0x406, 0x12 }, { 0xF0, 0xF0, 0x80, 0xA8, 1 },
                               { 0x136, 0x136, 0x7C, 0x90, 1 }, { 0x136, 0x136, 0x7C, 0x90, 1 } });
      } else if (HostId == 0x5914) {
        SetVrDomains (Block, { { 0x406, 0x406, 0x18 }, { 0xF0, 0xF0, 0x100, 0x150, 1 },
                               { 0x136, 0x136, 0x7C, 0x90, 1 }, { 0x136, 0x136, 0x7C, 0x90, 1 } });
      }

      break;

    case CPU_SKU_CLASS_DESKTOP:
      if (F) {
        break;
      }

      // Only these two host bridge ids need the package TDP; the rest get a fixed set in which
      // domain 0 has A and B written as zero.
      if ((HostId != 0x3EC2) && (HostId != 0x3E1F)) {
        SetVrDomains (Block, { { 0, 0 }, { 0xD2, 0xD2 }, { 0x136, 0x136 }, { 0x136, 0x136 } });
      } else {
        UINT32  Tdp = PackageTdpCentiwatts ();
        UINT16  C1, D1, C2, D2;
        // The match is exact to a hundredth of a watt. 65 W gives 6500 and selects C1 0x214 and D1
        // 0x280, while 65.5 W gives 6550 and falls to the default pair. The test below then picks
        // C2 and D2, which differ only for 35 W.
        switch (Tdp) {
          case 3500: C1 = 0x1A0; D1 = 0x250; break;
          case 6500: C1 = 0x214; D1 = 0x280; break;
          case 7700: C1 = 0x214; D1 = 0x2C8; break;
          default:   C1 = 0x228; D1 = 0x320; break;
        }

        if (Tdp == 3500) {
          C2 = 0x8C;
          D2 = 0xC8;
        } else {
          C2 = 0xB4;
          D2 = 0xF0;
        }

        SetVrDomains (Block, { { 0x3E8, 0x3E8, 0x2C, 0x50, 1 }, { 0xD2, 0xD2, C1, D1, 1 },
                               { 0x136, 0x136, C2, D2, 1 }, { 0x136, 0x136, C2, D2, 1 } });
      }

      break;

    case CPU_SKU_CLASS_Y:
      if (!F) {
        SetVrDomains (Block, { { 0x6FE, 0x578 }, { 0x24E, 0x1D6 }, { 0x23A, 0x1A4 }, { 0x23A, 0x1A4 } });
      }

      break;

    case CPU_SKU_CLASS_H:
      if (!F) {
        SetVrDomains (Block, { { 0x3E8, 0x3E8 }, { 0xB4, 0xB4 }, { 0x10E, 0x10E }, { 0x10E, 0x10E } });
      } else {
        SetVrDomains (Block, { { 0x258, 0x258 }, { 0xA0, 0xA0 }, { 0x258, 0x258 }, { 0x8C, 0x8C } });
      }

      break;

    default:
      break;
  }
}

VOID EFIAPI
LoadCpuCtdpDefaults (
  IN VOID  *Block
  )
{
  // Keeps the low 12 bits of the signature with the stepping merged in: signature 0x906E0 and
  // stepping 0xA give 0x6EA. Bits 12 and up are dropped, so 0x806E0 and 0x906E0 give the same
  // value at equal stepping.
  SetBlock32 (Block, 0x20, ((ReadCpuSignature () & 0xFFFF) | ReadCpuStepping ()) & 0xFFF);
}

VOID EFIAPI
LoadCpuPlatformPowerDefaults (
  IN VOID  *Block
  )
{
  UINT8  Class = ClassifyCpuSku ();

  // Classes other than U, and Y with bit 57 set, leave the field at 0x24 as it was when the block
  // was added.
  if (Class == CPU_SKU_CLASS_U) {
    SetBlock16 (Block, 0x24, PlatformInfoBit57 () ? 0x380 : 0x220);
  } else if ((Class == CPU_SKU_CLASS_Y) && !PlatformInfoBit57 ()) {
    SetBlock16 (Block, 0x24, 0x118);
  }
}

VOID EFIAPI
LoadCpuFeatureDefaults (
  IN VOID  *Block
  )
{
  UINT8  Class = ClassifyCpuSku ();

  // 0xABC sets bits 2 to 5, 7, 9 and 11. The next call works on the same dword but on higher bits,
  // so neither undoes the other.
  ModifyBlock32 (Block, 0x1C, BIT8 | BIT10, 0xABC);
  ModifyBlock32 (Block, 0x1C, BIT18 | BIT19 | BIT20 | BIT21 | BIT23 | BIT24 | BIT25, BIT22);
  if ((Class == CPU_SKU_CLASS_U) || (Class == CPU_SKU_CLASS_Y)) {
    ModifyBlock32 (Block, 0x1C, 0, BIT27);
  } else {
    ModifyBlock32 (Block, 0x1C, BIT27, 0);
  }

  // This loader also has an effect outside its block, setting a dynamic PCD to 2. If the PCD PPI
  // is not there, that step is skipped and the block is still complete.
  PCD_PPI  *Pcd = GetPcdPpiPointer ();
  if (Pcd != nullptr) {
    (VOID)Pcd->Set8 (PCD_CPU_FEATURE, 2);
  }
}

VOID EFIAPI
LoadCpuCstateDefaults (
  IN VOID  *Block
  )
{
  constexpr UINT16  kLatencies[] = { 0x4E, 0x76, 0x94, 0xFA, 0x14C, 0x3F2 };

  // 0x8FFF37 already includes bit 17, so only the second signature pair below changes it, by
  // clearing it; a signature that matches neither pair keeps it set.
  ModifyBlock32 (Block, 0x1C, 0, 0x8FFF37);
  for (UINTN Index = 0; Index < ARRAY_SIZE (kLatencies); Index++) {
    // The six 16-bit latencies fill 0x20..0x2B, right up to the dword at 0x2C; a seventh entry
    // would be overwritten by the next statement.
    SetBlock16 (Block, 0x20 + 2 * Index, kLatencies[Index]);
  }

  SetBlock32 (Block, 0x2C, 0xFF);
  for (UINTN Offset = 0x30; Offset <= 0x44; Offset += 4) {
    SetBlock32 (Block, Offset, 2);
  }

  SetBlock32 (Block, 0x48, 1);
  SetBlock32 (Block, 0x4C, 4);
  UINT32  Signature = ReadCpuSignature ();
  // The constants have a zero stepping nibble, so these comparisons match only a signature whose
  // low four bits are clear.
  if ((Signature == 0x406E0) || (Signature == 0x506E0)) {
    ModifyBlock32 (Block, 0x1C, 0, BIT17);
  } else if ((Signature == 0x806E0) || (Signature == 0x906E0)) {
    ModifyBlock32 (Block, 0x1C, BIT17, 0);
  }
}

VOID EFIAPI
LoadMeDefaults (
  IN VOID  *Block
  )
{
  ModifyBlock32 (Block, 0x1C, 0, BIT0 | BIT2 | BIT4);
}

VOID EFIAPI
LoadMePeiDefaults (
  IN VOID  *Block
  )
{
  // Clears bit 0 and sets bits 1, 4 and 5.
  ModifyBlock32 (Block, 0x1C, BIT0, 0x32);
}

VOID EFIAPI
LoadGraphicsDefaults (
  IN VOID  *Block
  )
{
  // 0xFF9F covers bits 0 to 4 and 7 to 15. Bit 5 is cleared, while bit 6 is in neither mask and
  // keeps its value.
  ModifyBlock32 (Block, 0x1C, BIT5, 0xFF9F);
  SetBlock8 (Block, 0x2C, 0x0E);
}

VOID EFIAPI
LoadSaVtdDefaults (
  IN VOID  *Block
  )
{
  // The two base addresses lie 4 KB apart, one register page each.
  SetBlock32 (Block, 0x20, 0xFED90000);
  SetBlock32 (Block, 0x24, 0xFED91000);
}

CONST POLICY_BLOCK_DEFAULTS_ENTRY  mMeBlockList[] = {
  { &gMeBlockGuid, ME_BLOCK_SIZE, 1, LoadMeDefaults },
};

CONST POLICY_BLOCK_DEFAULTS_ENTRY  mMeLateBlockList[] = {
  { &gMeLateBlockGuid, ME_LATE_BLOCK_SIZE, 3, LoadMePeiDefaults },
};

CONST POLICY_BLOCK_DEFAULTS_ENTRY  mSaBlockList[] = {
  { &gSaMiscBlockGuid,    SA_MISC_BLOCK_SIZE,    1, LoadSaMiscDefaults    },
  { &gPciePegBlockGuid,   PCIE_PEG_BLOCK_SIZE,   1, LoadPciePegDefaults   },
  { &gGraphicsBlockGuid,  GRAPHICS_BLOCK_SIZE,   2, LoadGraphicsDefaults  },
  { &gSaImagingBlockGuid, SA_IMAGING_BLOCK_SIZE, 1, LoadEnableBitDefaults },
  { &gSaDevice8BlockGuid, SA_DEVICE8_BLOCK_SIZE, 1, LoadEnableBitDefaults },
  { &gSaVtdBlockGuid,     SA_VTD_BLOCK_SIZE,     1, LoadSaVtdDefaults     },
};

// A null loader means the block gets no default values here. The SGX block's bytes at 0x1D and
// 0x20 can still be filled by the hooks, which run only outside default mode.
CONST POLICY_BLOCK_DEFAULTS_ENTRY  mCpuBlockList[] = {
  { &gCpuBlockGuid,              CPU_BLOCK_SIZE,                3, LoadCpuDefaults              },
  { &gCpuFlashGuardBlockGuid,    CPU_FLASH_GUARD_BLOCK_SIZE,    1, LoadCpuFlashGuardDefaults    },
  { &gCpuSgxBlockGuid,           CPU_SGX_BLOCK_SIZE,            1, nullptr                      },
  { &gCpuPowerLimitBlockGuid,    CPU_POWER_LIMIT_BLOCK_SIZE,    3, LoadCpuPowerLimitDefaults    },
  { &gCpuVrBlockGuid,            CPU_VR_BLOCK_SIZE,             3, LoadCpuVrDefaults            },
  { &gCpuCtdpBlockGuid,          CPU_CTDP_BLOCK_SIZE,           1, LoadCpuCtdpDefaults          },
  { &gCpuPlatformPowerBlockGuid, CPU_PLATFORM_POWER_BLOCK_SIZE, 1, LoadCpuPlatformPowerDefaults },
  { &gCpuFeatureBlockGuid,       CPU_FEATURE_BLOCK_SIZE,        2, LoadCpuFeatureDefaults       },
  { &gCpuOverclockingBlockGuid,  CPU_OVERCLOCKING_BLOCK_SIZE,   1, nullptr                      },
  { &gCpuCstateBlockGuid,        CPU_CSTATE_BLOCK_SIZE,         1, LoadCpuCstateDefaults        },
};

}  // namespace

VOID
EFIAPI
AddSiliconBlock (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  // A template for the new block: AddPolicyBlock takes Length, Guid and Revision from it through
  // Block.
  POLICY_BLOCK_HEADER  Header;

  ZeroMem (&Header, sizeof (Header));
  Header.Length   = SILICON_BLOCK_SIZE;
  Header.Guid     = gSiliconBlockGuid;
  Header.Revision = SILICON_BLOCK_REVISION;
  VOID  *Block = &Header;
  // Block goes in pointing at the local Header and must come back pointing at the block inside the
  // table, since the writes below reach past the end of a bare header. On failure the table simply
  // has no silicon block, and ApplyPlatformCpuHook skips its step for it.
  if (EFI_ERROR (AddPolicyBlock (Table, &Block))) {
    return;
  }

  SILICON_BLOCK  *Silicon = (SILICON_BLOCK *)Block;
  Silicon->Header.Revision = SILICON_BLOCK_REVISION;
  Silicon->Setting0        = 2;
  Silicon->Setting1        = 0x0A;
  // The temporary windows are 2 MB of MMIO at 0xFE600000..0xFE7FFFFF and 16 I/O ports at
  // 0xD000..0xD00F.
  SetBlock32 (Silicon, OFFSET_OF (SILICON_BLOCK, TempMmioBase), 0xFE600000);
  SetBlock32 (Silicon, OFFSET_OF (SILICON_BLOCK, TempMmioSize), 0x200000);
  SetBlock16 (Silicon, OFFSET_OF (SILICON_BLOCK, TempIoBase), 0xD000);
  SetBlock16 (Silicon, OFFSET_OF (SILICON_BLOCK, TempIoSize), 0x10);
  ModifyBlock32 (Silicon, OFFSET_OF (SILICON_BLOCK, Flags), BIT0, 0);
}

EFI_STATUS
EFIAPI
CreatePostMemPolicyTable (
  OUT POLICY_BLOCK_TABLE  **Table
  )
{
  // Every list added below must be counted here too, or the table is too small for its blocks. The
  // sum is passed on as a UINT16, so the whole table has to stay below 64 KB.
  UINT32  Size = PolicyBlockListSize (mPchBlockList, mPchBlockCount) +
                 PolicyBlockListSize (mCpuBlockList, ARRAY_SIZE (mCpuBlockList)) +
                 PolicyBlockListSize (mSaBlockList, ARRAY_SIZE (mSaBlockList)) +
                 PolicyBlockListSize (mMeLateBlockList, ARRAY_SIZE (mMeLateBlockList)) +
                 PolicyBlockListSize (mMeBlockList, ARRAY_SIZE (mMeBlockList)) +
                 POLICY_BLOCK_TABLE_HEADER_SIZE + SILICON_BLOCK_SIZE;
  VOID    *New = nullptr;

  EFI_STATUS  Status = CreatePolicyBlockTable ((UINT16)Size, &New);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  POLICY_BLOCK_TABLE  *Created = (POLICY_BLOCK_TABLE *)New;
  Created->Header.Revision = POST_MEMORY_POLICY_TABLE_REVISION;
  AddSiliconBlock (Created);
  (VOID)AddPolicyBlockList (Created, mPchBlockList, mPchBlockCount);
  (VOID)AddPolicyBlockList (Created, mMeBlockList, ARRAY_SIZE (mMeBlockList));
  (VOID)AddPolicyBlockList (Created, mMeLateBlockList, ARRAY_SIZE (mMeLateBlockList));
  (VOID)AddPolicyBlockList (Created, mSaBlockList, ARRAY_SIZE (mSaBlockList));
  // The two codes on port 0x80 bracket the CPU loaders, so a hang while they read MSRs shows the
  // first code.
  IoWrite8 (0x80, kPostCodeBeforeCpuBlocks);
  Status = AddPolicyBlockList (Created, mCpuBlockList, ARRAY_SIZE (mCpuBlockList));
  IoWrite8 (0x80, kPostCodeAfterCpuBlocks);
  *Table = Created;
  // Only the CPU list's status is returned; results of the earlier lists are dropped. *Table is
  // set even when that status is an error, but BuildPostMemPolicy then stops before updating or
  // installing anything.
  return Status;
}

VOID
EFIAPI
BuildPostMemPolicy (
  IN UINT8  Mode
  )
{
  POLICY_BLOCK_TABLE  *Table = nullptr;

  if (EFI_ERROR (CreatePostMemPolicyTable (&Table))) {
    return;
  }

  (VOID)ApplyBoardPchData (Table);
  (VOID)UpdateFlashGuardAndSgx (Table);
  // Default mode takes the board data and the flash guard and SGX update above, but no setup
  // updaters and no hooks.
  if (Mode != POLICY_MODE_DEFAULTS) {
    (VOID)UpdatePchPolicyFromSetup (Table);
    (VOID)UpdateSaPolicyFromSetup (Table);
    (VOID)UpdateCpuPolicyFromCpuSetup (Table);
    (VOID)UpdateMePolicy (Table);
    (VOID)UpdateMeLatePolicy (Table);
    // Mode 2 adds these updaters to those of mode 1. The mode comes unchecked from a Setup byte,
    // and another non-zero value such as 5 acts like mode 1.
    if (Mode == POLICY_MODE_SETUP_AND_SA) {
      (VOID)UpdatePchRootPortPolicy (Table);
      (VOID)UpdateSaPolicyFromSaSetup (Table);
      (VOID)UpdateCpuFeatureAndCstatePolicy (Table);
    }

    (VOID)UpdatePchBoardPolicy (Table);
    (VOID)UpdateVtdPolicy (Table);
    // The hooks run after every updater so that their values win, and before the installation
    // below so that users of the PPI find the finished table.
    RunPostMemPolicyHooks (Table, mPostMemPolicyHooks);
  }

  (VOID)InstallPolicyBlockTablePpi (&gPostMemoryPolicyPpiGuid, Table);
}
