/** @file
  Stand-ins for what the pre-memory silicon module and memory
  initialisation do around the pre-memory policy: the policy notification,
  EFI_PEI_SMBUS2_PPI on the SMBus host, the memory-init trigger on the
  master-boot-mode PPI; and the flash-update and post-memory board-policy
  stand-ins.
**/
#include <PeiStandIns.h>

#include <Library/PolicyBlockLib.h>
#include <Machine/Machine.h>
#include <Ppi/BoardPolicy.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Guid/PreMemPolicyBlocks.h>

#include <cstdio>
#include <cstring>

namespace emu {

namespace {

SiliconPreMemStandIn  *gSilicon;

// Both pointers are dereferenced unchecked, so a current core with a machine attached is a
// precondition of everything here that logs a note or touches registers.
Machine &M ()
{
  return *PeiCore::Current ()->GetMachine ();
}

bool Same (const EFI_GUID &A, const EFI_GUID &B)
{
  return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0;
}

// ----- EFI_PEI_SMBUS2_PPI over the host's I/O registers -----

EFI_STATUS EFIAPI SmbusExecute (CONST EFI_PEI_SMBUS2_PPI *, EFI_SMBUS_DEVICE_ADDRESS Address, EFI_SMBUS_DEVICE_COMMAND Command,
                                EFI_SMBUS_OPERATION Operation, BOOLEAN Pec, UINTN *Length, VOID *Buffer)
{
  // Runs one byte or word transaction synchronously: load the host's registers, start it, poll the
  // status, then fetch the data. Quick, block and other operations are refused.
  Machine   &Mach = M ();
  // The I/O base comes from offset 0x20 of device 31, function 4. The mask drops the low five
  // bits, so a register holding 0xEFA1 gives base 0xEFA0.
  uint32_t  Base = Mach.PciRead (0, 31, 4, 0x20, 2) & 0xFFE0;
  bool      Read = Operation == EfiSmbusReadByte || Operation == EfiSmbusReadWord;
  bool      Word = Operation == EfiSmbusReadWord || Operation == EfiSmbusWriteWord;

  // A word needs room for two bytes and a byte for one. Nothing has touched the host yet, so a
  // rejected call leaves no trace on it.
  if (Operation < EfiSmbusReadByte || Operation > EfiSmbusWriteWord || Length == nullptr || Buffer == nullptr ||
      *Length < (Word ? 2u : 1u)) {
    return EFI_INVALID_PARAMETER;
  }
  // Zero means no base was programmed, and 0xFFE0 is what an all-ones read leaves after the mask.
  // Going on would poll ports that do not belong to the host.
  if (Base == 0 || Base == 0xFFE0) {
    return EFI_DEVICE_ERROR;
  }
  uint8_t  *Data = static_cast<uint8_t *> (Buffer);
  // Writing ones clears status bits left by an earlier transaction; otherwise the wait below could
  // end at once on stale bits.
  Mach.IoWrite (Base + 0, 1, 0xFF);
  Mach.IoWrite (Base + 3, 1, (uint8_t)Command);
  // The 7-bit address moves up one and bit 0 gives the direction: device 0x50 becomes 0xA1 for a
  // read and 0xA0 for a write.
  Mach.IoWrite (Base + 4, 1, (uint8_t)((Address.SmbusDeviceAddress << 1) | (Read ? 1 : 0)));
  if (!Read) {
    Mach.IoWrite (Base + 5, 1, Data[0]);
    // Data[1] is looked at for words alone, because a byte write may come with a one-byte buffer.
    Mach.IoWrite (Base + 6, 1, Word ? Data[1] : 0);
  }
  // This write starts the transaction, so it has to follow the command, address and data. A byte
  // without PEC gives 0x48, a word with PEC gives 0xCC.
  Mach.IoWrite (Base + 2, 1, (Word ? 0x0C : 0x08) | 0x40 | (Pec ? 0x80 : 0));
  uint8_t  Status;
  // Any of bits 1 to 4 ends the wait. A final 0x02 is success, while 0x04, 0x08 or 0x10 also ends
  // it but is reported as a device error below.
  do {
    Status = (uint8_t)Mach.IoRead (Base + 0, 1);
  } while ((Status & 0x1E) == 0);
  Mach.IoWrite (Base + 0, 1, 0xFF);
  if ((Status & 0x1C) != 0) {
    return EFI_DEVICE_ERROR;
  }
  if (Read) {
    Data[0] = (uint8_t)Mach.IoRead (Base + 5, 1);
    if (Word) {
      Data[1] = (uint8_t)Mach.IoRead (Base + 6, 1);
    }
  }
  *Length = Word ? 2 : 1;
  return EFI_SUCCESS;
}

// ----- Memory initialisation, on the master-boot-mode PPI -----

// The SPD range tables memory initialisation hands the SPD-read callback:
// {first, last, boot mask}; mask 1 cold boots only, 9 cold and fast boots.
const SPD_READ_RANGE  kDdr3Ranges[] = {
  { 0, 1, 1, {} },     { 2, 2, 9, {} },       { 3, 41, 1, {} },    { 60, 63, 1, {} },
  { 117, 127, 9, {} }, { 128, 145, 1, {} },   { 39, 59, 1, {} },   { 64, 125, 1, {} },
  { 176, 179, 1, {} }, { 180, 184, 1, {} },   { 185, 215, 1, {} }, { 220, 250, 1, {} },
};
// Entries are neither sorted nor disjoint: bytes 32 to 40 lie in both {3, 40} and {32, 119}. A
// reader has to accept the overlap rather than assume one pass over rising offsets.
const SPD_READ_RANGE  kDdr4Ranges[] = {
  { 0, 1, 1, {} },     { 2, 2, 9, {} },       { 3, 40, 1, {} },    { 117, 131, 1, {} },
  { 320, 328, 9, {} }, { 329, 348, 1, {} },   { 32, 119, 1, {} },  { 126, 255, 1, {} },
  { 349, 383, 1, {} }, { 384, 387, 1, {} },   { 388, 389, 1, {} }, { 393, 431, 1, {} },
  { 440, 478, 1, {} },
};
// Differs from the DDR4 table in three entries alone: {3, 32}, {120, 130} and {31, 121}.
const SPD_READ_RANGE  kLpddr3Ranges[] = {
  { 0, 1, 1, {} },     { 2, 2, 9, {} },       { 3, 32, 1, {} },    { 120, 130, 1, {} },
  { 320, 328, 9, {} }, { 329, 348, 1, {} },   { 31, 121, 1, {} },  { 126, 255, 1, {} },
  { 349, 383, 1, {} }, { 384, 387, 1, {} },   { 388, 389, 1, {} }, { 393, 431, 1, {} },
  { 440, 478, 1, {} },
};

// Gives the service slots a callable address, so a platform callback that calls through one
// returns without effect.
VOID EFIAPI MemoryInitService (VOID *)
{
}

VOID EFIAPI MemoryInitLateHook (VOID *Data)
{
  gSilicon->LateHookCalls.push_back (Data);
  M ().Note ("memory-init late hook");
}

// Walks the variable-length blocks packed behind the table header and returns the first with this
// GUID, or null. The result points at the block's header, so T has to begin with one.
template <typename T>
T *FindBlock (POLICY_BLOCK_TABLE *Table, const EFI_GUID &Guid)
{
  auto  *At  = reinterpret_cast<uint8_t *> (Table) + POLICY_BLOCK_TABLE_HEADER_SIZE;
  // The unused tail is not part of the walk: a length of 0x400 with 0x100 free bytes stops it at
  // offset 0x300.
  auto  *End = reinterpret_cast<uint8_t *> (Table) + Table->Header.Length - Table->FreeBytes;
  while (At < End) {
    auto  *Header = reinterpret_cast<POLICY_BLOCK_HEADER *> (At);
    if (Same (Header->Guid, Guid)) {
      return reinterpret_cast<T *> (At);
    }
    // A zero length would leave At where it is and loop for ever.
    if (Header->Length == 0) {
      break;
    }
    At += Header->Length;
  }
  return nullptr;
}

/// What memory initialisation does with MEMORY_PLATFORM_BLOCK before training.
void UseMemoryPlatformBlock (POLICY_BLOCK_TABLE *Table)
{
  auto  *Block = FindBlock<MEMORY_PLATFORM_BLOCK> (Table, gMemoryPlatformBlockGuid);
  auto  *Misc  = FindBlock<SA_MISC_EARLY_BLOCK> (Table, gSaMiscEarlyBlockGuid);
  auto  *Mem   = FindBlock<MEMORY_BLOCK> (Table, gMemoryBlockGuid);
  gSilicon->BlockFound = Block != nullptr;
  if (Block == nullptr) {
    return;
  }

  MemoryInitContext  Context;
  std::memcpy (&Context.Calls, &Block->Callbacks, sizeof (Context.Calls));
  Context.Block         = Block;
  Context.Ranges[0]     = kDdr3Ranges;
  Context.Ranges[1]     = kDdr4Ranges;
  Context.Ranges[2]     = kLpddr3Ranges;
  Context.RangeBytes[0] = sizeof (kDdr3Ranges);
  Context.RangeBytes[1] = sizeof (kDdr4Ranges);
  Context.RangeBytes[2] = sizeof (kLpddr3Ranges);
  // Without a memory block the clock is stored as 0 instead of being left unset.
  Context.SetReferenceClockHz (Mem != nullptr ? Mem->RefClockHz : 0);
  for (unsigned Index = 0; Index < MEMORY_INIT_SERVICE_COUNT; Index++) {
    // The services are written into the policy block itself, before any platform callback below
    // can run and use them. The last slot gets the hook that records its calls.
    Block->Services[Index] = (Index == MEMORY_INIT_SERVICE_COUNT - 1) ? MemoryInitLateHook : MemoryInitService;
  }

  for (unsigned Dimm = 0; Dimm < 4; Dimm++) {
    // Options packs one address byte per DIMM, lowest first: 0x00A400A0 gives 0xA0 for DIMM 0,
    // 0xA4 for DIMM 2 and 0 for the other two.
    uint8_t  Address = Misc != nullptr ? (uint8_t)(Misc->Options >> (8 * Dimm)) : 0;
    auto     &Image  = gSilicon->Spd[Dimm];
    Image.assign (512, 0);
    // Address 0 means there is nothing to read over SMBus. The image comes from the block's own
    // 512-byte copies if it has them and otherwise stays zero; a result of -1 marks that the
    // callback was not used.
    if (Address == 0) {
      if (Block->SpdImages != nullptr) {
        std::memcpy (Image.data (), Block->SpdImages + 512 * Dimm, 512);
      }
      gSilicon->SpdReadResult[Dimm] = -1;
      continue;
    }
    if (Context.Calls.ReadSpd == nullptr) {
      continue;
    }
    gSilicon->SpdReadResult[Dimm] = Context.Calls.ReadSpd (gSilicon->SpdBootIndex, Address, Image.data (), kDdr3Ranges,
                                                           sizeof (kDdr3Ranges), kDdr4Ranges, sizeof (kDdr4Ranges),
                                                           kLpddr3Ranges, sizeof (kLpddr3Ranges));
  }

  // Context is a local, so the work function must not keep a reference to it after returning.
  if (gSilicon->MemoryInitWork) {
    gSilicon->MemoryInitWork (Context);
  }
}

// Memory initialisation itself: use the policy, describe the resources in HOBs, then install
// permanent memory. A missing policy skips the first step alone.
EFI_STATUS EFIAPI OnMasterBootMode (EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *)
{
  PeiCore  &Core = *PeiCore::Current ();
  gSilicon->MemoryInitRuns++;

  auto  *Table = static_cast<POLICY_BLOCK_TABLE *> (Core.LocatePpi (gPreMemoryPolicyPpiGuid));
  M ().Note (std::string ("memory-init reads the policy") + (Table != nullptr ? "" : " (none)"));
  if (Table != nullptr) {
    UseMemoryPlatformBlock (Table);
  }
  for (const auto &R : gSilicon->Resources) {
    EFI_HOB_RESOURCE_DESCRIPTOR  *Hob = nullptr;
    if (EFI_ERROR ((*PeiServices)->CreateHob ((CONST EFI_PEI_SERVICES **)PeiServices, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                                              sizeof (*Hob), (VOID **)&Hob))) {
      continue;
    }
    // CreateHob sets up the generic header; the fields behind it are for the caller to fill, the
    // owner GUID included.
    std::memset (&Hob->Owner, 0, sizeof (Hob->Owner));
    Hob->ResourceType      = R.Type;
    Hob->ResourceAttribute = R.Attributes;
    Hob->PhysicalStart     = R.Base;
    Hob->ResourceLength    = R.Length;
  }
  M ().Note ("memory-init installs permanent memory");
  return (*PeiServices)->InstallPeiMemory ((CONST EFI_PEI_SERVICES **)PeiServices, gSilicon->PeiMemoryBase,
                                           gSilicon->PeiMemoryLength);
}

// ----- The policy notification -----

EFI_STATUS EFIAPI OnPolicyDispatch (EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *Ppi)
{
  // Ppi is the policy table and is dereferenced at once. Once it is recorded, the SMBus PPI is
  // installed before the memory notification is registered, so memory initialisation finds SMBus
  // in place.
  auto  *Table = static_cast<POLICY_BLOCK_TABLE *> (Ppi);

  gSilicon->PolicyNotifications++;
  // A byte copy of the whole table, free tail included, keeps what the policy held at this moment
  // even if the table changes later.
  gSilicon->PolicyAtNotification.assign ((uint8_t *)Table, (uint8_t *)Table + Table->Header.Length);
  M ().Note ("silicon reads the policy: " + std::to_string (Table->BlockCount) + " blocks");
  (*PeiServices)->InstallPpi ((CONST EFI_PEI_SERVICES **)PeiServices, &gSilicon->SmbusDescriptor);
  (*PeiServices)->NotifyPpi ((CONST EFI_PEI_SERVICES **)PeiServices, &gSilicon->MemoryNotify);
  return EFI_SUCCESS;
}

// ----- Flash update and the post-memory board policy -----

EFI_STATUS EFIAPI SetFlashUpdate (EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *)
{
  M ().Note ("flash-update sets boot mode 0x12");
  return (*PeiServices)->SetBootMode ((CONST EFI_PEI_SERVICES **)PeiServices, BOOT_ON_FLASH_UPDATE);
}

}  // namespace

// Copying bytes means the offset into Data needs no uint32_t alignment.
void MemoryInitContext::SetReferenceClockHz (uint32_t Hz)
{
  std::memcpy (&Data[MEMORY_INIT_DATA_REFERENCE_CLOCK], &Hz, sizeof (Hz));
}

uint16_t MemoryInitContext::LastCheckpoint () const
{
  uint16_t  Code;
  std::memcpy (&Code, &Data[MEMORY_INIT_DATA_LAST_CHECKPOINT], sizeof (Code));
  return Code;
}

// Only the policy notification is registered here; the SMBus PPI and the memory notification
// follow from it. The core is given a pointer to a member, so this object has to stay alive and in
// place.
void SiliconPreMemStandIn::Install (PeiCore &Core)
{
  Prepare ();
  Core.NotifyPpi (&PolicyNotify);
}

void SiliconPreMemStandIn::Prepare ()
{
  gSilicon        = this;
  // Execute is the one function provided; the other function pointers are null and must not be
  // called.
  Smbus           = { SmbusExecute, nullptr, nullptr, nullptr, {} };
  SmbusDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiSmbus2PpiGuid, &Smbus };
  // Dispatch-level notifications run after callback-level ones in the PI model, so the policy is
  // read later than by any callback waiting for the same PPI.
  PolicyNotify    = { EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                      &gPreMemoryPolicyPpiGuid, OnPolicyDispatch };
  MemoryNotify    = { EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                      &gEfiPeiMasterBootModePpiGuid, OnMasterBootMode };
}

void FlashUpdateStandIn::Install (PeiCore &Core)
{
  mNotify = { EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
              &gEfiPeiMasterBootModePpiGuid, SetFlashUpdate };
  Core.NotifyPpi (&mNotify);
}

// The table is moved into the object first because the descriptor publishes a pointer to the
// stored bytes, not a copy. The object has to outlive the PPI's users.
void PostMemoryBoardPolicyStandIn::Install (PeiCore &Core, std::vector<uint8_t> Table)
{
  mTable      = std::move (Table);
  mDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPostMemoryBoardPolicyPpiGuid,
                  mTable.data () };
  Core.InstallPpi (&mDescriptor);
}

std::string PpiName (const EFI_GUID &Guid)
{
  static const std::pair<const EFI_GUID *, const char *>  Names[] = {
    { &gEfiPeiMasterBootModePpiGuid, "master-boot-mode" },
    { &gPreMemoryPolicyPpiGuid, "pre-memory-policy" },
    { &gPreMemoryPlatformReadyPpiGuid, "platform-ready" },
    { &gEfiPeiSmbus2PpiGuid, "smbus2" },
    { &gPreMemoryBoardPolicyPpiGuid, "board-policy" },
    { &gBoardInitDataPpiGuid, "board-init-data" },
  };
  for (const auto &[Known, Name] : Names) {
    if (Same (*Known, Guid)) {
      return Name;
    }
  }
  // An unlisted GUID is shown by its first two fields, for example 12345678-ABCD, which is enough
  // to tell PPIs apart in a log.
  char  Text[40];
  std::snprintf (Text, sizeof (Text), "%08X-%04X", Guid.Data1, Guid.Data2);
  return Text;
}

}  // namespace emu
