/** @file
  The PHY database: calibration results the INIT image reports (command
  0x6B), kept per entry and given back to the runtime image (PHY_DB_CMD).
**/
#include "IntelWifiDxeImpl.h"

// Entry 0 is the configuration, entry 1 the non-channel result, then come the PAPD groups and
// after them the TXP groups. IwlPhyDbIndex and IwlPhyDbSendAll both depend on this order.
#define IWL_PHY_DB_FIRST_PAPD  2
#define IWL_PHY_DB_FIRST_TXP   (IWL_PHY_DB_FIRST_PAPD + IWL_PHY_DB_PAPD_GROUPS)

IWL_PHY_DB *
iwl_phy_db_init (
  IN IWL_TRANS_RECORD  *Trans
  )
{
  IWL_PHY_DB  *PhyDb;

  PhyDb = (IWL_PHY_DB *)AllocateTaggedPool (sizeof (IWL_PHY_DB), "iwl_phy_db_init");
  if (PhyDb != NULL) {
    PhyDb->Trans = Trans;
  }

  return PhyDb;
}

// Maps a type and group to an entry number, or -1 for an unknown type or a group out of range. The
// first two types have a single entry and accept only group 0; PAPD group 1, if in range, becomes
// 2 + 1 = 3.
INT32
IwlPhyDbIndex (
  IN UINT16  Type,
  IN UINT16  Group
  )
{
  switch (Type) {
    case IWL_PHY_DB_CONFIGURATION:
      return (Group == 0) ? 0 : -1;
    case IWL_PHY_DB_NON_CHANNEL:
      return (Group == 0) ? 1 : -1;
    case IWL_PHY_DB_CHANNEL_GROUP_PAPD:
      return (Group < IWL_PHY_DB_PAPD_GROUPS) ? IWL_PHY_DB_FIRST_PAPD + Group : -1;
    case IWL_PHY_DB_CHANNEL_GROUP_TXP:
      return (Group < IWL_PHY_DB_TXP_GROUPS) ? IWL_PHY_DB_FIRST_TXP + Group : -1;
    default:
      return -1;
  }
}

VOID
iwl_phy_db_free_section (
  IN IWL_PHY_DB  *PhyDb,
  IN UINT32      Index
  )
{
  if ((PhyDb == NULL) || (Index >= IWL_PHY_DB_ENTRIES)) {
    return;
  }

  if (PhyDb->Entries[Index].Data != NULL) {
    FreeTaggedPool (PhyDb->Entries[Index].Data, "iwl_phy_db_free_section", __LINE__);
  }

  // Clearing both fields makes a second call for the same entry harmless and marks it as absent,
  // since IwlPhyDbSendAll goes by Size.
  PhyDb->Entries[Index].Data = NULL;
  PhyDb->Entries[Index].Size = 0;
}

VOID
iwl_phy_db_free (
  IN IWL_PHY_DB  *PhyDb
  )
{
  UINT32  Index;

  if (PhyDb == NULL) {
    return;
  }

  // The entries go first, because the record freed below holds the only pointers to their buffers
  // kept here.
  for (Index = 0; Index < IWL_PHY_DB_ENTRIES; Index++) {
    iwl_phy_db_free_section (PhyDb, Index);
  }

  FreeTaggedPool (PhyDb, "iwl_phy_db_free", __LINE__);
}

/**
  Keeps a calibration result: {UINT16 type, UINT16 length, data} after the
  packet header.  An entry that does not exist, or one longer than the
  packet carries, gives -22; a repeat replaces the entry.
**/
INT32
iwl_phy_db_set_section (
  IN IWL_PHY_DB            *PhyDb,
  IN IWL_RX_PACKET_RECORD  *Packet
  )
{
  IWL_RX_PACKET_HEADER     *Header;
  IWL_PHY_DB_ENTRY_HEADER  Entry;
  CONST UINT8              *Data;
  UINT32                   Payload;
  UINT16                   Group;
  INT32                    Index;
  UINT8                    *Copy;

  Header = IwlPacketHeader (Packet);
  if ((PhyDb == NULL) || (Header == NULL)) {
    return -IWL_EINVAL;
  }

  Payload = IwlPacketPayloadLength (Packet);
  // Without this test the subtraction in the length check further down could wrap and let any
  // length through. With a payload of 20 bytes and the 4-byte entry header, at most 16 data bytes
  // are accepted.
  if (Payload < sizeof (Entry)) {
    return -IWL_EINVAL;
  }

  CopyMem (&Entry, Header + 1, sizeof (Entry));
  Data = (CONST UINT8 *)(Header + 1) + sizeof (Entry);
  if (Entry.Length > Payload - sizeof (Entry)) {
    return -IWL_EINVAL;
  }

  Group = 0;
  if ((Entry.Type == IWL_PHY_DB_CHANNEL_GROUP_PAPD) || (Entry.Type == IWL_PHY_DB_CHANNEL_GROUP_TXP)) {
    if (Entry.Length < sizeof (UINT16)) {
      return -IWL_EINVAL;
    }

    // The group number is the first two data bytes, low byte first: 03 00 is group 3. It stays
    // part of the stored data.
    Group = (UINT16)(Data[0] | (Data[1] << 8));
  }

  Index = IwlPhyDbIndex (Entry.Type, Group);
  if (Index < 0) {
    return -IWL_EINVAL;
  }

  // The old result is released only after the new one has passed every check. If the allocation
  // below fails, the entry is left empty.
  iwl_phy_db_free_section (PhyDb, (UINT32)Index);
  // At least one byte is requested, so an empty result still gets a buffer of its own.
  Copy = (UINT8 *)AllocateTaggedPool (MAX (Entry.Length, (UINT16)1), "iwl_phy_db_set_section");
  if (Copy == NULL) {
    return -IWL_ENOMEM;
  }

  CopyMem (Copy, Data, Entry.Length);
  PhyDb->Entries[Index].Data = Copy;
  PhyDb->Entries[Index].Size = Entry.Length;
  return 0;
}

INT32
IwlRxCalibrationResult (
  IN IWL_MVM_RECORD        *Mvm,
  IN IWL_RX_PACKET_RECORD  *Packet,
  IN VOID                  *DeviceCommand
  )
{
  return iwl_phy_db_set_section (Mvm->PhyDb, Packet);
}

// The caller must have made sure that PhyDb exists and that the entry holds data. The command goes
// out in two chunks, a header rebuilt from type and size and then the kept buffer itself; only the
// latter carries IWL_CHUNK_NO_COPY.
STATIC
INT32
IwlPhyDbSendEntry (
  IN IWL_MVM_RECORD  *Mvm,
  IN UINT16          Type,
  IN UINT32          Index
  )
{
  IWL_PHY_DB_ENTRY_HEADER  Entry;
  IWL_HOST_COMMAND_RECORD  Command;
  IWL_PHY_DB_ENTRY         *Kept;

  Kept         = &Mvm->PhyDb->Entries[Index];
  Entry.Type   = Type;
  Entry.Length = Kept->Size;
  ZeroMem (&Command, sizeof (Command));
  Command.Id           = IWL_CMD_PHY_DB;
  Command.Data[0]      = &Entry;
  Command.Length[0]    = sizeof (Entry);
  Command.Data[1]      = Kept->Data;
  Command.Length[1]    = Kept->Size;
  Command.DataFlags[1] = IWL_CHUNK_NO_COPY;
  return IwlMvmSendCommand (Mvm, &Command);
}

/**
  Gives every kept calibration result back to the firmware: the
  configuration and non-channel entries (both required), then each channel
  group that has one.  The first error stops the sending.
**/
INT32
IwlPhyDbSendAll (
  IN IWL_MVM_RECORD  *Mvm
  )
{
  IWL_PHY_DB  *PhyDb;
  UINT32      Index;
  INT32       Result;

  if ((Mvm == NULL) || (Mvm->PhyDb == NULL)) {
    return -IWL_EINVAL;
  }

  PhyDb  = Mvm->PhyDb;
  Result = (PhyDb->Entries[0].Size == 0) ? -IWL_EINVAL : IwlPhyDbSendEntry (Mvm, IWL_PHY_DB_CONFIGURATION, 0);
  if (Result == 0) {
    Result = (PhyDb->Entries[1].Size == 0) ? -IWL_EINVAL : IwlPhyDbSendEntry (Mvm, IWL_PHY_DB_NON_CHANNEL, 1);
  }

  for (Index = IWL_PHY_DB_FIRST_PAPD; (Result == 0) && (Index < IWL_PHY_DB_ENTRIES); Index++) {
    if (PhyDb->Entries[Index].Size != 0) {
      // The type follows from the entry's position. The group needs no field of its own, as the
      // kept data begins with it.
      Result = IwlPhyDbSendEntry (Mvm, (Index < IWL_PHY_DB_FIRST_TXP) ? IWL_PHY_DB_CHANNEL_GROUP_PAPD : IWL_PHY_DB_CHANNEL_GROUP_TXP, Index);
    }
  }

  return Result;
}
