/** @file
  The electrical layer (PHY) of the DMI link and of the PEG lanes, set up
  before the links train.  DMI has 4 lanes in the DMIBAR window, PEG 16
  lanes in the configuration space of 0:1.0; lanes come in bundles of two.
  On desktop and halo processors some PHY registers are only reachable
  through MSR 0x791 (register offset in the high dword, value in the low).
**/
#include "SaPcieLink.h"

#include <Library/IoLib.h>
#include <Library/SiliconSupportLib.h>

namespace {

struct PhyValues {
  UINT32  And, Or;
};

//
// One read-modify-write of every bundle's (Stride 0x20) or lane's (0x10)
// copy of a register.
//
VOID
ModifyEach (
  IN UINT32     Base,
  IN UINT32     Offset,
  IN UINT32     Count,
  IN UINT32     Stride,
  IN PhyValues  V
  )
{
  for (UINT32 Index = 0; Index < Count; Index++) {
    MmioAndThenOr32 (Base + Offset + Stride * Index, V.And, V.Or);
  }
}

VOID
WritePhyMsr (
  IN UINT32  Offset,
  IN UINT32  Value
  )
{
  AsmWriteMsr64 (MSR_SA_PHY, LShiftU64 (Offset, 32) | Value);
}

}  // namespace

VOID
EFIAPI
InitializeSaPhy (
  IN UINT32       Base,
  IN UINT32       BaseHigh,
  IN UINT32       MchBar,
  IN CONST UINT8  *Peaking,
  IN UINT8        PeakingCount,
  IN BOOLEAN      PegOption,
  IN BOOLEAN      IsDmi
  )
{
  UINT32  R       = IsDmi ? Base : PEG_CONFIG_BASE;
  UINT32  Lanes   = IsDmi ? 4 : 16;
  UINT32  Bundles = Lanes / 2;
  UINT8   Sku;

  (VOID)BaseHigh;
  (VOID)MchBar;

  ModifyEach (R, 0x904, Bundles, 0x20, IsDmi ? PhyValues{ 0xE000F3FF, 0x060A0C00 } : PhyValues{ 0xFE3FFFFF, 0 });
  ModifyEach (R, 0x908, Bundles, 0x20, IsDmi ? PhyValues{ 0x3F400001, 0x40810228 } : PhyValues{ 0x3FC00001, 0x40060854 });
  ModifyEach (R, 0x90C, Bundles, 0x20, PhyValues{ 0xC21FF81F, IsDmi ? 0x10600140U : 0x10600100U });
  ModifyEach (R, 0x910, Bundles, 0x20, PhyValues{ 0xFFFFCBFF, 0x800 });
  ModifyEach (R, 0x910, Bundles, 0x20, IsDmi ? PhyValues{ 0x01FFFFFF, 0x80000000 } : PhyValues{ 0x01FFFC3F, 0x60000000 });
  if (IsDmi) {
    MmioAndThenOr32 (R + 0xC04, 0xBFFF3FFF, 0x20010000);
    MmioAndThenOr32 (R + 0xC08, 0xFFFBFC4F, 0x000B8040);
  }

  ModifyEach (R, 0xA00, Lanes, 0x10, PhyValues{ 0xFFFFFFEA, 0xA });
  ModifyEach (R, 0xA04, Lanes, 0x10, IsDmi ? PhyValues{ 0xFFFFF60F, 0x8C0 } : PhyValues{ 0xFFFFF7FF, 0x800 });
  ModifyEach (R, 0x70C, Lanes, 0x10, PhyValues{ 0xFF8000FF, IsDmi ? 0x508800U : 0x500000U });
  ModifyEach (R, 0x808, Lanes, 0x10, IsDmi ? PhyValues{ 0xFFFF883F, 0x280 } : PhyValues{ 0xFFFF8FFF, 0x3000 });
  ModifyEach (R, 0x91C, Bundles, 0x20, IsDmi ? PhyValues{ 0x8478193F, 0x19808000 } : PhyValues{ 0x8479993F, 0x19000000 });
  if (IsDmi) {
    MmioAndThenOr32 (Base + 0x25C, 0xFFFFA7FF, 0x2000);
  }

  if (IsDmi) {
    MmioAndThenOr32 (R + DMI_DD8, 0xFFFFFFFE, 1);
    MmioOr32 (R + DMI_DD8, 2);
    for (UINT32 Lane = 0; Lane < 4; Lane++) {
      MmioWrite32 (R + DMI_COEFFICIENTS, (Lane << 19) | 0x000560C7);
      MmioWrite32 (R + DMI_COEFFICIENTS, MmioRead32 (R + DMI_COEFFICIENTS) & 0xFFE3FFFF);
    }
  } else {
    for (UINT32 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
      MmioAndThenOr32 (PEG_FUNCTION_CONFIG (Function) + 0xDD8, 0x000FFFFE, 0xF9400001);
    }
    MmioWrite32 (R + 0xDC0, 0x32012B00);
    MmioWrite32 (R + 0xDC4, 0x003B000C);
    MmioWrite32 (R + 0xDC8, 0x00F802B4);
    MmioWrite32 (R + 0xDCC, 0x34280D88);
    MmioWrite32 (R + 0xDD0, 0x09369200);
    MmioWrite32 (R + 0xDD4, 0x00C8C26C);
    MmioWrite32 (R + 0xDDC, 0x00016A00);
  }

  Sku = ClassifyCpuSku ();
  if ((Sku == CPU_SKU_DESKTOP) || (Sku == CPU_SKU_H_CLASS)) {
    UINT32  Msr0 = IsDmi ? 0xA00 : 0x200;
    UINT32  Msr1 = IsDmi ? 0xA10 : 0x210;
    UINT32  Msr2 = IsDmi ? 0xA04 : 0x204;
    UINT32  Last = (IsDmi || PegOption) ? 0x00040002 : 0x0004000A;

    for (UINT32 Bundle = 0; Bundle < Bundles; Bundle++) {
      WritePhyMsr (Msr0 + 0x20 * Bundle, IsDmi ? 0x02010000 : 0x02048000);
      WritePhyMsr (Msr1 + 0x20 * Bundle, 0x01805576);
      WritePhyMsr (Msr2 + 0x20 * Bundle, Last);
    }
  }

  //
  // Receiver peaking per bundle; the list ends at the first value that does
  // not fit the four-bit field.
  //
  for (UINT32 Bundle = 0; (Peaking != NULL) && (Bundle < PeakingCount) && (Bundle < Bundles); Bundle++) {
    if (Peaking[Bundle] > 15) {
      break;
    }
    MmioAndThenOr32 (R + 0x910 + 0x20 * Bundle, ~(0xFU << 6), (UINT32)Peaking[Bundle] << 6);
  }
}
