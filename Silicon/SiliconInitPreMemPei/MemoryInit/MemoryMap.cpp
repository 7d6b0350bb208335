/** @file
  Task 0xDD24: the system memory map in MB from the populated DIMMs and the
  reservations the policy asks for, written to the host bridge's
  memory-map registers and the debug-trace unit's windows.
**/
#include "MemoryInit.h"

// Host-bridge (0:0.0) memory-map registers.
#define HB_ME_BASE             0x70
#define HB_ME_MASK             0x78
#define HB_REMAP_BASE          0x90
#define HB_REMAP_LIMIT         0x98
#define HB_TOM                 0xA0
#define HB_TOUUD               0xA8
#define HB_GRAPHICS_STOLEN     0xB0
#define HB_GTT_STOLEN          0xB4
#define HB_TSEG                0xB8
#define HB_TOLUD               0xBC
#define HB_GRAPHICS_CONTROL    0x50
#define HB_DPR                 0x5C

// Debug-trace unit windows (offsets from its register base).
#define TRACE_REGION1_BASE     0x10
#define TRACE_REGION1_HIGH     0x14
#define TRACE_REGION1_LIMIT    0x18
#define TRACE_REGION2_BASE     0x20
#define TRACE_CONTROL          0x24
#define TRACE_REGION2_LIMIT    0x28

// The status register is read straight from a fixed physical address and not through the host
// bridge. All three protected bits have to be set before the map treats the range as protected.
#define TXT_DPR_STATUS         0xFED30800U
#define TXT_DPR_PROTECTED      (BIT16 | BIT17 | BIT18)

#define FOUR_GB_MB             4096

// Fills SizeMb of each channel and leaves their sum in MemoryMap.Tom, the starting figure of
// ComputeMemoryMap. The DIMM status and sizes must therefore be known before this runs.
VOID
EFIAPI
SumChannelSizes (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  UINT32               Total    = 0;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    CHANNEL_OUTPUT  *Ch  = &Outputs->Controller.Channel[Channel];
    UINT32          Size = 0;
    if (IsChannelPresent (Outputs, Channel)) {
      for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
        if (Ch->Dimm[Dimm].Status == DIMM_STATUS_PRESENT) {
          Size += Ch->Dimm[Dimm].SizeMb;
        }
      }

      // Only three quarters of the size counts here, so 8192 MB becomes 6144. The multiplication
      // comes first so that the integer division loses nothing on the way.
      if (Outputs->Lpddr3DensityFlag != 0) {
        Size = Size * 3 / 4;
      }

      // The cap applies to each channel separately and after the three-quarter scaling. A cap of 0
      // means no limit.
      if ((Outputs->MaxChannelSizeMb != 0) && (Size > Outputs->MaxChannelSizeMb)) {
        Size = Outputs->MaxChannelSizeMb;
      }
    }

    // An absent channel is written too, with 0, so no earlier size can remain in its record.
    Ch->SizeMb = Size;
    Total     += Size;
  }

  Outputs->MemoryMap.Tom = Total;
}

/// The stolen-size code of the graphics control word.
STATIC
UINT32
StolenSizeCode (
  IN UINT32  StolenMb
  )
{
  // Multiples of 32 MB are assumed for 0, 32 and anything from 64 up, giving 64 -> 2. Sizes
  // between use steps of 4 MB from 0xF0, so 4 -> 0xF0, 36 -> 0xF8 and 60 -> 0xFE.
  UINT32  Code = ((StolenMb == 0) || (StolenMb == 32) || (StolenMb >= 64)) ? StolenMb / 32 : StolenMb / 4 + 0xEF;
  return (Code > 0xFF) ? 0xFF : Code;
}

STATIC
VOID
WriteHostBridge32 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            PciExpressBase,
  IN UINT32            Register,
  IN UINT32            Value
  )
{
  MEMORY_PLATFORM_CALLBACKS  *Calls = &MRC_CALLS (Data)->Platform;
  Calls->MmioWrite32 (PciExpressBase + Calls->GetPciExpressOffset (0, 0, 0, Register), Value);
}

/// A 64-bit register from a value in MB: low half first.
STATIC
VOID
WriteHostBridgeMb64 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            PciExpressBase,
  IN UINT32            Register,
  IN UINT32            Mb
  )
{
  // The shift drops all bits from 4 GB up, and the second write supplies them. For 5120 MB the low
  // half is 0x40000000 and the high half is 1.
  WriteHostBridge32 (Data, PciExpressBase, Register, Mb << 20);
  WriteHostBridge32 (Data, PciExpressBase, Register + 4, Mb >> 12);
}

// Writes a finished map and computes no placement itself. Every field used here must already be
// set, with bases and sizes in MB.
VOID
EFIAPI
ProgramHostBridgeMemoryMap (
  IN MEMORY_INIT_DATA   *Data,
  IN UINT32             PciExpressBase,
  IN UINT32             TraceUnitBase,
  IN MEMORY_MAP_OUTPUT  *Map
  )
{
  MEMORY_PLATFORM_CALLBACKS  *Calls = &MRC_CALLS (Data)->Platform;

  WriteHostBridgeMb64 (Data, PciExpressBase, HB_TOM, Map->Tom);
  WriteHostBridge32 (Data, PciExpressBase, HB_TOLUD, Map->Tolud << 20);
  WriteHostBridgeMb64 (Data, PciExpressBase, HB_TOUUD, Map->Touud);
  // Without a remap window both register pairs keep what they held. The limit is the last MB
  // inside the window, not the first one past it.
  if (Map->RemapEnabled != 0) {
    WriteHostBridgeMb64 (Data, PciExpressBase, HB_REMAP_BASE, Map->RemapBase);
    WriteHostBridgeMb64 (Data, PciExpressBase, HB_REMAP_LIMIT, Map->RemapLimit);
  }

  WriteHostBridge32 (Data, PciExpressBase, HB_TSEG, Map->TsegBase << 20);
  if (Map->DprSize != 0) {
    UINT32  Dpr = ReadHostBridge32 (Data, HB_DPR);
    // The size goes into bits 11:4 and bit 2 is set, while the other bits keep the value read. A
    // size of 3 MB gives 0x34 in these fields.
    Dpr = (Dpr & ~0xFF0U) | ((Map->DprSize & 0xFF) << 4) | BIT2;
    WriteHostBridge32 (Data, PciExpressBase, HB_DPR, Dpr);
  }

  WriteHostBridge32 (Data, PciExpressBase, HB_GRAPHICS_STOLEN, Map->GraphicsStolenBase << 20);
  WriteHostBridge32 (Data, PciExpressBase, HB_GTT_STOLEN, Map->GttStolenBase << 20);
  if (Map->MeSize != 0) {
    // Negating a power-of-two size gives a mask of leading ones. For 32 MB the mask is 0x7FFE0,
    // written as 0xFE000800 in the low half and 0x7F in the high half.
    UINT32  Mask = (0U - Map->MeSize) & 0x7FFFF;
    WriteHostBridge32 (Data, PciExpressBase, HB_ME_MASK, (Mask << 20) | 0x800);
    WriteHostBridge32 (Data, PciExpressBase, HB_ME_MASK + 4, Mask >> 12);
    WriteHostBridgeMb64 (Data, PciExpressBase, HB_ME_BASE, Map->MeBase);
  }

  Calls->MmioWrite16 (PciExpressBase + Calls->GetPciExpressOffset (0, 0, 0, HB_GRAPHICS_CONTROL),
                      (UINT16)Map->GraphicsControl);

  // With tracing off only the control register is written, so the window registers are left alone.
  if (Data->Outputs.TraceEnable == 0) {
    Calls->MmioWrite32 (TraceUnitBase + TRACE_CONTROL, 4);
    return;
  }

  // Limit and base share one register in units of 8 MB, the end in the upper half and the base in
  // the lower. Base 0x400 with size 0x40 gives 0x00880080.
  Calls->MmioWrite32 (TraceUnitBase + TRACE_REGION1_LIMIT,
                      (((Map->Trace1Size + Map->Trace1Base) & 0x7FFF8) << 13) | (Map->Trace1Base >> 3));
  Calls->MmioWrite32 (TraceUnitBase + TRACE_REGION1_BASE, Map->Trace1Base << 14);
  // Shifting the base left by 14 pushes its bit 18 out of the 32-bit base register, so that bit is
  // passed on here.
  Calls->MmioWrite32 (TraceUnitBase + TRACE_REGION1_HIGH, (Map->Trace1Base >> 18) & 1);
  Calls->MmioWrite32 (TraceUnitBase + TRACE_REGION2_LIMIT,
                      (((Map->Trace2Size + Map->Trace2Base) & 0x7FFF8) << 13) | (Map->Trace2Base >> 3));
  Calls->MmioWrite32 (TraceUnitBase + TRACE_REGION2_BASE, Map->Trace2Base << 14);
  // Bit 18 of the second base lands in bit 0 and the constant in bit 2, so the value written is 4
  // or 5.
  Calls->MmioWrite32 (TraceUnitBase + TRACE_CONTROL, ((Map->Trace2Base & 0x40000) | 0x100000) >> 18);
}

// Places the reservations downwards from TOLUD: graphics stolen memory, GTT, TSEG, then DPR and
// the CPU region. Channel data, the stolen and GTT sizes and the trace settings must be final
// before the call, because the registers are written at the end.
UINT32
EFIAPI
ComputeMemoryMap (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_INPUTS   *Inputs  = &Data->Inputs;
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  MEMORY_MAP_OUTPUT    *Map     = &Outputs->MemoryMap;
  BOOLEAN              Raise    = (BOOLEAN)((Inputs->Config.Flags & MEMORY_FLAG_HALF_MEMORY) != 0);
  UINT32               Region   = Inputs->PrmrrSizeMb;

  // A CPU reserved region of 2-31 MB cannot be placed.
  if ((Region >= 2) && (Region < 32)) {
    // This exit comes before any field of the map or any register is changed.
    return MRC_FAILURE;
  }

  // 1-2. Memory, the ME's share and the MMIO hole.
  SumChannelSizes (Data);
  UINT32  Tom  = Map->Tom;
  UINT32  Top  = (Tom > Inputs->MeUmaSizeMb) ? Tom - Inputs->MeUmaSizeMb : 0;
  UINT32  Mmio = Inputs->MmioSizeMb;
  // The hole grows until at most half of the memory lies below it. With 4096 MB and a hole of
  // 1024, the hole becomes 2048 and so does TOLUD.
  if (Raise && (Tom <= FOUR_GB_MB) && (Mmio < FOUR_GB_MB - Tom / 2)) {
    Mmio = FOUR_GB_MB - Tom / 2;
  }

  UINT32  Tolud = (Mmio < FOUR_GB_MB) ? FOUR_GB_MB - Mmio : 0;
  if (Top < Tolud) {
    Tolud = Top;
  }

  Map->TopOfDramBelowMe = Top;

  // 3. Graphics stolen memory below TOLUD, the GTT below it.
  UINT32  Stolen    = Outputs->StolenSizeMb;
  UINT32  Gtt       = Outputs->GttSizeMb;
  // These are unsigned subtractions, so the reservations together must fit below TOLUD.
  UINT32  StolenBase = Tolud - Stolen;
  UINT32  GttBase    = StolenBase - Gtt;

  // 4. The graphics control word.
  UINT32  Control = ReadHostBridge32 (Data, HB_GRAPHICS_CONTROL) & 0xFFFF;
  Control &= ~(BIT2 | 0xC0U | 0xFF00U);
  if ((Inputs->SaOption & 0xFF) == 1) {
    Control |= BIT2;
  }

  if (Gtt != 0) {
    UINT32  Code = HighestSetBit (Gtt) - 1;   // bit width - 1
    // The cap keeps the code inside bits 7:6, so a larger table cannot spill into the stolen-size
    // field that starts at bit 8.
    Control |= ((Code > 3) ? 3 : Code) << 6;
  }

  Control |= StolenSizeCode (Stolen) << 8;
  Map->GraphicsControl = Control & 0xFFFF;

  // 5. TSEG below the GTT, DPR below TSEG.
  UINT32  TsegSize = Inputs->TsegSizeMb;
  UINT32  TsegBase = GttBase - TsegSize;
  Map->DprSize = Inputs->DprSizeMb;
  UINT32  X           = TsegBase - Inputs->DprSizeMb;
  UINT32  Shift       = 0;
  UINT32  RegionBase  = 0;

  // 6. The CPU reserved region.
  if (Region == 1) {
    X          = X - 1;
    // The region moves down in advance by what step 7 will take from TSEG. With TSEG at 2045, size
    // 8 and DPR 3, the region lands at 2036, which is the aligned TSEG base 2040 less 3 and 1.
    RegionBase = ((TsegSize != 0) ? (TsegBase / TsegSize) * TsegSize : TsegBase) - TsegBase + X;
  } else if (Region >= 32) {
    X          = X - Region;
    // The region starts on a 128 MB boundary, and Shift carries the distance to everything above
    // it. A start of 2045 becomes 1920 with a shift of 125.
    RegionBase = X & ~0x7FU;
    Shift      = X - RegionBase;
  }

  // 7. TSEG aligned to its size; the others follow.
  UINT32  OldTseg = TsegBase - Shift;
  TsegBase = OldTseg;
  INT32   Delta = 0;
  if ((TsegSize != 0) && ((TsegBase % TsegSize) != 0)) {
    TsegBase = (TsegBase / TsegSize) * TsegSize;
    // With a large region below, TSEG is rounded up so that it does not sink into the space just
    // reserved. Otherwise it is rounded down.
    if (Region > 1) {
      TsegBase += TsegSize;
    }

    Delta = (INT32)(TsegBase - OldTseg);
  }

  // Both moves are joined in one step, and a negative result works through unsigned wrap-around. A
  // shift of 40 with a delta of 3 lowers all three by 37, which keeps the GTT directly above TSEG.
  UINT32  Move = (UINT32)(Delta - (INT32)Shift);
  GttBase    += Move;
  StolenBase += Move;
  Tolud      += Move;

  // 8.
  X = (Region == 0) ? TsegBase - Inputs->DprSizeMb : RegionBase;

  // 9. Remap of the memory under the hole to above 4 GB.
  UINT32  Touud;
  // With 8192 MB and TOLUD at 2048 the window runs from 8192 to 10239. With only 3072 MB it starts
  // at 4096 and ends at 5119.
  if (((Inputs->Config.Flags & MEMORY_FLAG_REMAP) != 0) && (Top > Tolud)) {
    Map->RemapEnabled = 1;
    Map->RemapBase    = (Top > FOUR_GB_MB) ? Top : FOUR_GB_MB;
    Touud             = Map->RemapBase + (((Top < FOUR_GB_MB) ? Top : FOUR_GB_MB) - Tolud);
    Map->RemapLimit   = Touud - 1;
  } else {
    Map->RemapEnabled = 0;
    Map->RemapBase    = 0;
    Map->RemapLimit   = 0;
    Touud             = Top;
  }

  // 10. The debug-trace windows.
  Map->Trace1Base = Map->Trace1Size = Map->Trace2Base = Map->Trace2Size = 0;
  if (Outputs->TraceEnable != 0) {
    UINT32  Size1 = 8 * (UINT32)Outputs->TraceRegionASize;
    UINT32  Size2 = 8 * (UINT32)Outputs->TraceRegionBSize;
    // In the half-memory case the windows come off the top of the memory instead of the space
    // below TSEG, which is why X is lowered only in the other case.
    UINT32  Start = !Raise ? X : ((Tom <= FOUR_GB_MB) ? Touud : Top);
    // The base is rounded down to a 1 GB boundary. A start of 2036 with size 8 gives 1024, and a
    // second window of 8 MB then starts at 952, after a gap of 64 MB.
    Map->Trace1Base = (Start - Size1) & ~0x3FU;
    Map->Trace1Size = Size1;
    Map->Trace2Size = Size2;
    Map->Trace2Base = Map->Trace1Base - Size2 - 0x40;
    if (!Raise) {
      X = Map->Trace2Base;
    }
  }

  // 11. The top of usable low memory, less the trusted-execution page.
  Map->LowMemoryTopBytes = X << 20;
  Map->DprTopBytes       = 0;
  if ((MRC_CALLS (Data)->Platform.MmioRead32 (TXT_DPR_STATUS) & TXT_DPR_PROTECTED) == TXT_DPR_PROTECTED) {
    // One 4 KB page is held back at the top. With X at 2000 the result is 0x7CFFF000.
    Map->DprTopBytes       = X * 0x100000U - 0x1000;
    Map->LowMemoryTopBytes = Map->DprTopBytes;
  }

  Map->Tolud              = Tolud;
  Map->GraphicsStolenBase = StolenBase;
  Map->GttStolenBase      = GttBase;
  Map->TsegBase           = TsegBase;
  Map->Touud              = Touud;
  Map->PrmrrBase          = RegionBase;

  // 12. The ME above the host's memory; then the hardware.
  Map->MeBase = Top;
  Map->MeSize = Inputs->MeUmaSizeMb;
  ProgramHostBridgeMemoryMap (Data, Inputs->PciExpressBase, Inputs->TraceUnitBase, Map);
  return MRC_SUCCESS;
}
