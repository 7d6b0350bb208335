/** @file
  PMC_RESTORE_LIST_PPI: the state of the list of sideband writes that the
  PMC replays after power gating, kept in the PMC's BAR0 window.  The
  post-memory silicon module installs it with the first entry it writes,
  so later writers continue the same list.

  The list in the window: 0x20 bytes of header words, then a 4-byte list
  header {0x0A, 0x02, 0x07, 0x00}, then 12-byte entries {0x28, sideband
  port, 0x07 (write), 0x00, 0x0F (byte enables), 0x00, UINT16 register,
  UINT32 value}, then the end entry UINT32 0x0000000F.
**/
#ifndef PMC_RESTORE_LIST_PPI_H_
#define PMC_RESTORE_LIST_PPI_H_

#include <PiPei.h>

inline EFI_GUID gPmcRestoreListPpiGuid = { 0xC1392859, 0x1F65, 0x446E, { 0xA3, 0xF6, 0x85, 0x36, 0xFC, 0xC7, 0xD1, 0xC4 } };

#define PMC_RESTORE_LIST_FIRST_OFFSET  0x20

///
/// The interface: where the next entry goes and how many there are.
///
typedef struct {
  UINT32  Offset;          ///< +0x00, offset in the PMC's BAR0 window of the next write
  UINT8   Flag;            ///< +0x04, a second header word is wanted (set by other writers)
  UINT8   EntryCount;      ///< +0x05
  UINT8   Reserved[2];
} PMC_RESTORE_LIST_PPI;

#define PMC_RESTORE_HEADER_SIZE  4
#define PMC_RESTORE_ENTRY_SIZE   12
#define PMC_RESTORE_END_ENTRY    0x0000000FU

STATIC_ASSERT (sizeof (PMC_RESTORE_LIST_PPI) == 8, "PMC_RESTORE_LIST_PPI size");
STATIC_ASSERT (OFFSET_OF (PMC_RESTORE_LIST_PPI, Flag) == 4, "PMC_RESTORE_LIST_PPI.Flag");
STATIC_ASSERT (OFFSET_OF (PMC_RESTORE_LIST_PPI, EntryCount) == 5, "PMC_RESTORE_LIST_PPI.EntryCount");

#endif
