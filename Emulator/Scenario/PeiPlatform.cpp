/** @file
  The whole pre-EFI platform: machine, devices, flash volumes, board data
  and the boot through the PEI core's dispatcher.
**/
#include <PeiPlatform.h>
#include <HostFile.h>

#include <Devices/CpuMailboxes.h>
#include <Devices/Dram.h>
#include <Devices/DramStore.h>
#include <Devices/DmiLink.h>
#include <Devices/EyeModel.h>
#include <Devices/HeciFunctions.h>
#include <Devices/HostBridgeWindows.h>
#include <Devices/McRegisters.h>
#include <Devices/McTestEngine.h>
#include <Devices/MemoryClock.h>
#include <Devices/MePeer.h>
#include <Devices/PchAcpiIo.h>
#include <Devices/PchFabric.h>
#include <Devices/PchGpio.h>
#include <Devices/PchPcieControllers.h>
#include <Devices/PchPmcWindows.h>
#include <Devices/PchRootPort.h>
#include <Devices/PchSmbus.h>
#include <Devices/PchSpiFlash.h>
#include <Devices/SerialIoI2c.h>
#include <Devices/SpdEeprom.h>
#include <Devices/SpdImageGenerator.h>
#include <Devices/SpiFlashImageGenerator.h>
#include <Devices/SuperIo.h>
#include <Devices/Tpm.h>
#include <Devices/TxtPublicSpace.h>
#include <FirmwareVolumeBuilder.h>
#include <Guid/MemoryInitHobs.h>
#include <Guid/MemoryPlatformBlock.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Guid/SettingsStoreHobs.h>
#include <Guid/SetupVariables.h>
#include <Machine/ApTrampoline.h>
#include <Machine/Machine.h>
#include <PeiStandIns.h>
#include <PeiTestBed.h>
#include <Ppi/MemoryInit.h>
#include <Ppi/PlatformWatchdog.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Ppi/SettingsToken.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/BoardPolicy.h>
#include <Settings/SettingsFixtures.h>
#include <VirtualClock.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace emu {

namespace {

// Where the volumes lie in the flash.  The settings store's and the
// post-memory volume's addresses are the ones the modules know; the
// pre-memory volume is the one SEC hands to the PEI core.
constexpr uint64_t  kPreMemoryVolume  = 0xFF900000ULL;
constexpr uint64_t  kPreMemoryLimit   = 0xFFD90000ULL;
constexpr uint64_t  kSettingsVolume   = SETTINGS_STORE_VOLUME_BASE;
constexpr uint64_t  kSettingsSize     = 0x20000;
constexpr uint64_t  kPostMemoryVolume = 0xFFE60000ULL;
constexpr uint64_t  kFlashTop         = 0x100000000ULL;

constexpr uint8_t   kCmosFlagOffset = 0x6F;     // the boot-flag byte (settings token 2)

// Trusted execution: the BIOS module's and the second module's files, the
// "Setup" choices that turn it on (0x5C0 and 0xF7F set, 0x6D9 clear), the
// production fuse of the TXT space (register 0x200 bit 31).
constexpr EFI_GUID  kBiosAcmFile   = { 0x2D27C618, 0x7DCD, 0x41F5, { 0xBB, 0x10, 0x21, 0x16, 0x6B, 0xE7, 0xE1, 0x43 } };
constexpr EFI_GUID  kSinitFile     = { 0xD1E59F50, 0xE8C3, 0x4545, { 0xBF, 0x61, 0x11, 0xF0, 0x02, 0x23, 0x3C, 0x97 } };
constexpr EFI_GUID  kAcmVolumeName = { 0x6B0D3A52, 0x1C9E, 0x4F70, { 0x8A, 0x37, 0x52, 0xE1, 0x0C, 0x94, 0x6D, 0x2B } };
constexpr uint64_t  kAcmVolumeLimit = 0xFFE60000ULL;
constexpr uint32_t  kSinitBytes    = 0x1000;
constexpr uint32_t  kTxtProductionFuse = 0x80000000u;

// PEIM file names.
constexpr EFI_GUID  kSettingsFile      = { 0x6D1B0C9E, 0x3A41, 0x4F27, { 0x88, 0x2B, 0x7F, 0x10, 0x3C, 0x55, 0xE4, 0x09 } };
constexpr EFI_GUID  kPolicyPreMemFile  = { 0x3A1B9C2D, 0x7E04, 0x4F61, { 0x9B, 0x25, 0x0C, 0x8D, 0x41, 0x6E, 0x72, 0xA3 } };
constexpr EFI_GUID  kSiliconPreMemFile = { 0x3F1B5C2A, 0x77D0, 0x4E61, { 0x9A, 0x42, 0x15, 0x0C, 0x6B, 0x83, 0x20, 0x11 } };
constexpr EFI_GUID  kPolicyPostMemFile = { 0x5C0E2D7A, 0x91B3, 0x4E08, { 0xA6, 0x1F, 0x3D, 0x72, 0xC4, 0x0B, 0x9E, 0x15 } };
constexpr EFI_GUID  kSiliconPostMemFile = { 0x3A7E51C2, 0x6D04, 0x4B9F, { 0x8E, 0x21, 0x5C, 0x90, 0xA7, 0x3D, 0x1B, 0x64 } };
constexpr EFI_GUID  kPreMemoryVolumeName = { 0x8F2E4C61, 0x1B7A, 0x4D03, { 0x9E, 0x55, 0x27, 0xC1, 0x6A, 0x08, 0xB3, 0x4D } };
constexpr EFI_GUID  kPostMemoryVolumeName = { 0x2C95E7A0, 0x64F1, 0x4A3B, { 0x8D, 0x12, 0x5E, 0x0B, 0x93, 0x7C, 0x41, 0xA6 } };

std::vector<uint8_t> ReadFile (const std::string &Path)
{
  std::ifstream  In (Path, std::ios::binary);
  return std::vector<uint8_t> ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
}

// A PEIM file with the image at Path in a compression section.  The
// sanitizers' images take a while to compress, so each is compressed once
// a process (the same file with the same bytes).
fw::fv::FfsFile CompressedPeim (const EFI_GUID &Name, const std::u16string &UiName, const std::string &Path,
                                const fw::fv::Bytes &Depex)
{
  struct Kept {
    std::vector<uint8_t>  Image;
    fw::fv::Bytes         Depex;
    fw::fv::FfsFile       File;
  };
  static std::map<std::pair<std::string, std::u16string>, Kept>  Cache;

  std::vector<uint8_t>  Image = Path.empty () ? std::vector<uint8_t> () : ReadFile (Path);
  auto                  It    = Cache.find ({ Path, UiName });
  if (It == Cache.end () || It->second.Image != Image || It->second.Depex != Depex ||
      std::memcmp (&It->second.File.Name, &Name, sizeof (Name)) != 0) {
    fw::fv::FfsFile  File = fw::fv::CompressedPeimFile (Name, UiName, Image, Depex);
    It = Cache.insert_or_assign ({ Path, UiName }, Kept{ std::move (Image), Depex, std::move (File) }).first;
  }
  return It->second.File;
}

uint8_t *FindBlock (POLICY_BLOCK_TABLE *Table, const EFI_GUID &Guid)
{
  auto    *Base   = reinterpret_cast<uint8_t *> (Table);
  size_t  Offset  = POLICY_BLOCK_TABLE_HEADER_SIZE;
  for (UINT32 i = 0; i < Table->BlockCount && Offset + sizeof (POLICY_BLOCK_HEADER) <= Table->Header.Length; i++) {
    auto  *Header = reinterpret_cast<POLICY_BLOCK_HEADER *> (Base + Offset);
    if (std::memcmp (&Header->Guid, &Guid, sizeof (Guid)) == 0) {
      return Base + Offset;
    }
    if (Header->Length == 0) {
      break;
    }
    Offset += Header->Length;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string> &PeiPlatformModules ()
{
  static const std::vector<std::string>  Names = { "SettingsStorePei", "PlatformPolicyPreMemPei", "SiliconInitPreMemPei",
                                                   "PlatformPolicyPostMemPei", "SiliconInitPostMemPei" };
  return Names;
}

const char *BootKindName (PeiBootKind Kind)
{
  switch (Kind) {
    case PeiBootKind::Cold:     return "cold";
    case PeiBootKind::Fast:     return "fast";
    case PeiBootKind::Warm:     return "warm";
    case PeiBootKind::S3:       return "s3";
    case PeiBootKind::Defaults: return "defaults";
    case PeiBootKind::RtcLost:  return "rtc-lost";
  }
  return "?";
}

const char *MemoryKindName (PeiMemoryKind Kind)
{
  switch (Kind) {
    case PeiMemoryKind::Ddr4:              return "ddr4";
    case PeiMemoryKind::Ddr4TwoPerChannel: return "ddr4-2dpc";
    case PeiMemoryKind::Lpddr3:            return "lpddr3";
    case PeiMemoryKind::Ddr3l:             return "ddr3l";
    case PeiMemoryKind::None:              return "none";
  }
  return "?";
}

const char *FaultName (PeiFault Fault)
{
  switch (Fault) {
    case PeiFault::None:             return "none";
    case PeiFault::RefusedDimm:      return "refused-dimm";
    case PeiFault::NarrowEye:        return "narrow-eye";
    case PeiFault::DamagedSavedData: return "damaged-saved-data";
    case PeiFault::Watchdog:         return "watchdog";
  }
  return "?";
}

const char *MemoryErrorName (uint32_t Value)
{
  switch (Value) {
    case 0x00050000: return "(memory error)";
    case 0x00051004: return "(memory: SPD failure, no usable memory)";
    case 0x00051009: return "(memory: no DIMM detected)";
    default:         return "";
  }
}

unsigned SpdDataRate (const std::vector<uint8_t> &Spd)
{
  if (Spd.size () < 256) {
    return 0;
  }
  uint8_t  Type       = Spd[2];
  bool     Ddr3Layout = Type == 0x0B || Type == 0xF1;
  // Shortest clock period: medium time-base units of 125 ps plus a signed
  // fine correction in ps.
  int       TckPs = Ddr3Layout ? Spd[12] * 125 + (int8_t)Spd[34] : Spd[18] * 125 + (int8_t)Spd[125];
  unsigned  Rate  = TckPs > 0 ? (unsigned)(2000000 / TckPs) : 0;
  for (unsigned Grade : { 800u, 1066u, 1333u, 1600u, 1866u, 2133u, 2400u, 2666u, 2933u, 3200u }) {
    if (Rate + 10 >= Grade && Rate <= Grade + 10) {
      Rate = Grade;     // the speed grade the period stands for
    }
  }
  return Rate;
}

// True when the CRC-16 of every block the image's layout protects matches
// (DDR3 layout: bytes 0-116 or 0-125 as byte 0 bit 7 says; DDR4 layout:
// bytes 0-125 and 128-253); other types carry none the memory code checks.
static bool SpdCrcMatches (const std::vector<uint8_t> &Spd)
{
  auto  Block = [&] (size_t At, size_t Covered) {
    uint16_t  Crc = SpdCrc16 (Spd.data () + At, Covered);
    return (Spd[At + 126] | (Spd[At + 127] << 8)) == Crc;
  };
  if (Spd.size () < 256) {
    return true;
  }
  switch (Spd[2]) {
    case 0x0B:
    case 0xF1:
      return Block (0, ((Spd[0] & 0x80) != 0) ? 117 : 126);
    case 0x0C:
    case 0x0F:
      return Block (0, 126) && Block (128, 126);
    default:
      return true;
  }
}

std::string DescribeSpd (const std::vector<uint8_t> &Spd)
{
  if (Spd.size () < 256) {
    return "no SPD image";
  }
  uint8_t  Type = Spd[2];
  bool     Ddr4 = Type == 0x0C, Ddr3 = Type == 0x0B, Lpddr3 = Type == 0x0F || Type == 0xF1;
  bool     Ddr3Layout = Ddr3 || Type == 0xF1;
  if (!Ddr4 && !Ddr3 && !Lpddr3) {
    char  Text[96];
    std::snprintf (Text, sizeof (Text), "SPD type 0x%02X: refused, not DDR3, DDR4 or LPDDR3", Type);
    return Text;
  }
  unsigned     Module   = Spd[3] & 0x0F;
  uint8_t      Org      = Spd[Ddr3Layout ? 7 : 12];
  unsigned     Width    = 4u << (Org & 7);
  unsigned     Ranks    = ((Org >> 3) & 7) + 1;
  unsigned     BusCode  = Spd[Ddr3Layout ? 8 : 13] & 7;
  static const unsigned  kDensityMb[] = { 256, 512, 1024, 2048, 4096, 8192, 16384, 32768 };
  unsigned     Density  = kDensityMb[Spd[4] & 7];
  unsigned     Rate     = SpdDataRate (Spd);
  const char   *ModuleName = Module == 1 ? "registered DIMM" : Module == 2 ? "unbuffered DIMM" : Module == 3 ? "SO-DIMM"
                           : (Module == 7 || Module == 0x0E) ? "memory down" : Module == 8 || Module == 9 ? "72-bit SO-DIMM"
                           : "module";
  char         Part[21] = {};
  if (!Ddr3Layout && Spd.size () >= 349) {
    std::memcpy (Part, &Spd[329], 20);
  }
  for (int i = (int)sizeof (Part) - 2; i >= 0 && (Part[i] == ' ' || Part[i] == 0); i--) {
    Part[i] = 0;
  }
  for (char &Ch : Part) {
    Ch = (Ch != 0 && (Ch < 0x20 || Ch > 0x7E)) ? '?' : Ch;
  }
  char  Text[192];
  std::snprintf (Text, sizeof (Text), "%s %s (type 0x%X), x%u devices of %u %s, %u rank%s, %u MT/s%s%s",
                 Ddr4 ? "DDR4" : Ddr3 ? "DDR3" : "LPDDR3", ModuleName, Module, Width, Density >= 1024 ? Density / 1024 : Density,
                 Density >= 1024 ? "Gb" : "Mb", Ranks, Ranks == 1 ? "" : "s", Rate, Part[0] != 0 ? ", part " : "", Part);
  std::string  Out = Text;
  //
  // What the memory code takes: module types by DRAM type, 64-bit modules
  // of at most two ranks, DDR3 only at 1.35 V.
  //
  bool  Accepted = Module == 2 || Module == 3 || ((Module == 7 || Module == 0x0E) && Lpddr3) || (Module == 8 && Ddr3) ||
                   (Module == 9 && Ddr4);
  if (!Accepted) {
    return Out + ": refused, a " + ModuleName + " is not a module the controller drives";
  }
  if ((Org & 7) > 3) {
    return Out + ": refused, no such device width";
  }
  if (BusCode != 3) {
    return Out + ": refused, not a 64-bit module";
  }
  if (Ranks > 2) {
    return Out + ": refused, more than two ranks";
  }
  if (Ddr3 && (Spd[6] & 2) == 0) {
    return Out + ": refused, DDR3 that does not run at 1.35 V";
  }
  return Out;
}

// ---------------------------------------------------------------------------
// The variable file.
// ---------------------------------------------------------------------------

bool LoadVariableFile (const std::string &Path, std::vector<PeiPlatformOptions::Variable> *Variables, std::string *Error)
{
  fw::VariableFileRules            Rules;
  std::vector<fw::StoredVariable>  Stored;
  Rules.MaxFileBytes = 4u << 20;    // no larger than a variable store
  if (!fw::LoadVariableFile (Path, Rules, &Stored, Error)) {
    return false;
  }
  Variables->clear ();
  for (fw::StoredVariable &S : Stored) {
    Variables->push_back ({ std::move (S.Name), S.Guid, S.Attributes, std::move (S.Data) });
  }
  return true;
}

bool SaveVariableFile (const std::string &Path, const std::vector<PeiPlatformOptions::Variable> &Variables,
                       std::string *Error)
{
  std::vector<fw::StoredVariable>  Stored;
  for (const auto &V : Variables) {
    if ((V.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0 || V.Name.empty () || V.Data.empty ()) {
      continue;
    }
    Stored.push_back ({ V.Name, V.Guid, V.Attributes, V.Data });
  }
  return fw::SaveVariableFile (Path, Stored, Error);
}

// ---------------------------------------------------------------------------
// The machine and its devices.
// ---------------------------------------------------------------------------

namespace {

// DIMMs whose data eye is too narrow to train: the strobes arrive and the
// receive windows open as on a good module, but every data bit of every
// lane reads wrong at every delay and reference the controller tries.
class NarrowDataEye : public TestEngineEye {
public:
  void BitErrors (unsigned, unsigned, bool, uint32_t Counts[9][8]) override
  {
    for (unsigned Byte = 0; Byte < 9; Byte++) {
      for (unsigned Bit = 0; Bit < 8; Bit++) {
        Counts[Byte][Bit] = std::max<uint32_t> (Counts[Byte][Bit], 0x7FFFFF);
      }
    }
  }
};

// The hidden eyes of the board's memory, which the memory code finds only
// through the lanes' samples, the test engine's errors and the DRAMs'
// answers:
//
//  - Command eyes on every channel, each centre off the codes' power-on
//    values (those the controller takes at every reset) but inside the
//    wider mode-register eye around them; the data eyes move with the
//    clocks that time them.  DDR3 and DDR4: per command group and rank, on
//    the rank's clock.  LPDDR3: each clock pair a few codes off its
//    power-on value, either way, each half of the command bus and each
//    rank's chip select with its own centre; the lanes follow the clock
//    pair the board's byte map gives them.
//  - The read strobes' arrival, hidden from the start: CL clocks after the
//    read, both ways (the round trip the receive-enable training starts
//    from), and a part of a clock more for each byte, channel and rank.
//  - Each rank's read and write eyes of its module's speed grade
//    (SpeedGradeEye), hidden a few steps off the points each lane holds as
//    the read side's training starts (the sense-amplifier step, before any
//    read timing or reference moved) and as write levelling starts, then
//    kept for the life of the machine: every later training, fast, warm
//    and S3 boot meets them.  A
//    boot that restores the training of an earlier run (saved data) before
//    any training of this machine meets them where that training left the
//    lanes.  A write eye sits at one launch of the strobe: the whole clocks
//    of the rank's write cycle count as the DRAMs capture them, so a lane
//    that levels a clock off its neighbours (an LPDDR3 clock pair moved
//    earlier wraps its lanes' leveling run) meets its eye in the cycle the
//    write-cycle search gives it.
//  - The command rate brings the read data back earlier by the clocks the
//    rate switch takes off the round trip (not on LPDDR3, which has none).
class PlatformEyes : public EyeModel {
public:
  static constexpr uint16_t  kSenseAmpStep       = 0xDD29;
  static constexpr uint16_t  kWriteLevellingStep = 0xDD2C;
  static constexpr uint16_t  kRestoreStep        = 0xDD43;

  PlatformEyes (McRegisters &Mc, McTestEngine &Engine, Dram &Drams) : EyeModel (Mc, Engine), mMc (Mc), mDrams (Drams)
  {
    WriteCyclesCount = true;
    SetDram (&Drams);
    ConnectCommands (Drams);
  }

  /// The eye of a rank's module.
  void SetModuleEye (unsigned Channel, unsigned Rank, const DataEye &Eye)
  {
    mModule[Channel & 1][Rank & 3] = Eye;
  }

  /// The hidden command eyes of a channel of DDR3 or DDR4: positions are
  /// code - the rank's clock code (power-on 0).
  static CommandEyes HiddenCommandEyes (unsigned Channel)
  {
    CommandEyes  E;
    E.Enabled = true;
    for (double &h : E.GroupHalf) {
      h = 24;
    }
    for (double &h : E.ControlHalf) {
      h = 24;
    }
    E.Group[1] = 5 - (double)Channel;
    E.Group[2] = E.Group[3] = -6 + 2.0 * Channel;
    for (unsigned r = 0; r < 4; r++) {
      E.Control[r] = ((r & 1) != 0) ? -4 : 3 + (double)Channel;
    }
    return E;
  }

  /// The hidden command eyes of a channel of LPDDR3: clock pair 0 a few
  /// codes before its power-on 0x40, pair 1 a few after (the command-bus
  /// training moves them apart, one of them earlier); the first half of
  /// the command bus (group 2's first code and group 3) before the
  /// commands' power-on 0x60, the second half (group 2's second code and
  /// group 1) after it; each rank's chip select off the control codes'
  /// 0x40.  Positions are codes, each taken against its clock pair's
  /// centre.
  static CommandEyes HiddenLpddr3CommandEyes (unsigned Channel)
  {
    CommandEyes  E;
    E.Enabled = true;
    for (double &h : E.GroupHalf) {
      h = 24;
    }
    for (double &h : E.ControlHalf) {
      h = 24;
    }
    E.Clock[0] = 0x40 - 3 - (double)Channel;
    E.Clock[1] = 0x40 + 2 + (double)Channel;
    E.Group[2] = E.Group[3] = 0x56 + 2.0 * Channel;
    E.Group[0] = E.Group[1] = 0x69 - (double)Channel;
    for (unsigned r = 0; r < 4; r++) {
      E.Control[r] = ((r & 1) != 0) ? 0x45 : 0x3A + (double)Channel;
    }
    return E;
  }

  /// The lowest present rank's devices of a channel (null: no memory).
  const DramRankSpec *FirstRank (unsigned Channel) const
  {
    const DramRankSpec  *Spec = nullptr;
    for (unsigned r = 0; r < 4 && Spec == nullptr; r++) {
      Spec = mDrams.Spec (Channel, r);
    }
    return Spec;
  }

  /// Before each boot: the command, control and clock codes at their
  /// power-on values where a reset cleared them and the command eyes of
  /// every channel with memory, their clocks taken as they stand now.
  void PowerOn ()
  {
    mSeen     = mMc.Checkpoints ().size ();
    mRestored = false;
    mHidden   = false;
    for (unsigned c = 0; c < 2; c++) {
      mHidden |= FirstRank (c) != nullptr;
    }
    CommandRateMovesReads = true;
    for (unsigned c = 0; c < 2; c++) {
      const DramRankSpec  *Spec = FirstRank (c);
      if (Spec == nullptr) {
        SetCommandEyes (c, CommandEyes{});
        continue;
      }
      bool      Lpddr3  = Spec->Type == DramType::Lpddr3;
      uint32_t  Command = Lpddr3 ? 0x60 : 0x40;
      for (uint32_t Group : { 0x1408u, 0x1A08u }) {
        if (mMc.Get32 (Group + 0x100 * c) == 0) {
          mMc.Set32 (Group + 0x100 * c, Command | (Command << 7));
        }
      }
      for (uint32_t Codes : { 0x1C18u, 0x180Cu }) {
        if (mMc.Get32 (Codes + 0x100 * c) == 0) {
          mMc.Set32 (Codes + 0x100 * c, 0x8102040);
        }
      }
      SetCommandEyes (c, Lpddr3 ? HiddenLpddr3CommandEyes (c) : HiddenCommandEyes (c));
      Arrive (c);
    }
  }

  /// Whether the training meets hidden eyes (a board with memory).
  bool HiddenFromTheStart () const { return mHidden; }
  /// Whether the data eyes are hidden yet (write levelling of a first training places them).
  bool Placed () const { return mPlaced; }

  void BitErrors (unsigned Channel, unsigned Rank, bool Written, uint32_t Counts[9][8]) override
  {
    if (mHidden && !mPlaced && mRestored) {
      // A boot that restores a training before this machine trained: the
      // lanes hold what a training of this machine found.
      Place (false);
    }
    EyeModel::BitErrors (Channel, Rank, Written, Counts);
  }

  void BeforeRead (uint32_t Offset, unsigned Width) override
  {
    if (mHidden) {
      Watch ();
    }
    EyeModel::BeforeRead (Offset, Width);
  }

  void AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value) override
  {
    EyeModel::AfterWrite (Offset, Width, Value);
    if (!mHidden) {
      return;
    }
    Watch ();
    if ((Width == 4) && ((Offset & ~0x400u) == kLatencies)) {
      Arrive ((Offset >> 10) & 1);
    }
  }

private:
  static constexpr uint32_t  kLatencies = 0x4070;    // the channel's CAS latency in bits 16-20

  McRegisters  &mMc;
  Dram         &mDrams;
  DataEye      mModule[2][4] = {};
  bool         mHidden = false;      // the board has memory: its eyes are hidden from the start
  bool         mPlaced = false;      // the data eyes are hidden (kept from then on)
  bool         mRestored = false;    // the boot restores a training (fast, warm, S3)
  bool         mReadsPlaced = false; // the read eyes are hidden (as the read side's training starts)
  size_t       mSeen = 0;

  // The memory code's steps as it reports them: write levelling is about
  // to start, or the boot restores a training.
  void Watch ()
  {
    const auto  &Steps = mMc.Checkpoints ();
    if (Steps.size () == mSeen) {
      return;
    }
    mSeen = Steps.size ();
    mRestored |= (Steps.back () == kRestoreStep);
    if (!mPlaced && !mReadsPlaced && (Steps.back () == kSenseAmpStep)) {
      // The read side's training starts: its eyes are hidden now, before
      // any step has moved the read timing or reference.
      mReadsPlaced = true;
      PlaceChannel (0, true, true, false);
      PlaceChannel (1, true, true, false);
    }
    if (!mPlaced && (Steps.back () == kWriteLevellingStep)) {
      Place (true);
    }
  }

  // Every rank's read strobes of a channel: CL clocks after the read, both
  // ways, and a hidden part of a clock more.
  void Arrive (unsigned Channel)
  {
    int  Cl = (int)((mMc.Get32 (kLatencies + 0x400 * Channel) >> 16) & 0x1F);
    for (unsigned Rank = 0; Rank < 4; Rank++) {
      for (unsigned Byte = 0; Byte < kLanes; Byte++) {
        SetArrival (Channel, Rank, Byte, 64 * (31 + 2 * Cl) + 0x50 + 3 * (int)Byte + 5 * (int)Channel + 2 * (int)Rank);
      }
    }
  }

  void Place (bool Off)
  {
    mPlaced = true;
    PlaceChannel (0, Off, !mReadsPlaced, true);
    PlaceChannel (1, Off, !mReadsPlaced, true);
    mReadsPlaced = true;
  }

  // Every present rank's read eyes (Reads) and write eyes (Writes) of a
  // channel around the lanes' present points, or (Off) a few steps off
  // them, each lane by its own amount.
  void PlaceChannel (unsigned Channel, bool Off, bool Reads, bool Writes)
  {
    for (unsigned Rank = 0; Rank < 4; Rank++) {
      if (mModule[Channel][Rank].HalfTiming <= 0) {
        continue;
      }
      for (unsigned Byte = 0; Byte < Lanes; Byte++) {
        DataEye  W = mModule[Channel][Rank], R = mModule[Channel][Rank];
        W.Enabled = R.Enabled = true;
        W.Timing  = WriteTiming (Channel, Rank, Byte, 0) - ClockMove (Channel, Rank, Byte);
        W.Vref    = WriteReference (Channel, Rank, Byte);
        R.Timing  = ReadTiming (Channel, Rank, Byte, 0, 0);
        R.Vref    = ReadReference (Channel, Rank, Byte, 0);
        if (Off) {
          W.Timing += 2 + (int)(Byte + Channel) % 4;
          W.Vref   += 2;
          R.Timing += 3 - (int)(Byte + 2 * Channel) % 4;
          R.Vref   += 2;
        } else {
          for (unsigned Bit = 0; Bit < 8; Bit++) {
            W.Skew[Bit] = (int)std::lround (WriteTiming (Channel, Rank, Byte, Bit) - WriteTiming (Channel, Rank, Byte, 0));
            R.Skew[Bit] = (int)std::lround (ReadTiming (Channel, Rank, Byte, Bit, 0) - R.Timing);
          }
        }
        if (Reads) {
          SetReadEye (Channel, Rank, Byte, R);
        }
        if (Writes) {
          SetWriteEye (Channel, Rank, Byte, W);
        }
      }
    }
  }
};

}  // namespace

struct PeiPlatform::State {
  explicit State (const PeiPlatformOptions &O);

  PeiPlatformOptions          Options;
  bool                        Lp;
  MachineDescription          Description;
  PeiTestBed                  Bed;
  Machine                     &M;
  PchGpio                     &Gpio;
  PchPmcWindows               &Pmc;
  PchAcpiIo                   &Acpi;
  HostBridgeWindows           &Host;
  PchPcieControllers          &Pcie;
  PchRootPorts                &RootPorts;
  PchSmbus                    &Smbus;
  SerialIoI2c                 &I2c4;
  I2cRegisterDevice           Regulators[4] = { I2cRegisterDevice (0x3A), I2cRegisterDevice (0x10),
                                                I2cRegisterDevice (0x3C), I2cRegisterDevice (0x13) };
  I2cRegisterDevice           Expander{ 0x22 };
  McRegisters                 &Mc;
  CpuMailboxes                &Mailboxes;
  PchFabric                   &Fabric;
  HeciFunctions               &Heci;
  TxtPublicSpace              &Txt;
  Tpm                         &TpmDevice;
  PchSpiFlash                 &Spi;
  DramStore                   &Store;
  DmiLink                     &Dmi;
  SuperIo                     &Sio;
  Dram                        Drams{ Mc };
  McTestEngine                Engine{ Mc, Drams, &M };
  PlatformEyes                Eyes{ Mc, Engine, Drams };
  MemoryClock                 Clock{ Mc };
  std::unique_ptr<MePeer>     Peer;
  GraphicsStandIn             Graphics;
  NarrowDataEye               NarrowEye;
  std::unique_ptr<ApTrampoline>  Trampoline;   // TXT: the APs restarted after the module

  // The SPD image of each slot (2 x channel + DIMM): on the SMBus for
  // DIMMs, handed over by the board for soldered memory.
  std::vector<uint8_t>        SlotImage[4];
  bool                        Soldered = false;
  std::vector<SpdEeprom *>    Eeproms;

  EFI_PEI_NOTIFY_DESCRIPTOR   BoardNotify[2]{};
  std::vector<PeiPlatformOptions::Variable>  Nv;   // the non-volatile variables of the next boot

  void SetUpBoard ();
  void WriteFlash ();
  void PopulateDram ();
  void StartCore ();
  void ApplyBoardMemory (POLICY_BLOCK_TABLE *Table);
};

namespace {

PeiPlatform::State  *gState;

EFI_STATUS EFIAPI OnPreMemoryPolicy (EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *Ppi)
{
  gState->ApplyBoardMemory (static_cast<POLICY_BLOCK_TABLE *> (Ppi));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnMemoryInitStarted (EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *)
{
  if (auto *Table = static_cast<POLICY_BLOCK_TABLE *> (gState->Bed.Core.LocatePpi (gPreMemoryPolicyPpiGuid))) {
    gState->ApplyBoardMemory (Table);
  }
  return EFI_SUCCESS;
}

//
// The board's memory-data function (PCD 6): the memory PCDs of the board.
//
bool  gBoardLp;

EFI_STATUS EFIAPI BoardMemoryData (VOID *BoardInfo)
{
  PeiCore  &Core = *PeiCore::Current ();

  Core.SetPcd<uint8_t> (0x17, gBoardLp ? 0x11 : 0);
  Core.SetPcd<uint16_t> (0x18, 0);
  Core.SetPcd<uint8_t> (0x9D, 1);
  Core.SetPcd<uint8_t> (0x1F, 1);
  Core.SetPcd<uint8_t> (0x24, 0);
  for (unsigned Token = 0x07; Token <= 0x16; Token++) {
    Core.SetPcd<uint32_t> (Token, 0);     // no HSIO tuning tables on this board
  }
  Core.SetPcd<uint8_t> (0x98, gBoardLp ? 1 : 0);
  Core.SetPcd<uint8_t> (0x99, 1);
  Core.SetPcd<uint8_t> (0x9A, 0);
  Core.SetPcd<uint8_t> (0x9B, gBoardLp ? 1 : 0);
  Core.SetPcd<uint8_t> (0x9E, 1);
  return EFI_SUCCESS;
}

}  // namespace

PeiPlatform::State::State (const PeiPlatformOptions &O)
  : Options (O),
    Lp (!O.Desktop),
    Description (O.Desktop ? MachineDescription::KabyLakeHDesktop () : MachineDescription::KabyLakeULaptop ()),
    Bed (Description),
    M (Bed.Machine),
    Gpio (M.Add<PchGpio> (Lp ? PchSeries::Lp : PchSeries::H)),
    Pmc (M.Add<PchPmcWindows> ()),
    Acpi (M.Add<PchAcpiIo> ()),
    Host (M.Add<HostBridgeWindows> ()),
    Pcie (M.Add<PchPcieControllers> ()),
    RootPorts (M.Add<PchRootPorts> (Pcie, Lp ? 12 : 24, Lp ? 0x9D10 : 0xA290)),
    Smbus (M.Add<PchSmbus> ()),
    I2c4 (M.Add<SerialIoI2c> (25, 2, Lp ? 0x9D64 : 0xA2E9)),
    Mc (M.Add<McRegisters> (Host, Lp ? HostBridgeCapabilities::Laptop () : HostBridgeCapabilities::Desktop ())),
    Mailboxes (M.Add<CpuMailboxes> (Host)),
    Fabric (M.Add<PchFabric> (Lp)),
    Heci (M.Add<HeciFunctions> (Lp, 128, 128)),
    Txt (M.Add<TxtPublicSpace> ()),
    TpmDevice (M.Add<Tpm> ()),
    Spi (M.Add<PchSpiFlash> (Lp, BuildFlashImage (FlashLayout::Default ()), std::vector<SpiFlashPart>{ SpiFlashPart{} })),
    Store (M.Add<DramStore> (Mc)),
    Dmi (M.Add<DmiLink> (Host)),
    Sio (M.Add<SuperIo> (std::vector<SuperIo::Window>{
      { "com-a", 0x3F8, 8 }, { "com-b", 0x2F8, 8 }, { "lpt", 0x378, 8 }, { "hw-monitor", 0x290, 8 } }))
{
  gState   = this;
  gBoardLp = Lp;
  fw::VirtualClock::Instance ().SetReadStepNs (100000);
  for (auto &Regulator : Regulators) {
    Smbus.AttachTarget (&Regulator);
  }
  I2c4.AttachTarget (&Expander);
  // The processor answers its mailboxes' commands itself.
  Mailboxes.ProcessorModel = true;
  // The SMBus host as an earlier stage leaves it: I/O base 0xEFA0 decoded.
  Smbus.Function ()->Set16 (0x20, 0xEFA1);
  Smbus.Function ()->Set16 (0x04, 0x0001);
  Smbus.Function ()->Set8 (0x40, 0x01);
  // The silicon module programs the SPI BAR itself.
  Spi.Function ()->Set32 (0x10, 0);
  Spi.Function ()->Set16 (0x04, 0);
  // The conventional memory below the legacy segment (0-640 KB), DRAM the
  // memory code tests as it tests the rest.
  M.AddRam (0, 0xA0000, "low RAM");
  Pmc.OnDramReset = [this] (unsigned Level) { Drams.SetResetLevel (Level); };

  // The ME: ready, the processor checked and found the same.
  Peer = std::make_unique<MePeer> (Heci);
  Peer->Answer (0xF0, 0x01, { 0, 0, 0, 0 });
  Peer->Answer (0xF1, 0x01, { 0, 0, 0, 0 });
  Peer->SetMemorySize (0, 1);
  Peer->SetFirmwareStatus2 (1u << 8);
  // The ME functions' subsystem-id registers take what the firmware writes.
  for (unsigned Number = 0; Number <= 4; Number++) {
    if (PciFunction *F = Heci.Function (Number)) {
      F->SetRwMask (0x2C, 4, 0xFFFFFFFFu);
    }
  }
  Dmi.Pch ().Set32 (0x2778, PchAcpiIo::kTcoBase | 0x2);

  // The memory of the configuration, then the user's modules.
  switch (Options.Memory) {
    case PeiMemoryKind::Ddr4:
      SlotImage[0] = SlotImage[2] = BuildSpdImage (SpdCatalogue::Ddr4_2400_x8 (1));
      break;
    case PeiMemoryKind::Ddr4TwoPerChannel:
      for (auto &Image : SlotImage) {
        Image = BuildSpdImage (SpdCatalogue::Ddr4_2400_x8 (1));
      }
      break;
    case PeiMemoryKind::Lpddr3:
      SlotImage[0] = SlotImage[2] = BuildSpdImage (SpdCatalogue::Lpddr3_1866 ());
      Soldered = true;
      break;
    case PeiMemoryKind::Ddr3l:
      SlotImage[0] = SlotImage[2] = BuildSpdImage (SpdCatalogue::Ddr3l_1600 ());
      break;
    case PeiMemoryKind::None:
      break;
  }
  if (Options.Fault == PeiFault::NarrowEye) {
    Engine.SetEye (&NarrowEye);
  }
  if (Options.Fault == PeiFault::RefusedDimm) {
    //
    // Registered DIMMs: a module type the controller does not drive.
    //
    SpdPart  Part   = SpdCatalogue::Ddr4_2400_x8 (1);
    Part.ModuleType = 1;
    Part.PartNumber = "EMU4-2400-4G1R-REG";
    SlotImage[0] = SlotImage[2] = BuildSpdImage (Part);
    Soldered = false;
  }
  for (const auto &[Slot, Image] : Options.SlotSpd) {
    if (Slot < 4) {
      SlotImage[Slot] = Image;
      Soldered        = false;
    }
  }
  if (!Soldered) {
    for (unsigned Slot = 0; Slot < 4; Slot++) {
      if (!SlotImage[Slot].empty ()) {
        Eeproms.push_back (&AttachSpdEeprom (Smbus, (uint8_t)(0x50 + Slot), SlotImage[Slot]));
      }
    }
  }
  WriteFlash ();

  // CMOS as the settings store expects it.
  M.SetCmosByte (kCmosFlagOffset, SETTINGS_CMOS_FLAG_VALID);
  settings::CmosFixRange (M, 0x40, 0x5F, 0x3E, 0x3F);
  settings::CmosFixRange (M, 0x60, 0x7D, 0x7E, 0x7F);

  Nv = Options.Variables;
  if (Options.Boot == PeiBootKind::Cold) {
    std::erase_if (Nv, [] (const PeiPlatformOptions::Variable &V) {
      return V.Name == u"MemoryConfig";
    });
  }
  if (Options.TrustedExecution) {
    //
    // "Setup" with trusted execution chosen; a production platform whose
    // BIOS module exits back to its caller; application processors
    // restarted through the firmware's trampoline run it.
    //
    auto  Setup = std::find_if (Nv.begin (), Nv.end (), [] (const PeiPlatformOptions::Variable &V) {
      return V.Name == u"Setup" && std::memcmp (&V.Guid, &gSetupVariableGuid, sizeof (EFI_GUID)) == 0;
    });
    if (Setup == Nv.end ()) {
      //
      // Only the TXT choices, with the policy flag (0x34) the board's
      // policy runs on without "Setup" (2: every updater).
      //
      Nv.push_back ({ u"Setup", gSetupVariableGuid,
                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                      std::vector<uint8_t> (SETUP_VARIABLE_BUFFER_SIZE, 0) });
      Setup = Nv.end () - 1;
      Setup->Data[0x34] = 2;
    }
    if (Setup->Data.size () < SETUP_VARIABLE_BUFFER_SIZE) {
      Setup->Data.resize (SETUP_VARIABLE_BUFFER_SIZE, 0);
    }
    Setup->Data[0x5C0] = 1;
    Setup->Data[0xF7F] = 1;
    Setup->Data[0x6D9] = 0;
    Txt.Set32 (0x200, kTxtProductionFuse);
    M.AcmReturns = true;
    Trampoline   = std::make_unique<ApTrampoline> (M);
  }
  SetUpBoard ();
}

void PeiPlatform::State::WriteFlash ()
{
  //
  // The pre-memory volume: the modules that run from flash before memory,
  // placed so that only their dependency expressions give the order.  Each
  // module's image (with its user-interface name) is kept in a compression
  // section, which the PEI core's decompression PPI opens: the images of
  // every build (the sanitizers' ones are several times the plain ones)
  // fit the flash at the same addresses.
  //
  auto  Peim = [this] (const EFI_GUID &Name, const std::u16string &UiName, const std::string &Module,
                       const fw::fv::Bytes &Depex) {
    auto  It = Options.ModulePaths.find (Module);
    return CompressedPeim (Name, UiName, It == Options.ModulePaths.end () ? std::string () : It->second, Depex);
  };
  fw::fv::VolumeBuilder  PreMemory;
  PreMemory.ExtendedHeader (kPreMemoryVolumeName).BlockSize (0x1000);
  PreMemory.AddFile (Peim (kSiliconPreMemFile, u"SiliconInitPreMemPei", "SiliconInitPreMemPei",
                           fw::fv::Depex ().Push (gBoardInitDataPpiGuid).Build ()));
  PreMemory.AddFile (Peim (kPolicyPreMemFile, u"PlatformPolicyPreMemPei", "PlatformPolicyPreMemPei",
                           fw::fv::Depex ().Push (gSettingsTokenPpiGuid).Build ()));
  PreMemory.AddFile (Peim (kSettingsFile, u"SettingsStorePei", "SettingsStorePei", fw::fv::Depex ().True ().Build ()));
  //
  // The post-memory volume: both need permanent memory.
  //
  fw::fv::VolumeBuilder  PostMemory;
  PostMemory.ExtendedHeader (kPostMemoryVolumeName).BlockSize (0x1000);
  PostMemory.AddFile (Peim (kSiliconPostMemFile, u"SiliconInitPostMemPei", "SiliconInitPostMemPei",
                            fw::fv::Depex ().Push (gEfiPeiMemoryDiscoveredPpiGuid).Build ()));
  PostMemory.AddFile (Peim (kPolicyPostMemFile, u"PlatformPolicyPostMemPei", "PlatformPolicyPostMemPei",
                            fw::fv::Depex ().Push (gEfiPeiMemoryDiscoveredPpiGuid)
                                            .Push (gPreMemoryPolicyPpiGuid).And ().Build ()));
  //
  // The settings store's volume: its header, then the store's copies in
  // the free space (erased: the store starts empty).
  //
  fw::fv::VolumeBuilder  Settings;
  Settings.BlockSize (0x1000).Size (kSettingsSize);

  auto  Place = [this] (const char *What, uint64_t Address, const fw::fv::Bytes &Volume, uint64_t Limit) {
    std::vector<uint8_t>  *Rom = M.RomImage ("flash");
    if (Rom == nullptr || Address < kFlashTop - Rom->size () || Address + Volume.size () > Limit) {
      char  Text[160];
      std::snprintf (Text, sizeof (Text), "the flash has no room for the %s volume (%zu bytes; room for %llu at 0x%08llX)",
                     What, Volume.size (),
                     (unsigned long long)((Rom == nullptr || Address < kFlashTop - Rom->size ()) ? 0 : Limit - Address),
                     (unsigned long long)Address);
      M.Fail (Text);
    }
    std::memcpy (Rom->data () + (Address - (kFlashTop - Rom->size ())), Volume.data (), Volume.size ());
  };
  if (Options.TrustedExecution) {
    //
    // The second TXT module in the post-memory volume; the BIOS module in
    // a volume of its own, production-signed (header +0x0C bit 31 clear),
    // its size in dwords at +0x18, its data aligned to that size.
    //
    fw::fv::Bytes  Sinit (kSinitBytes, 0x5A);
    PostMemory.AddFile (fw::fv::FfsFile{ kSinitFile, EFI_FV_FILETYPE_RAW, Sinit });
    fw::fv::Bytes  Acm (kPeiBiosAcmBytes, 0);
    for (size_t i = 0x40; i < Acm.size (); i++) {
      Acm[i] = (uint8_t)(i * 7);
    }
    fw::fv::Put (Acm, 0x18, kPeiBiosAcmBytes / 4, 4);
    fw::fv::VolumeBuilder  AcmVolume;
    AcmVolume.ExtendedHeader (kAcmVolumeName).BlockSize (0x1000);
    fw::fv::FfsFile  AcmFile{ kBiosAcmFile, EFI_FV_FILETYPE_RAW, Acm };
    AcmFile.DataAlignment = kPeiBiosAcmBytes;
    AcmVolume.AddFile (AcmFile);
    Place ("BIOS ACM", kPeiBiosAcmVolume, AcmVolume.Build (), kAcmVolumeLimit);
  }
  Place ("pre-memory", kPreMemoryVolume, PreMemory.Build (), kPreMemoryLimit);
  Place ("post-memory", kPostMemoryVolume, PostMemory.Build (), kFlashTop);
  Place ("settings store", kSettingsVolume, Settings.Build (), kSettingsVolume + kSettingsSize);
}

void PeiPlatform::State::SetUpBoard ()
{
  PeiCore  &Core = Bed.Core;

  // The board's PCDs (pre-memory).
  Core.DefinePcd (5, std::vector<uint8_t> (8, 0), 8);
  Core.SetPcd<uint32_t> (6, (uint32_t)(uintptr_t)BoardMemoryData);
  for (unsigned Token : { 0x19u, 0x1Au, 0x1Bu, 0x1Cu, 0x1Du, 0x1Eu, 0x21u, 0x22u }) {
    Core.SetPcd<uint32_t> (Token, 0);
  }
  Core.SetPcd<uint8_t> (0x98, Lp ? 1 : 0);
  // The board's PCDs (post-memory): all defined, none set.
  Core.SetPcd<uint64_t> (0x04, 0);
  for (UINTN Token = 0xA3; Token <= 0xE0; Token++) {
    Core.SetPcd<uint32_t> (Token, 0);
  }
  for (UINTN Token : { 0x9E, 0xBB, 0xF7, 0xF8, 0xF9, 0xFD, 0x101, 0x104, 0x105, 0x106, 0x107 }) {
    Core.SetPcd<uint8_t> (Token, 0);
  }
  Core.SetPcd<uint32_t> (0x108, 0);

  for (const PeiPlatformOptions::Variable &V : Nv) {
    Core.SetVariable (V.Name, V.Guid, V.Data, V.Attributes);
  }
}

void PeiPlatform::State::ApplyBoardMemory (POLICY_BLOCK_TABLE *Table)
{
  //
  // The board's memory wiring: the SMBus addresses of its DIMM slots, or
  // the images of its soldered memory.
  //
  uint8_t  *Misc = FindBlock (Table, gSaMiscEarlyBlockGuid);
  if (Misc != nullptr) {
    for (unsigned Slot = 0; Slot < 4; Slot++) {
      Misc[0x1C + Slot] = (!Soldered && !SlotImage[Slot].empty ()) ? (uint8_t)((0x50 + Slot) << 1) : 0;
    }
    if (!Soldered) {
      Misc[0x44] = 1;     // a board with two DIMM slots a channel
    }
    Misc[0x4C] |= 2;      // keep the training results: the trail shows the margins
    if (Options.TrustedExecution) {
      Misc[0x4C] |= 4;    // memory initialisation waits for the pre-memory TXT steps
    }
  }
  uint8_t  *Memory = FindBlock (Table, gMemoryBlockGuid);
  if (Memory != nullptr && Options.RecordMargins) {
    Memory[0x3C + 3] |= 1u << (26 - 24);    // and have the memory code record every rank's margins
  }
  if (Memory != nullptr) {
    //
    // These boards leave off the searches whose settings their eyes do not
    // depend on (the DIMM terminations, the DDR4 command drive and slew)
    // and the turnaround tightening: against the hidden eyes their sweeps
    // would more than double a cold boot.
    //
    Memory[0x3C + 1] &= (uint8_t)~(1u << (11 - 8));
    Memory[0x3C + 3] &= (uint8_t)~(1u << (25 - 24));
    Memory[0xE0]     &= (uint8_t)~3u;
  }
  auto  *Platform = reinterpret_cast<MEMORY_PLATFORM_BLOCK *> (FindBlock (Table, gMemoryPlatformBlockGuid));
  if (Platform != nullptr && Platform->SpdImages != nullptr) {
    for (unsigned Slot = 0; Slot < 4; Slot++) {
      std::memset (Platform->SpdImages + Slot * MEMORY_SPD_IMAGE_SIZE, 0, MEMORY_SPD_IMAGE_SIZE);
      if (Soldered && SlotImage[Slot].size () >= MEMORY_SPD_IMAGE_SIZE) {
        std::memcpy (Platform->SpdImages + Slot * MEMORY_SPD_IMAGE_SIZE, SlotImage[Slot].data (), MEMORY_SPD_IMAGE_SIZE);
      }
    }
  }
  // The DRAMs' bytes reach the controller's lanes as the board's byte map says.
  if (Platform != nullptr && Platform->DqsMap != nullptr) {
    for (unsigned Channel = 0; Channel < 2; Channel++) {
      BoardSwizzle  Swizzle;
      std::memcpy (Swizzle.DqsMap.data (), Platform->DqsMap + 8 * Channel, Swizzle.DqsMap.size ());
      Drams.SetSwizzle (Channel, Swizzle);
    }
  }
  // Each LPDDR3 clock pair times the bytes the board's map gives it.
  if (Platform != nullptr && Platform->DqByteMap != nullptr) {
    for (unsigned Channel = 0; Channel < 2; Channel++) {
      for (unsigned Clock = 0; Clock < 2; Clock++) {
        for (unsigned Lane = 0; Lane < 8; Lane++) {
          if (((Platform->DqByteMap[12 * Channel + Clock] >> Lane) & 1) != 0) {
            Drams.SetLaneClock (Channel, Lane, Clock);
          }
        }
      }
    }
  }
}

void PeiPlatform::State::PopulateDram ()
{
  for (unsigned Slot = 0; Slot < 4; Slot++) {
    const std::vector<uint8_t>  &Spd = SlotImage[Slot];
    if (Spd.size () < 256) {
      continue;
    }
    bool               Ddr3Layout = (Spd[2] == 0x0B) || (Spd[2] == 0xF1);
    DramRankSpec       S;
    S.Type = (Spd[2] == 0x0C) ? DramType::Ddr4 : ((Spd[2] == 0x0B) ? DramType::Ddr3 : DramType::Lpddr3);
    uint8_t   Organisation = Spd[Ddr3Layout ? 7 : 12];
    uint8_t   BusWidth     = Spd[Ddr3Layout ? 8 : 13];
    S.DeviceWidth = 4u << (Organisation & 7);
    S.Devices     = ((8u << (BusWidth & 7)) + ((BusWidth & 0x18) != 0 ? 8 : 0)) / S.DeviceWidth;
    bool      Mirrored = (S.Type == DramType::Ddr4) ? (Spd[131] & 1) != 0 : (Ddr3Layout && (Spd[63] & 1) != 0);
    unsigned  Ranks    = ((Organisation >> 3) & 7) + 1;
    TakeSpdTimings (S, Spd);
    RankGeometry  G;
    G.Rows    = 1u << (12 + ((Spd[5] >> 3) & 7));
    G.Columns = 512u << (Spd[5] & 7);
    G.Banks   = Ddr3Layout ? 8 : ((((Spd[4] >> 4) & 3) == 0 ? 4 : 8) << ((Spd[4] >> 6) & 3));
    for (unsigned Rank = 0; Rank < Ranks && Rank < 2; Rank++) {
      S.MirroredWiring = Mirrored && (Rank == 1);
      Drams.Populate (Slot / 2, 2 * (Slot % 2) + Rank, S);
      Engine.SetGeometry (Slot / 2, 2 * (Slot % 2) + Rank, G);
      Eyes.SetModuleEye (Slot / 2, 2 * (Slot % 2) + Rank, SpeedGradeEye (SpdDataRate (Spd)));
    }
  }
}

void PeiPlatform::State::StartCore ()
{
  PeiCore  &Core = Bed.Core;

  // Fuses and straps the PMC reports after every reset: GbE has no lane on
  // these boards and the camera function is fused off.
  Pmc.Pwrm ().Set32 (0x644, 1 | 4);

  BoardNotify[0] = { EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &gPreMemoryPolicyPpiGuid, OnPreMemoryPolicy };
  BoardNotify[1] = { EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                     &gMemoryInitStartedPpiGuid, OnMemoryInitStarted };
  Core.NotifyPpi (BoardNotify);
  Graphics.Install (Core);
  if (Options.TrustedExecution) {
    //
    // The firmware's TPM module, ahead of these modules in the volume, has
    // initialised the TPM.
    //
    Core.InstallStandardPpi (StandardPpi::TpmInitialized);
    Core.InstallStandardPpi (StandardPpi::TpmInitializationDone);
  }
  //
  // SEC hands the PEI core the pre-memory volume.
  //
  Core.AddFirmwareVolumeAt (kPreMemoryVolume, 0);
}

// ---------------------------------------------------------------------------
// The platform.
// ---------------------------------------------------------------------------

PeiPlatform::PeiPlatform (const PeiPlatformOptions &Options) : mState (std::make_unique<State> (Options))
{
}

PeiPlatform::~PeiPlatform ()
{
  gState = nullptr;
}

Machine &PeiPlatform::GetMachine ()
{
  return mState->M;
}

PeiCore &PeiPlatform::Core ()
{
  return mState->Bed.Core;
}

const EyeModel &PeiPlatform::Eyes () const
{
  return mState->Eyes;
}

bool PeiPlatform::TrainsOnHiddenEyes () const
{
  return mState->Eyes.HiddenFromTheStart () && mState->Eyes.Placed ();
}

std::vector<PeiPlatformOptions::Variable> PeiPlatform::Variables () const
{
  return mState->Nv;
}

namespace {

const EFI_GUID  kMemoryConfigVariableGuid = { 0xC94F8C4D, 0x9B9A, 0x45FE, { 0x8A, 0x55, 0x23, 0x8B, 0x67, 0x30, 0x26, 0x43 } };
const EFI_GUID  kSavedTrainingDataHobGuid = { 0x721ACF02, 0x4D77, 0x4C2A, { 0xB3, 0xDC, 0x27, 0x0B, 0x7B, 0xA9, 0xE4, 0xB0 } };

// The training-results record the memory code leaves (its HOB): per
// channel, DIMM and rank the trained margins, each the pair of the data bit
// whose two sides differ least (the worst-balanced bit), in the steps of
// its sweep.
#pragma pack(push, 1)
struct ResultsPair {
  uint8_t  Low;
  uint8_t  High;
};

struct ResultsRankHead {
  uint8_t      Marks[3];
  ResultsPair  ReadTiming, WriteTiming, CommandTiming, RecvEnable, WriteDataStrobe, ReadVref, WriteVref, CommandVref;
};
#pragma pack(pop)

static_assert (sizeof (ResultsRankHead) == 0x13, "results rank head");
static_assert (offsetof (ResultsRankHead, ReadTiming) == 3 && offsetof (ResultsRankHead, CommandVref) == 0x11,
               "results rank head fields");

constexpr size_t  kResultsRankSize       = 0x344;
constexpr size_t  kResultsDimmSize       = 0x8C9;
constexpr size_t  kResultsChannelSize    = 0x1194;
constexpr size_t  kResultsControllerAt   = 0x24;
constexpr size_t  kResultsChannelsAt     = kResultsControllerAt + 0x11;
constexpr size_t  kResultsRecordSize     = 0x235D;

static_assert (kResultsChannelsAt + 2 * kResultsChannelSize == kResultsRecordSize, "results record size");
static_assert (2 + 2 * kResultsDimmSize == kResultsChannelSize, "results channel size");
static_assert (1 + 2 * kResultsRankSize + 0x40 + 512 == kResultsDimmSize, "results DIMM size");

std::vector<PeiRankMargins> TrainedMargins (PeiCore &Core)
{
  std::vector<PeiRankMargins>  Out;
  auto  Hobs = Core.GuidHobs (gTrainingResultsHobGuid);
  if (Hobs.empty () || Hobs.front ().second < kResultsRecordSize) {
    return Out;
  }
  const uint8_t  *Record = static_cast<const uint8_t *> (Hobs.front ().first);
  if (Record[kResultsControllerAt] != 1) {
    return Out;
  }
  MEMORY_MAP_INFO  Info{};
  auto             MapHobs = Core.GuidHobs (gMemoryMapInfoHobGuid);
  bool             HasMap  = !MapHobs.empty () && MapHobs.front ().second >= sizeof (Info);
  if (HasMap) {
    std::memcpy (&Info, MapHobs.front ().first, sizeof (Info));
  }
  for (unsigned Channel = 0; Channel < 2; Channel++) {
    const uint8_t  *C = Record + kResultsChannelsAt + Channel * kResultsChannelSize;
    if (C[0] != 1) {
      continue;
    }
    for (unsigned Dimm = 0; Dimm < 2; Dimm++) {
      const uint8_t  *D = C + 2 + Dimm * kResultsDimmSize;
      if (D[0] != 1) {
        continue;
      }
      unsigned  Ranks = 1;
      if (HasMap && Info.Channel[Channel].Dimm[Dimm].RankCount >= 1 && Info.Channel[Channel].Dimm[Dimm].RankCount <= 2) {
        Ranks = Info.Channel[Channel].Dimm[Dimm].RankCount;
      }
      for (unsigned Rank = 0; Rank < Ranks; Rank++) {
        ResultsRankHead  H;
        std::memcpy (&H, D + 1 + Rank * kResultsRankSize, sizeof (H));
        Out.push_back ({ Channel, Dimm, Rank, H.ReadTiming.Low, H.ReadTiming.High, H.WriteTiming.Low, H.WriteTiming.High,
                         H.ReadVref.Low, H.ReadVref.High, H.WriteVref.Low, H.WriteVref.High, H.CommandTiming.Low,
                         H.CommandTiming.High, H.CommandVref.Low, H.CommandVref.High });
      }
    }
  }
  return Out;
}

bool IsMemoryConfig (const PeiPlatformOptions::Variable &V)
{
  return V.Name == u"MemoryConfig" && std::memcmp (&V.Guid, &kMemoryConfigVariableGuid, sizeof (EFI_GUID)) == 0;
}

// A marker the S3 scenario leaves in DRAM before the platform sleeps.
constexpr uint64_t  kS3Marker        = 0x5333524553554D45ULL;   // "EMUSER3S"
constexpr uint64_t  kS3MarkerAddress = 0x00200000ULL;

}  // namespace

PeiBootReport PeiPlatform::BootOnce (bool Again)
{
  State          &S = *mState;
  PeiBootReport  Report;
  auto           WallStart   = std::chrono::steady_clock::now ();
  uint64_t       VirtualStart = fw::VirtualClock::Instance ().NowNs ();
  size_t         CodesBefore = S.M.PostCodes ().size ();
  unsigned       ExpiriesBefore = S.Pmc.WatchdogExpiries ();
  uint64_t       AccessesBefore = S.M.AccessCount - S.M.MemoryAccessCount;

  for (const auto &V : S.Nv) {
    Report.SavedDataOffered |= IsMemoryConfig (V);
  }

  for (int Attempt = 0; Attempt < 5; Attempt++) {
    if (Attempt != 0 || Again) {
      S.Bed.Reboot ();
      S.SetUpBoard ();
    }
    S.PopulateDram ();
    S.Eyes.PowerOn ();
    S.StartCore ();
    PeiCore  &Core = S.Bed.Core;

    Report.Modules.clear ();
    Core.OnPeimStart = [&] (const PeiCore::DispatchedPeim &P) {
      PeiTrailModule  T;
      T.Name      = P.UiName;
      T.StartNs   = fw::VirtualClock::Instance ().NowNs ();
      T.FirstCode = S.M.PostCodes ().size ();
      Report.Modules.push_back (T);
      if (OnModule) {
        OnModule (Report.Modules.back (), true);
      }
    };
    Core.OnPeimEnd = [&] (const PeiCore::DispatchedPeim &P) {
      PeiTrailModule  &T = Report.Modules.back ();
      T.Status  = P.Result.Status;
      T.Escaped = P.Result.Escaped;
      T.EndNs   = fw::VirtualClock::Instance ().NowNs ();
      T.EndCode = S.M.PostCodes ().size ();
      if (OnModule) {
        OnModule (T, false);
      }
    };
    auto  Results = Core.DispatchVolumes ();
    Core.OnPeimStart = nullptr;
    Core.OnPeimEnd   = nullptr;
    Report.NotDispatched = Core.NotDispatched;

    bool  Reset = !Results.empty () && Results.back ().Result.Escaped && Results.back ().Result.Reason == "reset";
    if (Reset) {
      Report.Resets++;
      Report.LastReset = Results.back ().UiName;
      if (!S.M.Resets ().empty ()) {
        char  Value[16];
        std::snprintf (Value, sizeof (Value), "0x%X", S.M.Resets ().back ().Value);
        Report.LastReset += " (" + S.M.Resets ().back ().Source + " " + Value + ")";
      }
      Report.Notes.push_back (Report.LastReset + " reset the platform; the boot started again");
      continue;
    }
    if (!Results.empty () && Results.back ().Result.Escaped) {
      Report.Failure = Results.back ().UiName + " stopped the boot (" + Results.back ().Result.Reason + ")";
    } else if (!Report.NotDispatched.empty ()) {
      Report.Failure = "not dispatched: " + Report.NotDispatched.front ();
    } else if (!Core.PermanentMemoryInstalled ()) {
      Report.Failure = "no permanent memory was installed";
      //
      // How far the memory code got: its last step code.
      //
      for (size_t i = S.M.PostCodes ().size (); i > CodesBefore; i--) {
        if (S.M.PostCodes ()[i - 1].Width == 2) {
          char  Text[64];
          std::snprintf (Text, sizeof (Text), "; the memory code stopped after step 0x%04X", S.M.PostCodes ()[i - 1].Value);
          Report.Failure += Text;
          break;
        }
      }
    } else {
      //
      // The dispatcher is done: the end of PEI, as the core signals it
      // before it hands over.
      //
      Core.EndOfPei ();
      if (Core.LastHostRun.Escaped) {
        Report.Failure = "the end-of-PEI work stopped the boot (" + Core.LastHostRun.Reason + ")";
      } else {
        Report.Ok = true;
      }
    }
    break;
  }
  if (!Report.Ok && Report.Failure.empty ()) {
    Report.Failure = "the firmware reset the platform " + std::to_string (Report.Resets) + " times, last from " +
                     Report.LastReset;
  }

  PeiCore  &Core = S.Bed.Core;
  //
  // The error the firmware reported last tells why a boot failed.
  //
  for (const auto &Code : Core.StatusCodes ()) {
    if ((Code.Type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE) {
      Report.Errors.push_back (Code.Value);
    }
  }
  if (!Report.Ok && !Report.Errors.empty ()) {
    Report.Failure += " (error status code";
    Report.Failure += Report.Errors.size () == 1 ? " " : "s ";
    for (size_t i = 0; i < Report.Errors.size (); i++) {
      char         Text[96];
      const char  *Name = MemoryErrorName (Report.Errors[i]);
      std::snprintf (Text, sizeof (Text), "%s0x%08X%s%s", i == 0 ? "" : ", ", Report.Errors[i], Name[0] != 0 ? " " : "", Name);
      Report.Failure += Text;
    }
    Report.Failure += ")";
  }
  for (unsigned Slot = 0; Slot < 4; Slot++) {
    if (!S.SlotImage[Slot].empty ()) {
      Report.Slots.push_back ("slot " + std::to_string (Slot) + " (channel " + std::to_string (Slot / 2) + " DIMM " +
                              std::to_string (Slot % 2) + (S.Soldered ? ", soldered): " : "): ") +
                              DescribeSpd (S.SlotImage[Slot]));
      uint8_t  Type = S.SlotImage[Slot].size () > 2 ? S.SlotImage[Slot][2] : 0;
      if (!S.Soldered && !SpdCrcMatches (S.SlotImage[Slot])) {
        // The memory code leaves such a module out on a cold boot.
        Report.Slots.back () += ": left out, its SPD's CRC does not match its bytes";
      }
      if (!S.Lp && (Type == 0x0F || Type == 0xF1) && Report.Slots.back ().find ("refused") == std::string::npos) {
        Report.Slots.back () += ": refused, the desktop's memory controller takes no LPDDR3";
      }
    }
  }
  //
  // The boot type the memory code ran (its record; none on an S3 resume).
  //
  auto  Info = Core.GuidHobs (gMemoryInitInfoHobGuid);
  if (!Info.empty () && Info.front ().second >= sizeof (MEMORY_INIT_INFO)) {
    MEMORY_INIT_INFO  Record;
    std::memcpy (&Record, Info.front ().first, sizeof (Record));
    Report.MemoryBootType = (int)Record.BootType;
  }
  Report.Margins = TrainedMargins (Core);
  for (unsigned Slot = 0; Slot < 4; Slot++) {
    unsigned  Rate = SpdDataRate (S.SlotImage[Slot]);
    if (Rate != 0) {
      DataEye  Eye = SpeedGradeEye (Rate);
      char     Text[160];
      std::snprintf (Text, sizeof (Text), "slot %u data eye (%u MT/s): timing half-width %.0f codes (%.3f of a clock),"
                     " reference half-width %.0f steps", Slot, Rate, Eye.HalfTiming, Eye.HalfTiming / 64, Eye.HalfVref);
      Report.Eyes.push_back (Text);
    }
  }
  Report.WatchdogExpiries = S.Pmc.WatchdogExpiries () - ExpiriesBefore;
  Report.RegisterAccesses = S.M.AccessCount - S.M.MemoryAccessCount - AccessesBefore;
  Report.BootMode        = Core.BootMode ();
  Report.InstalledMemory = Core.InstalledMemory ();
  Report.VirtualNs       = fw::VirtualClock::Instance ().NowNs () - VirtualStart;
  for (size_t i = CodesBefore; i < S.M.PostCodes ().size (); i++) {
    const PostCode  &C = S.M.PostCodes ()[i];
    Report.PostCodes.push_back ({ C.TimeNs, C.Value, C.Width });
  }
  for (PeiTrailModule &T : Report.Modules) {
    T.FirstCode = T.FirstCode >= CodesBefore ? T.FirstCode - CodesBefore : 0;
    T.EndCode   = T.EndCode >= CodesBefore ? T.EndCode - CodesBefore : 0;
  }
  //
  // The HOB list as it stands, hand-off HOB to end marker.
  //
  Report.HobList = Core.HobListBytes ();
  //
  // What a later boot phase keeps: the saved training data as "MemoryConfig".
  //
  auto  Saved = Core.GuidHobs (kSavedTrainingDataHobGuid);
  if (Report.Ok && !Saved.empty () && Saved.front ().second >= sizeof (uint32_t)) {
    //
    // The record says how long it is (its first word); the HOB around it
    // is padded to eight bytes.
    //
    auto      *Bytes = static_cast<uint8_t *> (Saved.front ().first);
    uint32_t  Size   = 0;
    std::memcpy (&Size, Bytes, sizeof (Size));
    if (Size != 0 && Size <= Saved.front ().second) {
      std::erase_if (S.Nv, IsMemoryConfig);
      S.Nv.push_back ({ u"MemoryConfig", kMemoryConfigVariableGuid,
                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                        std::vector<uint8_t> (Bytes, Bytes + Size) });
    }
  }
  Report.WallSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now () - WallStart).count ();
  mBooted = Report.Ok;
  return Report;
}

PeiBootReport PeiPlatform::Boot ()
{
  State  &S = *mState;

  if (S.Options.Fault == PeiFault::Watchdog) {
    //
    // A good boot, then the system hangs with the watchdog armed for one
    // second, as an operating-system agent arms it, not expecting a reset:
    // the watchdog expires and resets the platform, and the firmware sees
    // the expiry in the boot after.
    //
    PeiBootReport  First = BootOnce (false);
    if (!First.Ok) {
      First.Failure = "the boot before the hang failed: " + First.Failure;
      return First;
    }
    uint32_t  Armed = (S.Pmc.Watchdog () & ~(WDT_TIMEOUT_MASK | WDT_RELOAD)) | WDT_ARM_BITS | WDT_RESET_UNEXPECTED;
    uint16_t  Port  = (uint16_t)(S.M.AcpiIoBase () + 0x54);
    S.M.IoWrite (Port, 4, Armed);
    S.M.IoWrite (Port, 4, Armed | WDT_RELOAD);
    unsigned  Expiries = S.Pmc.WatchdogExpiries ();
    for (unsigned Step = 0; Step < 8 && S.Pmc.WatchdogExpiries () == Expiries; Step++) {
      if (!fw::VirtualClock::Instance ().AdvanceToNextDue ()) {
        break;
      }
    }
    if (S.Pmc.WatchdogExpiries () == Expiries) {
      PeiBootReport  R;
      R.Failure = "the watchdog armed after the boot never expired";
      return R;
    }
    PeiBootReport  R = BootOnce (true);
    R.WatchdogExpiries += S.Pmc.WatchdogExpiries () - Expiries;
    char  Text[160];
    std::snprintf (Text, sizeof (Text), "before it: a good boot, then a hang with the watchdog armed for 1 s (register 0x%08X);"
                   " the watchdog expired and reset the platform", Armed | WDT_RELOAD);
    R.Notes.push_back (Text);
    std::snprintf (Text, sizeof (Text), "the watchdog register after the boot: 0x%08X (expiry status %s)", S.Pmc.Watchdog (),
                   (S.Pmc.Watchdog () & WDT_EXPIRED) != 0 ? "set" : "clear");
    R.Notes.push_back (Text);
    return R;
  }

  if (S.Options.Fault == PeiFault::DamagedSavedData) {
    //
    // The saved training data of a cold boot, then damaged in the variable
    // store before the fast boot: the memory code must see it and train in
    // full.
    //
    bool  HasSaved = false;
    for (const auto &V : S.Nv) {
      HasSaved |= IsMemoryConfig (V);
    }
    if (!HasSaved) {
      PeiBootReport  First = BootOnce (false);
      if (!First.Ok) {
        First.Failure = "the cold boot before the damage failed: " + First.Failure;
        return First;
      }
      S.M.Reset (ResetKind::Cold, "power button");
    }
    for (auto &V : S.Nv) {
      if (IsMemoryConfig (V) && V.Data.size () > 0x40) {
        V.Data[V.Data.size () / 2] ^= 0x5A;
      }
    }
    PeiBootReport  R = BootOnce (HasSaved ? false : true);
    R.Notes.push_back (std::string (HasSaved ? "" : "before it: a cold boot that saved its training data, a power cycle; ") +
                       "one byte of the saved training data (\"MemoryConfig\") damaged");
    return R;
  }
  return BootAs (S.Options.Boot);
}

PeiBootReport PeiPlatform::BootNext (PeiBootKind Kind)
{
  if (!mBooted) {
    PeiBootReport  R;
    R.Failure = "a boot after another needs the one before to have succeeded";
    return R;
  }
  return BootAs (Kind);
}

PeiBootReport PeiPlatform::BootAs (PeiBootKind Kind)
{
  State  &S = *mState;
  bool   HasSaved = false;
  for (const auto &V : S.Nv) {
    HasSaved |= IsMemoryConfig (V);
  }
  //
  // The machine's state before the boot shown: a boot of its own first when
  // this machine has not booted yet (warm, s3, defaults, rtc-lost).
  //
  bool         Again = mBooted;
  std::string  Before;
  if (mBooted) {
    //
    // The system the last boot started: running, its wake status cleared
    // and no sleep type pending, as the operating system leaves them after
    // a resume.
    //
    S.Acpi.SetSleepType (0);
    if (S.M.AcpiIoBase () != 0) {
      S.M.IoWrite (S.M.AcpiIoBase (), 2, PchAcpiIo::kWake);
    }
  }
  auto  BootBefore = [&] (const char *Next, PeiBootReport *Failed) {
    if (mBooted) {
      Before = "the boot before";
      return true;
    }
    PeiBootReport  First = BootOnce (false);
    if (!First.Ok) {
      First.Failure = std::string ("the boot before the ") + Next + " failed: " + First.Failure;
      *Failed = First;
      return false;
    }
    Before = "a " + std::string (First.MemoryBootType == 3 ? "fast" : "full") + " boot of " +
             std::to_string (First.Modules.size ()) + " modules";
    Again = true;
    return true;
  };

  switch (Kind) {
    case PeiBootKind::Cold:
    default:
      if (mBooted) {
        std::erase_if (S.Nv, IsMemoryConfig);
        S.M.Reset (ResetKind::Cold, "power button");
      }
      return BootOnce (Again);

    case PeiBootKind::Fast:
      if (!HasSaved) {
        PeiBootReport  R;
        R.Failure = "a fast boot needs saved training data (\"MemoryConfig\"): boot cold with the same variable file first";
        return R;
      }
      if (mBooted) {
        S.M.Reset (ResetKind::Cold, "power button");
      }
      return BootOnce (Again);

    case PeiBootKind::Defaults:
    case PeiBootKind::RtcLost: {
      //
      // A board that has booted before (its straps applied, the ME holding
      // its HSIO settings), then the request in CMOS and a power cycle, so
      // that no first-boot reset takes the request before the boot shown.
      //
      bool           Defaults = Kind == PeiBootKind::Defaults;
      PeiBootReport  Failed;
      if (!BootBefore (Defaults ? "defaults request" : "RTC power loss", &Failed)) {
        return Failed;
      }
      S.M.Reset (ResetKind::Cold, "power button");
      if (Defaults) {
        S.M.SetCmosByte (kCmosFlagOffset, SETTINGS_CMOS_FLAG_DEFAULTS_PENDING);
        settings::CmosFixRange (S.M, 0x60, 0x7D, 0x7E, 0x7F);     // as setup writes it, checksum and all
      } else {
        S.M.SetCmosByte (0x0E, 0x80);     // register D's diagnostic bits: the RTC lost power
      }
      PeiBootReport  R = BootOnce (Again);
      R.Notes.push_back ("before it: " + Before + ", then " +
                         (Defaults ? "the CMOS defaults request (0x55)" : "the RTC's power lost") + " and a power cycle");
      return R;
    }

    case PeiBootKind::Warm:
    case PeiBootKind::S3: {
      bool  S3 = Kind == PeiBootKind::S3;
      if (S3 && !HasSaved) {
        PeiBootReport  R;
        R.Failure = "an S3 resume needs saved training data (\"MemoryConfig\"): boot cold with the same variable file first";
        return R;
      }
      //
      // The boot before: the platform runs, then resets without losing
      // power, or sleeps in S3 with its memory in self-refresh.
      //
      PeiBootReport  Failed;
      if (!BootBefore (S3 ? "suspend" : "warm reset", &Failed)) {
        return Failed;
      }
      uint64_t  Marker = kS3Marker;
      if (S3) {
        // (The later phases of the boot before keep its PEI memory, which
        // the saved training data name, for the resume.)
        S.M.PhysWrite (kS3MarkerAddress, &Marker, sizeof (Marker));
      }
      S.M.Reset (ResetKind::Warm, S3 ? "S3 suspend" : "warm reset");
      if (S3) {
        S.Acpi.SetSleepType (5);
        S.Acpi.RaisePm1Status (0x8000);
      }
      PeiBootReport  R = BootOnce (Again);
      R.Notes.push_back ("before it: " + Before + ", then " + (S3 ? "suspend to S3" : "a warm reset"));
      if (S3) {
        uint64_t  After = 0;
        S.M.PhysRead (kS3MarkerAddress, &After, sizeof (After));
        R.MemoryKept = (After == kS3Marker);
        R.Notes.push_back (R.MemoryKept ? "memory contents kept across the suspend" : "memory contents LOST across the suspend");
      }
      return R;
    }
  }
}

}  // namespace emu
