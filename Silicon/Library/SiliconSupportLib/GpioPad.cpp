/** @file
  GPIO pad library: group tables, pad validation and ownership, PADCFG
  access, pad-table programming, locks (through the P2SB GPIO-lock message),
  event status and GPE routing.
**/
#include "SiliconSupportLibInternal.h"

// Turns pad and group IDs into register addresses and programs the GPIO pads behind them. An ID
// carries the chipset in its top byte and the group index in the next; the index selects a record
// in the table of the current series, and that record supplies the community port and register
// offsets. Pad settings are first translated into clear and set masks by GpioSettingsToMasks, then
// applied either to one pad by GpioSetPadConfig or to runs of table entries by
// GpioProgramPadTable. Lock bits go out last, after the configuration they freeze. The remaining
// functions clear event status and route groups to GPEs.
#define GPIO_PWRM_GPIO_CFG     0x120
#define GPIO_COMMUNITY_MISCCFG 0x10
// Marks "do not touch the reset field"; it cannot collide with a real value, since the field is
// two bits wide and holds 0 to 3.
#define GPIO_RESET_LEAVE       0xFFFFFFFFU
#define GPIO_GROUP_ID_GPD_LP   0x207
#define GPIO_GROUP_ID_GPD_H    0x109

// Keeps the table columns narrow; it is undefined again right after the tables so that the
// one-letter name does not leak into the code below.
#define N GPIO_NO_REGISTER

namespace {

// The position of a row is its group index, so rows must not be reordered. Within a community the
// pad configuration blocks follow each other at 8 bytes a pad: 24 pads from 0x400 end at 0x4C0,
// where the next group starts.
constexpr GPIO_GROUP_INFO  mGroupsLp[] = {
  { 0xAF, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0xA0, 0xA4, 0x400, 24 },
  { 0xAF, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0xA8, 0xAC, 0x4C0, 24 },
  { 0xAE, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0xA0, 0xA4, 0x400, 24 },
  { 0xAE, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0xA8, 0xAC, 0x4C0, 24 },
  { 0xAE, 0x40, 0xD8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0xB0, 0xB4, 0x580, 24 },
  { 0xAC, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, N,     N,     N,     N,     0xA0, 0xA4, 0x400, 24 },
  { 0xAC, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, N,     N,     N,     N,     0xA8, 0xAC, 0x4C0, 8  },
  { 0xAD, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, N,     N,     N,     N,     0xA0, 0xA4, 0x400, 12 },
};

// Spacing follows the pad counts here too: the 13-pad group at 0x580 takes 13 * 8 = 0x68 bytes, so
// its neighbour begins at 0x5E8.
constexpr GPIO_GROUP_INFO  mGroupsH[] = {
  { 0xAF, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x90, 0x94, 0x400, 24 },
  { 0xAF, 0x2C, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x98, 0x9C, 0x4C0, 24 },
  { 0xAE, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x90, 0x94, 0x400, 24 },
  { 0xAE, 0x2C, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x98, 0x9C, 0x4C0, 24 },
  { 0xAE, 0x38, 0xD8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0xA0, 0xA4, 0x580, 13 },
  { 0xAE, 0x40, 0xDC, 0x10C, 0x12C, 0x14C, 0x16C, 0x18C, 0x1AC, 0x1CC, 0x1EC, 0xA8, 0xAC, 0x5E8, 24 },
  { 0xAE, 0x4C, 0xE0, 0x110, 0x130, 0x150, 0x170, 0x190, 0x1B0, 0x1D0, 0x1F0, 0xB0, 0xB4, 0x6A8, 24 },
  { 0xAE, 0x58, 0xE4, 0x114, 0x134, 0x154, 0x174, 0x194, 0x1B4, 0x1D4, 0x1F4, 0xB8, 0xBC, 0x768, 24 },
  { 0xAC, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x90, 0x94, 0x400, 11 },
  { 0xAD, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, N,     N,     N,     N,     0x90, 0x94, 0x400, 12 },
};

#undef N

/// The group record of a group index, or NULL when the index is beyond the table.
const GPIO_GROUP_INFO *
GroupByIndex (UINT32 GroupIndex)
{
  UINT32                 Count;
  const GPIO_GROUP_INFO  *Table = GpioGroupTable (&Count);
  // Callers that have not validated the ID must test for NULL; those that dereference the result
  // directly rely on an earlier validity check.
  return (GroupIndex < Count) ? &Table[GroupIndex] : nullptr;
}

UINT32
GroupDwordCount (const GPIO_GROUP_INFO &Group)
{
  // Rounds up to whole 32-pad dwords: 24 pads give (24 + 31) / 32 = 1, and 0 pads give 0.
  return (Group.PadCount + 31) / 32;
}

UINTN
GroupRegister (const GPIO_GROUP_INFO &Group, UINT32 Offset)
{
  return PCH_PCR_ADDRESS (Group.Community, Offset);
}

/// PADCFG DW0 (Dword 0) or DW1 (Dword 1) address of a pad known to be valid.
UINTN
PadCfgAddress (const GPIO_GROUP_INFO &Group, GPIO_PAD_ID Pad, UINT32 Dword)
{
  // Each pad takes two dwords, 8 bytes. DW1 of pad 5 in LP group 1 is at 0x4C0 + 8 * 5 + 4 =
  // 0x4EC.
  return GroupRegister (Group, Group.PadCfgOffset + 8 * GPIO_PAD_NUMBER (Pad) + 4 * Dword);
}

BOOLEAN
IsGpdGroup (UINT32 GroupId)
{
  // These are the last group of each series; their reset codes translate differently, see
  // GpioResetFieldFromSettings.
  return (GroupId == GPIO_GROUP_ID_GPD_LP) || (GroupId == GPIO_GROUP_ID_GPD_H);
}

BOOLEAN
GroupIdInRange (UINT32 GroupId)
{
  // The bounds include the series part (0x2xx on LP, 0x1xx on H), so an ID of the other series is
  // rejected even when its index would fit.
  return (GroupId >= GpioFirstGroupId ()) && (GroupId <= GpioLastGroupId ());
}

/// Register offset of a GpioModifyGroupRegister selector.
UINT32
SelectedGroupOffset (const GPIO_GROUP_INFO &Group, UINT32 Selector)
{
  switch (Selector) {
    case GPIO_REG_HOSTSW_OWN: return Group.HostSwOwnOffset;
    case GPIO_REG_GPE_EN:     return Group.GpiGpeEnOffset;
    case GPIO_REG_GPE_STS:    return Group.GpiGpeStsOffset;
    case GPIO_REG_SMI_EN:     return Group.SmiEnOffset;
    case GPIO_REG_SMI_STS:    return Group.SmiStsOffset;
    case GPIO_REG_NMI_EN:     return Group.NmiEnOffset;
    // An unknown selector looks the same as a register that the group lacks, so the caller needs
    // one test for both.
    default:                  return GPIO_NO_REGISTER;
  }
}

}  // namespace

CONST GPIO_GROUP_INFO *
EFIAPI
GpioGroupTable (
  OUT UINT32  *Count
  )
{
  // Lets a caller that needs just the table pass a null Count.
  UINT32  Ignored;
  if (Count == nullptr) {
    Count = &Ignored;
  }

  if (QueryPchSeries () == PCH_SERIES_LP) {
    *Count = ARRAY_SIZE (mGroupsLp);
    return mGroupsLp;
  }

  *Count = ARRAY_SIZE (mGroupsH);
  // Any series other than LP gets the H table; GpioPadIdIsValid is stricter and accepts no pad on
  // a series that is neither.
  return mGroupsH;
}

UINT32 EFIAPI GpioFirstGroupId (VOID) { return (QueryPchSeries () == PCH_SERIES_LP) ? 0x200 : 0x100; }
UINT32 EFIAPI GpioLastGroupId (VOID)  { return (QueryPchSeries () == PCH_SERIES_LP) ? 0x207 : 0x109; }

UINT32
EFIAPI
GpioGroupPadCount (
  IN UINT8  GroupIndex
  )
{
  const GPIO_GROUP_INFO  *Group = GroupByIndex (GroupIndex);
  // An index beyond the table reports 0 pads, so a loop over the pads simply does nothing.
  return (Group != nullptr) ? Group->PadCount : 0;
}

UINT16
EFIAPI
GpioGroupIdByIndex (
  IN UINT8  GroupIndex
  )
{
  if (QueryPchSeries () == PCH_SERIES_LP) {
    // The last table row is left out: index 7 on LP, like index 9 on H below, returns 0xFFFF just
    // as an unknown index does.
    return (GroupIndex <= 6) ? (UINT16)(0x200 + GroupIndex) : 0xFFFF;
  }

  return (GroupIndex <= 8) ? (UINT16)(0x100 + GroupIndex) : 0xFFFF;
}

BOOLEAN
EFIAPI
GpioPadIdIsValid (
  IN GPIO_PAD_ID  Pad
  )
{
  UINT32  Series  = QueryPchSeries ();
  UINT32  Chipset = Pad >> 24;
  // The chipset byte must agree with the running PCH; otherwise an H pad ID could address an
  // unrelated LP pad with the same group and number.
  if (!(((Series == PCH_SERIES_H) && (Chipset == GPIO_CHIPSET_H)) ||
        ((Series == PCH_SERIES_LP) && (Chipset == GPIO_CHIPSET_LP))))
  {
    return FALSE;
  }

  const GPIO_GROUP_INFO  *Group = GroupByIndex ((Pad >> 16) & 0xFF);
  if ((Group == nullptr) || !GroupIdInRange (GPIO_PAD_GROUP_ID (Pad))) {
    return FALSE;
  }

  // Pad numbers start at 0, so in a 24-pad group 23 is the last one accepted.
  return GPIO_PAD_NUMBER (Pad) < Group->PadCount;
}

BOOLEAN
EFIAPI
GpioGroupDwordIsValid (
  IN UINT32  GroupId,
  IN UINT32  DwordIndex
  )
{
  if (!GroupIdInRange (GroupId)) {
    return FALSE;
  }

  const GPIO_GROUP_INFO  *Group = GroupByIndex (GPIO_GROUP_INDEX (GroupId));
  // The test for a nonzero pad count comes first because PadCount - 1 would otherwise wrap. With
  // 24 pads, (24 - 1) / 32 = 0, so dword 0 is the only valid index.
  return (Group != nullptr) && (Group->PadCount > 0) && (DwordIndex <= (Group->PadCount - 1) / 32);
}

// ---------------------------------------------------------------------------
// Single pads.
// ---------------------------------------------------------------------------

EFI_STATUS
EFIAPI
GpioReadPadOwner (
  IN GPIO_PAD_ID  Pad,
  OUT UINT32      *Owner
  )
{
  if (!GpioPadIdIsValid (Pad) || (Owner == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  const GPIO_GROUP_INFO  &Group  = *GroupByIndex ((Pad >> 16) & 0xFF);
  UINT32                 Number = GPIO_PAD_NUMBER (Pad);
  // Ownership takes 4 bits a pad, 8 pads to a dword, with the owner in the low two bits. Pad 13 is
  // in the second dword (offset +4) at bit 20.
  UINT32                 Value  = MmioRead32 (GroupRegister (Group, Group.PadOwnOffset + 4 * (Number / 8)));
  *Owner = (Value >> ((Number % 8) * 4)) & 3;
  return EFI_SUCCESS;
}

BOOLEAN
EFIAPI
GpioPadIsHostOwned (
  IN GPIO_PAD_ID  Pad
  )
{
  UINT32  Owner;
  // Owner 0 means the host. An invalid pad cannot be read and therefore counts as not owned.
  return !EFI_ERROR (GpioReadPadOwner (Pad, &Owner)) && (Owner == 0);
}

EFI_STATUS
EFIAPI
GpioReadPadDword0 (
  IN GPIO_PAD_ID  Pad,
  OUT UINT32      *Value
  )
{
  if (!GpioPadIdIsValid (Pad) || (Value == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  *Value = MmioRead32 (PadCfgAddress (*GroupByIndex ((Pad >> 16) & 0xFF), Pad, 0));
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GpioModifyPadDword (
  IN GPIO_PAD_ID  Pad,
  IN UINT32       Dword,
  IN UINT32       AndMask,
  IN UINT32       OrValue
  )
{
  // Ownership is not tested here; functions that must respect it call CheckWritablePad or
  // GpioPadIsHostOwned first.
  if (!GpioPadIdIsValid (Pad) || (Dword > 1)) {
    return EFI_INVALID_PARAMETER;
  }

  // AndMask names the bits to keep, so callers pass the inverse of the field they replace.
  MmioAndThenOr32 (PadCfgAddress (*GroupByIndex ((Pad >> 16) & 0xFF), Pad, Dword), AndMask, OrValue);
  return EFI_SUCCESS;
}

namespace {

/// Common checks of the single-pad writers: a valid, host-owned pad.
EFI_STATUS
CheckWritablePad (GPIO_PAD_ID Pad)
{
  if (!GpioPadIdIsValid (Pad)) {
    return EFI_INVALID_PARAMETER;
  }

  // The two codes let a caller tell a bad ID (invalid parameter) from a real pad that belongs to
  // another owner (unsupported).
  return GpioPadIsHostOwned (Pad) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS
EFIAPI
GpioWritePadMode (
  IN GPIO_PAD_ID  Pad,
  IN UINT32       ModeCode
  )
{
  EFI_STATUS  Status = CheckWritablePad (Pad);
  // Code 0 means "leave the mode alone" and returns success without a write, provided that the pad
  // itself passed the checks.
  if (EFI_ERROR (Status) || (ModeCode == 0)) {
    return Status;
  }

  // Bit 0 of the code is just the flag and is shifted out: code 3 becomes 1 << 10 = 0x400, code 5
  // becomes 2 << 10 = 0x800.
  return GpioModifyPadDword (Pad, 0, ~GPIO_DW0_PAD_MODE_MASK, ((ModeCode >> 1) & 7) << 10);
}

EFI_STATUS
EFIAPI
GpioReadPadMode (
  IN GPIO_PAD_ID  Pad,
  OUT UINT32      *ModeCode
  )
{
  EFI_STATUS  Status = CheckWritablePad (Pad);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (ModeCode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32  Dw0;
  // The status can be ignored, as the pad has been validated and the pointer is a local. The
  // conversion below restores the flag bit, so the result matches the codes of GpioWritePadMode:
  // field 0x400 with 0x200 added, shifted right by 9, gives 3.
  GpioReadPadDword0 (Pad, &Dw0);
  *ModeCode = ((Dw0 & GPIO_DW0_PAD_MODE_MASK) | 0x200) >> 9;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GpioWriteInputInversion (
  IN GPIO_PAD_ID  Pad,
  IN UINT32       Value
  )
{
  EFI_STATUS  Status = CheckWritablePad (Pad);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Just bit 0 of Value counts, so 2 turns inversion off; the rest of DW0 is preserved.
  return GpioModifyPadDword (Pad, 0, ~(UINT32)GPIO_DW0_RX_INVERT, (Value & 1) << 23);
}

EFI_STATUS
EFIAPI
GpioReadPadInput (
  IN GPIO_PAD_ID  Pad,
  OUT UINT32      *Value
  )
{
  EFI_STATUS  Status = CheckWritablePad (Pad);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32  Dw0;
  // Bit 1 of DW0 holds the received level, and the line below extracts it.
  GpioReadPadDword0 (Pad, &Dw0);
  *Value = (Dw0 >> 1) & 1;
  return EFI_SUCCESS;
}

VOID
EFIAPI
GpioWriteOutput (
  IN GPIO_PAD_ID  Pad,
  IN UINT32       Value
  )
{
  // Pads outside this PCH's tables have no register to write.
  (VOID)GpioModifyPadDword (Pad, 0, ~(UINT32)GPIO_DW0_TX_STATE, Value & GPIO_DW0_TX_STATE);
}

EFI_STATUS
EFIAPI
GpioSetOutputValue (
  IN GPIO_PAD_ID  Pad,
  IN UINT32       Value
  )
{
  // Rejected before the pad is looked at, because GpioWriteOutput would mask a larger value
  // instead of reporting it.
  if (Value > 1) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS  Status = CheckWritablePad (Pad);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The pad is already known to be valid here, so the status that GpioWriteOutput drops carries no
  // news.
  GpioWriteOutput (Pad, Value);
  return EFI_SUCCESS;
}

/// The pad's TX state, for a valid host-owned pad (Value 0 or 1).
EFI_STATUS
EFIAPI
GpioWritePadOutput (
  IN GPIO_PAD_ID  Pad,
  IN UINT32       Value
  )
{
  return GpioSetOutputValue (Pad, Value);
}

EFI_STATUS
EFIAPI
GpioResetFieldFromSettings (
  IN GPIO_PAD_ID              Pad,
  IN CONST GPIO_PAD_SETTINGS  *Settings,
  OUT UINT32                  *ResetField
  )
{
  // For the groups recognized by IsGpdGroup the meaning of a code changes: code 0x01 gives field 3
  // instead of 0, and code 0x07, refused elsewhere, gives 0.
  BOOLEAN  Gpd = IsGpdGroup (GPIO_PAD_GROUP_ID (Pad));

  *ResetField = GPIO_RESET_LEAVE;
  switch ((Settings->Word0 >> 24) & 0x3F) {
    case 0x01: *ResetField = Gpd ? 3 : 0; break;
    case 0x03: *ResetField = 1; break;
    case 0x05: *ResetField = 2; break;
    case 0x07:
      if (!Gpd) {
        return EFI_INVALID_PARAMETER;
      }

      *ResetField = 0;
      break;
    // From here on the field is the code's own bits 1 and 2: 0x0B >> 1 = 5, and 5 & 3 = 1. Value 3
    // is accepted just for the IsGpdGroup groups.
    case 0x09: *ResetField = 0; break;
    case 0x0B: *ResetField = 1; break;
    case 0x0D: *ResetField = 2; break;
    case 0x0F:
      if (!Gpd) {
        return EFI_INVALID_PARAMETER;
      }

      *ResetField = 3;
      break;
    default:
      // A code not listed, including 0, succeeds and leaves the marker in place, so the pad keeps
      // its present reset field.
      break;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GpioSettingsToMasks (
  IN GPIO_PAD_ID              Pad,
  IN CONST GPIO_PAD_SETTINGS  *Settings,
  OUT UINT32                  ClearMask[2],
  OUT UINT32                  SetMask[2]
  )
{
  // The masks are OR-ed into, so the caller must zero both arrays first. A field whose setting
  // bits are all zero enters neither mask and keeps its hardware value.
  UINT32  W0 = Settings->Word0;
  UINT32  W1 = Settings->Word1;

  // The pattern for the fields below: a low bit says "apply", the bits above it hold the value.
  // Thus a value of 0 can be requested (Word0 = 1 selects mode 0) and still differs from
  // "unchanged".
  if ((W0 & BIT0) != 0) {
    ClearMask[0] |= GPIO_DW0_PAD_MODE_MASK;
    SetMask[0]   |= ((W0 >> 1) & 7) << 10;
  }

  // Bit 7 is the flag, and bits 8 and 9 already sit at their DW0 positions, so they are copied
  // without a shift.
  if ((W0 & (BIT7 | BIT8 | BIT9)) != 0) {
    ClearMask[0] |= GPIO_DW0_TX_DISABLE | GPIO_DW0_RX_DISABLE;
    SetMask[0]   |= W0 & (BIT8 | BIT9);
  }

  if ((W0 & (BIT10 | BIT11)) != 0) {
    ClearMask[0] |= GPIO_DW0_RX_INVERT;
    SetMask[0]   |= ((W0 >> 11) & 1) << 23;
  }

  if ((W0 & (BIT13 | BIT14)) != 0) {
    ClearMask[0] |= GPIO_DW0_TX_STATE;
    SetMask[0]   |= (W0 >> 14) & 1;
  }

  // Bit 15 is the flag and bits 16-19 move to DW0 bits 17-20. A Word0 of 0x48000 (bits 15 and 18)
  // gives 4 << 17, which is bit 19.
  if ((W0 & 0x000F8000U) != 0) {
    ClearMask[0] |= GPIO_DW0_ROUTE_MASK;
    SetMask[0]   |= ((W0 >> 16) & 0xF) << 17;
  }

  // Bit 20 is the flag; the two-bit event configuration in bits 21-22 moves to DW0 bits 25-26.
  if ((W0 & 0x00700000U) != 0) {
    ClearMask[0] |= GPIO_DW0_RX_EVCFG_MASK;
    SetMask[0]   |= ((W0 >> 21) & 3) << 25;
  }

  UINT32      ResetField;
  // A refused reset code leaves the marker, so this field is skipped while the others are still
  // translated; the error is returned at the end with usable masks.
  EFI_STATUS  Status = GpioResetFieldFromSettings (Pad, Settings, &ResetField);
  if (ResetField != GPIO_RESET_LEAVE) {
    ClearMask[0] |= GPIO_DW0_RESET_MASK;
    SetMask[0]   |= ResetField << 30;
  }

  // Bit 0 is the flag; the four termination bits above it move to DW1 bits 10-13.
  if ((W1 & 0x1F) != 0) {
    ClearMask[1] |= GPIO_DW1_TERM_MASK;
    SetMask[1]   |= ((W1 >> 1) & 0xF) << 10;
  }

  if ((W1 & (BIT5 | BIT6)) != 0) {
    ClearMask[1] |= GPIO_DW1_TOLERANCE;
    SetMask[1]   |= ((W1 >> 6) & 1) << 25;
  }

  // This setting comes from Word1 but lands in DW0, unlike the two before it.
  if ((W1 & (BIT13 | BIT14)) != 0) {
    ClearMask[0] |= GPIO_DW0_RX_RAW_OVERRIDE;
    SetMask[0]   |= ((W1 >> 14) & 1) << 28;
  }

  return Status;
}

// ---------------------------------------------------------------------------
// Group registers and locks.
// ---------------------------------------------------------------------------

EFI_STATUS
EFIAPI
GpioModifyGroupRegister (
  IN UINT32  Selector,
  IN UINT32  GroupId,
  IN UINT32  Dword,
  IN UINT32  AndMask,
  IN UINT32  OrMask
  )
{
  const GPIO_GROUP_INFO  *Group = GroupByIndex (GPIO_GROUP_INDEX (GroupId));
  if ((Group == nullptr) || (Selector > GPIO_REG_NMI_EN)) {
    return EFI_UNSUPPORTED;
  }

  UINT32  Offset = SelectedGroupOffset (*Group, Selector);
  // Some groups have no such register in the tables; reporting that here prevents a write to a
  // meaningless offset.
  if (Offset == GPIO_NO_REGISTER) {
    return EFI_UNSUPPORTED;
  }

  // The offset is cut to 16 bits because the port number starts at bit 16 of the address and must
  // not be disturbed. Dword is not checked against the group, so the caller has to pass one that
  // exists.
  MmioAndThenOr32 (PCH_PCR_BASE | ((UINT32)Group->Community << 16) | ((Offset + 4 * Dword) & 0xFFFF), AndMask, OrMask);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GpioReadLockDword (
  IN UINT32   GroupId,
  IN UINT32   DwordIndex,
  OUT UINT32  *Value
  )
{
  if (!GpioGroupDwordIsValid (GroupId, DwordIndex) || (Value == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  const GPIO_GROUP_INFO  &Group = *GroupByIndex (GPIO_GROUP_INDEX (GroupId));
  // The offset must be tested before the dword is added, as the marker plus 8 * DwordIndex would
  // no longer be recognized.
  if (Group.PadCfgLockOffset == GPIO_NO_REGISTER) {
    return EFI_UNSUPPORTED;
  }

  *Value = MmioRead32 (GroupRegister (Group, Group.PadCfgLockOffset + 8 * DwordIndex));
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GpioWriteLockDword (
  IN UINT32  Selector,
  IN UINT32  GroupId,
  IN UINT32  DwordIndex,
  IN UINT32  Bits
  )
{
  if ((Selector != GPIO_LOCK_PAD_CONFIG) && (Selector != GPIO_LOCK_TX_STATE)) {
    return EFI_UNSUPPORTED;
  }

  if (!GpioGroupDwordIsValid (GroupId, DwordIndex)) {
    return EFI_INVALID_PARAMETER;
  }

  const GPIO_GROUP_INFO  &Group  = *GroupByIndex (GPIO_GROUP_INDEX (GroupId));
  UINT32                 Offset = (Selector == GPIO_LOCK_PAD_CONFIG) ? Group.PadCfgLockOffset : Group.PadCfgLockTxOffset;
  if (Offset == GPIO_NO_REGISTER) {
    return EFI_UNSUPPORTED;
  }

  // Config-lock and TX-lock registers alternate (0xA0 and 0xA4 for the first LP group), so the
  // next dword of the same kind is 8 bytes further.
  Offset += 8 * DwordIndex;
  // The present locks are read and merged in, so the message adds Bits without dropping locks that
  // are already set.
  UINT32  Value = MmioRead32 (GroupRegister (Group, Offset)) | Bits;
  UINT8   Response;
  return SendGpioLockMessage ((UINT8)Group.Community, Offset, &Response, &Value);
}

EFI_STATUS
EFIAPI
GpioSetPadConfigLock (
  IN UINT32  GroupId,
  IN UINT32  DwordIndex,
  IN UINT32  Bits
  )
{
  if (!GpioGroupDwordIsValid (GroupId, DwordIndex)) {
    return EFI_INVALID_PARAMETER;
  }

  return GpioWriteLockDword (GPIO_LOCK_PAD_CONFIG, GroupId, DwordIndex, Bits);
}

EFI_STATUS
EFIAPI
GpioSetPadOutputLock (
  IN UINT32  GroupId,
  IN UINT32  DwordIndex,
  IN UINT32  Bits
  )
{
  if (!GpioGroupDwordIsValid (GroupId, DwordIndex)) {
    return EFI_INVALID_PARAMETER;
  }

  return GpioWriteLockDword (GPIO_LOCK_TX_STATE, GroupId, DwordIndex, Bits);
}

EFI_STATUS
EFIAPI
GpioSetPadConfig (
  IN GPIO_PAD_ID              Pad,
  IN CONST GPIO_PAD_SETTINGS  *Settings
  )
{
  // All refusals share one code here, including a null pointer and an invalid pad.
  if ((Settings == nullptr) || !GpioPadIdIsValid (Pad) || !GpioPadIsHostOwned (Pad)) {
    return EFI_UNSUPPORTED;
  }

  UINT32  GroupId = GPIO_PAD_GROUP_ID (Pad);
  UINT32  Bit     = Pad & 0x1F;
  UINT32  Dword   = GPIO_PAD_NUMBER (Pad) >> 5;
  UINT32  W0      = Settings->Word0;
  UINT32  W1      = Settings->Word1;
  // Must start at zero, because GpioSettingsToMasks only adds bits.
  UINT32  Clear[2] = { 0, 0 };
  UINT32  Set[2]   = { 0, 0 };

  (VOID)GpioSettingsToMasks (Pad, Settings, Clear, Set);
  // With an empty clear mask the AND keeps all bits and the OR adds none, so a dword without
  // settings is rewritten unchanged.
  GpioModifyPadDword (Pad, 0, ~Clear[0], Set[0]);
  GpioModifyPadDword (Pad, 1, ~Clear[1], Set[1]);

  // Bit 5 is the flag and bit 6 the value. For pad 12 with both set, bit 12 (0x1000) is cleared
  // and then set again in the group's ownership register.
  GpioModifyGroupRegister (GPIO_REG_HOSTSW_OWN, GroupId, Dword, ~(((W0 >> 5) & 1) << Bit), ((W0 >> 6) & 1) << Bit);
  // GPE and NMI enables share the flag in bit 15, so routing a pad to one of them also clears its
  // enable for the other; their values are bits 18 and 16.
  GpioModifyGroupRegister (GPIO_REG_GPE_EN, GroupId, Dword, ~(((W0 >> 15) & 1) << Bit), ((W0 >> 18) & 1) << Bit);
  EFI_STATUS  Status = GpioModifyGroupRegister (GPIO_REG_NMI_EN, GroupId, Dword, ~(((W0 >> 15) & 1) << Bit),
                                                ((W0 >> 16) & 1) << Bit);
  // A group without an NMI register is an error only if the settings ask for NMI; otherwise the
  // pad has received what it needed.
  if (Status == EFI_UNSUPPORTED) {
    Status = ((W0 & BIT16) != 0) ? EFI_UNSUPPORTED : EFI_SUCCESS;
  }

  // Locks come after the configuration, since a locked pad would no longer take it. Bit 9 must
  // accompany bit 10 for the config lock, or bit 11 for the TX lock.
  if ((W1 & (BIT9 | BIT10)) == (BIT9 | BIT10)) {
    (VOID)GpioWriteLockDword (GPIO_LOCK_PAD_CONFIG, GroupId, Dword, 1U << Bit);
  }

  if ((W1 & (BIT9 | BIT11)) == (BIT9 | BIT11)) {
    (VOID)GpioWriteLockDword (GPIO_LOCK_TX_STATE, GroupId, Dword, 1U << Bit);
  }

  return Status;
}

VOID
EFIAPI
LockGpioPad0200000C (
  VOID
  )
{
  if (QueryPchSeries () != PCH_SERIES_LP) {
    return;
  }

  UINT32  Owner;
  // 0x1000 is bit 12, matching pad number 0x0C in group 0x200. The lock is sent just when the pad
  // can be read and belongs to the host.
  if (!EFI_ERROR (GpioReadPadOwner (0x0200000C, &Owner)) && (Owner == 0) && GpioGroupDwordIsValid (0x200, 0)) {
    (VOID)GpioWriteLockDword (GPIO_LOCK_PAD_CONFIG, 0x200, 0, 0x1000);
  }
}

// ---------------------------------------------------------------------------
// Pad tables.
// ---------------------------------------------------------------------------

namespace {

/// Register image of one group collected while a run of its pads is programmed.
struct GROUP_IMAGE {
  // Each Value/Mask pair becomes one read-modify-write: the mask selects the pads to clear, the
  // value those to set.
  UINT32    HostSwOwnValue;
  UINT32    HostSwOwnMask;
  UINT32    GpeEnValue;
  UINT32    GpeEnMask;
  UINT32    NmiEnValue;
  UINT32    NmiEnMask;
  // The lock words have no mask because locks are only ever added; zero means that no message is
  // needed.
  UINT32    CfgLock;
  UINT32    TxLock;
};

BOOLEAN
PadInList (GPIO_PAD_ID Pad, const UINT32 *List, UINTN Count)
{
  for (UINTN Index = 0; Index < Count; Index++) {
    if (List[Index] == Pad) {
      return TRUE;
    }
  }

  return FALSE;
}

/// Pads whose native function 1 is replaced by GPIO mode while a board table is applied.
BOOLEAN
IsModeOverridePad (GPIO_PAD_ID Pad)
{
  UINT32  Chipset = (QueryPchSeries () == PCH_SERIES_LP) ? GPIO_CHIPSET_LP : GPIO_CHIPSET_H;
  // Both series use the same group and pad numbers, so the ID is built from the running chipset
  // instead of being listed twice.
  UINT32  List[]  = { GPIO_PAD_ID_MAKE (Chipset, 1, 15), GPIO_PAD_ID_MAKE (Chipset, 1, 19) };
  return PadInList (Pad, List, ARRAY_SIZE (List));
}

/// Pads whose reset field is forced to 0 when set to native function 1.
BOOLEAN
IsResetOverridePad (GPIO_PAD_ID Pad)
{
  static constexpr UINT32  mLp[] = { 0x02040004, 0x02040005, 0x02040006 };
  static constexpr UINT32  mH[]  = {
    0x01040004, 0x01040005, 0x01040006, 0x01050005, 0x01050006, 0x01050007, 0x01050008, 0x01050009,
  };
  if (QueryPchSeries () == PCH_SERIES_LP) {
    return PadInList (Pad, mLp, ARRAY_SIZE (mLp));
  }

  return PadInList (Pad, mH, ARRAY_SIZE (mH));
}

VOID
ApplyGroupImage (UINT32 GroupId, const GPIO_GROUP_INFO &Group, const GROUP_IMAGE &Image)
{
  for (UINT32 Dword = 0; Dword < GroupDwordCount (Group); Dword++) {
    // One image covers pads 0-31; every group of these PCHs has at most 24 pads.
    if (Dword > 0) {
      break;
    }

    // Registers are tested one by one, since a group may have ownership and GPE registers but no
    // NMI register; its collected NMI bits are then dropped.
    if (Group.HostSwOwnOffset != GPIO_NO_REGISTER) {
      MmioAndThenOr32 (GroupRegister (Group, Group.HostSwOwnOffset), ~Image.HostSwOwnMask, Image.HostSwOwnValue);
    }

    if (Group.GpiGpeEnOffset != GPIO_NO_REGISTER) {
      MmioAndThenOr32 (GroupRegister (Group, Group.GpiGpeEnOffset), ~Image.GpeEnMask, Image.GpeEnValue);
    }

    if (Group.NmiEnOffset != GPIO_NO_REGISTER) {
      MmioAndThenOr32 (GroupRegister (Group, Group.NmiEnOffset), ~Image.NmiEnMask, Image.NmiEnValue);
    }

    // Sent after the group registers are written and skipped when no pad asked for it.
    if (Image.CfgLock != 0) {
      (VOID)GpioSetPadConfigLock (GroupId, Dword, Image.CfgLock);
    }

    if (Image.TxLock != 0) {
      (VOID)GpioSetPadOutputLock (GroupId, Dword, Image.TxLock);
    }
  }
}

}  // namespace

EFI_STATUS
EFIAPI
GpioProgramPadTable (
  IN UINT32                      Count,
  IN CONST GPIO_PAD_TABLE_ENTRY  *Table
  )
{
  // A null table is accepted together with a zero count; the loop then never runs and the call
  // succeeds.
  if ((Count != 0) && (Table == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32  GroupCount;
  (VOID)GpioGroupTable (&GroupCount);
  UINT32  FirstGroupId = GpioFirstGroupId ();

  UINT32  Index = 0;
  // Each turn handles one run of neighbouring entries of the same group. Entries need not be
  // sorted, but sorting saves register writes, because a group that appears again later starts
  // another run.
  while (Index < Count) {
    UINT32  GroupId = GPIO_PAD_GROUP_ID (Table[Index].Pad);
    if ((GroupId < FirstGroupId) || (GroupId >= FirstGroupId + GroupCount)) {
      // Runs handled before the bad entry stay programmed.
      return EFI_INVALID_PARAMETER;
    }

    const GPIO_GROUP_INFO  &Group = *GroupByIndex (GPIO_GROUP_INDEX (GroupId));
    // Starts empty for each run, so bits collected for one group cannot reach the next.
    GROUP_IMAGE            Image  = {};

    // Advances the outer index. The first entry always matches its own group, so each turn of the
    // outer loop makes progress.
    for ( ; (Index < Count) && (GPIO_PAD_GROUP_ID (Table[Index].Pad) == GroupId); Index++) {
      GPIO_PAD_ID              Pad      = Table[Index].Pad;
      const GPIO_PAD_SETTINGS  &Settings = Table[Index].Settings;
      UINT32                   Number   = GPIO_PAD_NUMBER (Pad);
      if (Number >= Group.PadCount) {
        // Leaves before ApplyGroupImage: earlier pads of this run have their PADCFG written, but
        // not their group registers or locks.
        return EFI_INVALID_PARAMETER;
      }

      UINT32  Clear[2] = { 0, 0 };
      UINT32  Set[2]   = { 0, 0 };
      (VOID)GpioSettingsToMasks (Pad, &Settings, Clear, Set);

      // The low four bits equal to 3 mean the mode flag plus function 1, so other modes in the
      // table are applied as written.
      if (((Settings.Word0 & 0xF) == 3) && (IsModeOverridePad (Pad) || IsResetOverridePad (Pad)) &&
          GpioPadIsHostOwned (Pad))
      {
        if (IsModeOverridePad (Pad)) {
          // The mode field is already in the clear mask through the flag bit, so dropping its set
          // bits writes mode 0, which is GPIO.
          Set[0] &= ~GPIO_DW0_PAD_MODE_MASK;
        } else {
          // The table entry may have left the reset field unchanged, so it must be added to the
          // clear mask for the 0 to take effect.
          Clear[0] |= GPIO_DW0_RESET_MASK;
          Set[0]   &= ~GPIO_DW0_RESET_MASK;
        }
      }

      MmioAndThenOr32 (PadCfgAddress (Group, Pad, 0), ~Clear[0], Set[0]);
      MmioAndThenOr32 (PadCfgAddress (Group, Pad, 1), ~Clear[1], Set[1]);

      // Group registers hold one bit a pad; pad 12 uses 0x1000.
      UINT32  Bit = 1U << (Number & 0x1F);
      UINT32  W0  = Settings.Word0;
      UINT32  W1  = Settings.Word1;
      if ((W0 & BIT5) != 0) {
        Image.HostSwOwnMask |= Bit;
      }

      if ((W0 & BIT6) != 0) {
        Image.HostSwOwnValue |= Bit;
      }

      // One flag covers both enables, as in GpioSetPadConfig; the values follow from bits 18 and
      // 16 below.
      if ((W0 & BIT15) != 0) {
        Image.GpeEnMask |= Bit;
        Image.NmiEnMask |= Bit;
      }

      if ((W0 & BIT18) != 0) {
        Image.GpeEnValue |= Bit;
      }

      if ((W0 & BIT16) != 0) {
        Image.NmiEnValue |= Bit;
      }

      // Collected here and sent after the whole run, so one message locks all requested pads of
      // the group.
      if ((W1 & BIT10) != 0) {
        Image.CfgLock |= Bit;
      }

      if ((W1 & BIT11) != 0) {
        Image.TxLock |= Bit;
      }
    }

    ApplyGroupImage (GroupId, Group, Image);
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GpioClearEventStatus (
  VOID
  )
{
  UINT32                 Count;
  const GPIO_GROUP_INFO  *Table = GpioGroupTable (&Count);

  for (UINT32 GroupIndex = 0; GroupIndex < Count; GroupIndex++) {
    const GPIO_GROUP_INFO  &Group     = Table[GroupIndex];
    // Four status registers of the group; those the group does not have are skipped below.
    const UINT32           Offsets[] = { Group.GpiIsOffset, Group.GpiGpeStsOffset, Group.SmiStsOffset, Group.NmiStsOffset };
    for (UINT32 Offset : Offsets) {
      if (Offset == GPIO_NO_REGISTER) {
        continue;
      }

      for (UINT32 Dword = 0; Dword < GroupDwordCount (Group); Dword++) {
        // Status bits are cleared by writing 1, so all ones clears the whole dword.
        MmioWrite32 (GroupRegister (Group, Offset + 4 * Dword), 0xFFFFFFFFU);
      }
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GpioApplyPadTable (
  IN UINT32                      Count,
  IN CONST GPIO_PAD_TABLE_ENTRY  *Table
  )
{
  // Status is cleared after programming, so that events raised by the pad changes do not stay
  // pending. It happens even if the table was refused, and the caller still gets the programming
  // result.
  EFI_STATUS  Status = GpioProgramPadTable (Count, Table);
  (VOID)GpioClearEventStatus ();
  return Status;
}

EFI_STATUS
EFIAPI
GpioClearGpiStatusDword (
  IN UINT8   GroupIndex,
  IN UINT32  DwordIndex
  )
{
  const GPIO_GROUP_INFO  *Group = GroupByIndex (GroupIndex);
  if ((Group == nullptr) || (Group->GpiIsOffset == GPIO_NO_REGISTER)) {
    return EFI_UNSUPPORTED;
  }

  // Indices count from 0, so a 24-pad group accepts just 0.
  if (DwordIndex >= GroupDwordCount (*Group)) {
    return EFI_INVALID_PARAMETER;
  }

  UINTN  Address = GroupRegister (*Group, Group->GpiIsOffset + 4 * DwordIndex);
  (VOID)MmioRead32 (Address);
  MmioWrite32 (Address, 0xFFFFFFFFU);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GpioClearAllGpiStatus (
  VOID
  )
{
  // The low byte of a group ID is its table index, which gives 0 to 7 on LP and 0 to 9 on H.
  UINT32  First = GpioFirstGroupId () & 0xFF;
  UINT32  Last  = GpioLastGroupId () & 0xFF;

  for (UINT32 GroupIndex = First; GroupIndex <= Last; GroupIndex++) {
    const GPIO_GROUP_INFO  *Group = GroupByIndex (GroupIndex);
    if (Group == nullptr) {
      continue;
    }

    // Bounded by the group's real register count.
    for (UINT32 Dword = 0; Dword < GroupDwordCount (*Group); Dword++) {
      (VOID)GpioClearGpiStatusDword ((UINT8)GroupIndex, Dword);
    }
  }

  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// GPE routing.
// ---------------------------------------------------------------------------

EFI_STATUS
EFIAPI
GpioMapGroupsToGpe (
  IN UINT32  GroupDw0,
  IN UINT32  GroupDw1,
  IN UINT32  GroupDw2
  )
{
  // The three groups must differ, since GpioPadToGpeNumber maps a group to a single GPE range.
  if (!GroupIdInRange (GroupDw0) || !GroupIdInRange (GroupDw1) || !GroupIdInRange (GroupDw2) ||
      (GroupDw0 == GroupDw1) || (GroupDw0 == GroupDw2) || (GroupDw1 == GroupDw2))
  {
    return EFI_INVALID_PARAMETER;
  }

  UINT32      PwrmBase = 0;
  EFI_STATUS  Status   = ReadPwrmBase (&PwrmBase);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // One nibble for each GPE dword, lowest first. LP groups 0x200, 0x201 and 0x203 give 0x310.
  UINT32  Routing = ((GroupDw2 & 0xF) << 8) | ((GroupDw1 & 0xF) << 4) | (GroupDw0 & 0xF);
  MmioAndThenOr32 (PwrmBase + GPIO_PWRM_GPIO_CFG, ~0xFFFU, Routing);

  static constexpr UINT8  mCommunities[] = { 0xAF, 0xAE, 0xAD, 0xAC };
  // The communities hold their own copy of the routing and must agree with the PWRM register.
  // There it sits in bits 8-19, so 0x310 is written as 0x31000.
  for (UINT8 Community : mCommunities) {
    (VOID)PcrAndThenOr32 (Community, GPIO_COMMUNITY_MISCCFG, ~0x000FFF00U, Routing << 8);
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GpioGetGpeGroups (
  OUT UINT32  *GroupDw0,
  OUT UINT32  *GroupDw1,
  OUT UINT32  *GroupDw2
  )
{
  if ((GroupDw0 == nullptr) || (GroupDw1 == nullptr) || (GroupDw2 == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32      PwrmBase = 0;
  EFI_STATUS  Status   = ReadPwrmBase (&PwrmBase);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINT32  Routing = MmioRead32 (PwrmBase + GPIO_PWRM_GPIO_CFG);
  // The register keeps the low nibble of each group; adding the first ID restores the series part,
  // so 0x310 on LP reads back as 0x200, 0x201 and 0x203.
  UINT32  First   = GpioFirstGroupId ();
  *GroupDw0 = (Routing & 0xF) + First;
  *GroupDw1 = ((Routing >> 4) & 0xF) + First;
  *GroupDw2 = ((Routing >> 8) & 0xF) + First;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GpioPadToGpeNumber (
  IN GPIO_PAD_ID  Pad,
  OUT UINT32      *GpeNumber
  )
{
  if (!GpioPadIdIsValid (Pad) || (GpeNumber == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32      Dw0;
  UINT32      Dw1;
  UINT32      Dw2;
  // The live routing is read on each call, so the number is valid until GpioMapGroupsToGpe changes
  // it.
  EFI_STATUS  Status = GpioGetGpeGroups (&Dw0, &Dw1, &Dw2);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINT32  GroupId = GPIO_PAD_GROUP_ID (Pad);
  UINT32  Number  = GPIO_PAD_NUMBER (Pad);
  // Each routed group owns 32 numbers: pad 5 becomes 5, 0x25 or 0x45 for the first, second or
  // third group. Pads of other groups all share 0x6F, so that number does not identify a pad.
  if (GroupId == Dw0) {
    *GpeNumber = Number;
  } else if (GroupId == Dw1) {
    *GpeNumber = Number + 0x20;
  } else if (GroupId == Dw2) {
    *GpeNumber = Number + 0x40;
  } else {
    *GpeNumber = 0x6F;
  }

  return EFI_SUCCESS;
}
