/** @file
  The memory-init test bed and its probe.
**/
#include "MemoryInitTestBed.h"

#include <Guid/MemoryInitHobs.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/MemoryInit.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Ppi/SettingsToken.h>

#include <cstring>

namespace MemoryInitTest {

namespace {

constexpr EFI_GUID  kSiliconFile = { 0x3F1B5C2A, 0x77D0, 0x4E61, { 0x9A, 0x42, 0x15, 0x0C, 0x6B, 0x83, 0x20, 0x11 } };

// The notify callbacks and the step hook are plain function pointers with no room for a context,
// so they reach the bed through this pointer. The constructor sets it and the destructor clears
// it: one bed may live at a time, and none of the probes may run once it is gone.
MemoryInitBed  *gBed;

constexpr EFI_GUID  kMemoryConfigVariable = { 0xC94F8C4D, 0x9B9A, 0x45FE, { 0x8A, 0x55, 0x23, 0x8B, 0x67, 0x30, 0x26, 0x43 } };

emu::MachineDescription DescribeFixture (Fixture F)
{
  switch (F) {
    case Fixture::Desktop:
      return emu::MachineDescription::KabyLakeHDesktop ();
    case Fixture::EarlyLaptop: {
      auto  D = emu::MachineDescription::KabyLakeULaptop ();
      D.CpuSignature = 0x406E1;
      return D;
    }
    default:
      return emu::MachineDescription::KabyLakeULaptop ();
  }
}

const emu::MachineDescription *Describe (Fixture F, const std::function<void (emu::MachineDescription &)> &Tweak)
{
  // Static, so that the returned pointer outlives the call while P is being constructed from it.
  // The next call overwrites the same object. Tweak runs after the fixture's values are in place
  // and so has the last word.
  static emu::MachineDescription  Description;
  Description = DescribeFixture (F);
  if (Tweak) {
    Tweak (Description);
  }
  return &Description;
}

EFI_STATUS EFIAPI ProbeOnPolicy (EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *Ppi)
{
  gBed->OnPolicy (static_cast<POLICY_BLOCK_TABLE *> (Ppi));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProbeOnBootMode (EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *)
{
  if (gBed->ForcedBootMode) {
    gBed->P.Core.SetBootMode (*gBed->ForcedBootMode);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProbeOnStarted (EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *)
{
  gBed->OnStarted ();
  return EFI_SUCCESS;
}

UINT32 EFIAPI ProbeStepHook (VOID *Data, UINT32 StepId, UINT32 Reserved)
{
  return gBed->OnStep (Data, StepId, Reserved);
}

// Walks the blocks by their own lengths and returns the address of the matching block's header,
// not of its payload, so override offsets count from the header. Returns null when no GUID matches
// or the next header would pass the table's end.
uint8_t *FindBlock (POLICY_BLOCK_TABLE *Table, const EFI_GUID &Guid)
{
  auto  *Base   = reinterpret_cast<uint8_t *> (Table);
  size_t Offset = POLICY_BLOCK_TABLE_HEADER_SIZE;
  for (UINT32 i = 0; i < Table->BlockCount && Offset + sizeof (POLICY_BLOCK_HEADER) <= Table->Header.Length; i++) {
    auto  *Header = reinterpret_cast<POLICY_BLOCK_HEADER *> (Base + Offset);
    if (std::memcmp (&Header->Guid, &Guid, sizeof (Guid)) == 0) {
      return Base + Offset;
    }
    Offset += Header->Length;
  }
  return nullptr;
}

// The common reflected CRC-32: all ones to start, least significant bit first, inverted at the
// end. No bytes at all give 0.
uint32_t Crc32 (const uint8_t *Bytes, size_t Length)
{
  uint32_t  Crc = 0xFFFFFFFF;
  for (size_t i = 0; i < Length; i++) {
    Crc ^= Bytes[i];
    for (int b = 0; b < 8; b++) {
      // 0 - (Crc & 1) is all ones when the bit shifted out is 1 and zero otherwise, so the
      // polynomial is applied without a branch.
      Crc = (Crc >> 1) ^ (0xEDB88320U & (0U - (Crc & 1)));
    }
  }
  return ~Crc;
}

}  // namespace

// P comes first in the class, so its machine exists before the devices are added to it; the other
// members hold references to what the machine returns. Tests may change overrides, DIMMs and eyes
// after construction, since they are put to use in Boot.
MemoryInitBed::MemoryInitBed (Fixture F, std::function<void (emu::MachineDescription &)> Tweak)
  : P (F != Fixture::Desktop, Describe (F, Tweak)),
    Mc (P.Machine.Add<emu::McRegisters> (P.Host, F == Fixture::Desktop ? emu::HostBridgeCapabilities::Desktop ()
                                                                     : emu::HostBridgeCapabilities::Laptop ())),
    Fabric (P.Machine.Add<emu::PchFabric> (F != Fixture::Desktop)),
    Heci (P.Machine.Add<emu::HeciFunctions> (F != Fixture::Desktop, 128, 128)),
    Txt (P.Machine.Add<emu::TxtPublicSpace> ()),
    Tpm (P.Machine.Add<emu::Tpm> ()),
    Spi (P.Machine.Add<emu::PchSpiFlash> (F != Fixture::Desktop, emu::BuildFlashImage (emu::FlashLayout::Default ()),
                                          std::vector<emu::SpiFlashPart>{ emu::SpiFlashPart{} })),
    Store (P.Machine.Add<emu::DramStore> (Mc))
{
  // The silicon module programs the SPI BAR itself.
  Spi.Function ()->Set32 (0x10, 0);
  // Offset 0x04 is the PCI command register: with it zero the function decodes no memory, as fits
  // a BAR that has no address yet.
  Spi.Function ()->Set16 (0x04, 0);
  gBed = this;
  // The conventional memory below the legacy segment (0-640 KB), DRAM the
  // memory code tests as it tests the rest.
  P.Machine.AddRam (0, 0xA0000, "low RAM");
  P.Pmc.OnDramReset = [this] (unsigned Level) { Dram.SetResetLevel (Level); };
  Peer = std::make_unique<emu::MePeer> (Heci);
  Peer->Answer (0xF0, 0x01, { 0, 0, 0, 0 });
  Peer->Answer (0xF1, 0x01, { 0, 0, 0, 0 });
  Peer->Answer (0xF2, 0x01, { 0, 0, 0, 0 });
  Peer->SetMemorySize (0, 1);
  // The ME has checked the processor and found it the same.
  Peer->SetFirmwareStatus2 (1u << 8);

  Eye.DataEyes = false;
  Eye.SetDram (&Dram);
  Eye.ConnectCommands (Dram);
  if (F == Fixture::Desktop) {
    // DDR4: command and control signals sample at code - the rank's clock
    // code (power-on 0x40 - 0x40 = 0); the hidden centres lie off 0 and the
    // clocks have no window of their own (only their relation to the
    // commands counts, as when every code shifts together).
    for (unsigned c = 0; c < 2; c++) {
      emu::CommandEyes  &E = CommandEyes[c];
      E.Enabled  = true;
      // Channel 0 gets group centres 4, -5, -5 and control centres 3, -3, 3, -3; channel 1 gets 3,
      // -3, -3 and 4, -3, 4, -3. With half widths of 24 the power-on point 0 lies inside each of
      // these eyes, yet off its centre.
      E.Group[1] = 4 - (double)c;
      E.Group[2] = E.Group[3] = -5 + 2.0 * c;
      for (unsigned r = 0; r < 4; r++) {
        E.Control[r] = (r & 1) ? -3 : 3 + (double)c;
      }
      for (double &h : E.GroupHalf) h = 24;
      for (double &h : E.ControlHalf) h = 24;
    }
  }

  if (F == Fixture::Desktop) {
    // A desktop board with two DIMM slots a channel: board type 1 has
    // on-die-termination settings for every population.
    Set8 (gSaMiscEarlyBlockGuid, 0x44, 1);
    // The DDR4 command drive and slew optimisations cost seconds of every
    // cold boot: they run only where a test enables them (+0xE0 bits 0-1).
    Set8 (gMemoryBlockGuid, 0xE0, 0x0C);
    AttachDimm (0, emu::BuildSpdImage (emu::SpdCatalogue::Ddr4_2400_x8 (1)));
    AttachDimm (2, emu::BuildSpdImage (emu::SpdCatalogue::Ddr4_2400_x8 (1)));
  } else {
    SolderedSpd[0] = SolderedSpd[2] = emu::BuildSpdImage (emu::SpdCatalogue::Lpddr3_1866 ());
  }
}

void MemoryInitBed::PopulateDram ()
{
  for (unsigned Slot = 0; Slot < 4; Slot++) {
    std::vector<uint8_t>  Spd;
    if (Dimms.count (Slot) != 0) {
      Spd = Dimms[Slot]->Image;
    } else if (!SolderedSpd[Slot].empty ()) {
      Spd = SolderedSpd[Slot];
    }

    // Skips slots with neither a DIMM nor soldered memory, whose image is empty, and keeps the
    // fixed byte reads below, up to byte 131, inside the image.
    if (Spd.size () < 256) {
      continue;
    }

    // Byte 2 is the memory type. 0xF1 is modelled as LPDDR3 but has its organisation and bus width
    // at the DDR3 positions, bytes 7 and 8; the other types besides DDR3 use bytes 12 and 13.
    bool                Ddr3Layout = (Spd[2] == 0x0B) || (Spd[2] == 0xF1);
    emu::DramRankSpec   S;
    S.Type        = (Spd[2] == 0x0C) ? emu::DramType::Ddr4 : ((Spd[2] == 0x0B) ? emu::DramType::Ddr3 : emu::DramType::Lpddr3);
    uint8_t  Organisation = Spd[Ddr3Layout ? 7 : 12];
    uint8_t  BusWidth     = Spd[Ddr3Layout ? 8 : 13];
    S.DeviceWidth = 4u << (Organisation & 7);
    // Devices that fill the bus, with 8 more bits when the extension field is set. Organisation
    // 0x01 with bus width 0x03 gives x8 parts and 64 / 8 = 8 devices; bus width 0x0B gives 72 / 8
    // = 9.
    S.Devices     = ((8u << (BusWidth & 7)) + ((BusWidth & 0x18) != 0 ? 8 : 0)) / S.DeviceWidth;
    bool     Mirrored     = (S.Type == emu::DramType::Ddr4) ? (Spd[131] & 1) != 0 : (Ddr3Layout && (Spd[63] & 1) != 0);
    unsigned Ranks        = ((Organisation >> 3) & 7) + 1;
    emu::TakeSpdTimings (S, Spd);
    emu::RankGeometry  G;
    // Byte 5 holds both address widths: 0x21 gives 1 << (12 + 4) = 65536 rows and 512 << 1 = 1024
    // columns. Outside the DDR3 layout byte 4 gives the banks: 0x85 means 4 banks in each of 4
    // groups, 16 in all.
    G.Rows    = 1u << (12 + ((Spd[5] >> 3) & 7));
    G.Columns = 512u << (Spd[5] & 7);
    G.Banks   = Ddr3Layout ? 8 : ((((Spd[4] >> 4) & 3) == 0 ? 4 : 8) << ((Spd[4] >> 6) & 3));
    for (unsigned Rank = 0; Rank < Ranks && Rank < 2; Rank++) {
      S.MirroredWiring = Mirrored && (Rank == 1);
      // Each channel has four rank positions, two per slot: slot 1 rank 1 becomes channel 0 rank
      // 3, and slot 2 rank 0 becomes channel 1 rank 0. Only a module's second rank can have
      // mirrored wiring.
      Dram.Populate (Slot / 2, 2 * (Slot % 2) + Rank, S);
      Engine.SetGeometry (Slot / 2, 2 * (Slot % 2) + Rank, G);
    }
  }
}

emu::SpdEeprom &MemoryInitBed::AttachDimm (unsigned Slot, std::vector<uint8_t> Image)
{
  auto  It = Dimms.find (Slot);
  if (It == Dimms.end ()) {
    It = Dimms.emplace (Slot, &emu::AttachSpdEeprom (P.Smbus, (uint8_t)(0x50 + Slot), Image)).first;
  } else {
    // The slot's EEPROM is already on the bus, so only its contents change; adding another would
    // put two devices at one address.
    It->second->Image = std::move (Image);
  }
  It->second->Reads.clear ();
  // The policy holds the address in 8-bit form, the 7-bit one shifted left: slot 2 at 0x52 is
  // stored as 0xA4.
  Set8 (gSaMiscEarlyBlockGuid, 0x1C + Slot, (uint8_t)((0x50 + Slot) << 1));
  return *It->second;
}

void MemoryInitBed::ClearDimms ()
{
  for (const auto &D : Dimms) {
    // Overrides apply in the order they were added, so this zero replaces the address AttachDimm
    // set earlier, and a later AttachDimm replaces the zero.
    Set8 (gSaMiscEarlyBlockGuid, 0x1C + D.first, 0);
  }
  for (auto &Image : SolderedSpd) {
    Image.clear ();
  }
}

MemoryInitBed::~MemoryInitBed ()
{
  gBed = nullptr;
}

// Values are queued as little-endian bytes, 0x1234 as 0x34, 0x12, and reach the block only while a
// boot runs. Boot does not empty the queue, so they hold for later boots too.
void MemoryInitBed::Set16 (const EFI_GUID &Block, size_t Offset, uint16_t Value)
{
  Overrides.push_back ({ Block, Offset, { (uint8_t)Value, (uint8_t)(Value >> 8) } });
}

void MemoryInitBed::Set32 (const EFI_GUID &Block, size_t Offset, uint32_t Value)
{
  Overrides.push_back ({ Block, Offset, { (uint8_t)Value, (uint8_t)(Value >> 8), (uint8_t)(Value >> 16), (uint8_t)(Value >> 24) } });
}

std::vector<emu::RunResult> MemoryInitBed::Boot ()
{
  // Firmware may reset the platform once on its way (processor straps
  // applied at reset): the boot then starts again on the reset machine.
  std::vector<emu::RunResult>  Results;
  // Repeats only while a module asks for a reset. If the third run asks again, its results are
  // returned as they are, so the caller still sees the reset.
  for (int Attempt = 0; Attempt < 3; Attempt++) {
    if (Attempt != 0) {
      P.Bed.Reboot ();
    }

    PopulateDram ();
    for (unsigned c = 0; c < 2; c++) {
      // The command and control codes' power-on values (as the firmware caches them).
      bool      Lpddr3 = Dram.Spec (c, 0) != nullptr && Dram.Spec (c, 0)->Type == emu::DramType::Lpddr3;
      // This P hides the bed's member P until the end of the loop body.
      uint32_t  P      = Lpddr3 ? 0x60 : 0x40;
      for (uint32_t Group : { 0x1408u, 0x1A08u }) {
        // Fills the register only when it reads zero, so codes already there survive. Two 7-bit
        // fields take the same value: 0x40 gives 0x2040 and 0x60 gives 0x3060.
        if (Mc.Get32 (Group + 0x100 * c) == 0) {
          Mc.Set32 (Group + 0x100 * c, P | (P << 7));
        }
      }
      if (Mc.Get32 (0x1C18 + 0x100 * c) == 0) {
        // The value 0x40 in each of four 7-bit fields.
        Mc.Set32 (0x1C18 + 0x100 * c, 0x8102040);
      }
      if (CommandEyes[c].Enabled) {
        // The clock codes' power-on values too, so that the data eyes (which
        // move with the clocks) stay where they were hidden.
        if (Mc.Get32 (0x180C + 0x100 * c) == 0) {
          Mc.Set32 (0x180C + 0x100 * c, 0x8102040);
        }
        Eye.SetCommandEyes (c, CommandEyes[c]);
      } else {
        // Passing empty eyes removes any that an earlier boot gave the model for this channel.
        Eye.SetCommandEyes (c, emu::CommandEyes{});
      }
    }
    if (BeforeDispatch) {
      BeforeDispatch ();
    }

    // Cleared on each attempt, so after a firmware reset only the last run's snapshots and hook
    // count remain.
    Snapshots.clear ();
    StepHookCalls = 0;
    OriginalHook  = nullptr;
    // The descriptors are members because they must stay valid while the modules run. They are
    // registered before the dispatch, so the probes are in place when the modules install these
    // PPIs.
    mNotify[0] = { EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &gPreMemoryPolicyPpiGuid, ProbeOnPolicy };
    mNotify[1] = { EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &gEfiPeiMasterBootModePpiGuid, ProbeOnBootMode };
    mNotify[2] = { EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                   &gMemoryInitStartedPpiGuid, ProbeOnStarted };
    P.Core.NotifyPpi (mNotify);
    if (!SavedData.empty ()) {
      // Where a later boot phase stores the record; the policy hands it back.
      P.Core.SetVariable (u"MemoryConfig", kMemoryConfigVariable, SavedData);
    }

    Results = P.Core.Dispatch ({ { PolicyTest::ModulePath ("SettingsStorePei"), PolicyTest::kSettingsFile, {} },
                                 { PolicyTest::ModulePath ("PlatformPolicyPreMemPei"), PolicyTest::kPolicyFile, { gSettingsTokenPpiGuid } },
                                 { PolicyTest::ModulePath ("SiliconInitPreMemPei"), kSiliconFile, {} } });
    bool  Reset = false;
    for (const auto &R : Results) {
      Reset |= R.Escaped && R.Reason == "reset";
    }
    if (!Reset) {
      break;
    }
  }
  return Results;
}

// These two devices are given the reset kind by name, and a name the machine lacks is skipped. The
// log is cleared last, so it starts afresh for the next boot.
void MemoryInitBed::Reset (emu::ResetKind Kind)
{
  for (const char *Name : { "mc-registers", "pmc-windows" }) {
    if (auto *Dev = P.Machine.FindDevice (Name)) {
      Dev->Reset (Kind);
    }
  }
  P.Bed.Reboot ();
  P.Machine.ClearLog ();
}

void MemoryInitBed::ApplyOverrides (POLICY_BLOCK_TABLE *Table)
{
  // For the same bytes the later override wins. One whose block is not in the table is skipped
  // without notice.
  for (const auto &O : Overrides) {
    if (uint8_t *Block = FindBlock (Table, O.Block)) {
      std::memcpy (Block + O.Offset, O.Bytes.data (), O.Bytes.size ());
    }
  }
}

void MemoryInitBed::OnStarted ()
{
  Mc.ClearCounts ();
  if (auto *Table = static_cast<POLICY_BLOCK_TABLE *> (P.Core.LocatePpi (gPreMemoryPolicyPpiGuid))) {
    // Blocks that OnPolicy has hidden are no longer found here, so overrides for them were applied
    // only once, in OnPolicy.
    ApplyOverrides (Table);
  }
}

void MemoryInitBed::OnPolicy (POLICY_BLOCK_TABLE *Table)
{
  ApplyOverrides (Table);

  if (auto *Platform = reinterpret_cast<MEMORY_PLATFORM_BLOCK *> (FindBlock (Table, gMemoryPlatformBlockGuid))) {
    for (unsigned Slot = 0; Slot < 4 && Platform->SpdImages != nullptr; Slot++) {
      std::memset (Platform->SpdImages + Slot * SPD_IMAGE_SIZE, 0, SPD_IMAGE_SIZE);
      if (!SolderedSpd[Slot].empty ()) {
        // Copies a full SPD_IMAGE_SIZE, so a soldered image that is not empty must be at least
        // that long. Slots without one stay zeroed.
        std::memcpy (Platform->SpdImages + Slot * SPD_IMAGE_SIZE, SolderedSpd[Slot].data (), SPD_IMAGE_SIZE);
      }
    }
    // Saved before the probe's hook replaces it; in the other order OnStep would end up calling
    // itself.
    OriginalHook = Platform->Callbacks.CheckpointHook;
    Platform->Callbacks.CheckpointHook = ProbeStepHook;
  }

  for (const auto &Guid : HiddenBlocks) {
    if (uint8_t *Block = FindBlock (Table, Guid)) {
      // Only the GUID changes. The length and the block count stay, so a walk of the table still
      // steps over the hidden block to those behind it. This must follow the overrides and the
      // platform block's changes, which find their blocks by GUID.
      reinterpret_cast<POLICY_BLOCK_HEADER *> (Block)->Guid.Data1 ^= 0xFFFFFFFF;
    }
  }
}

UINT32 MemoryInitBed::OnStep (VOID *Data, UINT32 StepId, UINT32 Reserved)
{
  StepHookCalls++;
  // The board is wired as its policy describes: the DRAM byte behind each lane.
  const auto  *Record = static_cast<const MEMORY_INIT_DATA *> (Data);
  for (unsigned Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    emu::BoardSwizzle  Swizzle;
    std::memcpy (Swizzle.DqsMap.data (), Record->Inputs.Channel[Channel].DqsMap, Swizzle.DqsMap.size ());
    Dram.SetSwizzle (Channel, Swizzle);
    // Each LPDDR3 clock pair times the bytes the board's map gives it.
    for (unsigned Clock = 0; Clock < 2; Clock++) {
      for (unsigned Lane = 0; Lane < 8; Lane++) {
        // Bit n of the mask stands for lane n: 0x0F gives lanes 0-3 to this clock. A lane named in
        // both masks ends on clock 1, which is set last.
        if ((Record->Inputs.Channel[Channel].DqByteMap[Clock] >> Lane) & 1) {
          Dram.SetLaneClock (Channel, Lane, Clock);
        }
      }
    }
  }
  // Runs before the snapshot below, so At called from it does not yet see this step, only those
  // already taken.
  if (BeforeStep) {
    BeforeStep (StepId);
  }
  if (SnapshotSteps.count (StepId) != 0) {
    // The record goes on changing after this step, so it is copied whole. A step reached again in
    // the same run overwrites its earlier copy.
    Snapshot  &S = Snapshots[StepId];
    S.Bytes.assign ((const uint8_t *)Data, (const uint8_t *)Data + MEMORY_INIT_DATA_SIZE);
    S.McReads  = Mc.Reads ();
    S.McWrites = Mc.Writes ();
  }
  return OriginalHook != nullptr ? OriginalHook (Data, StepId, Reserved) : 0;
}

// Null when the step was not listed in SnapshotSteps or not reached. The pointer refers into
// Snapshots and must not be kept across another Boot.
const MEMORY_INIT_DATA *MemoryInitBed::At (uint32_t StepId) const
{
  auto  It = Snapshots.find (StepId);
  return It == Snapshots.end () ? nullptr : It->second.Data ();
}

std::vector<uint16_t> MemoryInitBed::MemoryCheckpoints () const
{
  // The machine keeps its progress codes across boots: this run's start at
  // the last 0xDD00.
  std::vector<uint16_t>  Codes;
  // Codes 0xDD00, 0xDD1E, 0xDD00, 0xDD26 give 0xDD00, 0xDD26: each 0xDD00 drops what came before
  // and is itself the first entry. Without one the result is empty.
  for (const auto &Code : P.Machine.PostCodes ()) {
    if (Code.Width != 2) {
      continue;
    }
    if (Code.Value == 0xDD00) {
      Codes.clear ();
    }
    if (!Codes.empty () || Code.Value == 0xDD00) {
      Codes.push_back ((uint16_t)Code.Value);
    }
  }
  return Codes;
}

bool MemoryInitBed::StatusCodeReported (uint32_t Value) const
{
  for (const auto &S : P.Core.StatusCodes ()) {
    if (S.Value == Value && S.Type == 2) {
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> MemoryInitBed::SavedRecord () const
{
  // What the boot published for a later phase to store, when it got that far.
  auto  Published = P.Core.GuidHobs (gSavedTrainingDataHobGuid);
  // The last HOB counts when there are several. Its length is checked before the record's own Size
  // field is read and the bytes are copied.
  if (!Published.empty () && Published.back ().second >= SAVED_TRAINING_DATA_SIZE) {
    const auto  *Bytes = static_cast<const uint8_t *> (Published.back ().first);
    if (reinterpret_cast<const SAVED_TRAINING_DATA *> (Bytes)->Size == SAVED_TRAINING_DATA_SIZE) {
      return std::vector<uint8_t> (Bytes, Bytes + SAVED_TRAINING_DATA_SIZE);
    }
  }

  // This fallback needs step 0x42 in SnapshotSteps, where it is by default.
  const MEMORY_INIT_DATA  *D = At (0x42);
  if (D == nullptr || D->Saved.Size != SAVED_TRAINING_DATA_SIZE) {
    return {};
  }
  const auto  *Bytes = reinterpret_cast<const uint8_t *> (&D->Saved);
  return std::vector<uint8_t> (Bytes, Bytes + SAVED_TRAINING_DATA_SIZE);
}

std::vector<uint8_t> MemoryInitBed::MakeSavedData (const MEMORY_INIT_DATA &From) const
{
  std::vector<uint8_t>  Bytes (SAVED_TRAINING_DATA_SIZE, 0);
  auto  *Saved = reinterpret_cast<SAVED_TRAINING_DATA *> (Bytes.data ());
  Saved->Size         = SAVED_TRAINING_DATA_SIZE;
  Saved->CpuFamily    = From.Inputs.CpuFamily;
  Saved->SteppingCode = From.Inputs.SteppingCode;
  Saved->CpuType      = From.Inputs.CpuType;
  std::memcpy (Saved->Version, From.Outputs.Version, 4);
  // The snapshot holds only the block's address, so the CRC covers the policy block as it is in
  // memory now. Call this while that boot's memory is still in place, before a Reset or another
  // Boot.
  const auto  *Block = reinterpret_cast<const uint8_t *> ((uintptr_t)From.Inputs.MemoryBlock);
  Saved->ConfigCrc = Crc32 (Block, MEMORY_BLOCK_SIZE);
  // Computed last, when the other fields are filled in; changing a covered byte afterwards makes
  // it stale. Fields not set above stay zero, so the record carries no training results.
  Saved->Crc       = Crc32 (Bytes.data () + SAVED_TRAINING_DATA_CRC_OFFSET, SAVED_TRAINING_DATA_CRC_LENGTH);
  return Bytes;
}

}  // namespace MemoryInitTest
