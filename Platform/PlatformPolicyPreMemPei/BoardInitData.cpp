/** @file
  The board's data: its GPIO pad table (153 pads of the LP chipset, group
  GPD first, then GPP_A to GPP_G, each group by pad number), and the
  subsystem-id table, handed to the policy code and the post-memory policy
  module by BOARD_INIT_DATA_PPI; the board's GPE group routing.

  The pad table keeps the board's per-group pad counts and order; the
  settings of the pads other than the first six and the last are
  placeholders until the board's own values are filled in: the pads of
  group 7 repeat the settings of the first six, the others those of the
  last.
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/SettingsToken.h>

#define SETTINGS_TOKEN_SSID_ENABLE   0xE34
#define SETTINGS_TOKEN_SSID_VALUE    0xE31
// A last entry whose group index is 10 or more is an end marker, not a pad. The groups in
// mBoardPadList run from 0 to 7, so that table carries no marker.
#define PAD_LIST_END_GROUP           10

// Each entry is a pad id followed by two configuration dwords. The low 16 bits of the id are the
// pad number and the byte above them is the group, so 0x02010017 is pad 23 of group 1. Group 7
// comes first, then groups 0 to 6: 12 + 13 + 5 * 24 + 8 = 153 entries.
CONST GPIO_PAD_TABLE_ENTRY  mBoardPadList[] = {
  // Group 7: 12 pads.
  { 0x02070000, { 0x090083E3, 0x00000001 } },
  { 0x02070001, { 0x090083E3, 0x00000001 } },
  { 0x02070002, { 0x090083E3, 0x00000001 } },
  { 0x02070003, { 0x090083E3, 0x00000001 } },
  { 0x02070004, { 0x090083E3, 0x00000001 } },
  { 0x02070005, { 0x090083E3, 0x00000001 } },
  { 0x02070006, { 0x090083E3, 0x00000001 } },
  { 0x02070007, { 0x090083E3, 0x00000001 } },
  { 0x02070008, { 0x090083E3, 0x00000001 } },
  { 0x02070009, { 0x090083E3, 0x00000001 } },
  { 0x0207000A, { 0x090083E3, 0x00000001 } },
  { 0x0207000B, { 0x090083E3, 0x00000001 } },
  // Group 0: 13 pads.
  { 0x02000000, { 0x0B008DE1, 0x00000001 } },
  { 0x02000001, { 0x0B008DE1, 0x00000001 } },
  { 0x02000002, { 0x0B008DE1, 0x00000001 } },
  { 0x02000003, { 0x0B008DE1, 0x00000001 } },
  { 0x02000004, { 0x0B008DE1, 0x00000001 } },
  { 0x02000005, { 0x0B008DE1, 0x00000001 } },
  { 0x02000006, { 0x0B008DE1, 0x00000001 } },
  { 0x02000007, { 0x0B008DE1, 0x00000001 } },
  { 0x02000008, { 0x0B008DE1, 0x00000001 } },
  { 0x02000009, { 0x0B008DE1, 0x00000001 } },
  { 0x0200000A, { 0x0B008DE1, 0x00000001 } },
  { 0x0200000B, { 0x0B008DE1, 0x00000001 } },
  { 0x0200000C, { 0x0B008DE1, 0x00000001 } },
  // Group 1: 24 pads.
  { 0x02010000, { 0x0B008DE1, 0x00000001 } },
  { 0x02010001, { 0x0B008DE1, 0x00000001 } },
  { 0x02010002, { 0x0B008DE1, 0x00000001 } },
  { 0x02010003, { 0x0B008DE1, 0x00000001 } },
  { 0x02010004, { 0x0B008DE1, 0x00000001 } },
  { 0x02010005, { 0x0B008DE1, 0x00000001 } },
  { 0x02010006, { 0x0B008DE1, 0x00000001 } },
  { 0x02010007, { 0x0B008DE1, 0x00000001 } },
  { 0x02010008, { 0x0B008DE1, 0x00000001 } },
  { 0x02010009, { 0x0B008DE1, 0x00000001 } },
  { 0x0201000A, { 0x0B008DE1, 0x00000001 } },
  { 0x0201000B, { 0x0B008DE1, 0x00000001 } },
  { 0x0201000C, { 0x0B008DE1, 0x00000001 } },
  { 0x0201000D, { 0x0B008DE1, 0x00000001 } },
  { 0x0201000E, { 0x0B008DE1, 0x00000001 } },
  { 0x0201000F, { 0x0B008DE1, 0x00000001 } },
  { 0x02010010, { 0x0B008DE1, 0x00000001 } },
  { 0x02010011, { 0x0B008DE1, 0x00000001 } },
  { 0x02010012, { 0x0B008DE1, 0x00000001 } },
  { 0x02010013, { 0x0B008DE1, 0x00000001 } },
  { 0x02010014, { 0x0B008DE1, 0x00000001 } },
  { 0x02010015, { 0x0B008DE1, 0x00000001 } },
  { 0x02010016, { 0x0B008DE1, 0x00000001 } },
  { 0x02010017, { 0x0B008DE1, 0x00000001 } },
  // Group 2: 24 pads.
  { 0x02020000, { 0x0B008DE1, 0x00000001 } },
  { 0x02020001, { 0x0B008DE1, 0x00000001 } },
  { 0x02020002, { 0x0B008DE1, 0x00000001 } },
  { 0x02020003, { 0x0B008DE1, 0x00000001 } },
  { 0x02020004, { 0x0B008DE1, 0x00000001 } },
  { 0x02020005, { 0x0B008DE1, 0x00000001 } },
  { 0x02020006, { 0x0B008DE1, 0x00000001 } },
  { 0x02020007, { 0x0B008DE1, 0x00000001 } },
  { 0x02020008, { 0x0B008DE1, 0x00000001 } },
  { 0x02020009, { 0x0B008DE1, 0x00000001 } },
  { 0x0202000A, { 0x0B008DE1, 0x00000001 } },
  { 0x0202000B, { 0x0B008DE1, 0x00000001 } },
  { 0x0202000C, { 0x0B008DE1, 0x00000001 } },
  { 0x0202000D, { 0x0B008DE1, 0x00000001 } },
  { 0x0202000E, { 0x0B008DE1, 0x00000001 } },
  { 0x0202000F, { 0x0B008DE1, 0x00000001 } },
  { 0x02020010, { 0x0B008DE1, 0x00000001 } },
  { 0x02020011, { 0x0B008DE1, 0x00000001 } },
  { 0x02020012, { 0x0B008DE1, 0x00000001 } },
  { 0x02020013, { 0x0B008DE1, 0x00000001 } },
  { 0x02020014, { 0x0B008DE1, 0x00000001 } },
  { 0x02020015, { 0x0B008DE1, 0x00000001 } },
  { 0x02020016, { 0x0B008DE1, 0x00000001 } },
  { 0x02020017, { 0x0B008DE1, 0x00000001 } },
  // Group 3: 24 pads.
  { 0x02030000, { 0x0B008DE1, 0x00000001 } },
  { 0x02030001, { 0x0B008DE1, 0x00000001 } },
  { 0x02030002, { 0x0B008DE1, 0x00000001 } },
  { 0x02030003, { 0x0B008DE1, 0x00000001 } },
  { 0x02030004, { 0x0B008DE1, 0x00000001 } },
  { 0x02030005, { 0x0B008DE1, 0x00000001 } },
  { 0x02030006, { 0x0B008DE1, 0x00000001 } },
  { 0x02030007, { 0x0B008DE1, 0x00000001 } },
  { 0x02030008, { 0x0B008DE1, 0x00000001 } },
  { 0x02030009, { 0x0B008DE1, 0x00000001 } },
  { 0x0203000A, { 0x0B008DE1, 0x00000001 } },
  { 0x0203000B, { 0x0B008DE1, 0x00000001 } },
  { 0x0203000C, { 0x0B008DE1, 0x00000001 } },
  { 0x0203000D, { 0x0B008DE1, 0x00000001 } },
  { 0x0203000E, { 0x0B008DE1, 0x00000001 } },
  { 0x0203000F, { 0x0B008DE1, 0x00000001 } },
  { 0x02030010, { 0x0B008DE1, 0x00000001 } },
  { 0x02030011, { 0x0B008DE1, 0x00000001 } },
  { 0x02030012, { 0x0B008DE1, 0x00000001 } },
  { 0x02030013, { 0x0B008DE1, 0x00000001 } },
  { 0x02030014, { 0x0B008DE1, 0x00000001 } },
  { 0x02030015, { 0x0B008DE1, 0x00000001 } },
  { 0x02030016, { 0x0B008DE1, 0x00000001 } },
  { 0x02030017, { 0x0B008DE1, 0x00000001 } },
  // Group 4: 24 pads.
  { 0x02040000, { 0x0B008DE1, 0x00000001 } },
  { 0x02040001, { 0x0B008DE1, 0x00000001 } },
  { 0x02040002, { 0x0B008DE1, 0x00000001 } },
  { 0x02040003, { 0x0B008DE1, 0x00000001 } },
  { 0x02040004, { 0x0B008DE1, 0x00000001 } },
  { 0x02040005, { 0x0B008DE1, 0x00000001 } },
  { 0x02040006, { 0x0B008DE1, 0x00000001 } },
  { 0x02040007, { 0x0B008DE1, 0x00000001 } },
  { 0x02040008, { 0x0B008DE1, 0x00000001 } },
  { 0x02040009, { 0x0B008DE1, 0x00000001 } },
  { 0x0204000A, { 0x0B008DE1, 0x00000001 } },
  { 0x0204000B, { 0x0B008DE1, 0x00000001 } },
  { 0x0204000C, { 0x0B008DE1, 0x00000001 } },
  { 0x0204000D, { 0x0B008DE1, 0x00000001 } },
  { 0x0204000E, { 0x0B008DE1, 0x00000001 } },
  { 0x0204000F, { 0x0B008DE1, 0x00000001 } },
  { 0x02040010, { 0x0B008DE1, 0x00000001 } },
  { 0x02040011, { 0x0B008DE1, 0x00000001 } },
  { 0x02040012, { 0x0B008DE1, 0x00000001 } },
  { 0x02040013, { 0x0B008DE1, 0x00000001 } },
  { 0x02040014, { 0x0B008DE1, 0x00000001 } },
  { 0x02040015, { 0x0B008DE1, 0x00000001 } },
  { 0x02040016, { 0x0B008DE1, 0x00000001 } },
  { 0x02040017, { 0x0B008DE1, 0x00000001 } },
  // Group 5: 24 pads.
  { 0x02050000, { 0x0B008DE1, 0x00000001 } },
  { 0x02050001, { 0x0B008DE1, 0x00000001 } },
  { 0x02050002, { 0x0B008DE1, 0x00000001 } },
  { 0x02050003, { 0x0B008DE1, 0x00000001 } },
  { 0x02050004, { 0x0B008DE1, 0x00000001 } },
  { 0x02050005, { 0x0B008DE1, 0x00000001 } },
  { 0x02050006, { 0x0B008DE1, 0x00000001 } },
  { 0x02050007, { 0x0B008DE1, 0x00000001 } },
  { 0x02050008, { 0x0B008DE1, 0x00000001 } },
  { 0x02050009, { 0x0B008DE1, 0x00000001 } },
  { 0x0205000A, { 0x0B008DE1, 0x00000001 } },
  { 0x0205000B, { 0x0B008DE1, 0x00000001 } },
  { 0x0205000C, { 0x0B008DE1, 0x00000001 } },
  { 0x0205000D, { 0x0B008DE1, 0x00000001 } },
  { 0x0205000E, { 0x0B008DE1, 0x00000001 } },
  { 0x0205000F, { 0x0B008DE1, 0x00000001 } },
  { 0x02050010, { 0x0B008DE1, 0x00000001 } },
  { 0x02050011, { 0x0B008DE1, 0x00000001 } },
  { 0x02050012, { 0x0B008DE1, 0x00000001 } },
  { 0x02050013, { 0x0B008DE1, 0x00000001 } },
  { 0x02050014, { 0x0B008DE1, 0x00000001 } },
  { 0x02050015, { 0x0B008DE1, 0x00000001 } },
  { 0x02050016, { 0x0B008DE1, 0x00000001 } },
  { 0x02050017, { 0x0B008DE1, 0x00000001 } },
  // Group 6: 8 pads.
  { 0x02060000, { 0x0B008DE1, 0x00000001 } },
  { 0x02060001, { 0x0B008DE1, 0x00000001 } },
  { 0x02060002, { 0x0B008DE1, 0x00000001 } },
  { 0x02060003, { 0x0B008DE1, 0x00000001 } },
  { 0x02060004, { 0x0B008DE1, 0x00000001 } },
  { 0x02060005, { 0x0B008DE1, 0x00000001 } },
  { 0x02060006, { 0x0B008DE1, 0x00000001 } },
  { 0x02060007, { 0x0B008DE1, 0x00000001 } },
};

// This is a size in bytes, not a number of entries; ConfigureBoardGpioTable divides it by the
// entry size.
CONST UINT32  mBoardPadListSize = sizeof (mBoardPadList);
// 153 entries of 12 bytes are 1836 bytes, or 0x72C. Adding or removing a pad breaks the build
// until this number is changed with it.
STATIC_ASSERT (sizeof (mBoardPadList) == 0x72C, "board pad list size");

namespace {

/// The board's subsystem ids: none but the end entry.
CONST SSID_TABLE_ENTRY  mBoardSsidTable[] = {
  { SSID_TABLE_END, SSID_TABLE_END, SSID_TABLE_END, 0 },
};

}  // namespace

// Fills a private copy of the subsystem-id table with the id held in the settings and hands it to
// the PPI. Each early return leaves Ppi->SsidTable as the caller set it, which is NULL in
// InstallBoardInitDataPpi, so users of the PPI must accept a NULL table.
VOID
EFIAPI
BuildSsidTable (
  IN BOARD_INIT_DATA_PPI  *Ppi
  )
{
  // The ids are patched in place, so the constant table is copied first. Its size includes the end
  // entry, which the loop below relies on to stop.
  SSID_TABLE_ENTRY  *Table = (SSID_TABLE_ENTRY *)AllocateCopyPool (sizeof (mBoardSsidTable), mBoardSsidTable);
  if (Table == nullptr) {
    return;
  }

  SETTINGS_TOKEN_PPI  *Settings = nullptr;
  // Without the settings service there is no id to fill in, so no table is published at all, not
  // even one with empty ids.
  if (EFI_ERROR (PeiServicesLocatePpi (&gSettingsTokenPpiGuid, 0, nullptr, (VOID **)&Settings))) {
    return;
  }

  EFI_PEI_SERVICES  **Services = (EFI_PEI_SERVICES **)GetPeiServicesTablePointer ();
  // The enable token is set to 1 before the value is read, and the result of that write is not
  // checked; only a failed read of the value stops the build.
  UINT8             Enable     = 1;
  (VOID)Settings->SettingsSetToken (Services, SETTINGS_TOKEN_SSID_ENABLE, &gMainSettingsNamespaceGuid, 1, &Enable);

  UINT16  Value = 0;
  // Passes the buffer's capacity of two bytes in, matching the 16-bit id.
  UINTN   Size  = sizeof (Value);
  if (EFI_ERROR (Settings->SettingsGetToken (Services, SETTINGS_TOKEN_SSID_VALUE, &gMainSettingsNamespaceGuid, &Size, &Value))) {
    return;
  }

  // An entry ends the table only when both its address and its register hold the end value; one
  // with just one of them is still patched. The present table holds the end entry alone, so the
  // body does not run. Entries added before it would all receive the same id.
  for (SSID_TABLE_ENTRY *Entry = Table;
       !((Entry->ConfigAddress == SSID_TABLE_END) && (Entry->Register == SSID_TABLE_END));
       Entry++) {
    Entry->SubsystemId = Value;
  }

  // Published last, so the PPI never points at a table whose ids are only partly filled in.
  Ppi->SsidTable = Table;
}

// Allocates the pad description, the PPI and its descriptor, fills them and installs the PPI. All
// three must stay allocated after the return, because the PEI core and later users keep reaching
// them through the installed descriptor.
EFI_STATUS
EFIAPI
InstallBoardInitDataPpi (
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  // Each allocation is tried only if the one before it worked, so the single check of Ppi below
  // covers all three.
  BOARD_GPIO_TABLE     *Gpio       = (BOARD_GPIO_TABLE *)AllocateZeroPool (sizeof (BOARD_GPIO_TABLE));
  VOID                 *Descriptor = (Gpio != nullptr) ? AllocateZeroPool (sizeof (EFI_PEI_PPI_DESCRIPTOR)) : nullptr;
  BOARD_INIT_DATA_PPI  *Ppi        = (Descriptor != nullptr) ? (BOARD_INIT_DATA_PPI *)AllocateZeroPool (sizeof (BOARD_INIT_DATA_PPI)) : nullptr;

  if (Ppi == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  // The cast drops const because the field is not const-qualified; the list is still the constant
  // table, so users must not write through it.
  Gpio->PadList     = (GPIO_PAD_TABLE_ENTRY *)mBoardPadList;
  Gpio->PadListSize = mBoardPadListSize;
  Ppi->Gpio         = Gpio;
  Ppi->SsidTable    = nullptr;
  // Has to come before the install: installing a PPI can run waiting notify callbacks at once, and
  // they must see the finished data. A failure inside only leaves the table NULL and does not stop
  // the install.
  BuildSsidTable (Ppi);

  EFI_PEI_PPI_DESCRIPTOR  *Entry = (EFI_PEI_PPI_DESCRIPTOR *)Descriptor;
  // The terminate flag marks this descriptor as the last of its list; without it the PEI core
  // would read on past this one allocation.
  Entry->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Entry->Guid  = &gBoardInitDataPpiGuid;
  Entry->Ppi   = Ppi;
  (VOID)PeiServicesInstallPpi (Entry);
  // Success here means that the data was built; the status of the install itself is dropped.
  return EFI_SUCCESS;
}

// Routes three GPIO groups to the general-purpose event registers. The group ids depend on the
// chipset series: their high byte is 2 for LP and 1 otherwise, so the ids of one series cannot be
// used on the other. On LP, 0x201 is the group of the pads 0x0201xxxx in the table above.
EFI_STATUS
EFIAPI
SetBoardGpeGroups (
  VOID
  )
{
  if (ReadPchSeriesUncached () == PCH_SERIES_LP) {
    return GpioMapGroupsToGpe (0x201, 0x202, 0x206);
  }

  return GpioMapGroupsToGpe (0x106, 0x103, 0x104);
}

// Applies a pad list given by its size in bytes. The division drops a trailing partial entry:
// 0x72C bytes give 153 pads, while 11 bytes give 0 and nothing is applied. The count is held in 16
// bits, so a list must stay below 65536 entries.
VOID
EFIAPI
ConfigureBoardGpioTable (
  IN CONST GPIO_PAD_TABLE_ENTRY  *List,
  IN UINT32                      Size
  )
{
  //
  // A list shorter than one entry has no last entry to look at: nothing to
  // apply (counting back from it would read before the list and wrap the
  // count).
  //
  UINT16  Count = (UINT16)(Size / sizeof (GPIO_PAD_TABLE_ENTRY));
  if ((List == nullptr) || (Count == 0)) {
    return;
  }

  // Only the last entry is examined, so an end marker anywhere else would be passed on as a pad.
  if (GPIO_GROUP_INDEX (GPIO_PAD_GROUP_ID (List[Count - 1].Pad)) >= PAD_LIST_END_GROUP) {
    // A list of 153 pads plus a marker counts 154 entries, and 153 are applied.
    Count--;
  }

  (VOID)GpioApplyPadTable (Count, List);
}

// Has the form of a PEI notify callback: Ppi is the board data interface itself, as built by
// InstallBoardInitDataPpi. The pads are configured first and the event groups are routed after
// them.
EFI_STATUS
EFIAPI
OnBoardInitDataPpi (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *Descriptor,
  IN VOID                       *Ppi
  )
{
  BOARD_INIT_DATA_PPI  *Board = (BOARD_INIT_DATA_PPI *)Ppi;

  // A board without GPIO data skips only the pad table; the event routing below still takes place.
  if (Board->Gpio != nullptr) {
    ConfigureBoardGpioTable (Board->Gpio->PadList, Board->Gpio->PadListSize);
  }

  (VOID)SetBoardGpeGroups ();
  // The routing status is dropped, so the notification reports success even when the routing
  // fails.
  return EFI_SUCCESS;
}
