/** @file
  CMOS-backed tokens: the token map HOBs, the CMOS layout (banks with
  index and data ports and checksum ranges), masked reads and writes
  through the CPU I/O PPI with NMI kept disabled, the checksum check and
  repair, and clearing with an exclusion list.
**/
#include "SettingsStorePeiImpl.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/CpuIo.h>

// Bit 7 of the byte written to the index port masks NMI; the CMOS offset uses the seven bits below
// it.
#define CMOS_NMI_DISABLE  0x80

namespace {

CONST EFI_PEI_SERVICES **Services ()
{
  return GetPeiServicesTablePointer ();
}

// The index write selects the byte that the data port then returns, so the two accesses form a
// pair and nothing may select another offset between them.
UINT8 CmosRead (CONST SETTINGS_CMOS_BANK *Bank, UINT8 Offset)
{
  CONST EFI_PEI_SERVICES  **Pei = Services ();
  (*Pei)->CpuIo->IoWrite8 (Pei, (*Pei)->CpuIo, Bank->IndexPort, (UINT8)(Offset | CMOS_NMI_DISABLE));
  return (*Pei)->CpuIo->IoRead8 (Pei, (*Pei)->CpuIo, Bank->DataPort);
}

VOID CmosWrite (CONST SETTINGS_CMOS_BANK *Bank, UINT8 Offset, UINT8 Value)
{
  CONST EFI_PEI_SERVICES  **Pei = Services ();
  (*Pei)->CpuIo->IoWrite8 (Pei, (*Pei)->CpuIo, Bank->IndexPort, (UINT8)(Offset | CMOS_NMI_DISABLE));
  (*Pei)->CpuIo->IoWrite8 (Pei, (*Pei)->CpuIo, Bank->DataPort, Value);
}

CONST SETTINGS_CMOS_CHECKSUM_RANGE *Ranges (CONST SETTINGS_CMOS_BANK *Bank)
{
  return (CONST SETTINGS_CMOS_CHECKSUM_RANGE *)(UINTN)Bank->Ranges;
}

// A range list ends at an entry with a zero First or Last, which is why no range can start at
// offset 0.
BOOLEAN RangeEnds (CONST SETTINGS_CMOS_CHECKSUM_RANGE *Range)
{
  return Range->First == 0 || Range->Last == 0;
}

// Adds the bytes modulo 65536. The offset counter is wider than a byte, so the loop also ends for
// a range whose Last is 255.
UINT16 RangeSum (CONST SETTINGS_CMOS_BANK *Bank, CONST SETTINGS_CMOS_CHECKSUM_RANGE *Range)
{
  UINT16  Sum = 0;
  for (UINT32 Offset = Range->First; Offset <= Range->Last; Offset++) {
    Sum = (UINT16)(Sum + CmosRead (Bank, (UINT8)Offset));
  }
  return Sum;
}

// Sums what CMOS holds at this moment, so data bytes have to be written before this call. A sum of
// 0x1234 puts 0x12 at SumHigh and 0x34 at SumLow.
VOID WriteRangeSum (CONST SETTINGS_CMOS_BANK *Bank, CONST SETTINGS_CMOS_CHECKSUM_RANGE *Range)
{
  UINT16  Sum = RangeSum (Bank, Range);
  CmosWrite (Bank, Range->SumHigh, (UINT8)(Sum >> 8));
  CmosWrite (Bank, Range->SumLow, (UINT8)Sum);
}

// Gives the shift between a token's value and its place in the byte: mask 0x30 gives 4. An empty
// mask gives 8, and the masked value is then 0 in both directions.
UINT8 LowestBit (UINT8 Mask)
{
  UINT8  Shift = 0;
  while (Shift < 8 && (Mask & (1U << Shift)) == 0) {
    Shift++;
  }
  return Shift;
}

}  // namespace

// The first match in HOB order wins, and several HOBs may carry the same namespace. Token 0 ends a
// map, so it can never be found. The result points into the map itself, not at a copy.
CONST SETTINGS_CMOS_MAP_ENTRY *
SettingsCmosFindToken (UINT32 Token, CONST EFI_GUID *Namespace)
{
  for (VOID *Hob = GetFirstGuidHob (&gSettingsCmosMapHobGuid); Hob != NULL;
       Hob = GetNextGuidHob (&gSettingsCmosMapHobGuid, GET_NEXT_HOB (Hob))) {
    CONST SETTINGS_CMOS_MAP_HOB_DATA  *Data = (CONST SETTINGS_CMOS_MAP_HOB_DATA *)GET_GUID_HOB_DATA (Hob);
    if (!CompareGuid (&Data->Namespace, Namespace) || Data->Map == 0) {
      continue;
    }
    for (CONST SETTINGS_CMOS_MAP_ENTRY *Entry = (CONST SETTINGS_CMOS_MAP_ENTRY *)(UINTN)Data->Map;
         Entry->Token != 0; Entry++) {
      if (Entry->Token == Token) {
        return Entry;
      }
    }
  }
  return NULL;
}

// Counts the entries of every namespace, a repeated token each time it occurs.
// SettingsLoadCmosFromToken relies on this as the exact byte size of a CMOS image.
UINTN
SettingsCmosMappedTokenCount (VOID)
{
  UINTN  Count = 0;
  for (VOID *Hob = GetFirstGuidHob (&gSettingsCmosMapHobGuid); Hob != NULL;
       Hob = GetNextGuidHob (&gSettingsCmosMapHobGuid, GET_NEXT_HOB (Hob))) {
    CONST SETTINGS_CMOS_MAP_HOB_DATA  *Data = (CONST SETTINGS_CMOS_MAP_HOB_DATA *)GET_GUID_HOB_DATA (Hob);
    if (Data->Map == 0) {
      continue;
    }
    for (CONST SETTINGS_CMOS_MAP_ENTRY *Entry = (CONST SETTINGS_CMOS_MAP_ENTRY *)(UINTN)Data->Map;
         Entry->Token != 0; Entry++) {
      Count++;
    }
  }
  return Count;
}

CONST SETTINGS_CMOS_BANK *
SettingsCmosLayout (VOID)
{
  // Other firmware's CMOS state HOB names the layout when it exists.
  VOID  *Hob = GetFirstGuidHob (&gSettingsCmosStateHobGuid);
  if (Hob != NULL) {
    CONST SETTINGS_CMOS_STATE_HOB_DATA  *State = (CONST SETTINGS_CMOS_STATE_HOB_DATA *)GET_GUID_HOB_DATA (Hob);
    // A state HOB settles the matter even when its layout is 0: the result is then NULL and the
    // layout HOB below is not consulted.
    return (CONST SETTINGS_CMOS_BANK *)(UINTN)State->CmosLayout;
  }
  Hob = GetFirstGuidHob (&gSettingsCmosLayoutHobGuid);
  if (Hob == NULL) {
    return NULL;
  }
  return (CONST SETTINGS_CMOS_BANK *)(UINTN)((CONST SETTINGS_POINTER_HOB_DATA *)GET_GUID_HOB_DATA (Hob))->Layout;
}

CONST SETTINGS_CMOS_BANK *
SettingsCmosBank (UINT8 BankNumber)
{
  CONST SETTINGS_CMOS_BANK  *Bank = SettingsCmosLayout ();
  if (Bank == NULL) {
    return NULL;
  }
  // The layout has no count; a bank without a range list ends it, so a number past the last bank
  // gives NULL.
  for (UINT8 Index = 0; Bank->Ranges != 0; Index++, Bank++) {
    if (Index == BankNumber) {
      return Bank;
    }
  }
  return NULL;
}

// With mask 0x30, a CMOS byte of 0x6A is cut to 0x20 and shifted down to 2. A token in an unknown
// bank reads as 0, which callers cannot tell from a stored 0.
UINT8
SettingsCmosReadToken (CONST SETTINGS_CMOS_MAP_ENTRY *Entry)
{
  CONST SETTINGS_CMOS_BANK  *Bank = SettingsCmosBank (Entry->Bank);
  if (Bank == NULL) {
    return 0;
  }
  return (UINT8)((CmosRead (Bank, Entry->Offset) & Entry->Mask) >> LowestBit (Entry->Mask));
}

VOID
SettingsCmosWriteToken (CONST SETTINGS_CMOS_MAP_ENTRY *Entry, UINT8 Value)
{
  CONST SETTINGS_CMOS_BANK            *Bank = SettingsCmosBank (Entry->Bank);
  CONST SETTINGS_CMOS_CHECKSUM_RANGE  *Holder = NULL;

  if (Bank == NULL) {
    return;
  }
  // Finds the first range that covers the byte. A byte outside all ranges leaves Holder NULL, and
  // no checksum is touched.
  for (CONST SETTINGS_CMOS_CHECKSUM_RANGE *Range = Ranges (Bank); !RangeEnds (Range); Range++) {
    if (Entry->Offset >= Range->First && Entry->Offset <= Range->Last) {
      Holder = Range;
      break;
    }
  }

  // Bits of Value that do not fit the mask are cut off: value 5 under mask 0x30 becomes 0x50 and
  // then 0x10.
  UINT8  Byte = (UINT8)((Value << LowestBit (Entry->Mask)) & Entry->Mask);
  // Tokens can share a byte, so the bits outside the mask are read back and kept. A token that
  // fills the byte needs no read.
  if (Entry->Mask != 0xFF) {
    Byte |= (UINT8)(CmosRead (Bank, Entry->Offset) & ~Entry->Mask);
  }
  CmosWrite (Bank, Entry->Offset, Byte);

  // The range that holds the byte gets its checksum again.
  if (Holder != NULL) {
    WriteRangeSum (Bank, Holder);
  }
}

// Stops at the first mismatch. Without a layout there is nothing to fail, and the result is TRUE.
BOOLEAN
SettingsCmosChecksumsValid (VOID)
{
  CONST SETTINGS_CMOS_BANK  *Bank = SettingsCmosLayout ();
  for (; Bank != NULL && Bank->Ranges != 0; Bank++) {
    for (CONST SETTINGS_CMOS_CHECKSUM_RANGE *Range = Ranges (Bank); !RangeEnds (Range); Range++) {
      UINT16  Stored = (UINT16)((CmosRead (Bank, Range->SumHigh) << 8) | CmosRead (Bank, Range->SumLow));
      if (RangeSum (Bank, Range) != Stored) {
        return FALSE;
      }
    }
  }
  return TRUE;
}

// Makes the sums match whatever bytes are there; it restores no data, so a later checksum check
// says nothing about damage that came before.
VOID
SettingsCmosRepairChecksums (VOID)
{
  // Every range of every bank: with more than one range, repairing only a
  // bank's first range would leave the others failing on the next boot.
  CONST SETTINGS_CMOS_BANK  *Bank = SettingsCmosLayout ();
  for (; Bank != NULL && Bank->Ranges != 0; Bank++) {
    for (CONST SETTINGS_CMOS_CHECKSUM_RANGE *Range = Ranges (Bank); !RangeEnds (Range); Range++) {
      WriteRangeSum (Bank, Range);
    }
  }
}

// Writes zeros without updating any checksum, so the caller has to refresh the sums afterwards, as
// RestoreCmosDefaults does.
VOID
SettingsCmosClear (CONST UINT8 *Exclusions)
{
  CONST SETTINGS_CMOS_BANK  *Bank = SettingsCmosLayout ();
  for (UINT32 BankNumber = 0; Bank != NULL && Bank->Ranges != 0; Bank++, BankNumber++) {
    // Bank 0 spares the clock registers.
    for (UINT32 Offset = (BankNumber == 0) ? 16 : 0; Offset <= 127; Offset++) {
      BOOLEAN  Excluded = FALSE;
      // The list is made of byte pairs and ends at a pair whose second byte is 0. That second byte
      // is the offset to spare, and it is spared in every bank.
      for (CONST UINT8 *Pair = Exclusions; Pair != NULL && Pair[1] != 0; Pair += 2) {
        if (Pair[1] == Offset) {
          Excluded = TRUE;
          break;
        }
      }
      if (!Excluded) {
        CmosWrite (Bank, (UINT8)Offset, 0);
      }
    }
  }
}
