/** @file
  PCH devices of the post-memory silicon module through the module's entry
  on the PEI core, LP and H: HD Audio against the controller and codec
  models (verbs each codec received, link frequencies, the display codec
  behind the IGD's audio power well), the serial-I/O controllers (modes,
  PMC function disables and their latch, pads, SPI polarity, D3 on S3),
  the I2C master PPI on the I2C core and its bus, and the trace hub's
  memory at the end of PEI (allocation, MTRRs, windows).
**/
#include <Devices/HdaCodec.h>
#include <Devices/Igd.h>
#include <Devices/PchCameraIo.h>
#include <Devices/PchFabric.h>
#include <Devices/PchGpio.h>
#include <Devices/PchHdAudio.h>
#include <Devices/PchPmcWindows.h>
#include <Devices/PchSerialIo.h>
#include <Devices/PchTraceHub.h>
#include <Devices/PchXdci.h>
#include <Devices/SerialIoI2c.h>
#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Machine/MemoryTypeOracle.h>
#include <PeiStandIns.h>
#include <Ppi/I2cMaster.h>

#include "SaTestBed.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using satest::Block;
using satest::BlockList;
using satest::Put;

// Handed to the module at offset 0x20 of the silicon block (see SiliconBlock) as room for
// temporary BARs. The HD Audio and xDCI tests check that those BARs read 0 again afterwards, so
// nothing may expect a device to stay there.
constexpr uint32_t  kTempMmio = 0xFE600000;
// Where the IGD's register BAR is placed before the module runs. The bed's constructor programs it
// because the display codec is reached through the IGD's audio power well.
constexpr uint32_t  kIgdBar   = 0xA0000000;

/// The machine with the PCH devices these steps drive.
class DeviceBed {
public:
  // LatchedOff is the serial-I/O disable mask already in the PMC at power-on, one bit for each
  // controller. LpcRevision 0 keeps the revision of the machine description, so 0 cannot be asked
  // for as a revision. The initializers run in the order the members are declared, and some models
  // take earlier ones as arguments.
  explicit DeviceBed (bool Lp = true, EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION, uint32_t LatchedOff = 0,
                      uint8_t LpcRevision = 0)
    : Bed (Describe (Lp, LpcRevision), Config (BootMode)),
      Pmc (Bed.Machine.Add<emu::PchPmcWindows> ()),
      Fabric (Bed.Machine.Add<emu::PchFabric> (Lp)),
      Gpio (Bed.Machine.Add<emu::PchGpio> (Lp ? emu::PchSeries::Lp : emu::PchSeries::H)),
      Display (Bed.Machine.Add<emu::Igd> ()),
      Hda (Bed.Machine.Add<emu::PchHdAudio> (Lp, &Display)),
      I2c0 (Bed.Machine.Add<emu::SerialIoI2c> (21, 0, Lp ? 0x9D60 : 0xA160)),
      SerialIo (AddSerialIo (Lp, LatchedOff)),
      TraceHub (Bed.Machine.Add<emu::PchTraceHub> ()),
      Xdci (Bed.Machine.Add<emu::PchXdci> (Lp)),
      Camera (Bed.Machine.Add<emu::PchCameraIo> (Pmc))
  {
    // The 4 is the PCI type field for a 64-bit memory BAR, so the model sees the BAR as firmware
    // would have left it.
    Display.Function ()->Set32 (0x10, kIgdBar | 4);
  }

  static emu::MachineDescription Describe (bool Lp, uint8_t LpcRevision)
  {
    auto  D = Lp ? emu::MachineDescription::KabyLakeULaptop () : emu::MachineDescription::KabyLakeHDesktop ();
    if (LpcRevision != 0) {
      D.LpcRevision = LpcRevision;
    }
    return D;
  }

  static emu::PeiCoreConfig Config (EFI_BOOT_MODE BootMode)
  {
    emu::PeiCoreConfig  C;
    C.BootMode           = BootMode;
    C.TemporaryPageBytes = 64u << 20;
    return C;
  }

  // The mask goes into the PMC register before the model is added, so the model finds the
  // controllers disabled from the start; with 0x7FF all eleven are hidden before any module code
  // runs. This is called from the constructor's initializer list and may only use Pmc, Fabric and
  // I2c0, which are bound by then.
  emu::PchSerialIo &AddSerialIo (bool Lp, uint32_t LatchedOff)
  {
    Pmc.Pwrm ().Set32 (0x624, LatchedOff);
    return Bed.Machine.Add<emu::PchSerialIo> (Lp, Fabric, Pmc, &I2c0);
  }

  /// The module's entry, then the post-memory policy (the sequence runs).
  void Boot (const BlockList &Post, const BlockList &Pre = {})
  {
    // The PPI descriptors hold plain pointers into these tables, so both tables live in the bed
    // and not on this function's stack. A second Boot replaces them, so call it only after
    // Bed.Reboot has started a new boot.
    mPost = emu::BuildPolicyTable (Post);
    mPre  = emu::BuildPolicyTable (Pre);
    mPreDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPreMemoryPolicyPpiGuid, mPre.data () };
    // The pre-memory policy has to be there before the module's entry runs. The post-memory policy
    // is installed after the entry, and the silicon sequence runs inside that second InstallPpi.
    Bed.Core.InstallPpi (&mPreDescriptor);
    static const EFI_GUID  kFile = { 0x3A7E51C2, 0x6D04, 0x4B9F, { 0x8E, 0x21, 0x5C, 0x90, 0xA7, 0x3D, 0x1B, 0x64 } };
    auto  R = Bed.Core.RunModule ({ emu::ModuleImagePath ("SiliconInitPostMemPei"), kFile, {} });
    // Covers the module's entry only, and a failure returns from Boot, not from the test. A reset
    // or dead loop during the sequence shows up in Bed.Core.LastHostRun, which the tests check
    // themselves.
    ASSERT_FALSE (R.Escaped) << R.Reason;
    mPostDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPostMemoryPolicyPpiGuid, mPost.data () };
    Bed.Core.InstallPpi (&mPostDescriptor);
  }

  std::vector<uint32_t> Codes () const
  {
    std::vector<uint32_t>  Out;
    for (const auto &C : Bed.Machine.PostCodes ()) {
      Out.push_back (C.Value);
    }
    return Out;
  }

  /// Code among the PCH sequence's POST codes (from the From-th code up to
  /// the sequence's closing 0x7F; the system agent's steps follow it).
  bool SawInPchSequence (uint32_t Code, size_t From = 0) const
  {
    // From is clamped to the list's size, so a start past the end finds nothing. Without a 0x7F,
    // as when the sequence ends in a reset, the search runs to the end of the list. The closing
    // 0x7F is itself outside the range: in { 0x0F, 0x7F, 0x10 } the code 0x0F is found and 0x10 is
    // not.
    auto  C     = Codes ();
    auto  Start = C.begin () + (ptrdiff_t)std::min (From, C.size ());
    auto  End   = std::find (Start, C.end (), 0x7Fu);
    return std::find (Start, End, Code) != End;
  }

  /// Code written by the PCH's trace-hub step (between 0x4D and 0x47).
  bool SawAtTraceHub (uint32_t Code) const
  {
    // If 0x4D was not written, Start is the end of the list and the answer is false for any code.
    // Without a 0x47 after it the search runs to the end of the list.
    auto  C     = Codes ();
    auto  Start = std::find (C.begin (), C.end (), 0x4Du);
    auto  End   = std::find (Start, C.end (), 0x47u);
    return std::find (Start, End, Code) != End;
  }

  uint32_t Pcr (uint8_t Port, uint32_t Offset)
  {
    return Bed.Machine.SidebandPort (Port).Read (Offset, 4);
  }

  /// The native mode a pad was given (PADCFG DW0 bits 10-12, as the mode
  /// argument 2 n + 1).
  uint32_t PadMode (uint32_t Pad)
  {
    // A pad id has the group in bits 16-23 and the pad's number within the group in bits 0-15; the
    // top byte is ignored here. Each pad has 8 bytes of configuration. For 0x02020010 that is
    // group 2, pad 16, so DW0 is at PadCfg + 0x80; a field value of 1 gives mode 3, and 0 (GPIO)
    // gives mode 1. A group that no community has gives 0xFFFFFFFF, which no real pad can return.
    const emu::GpioGroupLayout  *Layout = nullptr;
    emu::GpioCommunity          *C      = Gpio.CommunityOfGroup ((Pad >> 16) & 0xFF, &Layout);
    if (C == nullptr) {
      return 0xFFFFFFFF;
    }
    return (((C->Reg (Layout->PadCfg + 8 * (Pad & 0xFFFF)) >> 10) & 7) << 1) | 1;
  }

  // The PPI appears only once Boot has run the sequence with a serial-I/O policy. Tests assert
  // that it is not null before they use it.
  EFI_PEI_I2C_MASTER_PPI *I2cMaster () const
  {
    return static_cast<EFI_PEI_I2C_MASTER_PPI *> (Bed.Core.LocatePpi (gEfiPeiI2cMasterPpiGuid));
  }

  /// Runs Code as module code would run (resets and dead loops come back here).
  void Run (const std::function<void ()> &Code)
  {
    // The assertion leaves only this helper, and the calling test goes on. That is why tests
    // preset their status variable to a value they do not expect: a call that never returned
    // cannot then pass for a good one.
    auto  R = Bed.Core.RunHost (Code);
    ASSERT_FALSE (R.Escaped) << R.Reason;
  }

  // The machine owns the models that the references below name, so Bed has to be declared first.
  // The order of the rest matters too: Hda takes Display, Camera takes Pmc, and AddSerialIo uses
  // Pmc, Fabric and I2c0. Moving one of them behind its user would bind an uninitialized
  // reference.
  emu::PeiTestBed      Bed;
  emu::PchPmcWindows   &Pmc;
  emu::PchFabric       &Fabric;
  emu::PchGpio         &Gpio;
  emu::Igd             &Display;
  emu::PchHdAudio      &Hda;
  emu::SerialIoI2c     &I2c0;
  emu::PchSerialIo     &SerialIo;
  emu::PchTraceHub     &TraceHub;
  emu::PchXdci         &Xdci;
  emu::PchCameraIo     &Camera;

private:
  // Backing store of the installed policy PPIs; it has to live as long as module code can still
  // locate them, which includes the end-of-PEI steps.
  std::vector<uint8_t>    mPost, mPre;
  EFI_PEI_PPI_DESCRIPTOR  mPostDescriptor{}, mPreDescriptor{};
};

std::vector<uint8_t> SiliconBlock ()
{
  auto  B = Block (SILICON_BLOCK_SIZE);
  Put<uint32_t> (B, 0x20, kTempMmio);
  return B;
}

// ---------------------------------------------------------------------------
// HD Audio
// ---------------------------------------------------------------------------

/// A verb table in the policy's input format.
std::vector<uint8_t> VerbTable (uint16_t Vendor, uint16_t Device, uint8_t Revision, uint8_t Sdi,
                                const std::vector<uint32_t> &Verbs)
{
  // The header takes 8 bytes: vendor at 0, device at 2, revision at 4, SDI at 5 and the number of
  // verbs as 16 bits at 6. The 32-bit verbs follow, so two verbs make a table of 16 bytes. A
  // revision or SDI of 0xFF matches any codec.
  std::vector<uint8_t>  T (8 + 4 * Verbs.size ());
  Put<uint16_t> (T, 0, Vendor);
  Put<uint16_t> (T, 2, Device);
  T[4] = Revision;
  T[5] = Sdi;
  Put<uint16_t> (T, 6, (uint16_t)Verbs.size ());
  for (size_t i = 0; i < Verbs.size (); i++) {
    Put<uint32_t> (T, 8 + 4 * i, Verbs[i]);
  }
  return T;
}

/// The HD Audio policy with its verb tables (nullptr entries stay NULL).
struct HdaPolicy {
  // The low bits are the mode (the tests use 0, 1 and 2), the wanted link frequency starts at bit
  // 8 and a second one at bit 12, which makes 0x4201. The 2 and the 4 equal the frequencies the
  // Speaker and Hdmi codec models start with, so no change is asked for.
  uint32_t                           Options = 1 | (2u << 8) | (4u << 12);   // on, frequencies as they are
  std::vector<std::vector<uint8_t>>  Tables;
  // Runs parallel to Tables, one flag for each entry. Add and AddNull push to both vectors, and
  // Bytes relies on their equal length.
  std::vector<bool>                  Missing;
  std::vector<uint32_t>              Pointers;

  void Add (std::vector<uint8_t> T) { Tables.push_back (std::move (T)); Missing.push_back (false); }
  void AddNull () { Tables.emplace_back (); Missing.push_back (true); }

  // The block carries addresses, not the tables themselves: it points to Pointers, whose entries
  // point into Tables. The policy object therefore has to outlive the boot and must not be changed
  // after this call. The format stores addresses in 32 bits, so the buffers must lie below 4 GB.
  std::vector<uint8_t> Bytes ()
  {
    Pointers.clear ();
    for (size_t i = 0; i < Tables.size (); i++) {
      Pointers.push_back (Missing[i] ? 0 : (uint32_t)(uintptr_t)Tables[i].data ());
    }
    auto  B = Block (PCH_HDAUDIO_BLOCK_SIZE);
    Put<uint32_t> (B, 0x1C, Options);
    Put<uint16_t> (B, 0x2C, 100);
    // The count is a single byte, so at most 255 tables fit, and NULL entries are counted too.
    B[0x2F] = (uint8_t)Pointers.size ();
    Put<uint32_t> (B, 0x30, Pointers.empty () ? 0 : (uint32_t)(uintptr_t)Pointers.data ());
    return B;
  }
};

std::vector<uint32_t> Discovery (uint32_t Sdi)
{
  // The verbs each codec gets before its table is looked up, with the codec address in bits 28-31
  // and node 0. The first two are Get Parameter for the vendor and the revision id, which the
  // table match needs. For codec 2 the list begins with 0x200F0000. A codec without a matching
  // table receives just these four.
  return { (Sdi << 28) | 0xF0000, (Sdi << 28) | 0xF0002, (Sdi << 28) | 0xF0016, (Sdi << 28) | 0xF3700 };
}

std::vector<uint32_t> Join (std::vector<uint32_t> A, const std::vector<uint32_t> &B)
{
  A.insert (A.end (), B.begin (), B.end ());
  return A;
}

// The first table that fits vendor, device, revision and SDI wins, and the ones behind it are not
// sent. The comparisons are on the complete verb lists, so an extra, repeated or reordered verb
// fails the test as well.
TEST (PchHdAudio, EachCodecGetsItsMatchingTable)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    DeviceBed      B (Lp);
    emu::HdaCodec  Speaker (0x10EC, 0x0295, 0x01, 0x7, 2);
    emu::HdaCodec  Modem (0x10EC, 0x0700, 0x02, 0x7, 2);
    emu::HdaCodec  Hdmi (0x8086, 0x280B, 0x00, 0x1F, 4);
    B.Hda.AttachCodec (0, &Speaker);
    B.Hda.AttachCodec (1, &Modem);
    B.Hda.AttachCodec (2, &Hdmi);

    HdaPolicy  P;
    // A NULL entry at the front must be stepped over without ending the search; all the tables
    // that match come after it.
    P.AddNull ();
    P.Add (VerbTable (0x10EC, 0x0700, 0x03, 0xFF, { 0x00170500 }));       // wrong revision
    P.Add (VerbTable (0x10EC, 0x0700, 0xFF, 0x00, { 0x00170501 }));       // wrong SDI
    P.Add (VerbTable (0x10EC, 0x0295, 0xFF, 0xFF, { 0x01971C10, 0x01971D01 }));
    // The Modem codec has revision 0x02 and sits on SDI 1, so both fields match exactly here,
    // after the two tables above each failed on one of them.
    P.Add (VerbTable (0x10EC, 0x0700, 0x02, 0x01, { 0x00270610, 0x10370620 }));
    P.Add (VerbTable (0x10EC, 0x0295, 0xFF, 0xFF, { 0x0DEAD000 }));       // a later match: not used
    P.Add (VerbTable (0x8086, 0x280B, 0xFF, 0xFF, { 0x00370700 }));
    B.Boot ({ { gSiliconBlockGuid, SiliconBlock () }, { gPchHdAudioBlockGuid, P.Bytes () } });

    EXPECT_EQ (Speaker.Verbs (), Join (Discovery (0), { 0x01971C10, 0x01971D01 }));
    // The module puts the codec's own address into bits 28-31, whatever the table has there. For
    // SDI 1, 0x00270610 becomes 0x10270610, and 0x10370620 stays as it is.
    EXPECT_EQ (Modem.Verbs (), Join (Discovery (1), { 0x10270610, 0x10370620 }));
    EXPECT_EQ (Hdmi.Verbs (), Join (Discovery (2), { 0x20370700 }));
    EXPECT_TRUE (B.SawInPchSequence (0x0F));
    // Code 0x10 belongs to the case where no codec is found on the links; see
    // NoCodecOrSilentCodecFails.
    EXPECT_FALSE (B.SawInPchSequence (0x10));
    // The temporary BAR is gone again and the controller left out of D3.
    EXPECT_EQ (B.Hda.Function ()->Get32 (0x10) & ~0xFu, 0u);
    EXPECT_EQ (B.Hda.Function ()->Get16 (0x04) & 2, 0);
    // The low two bits are the PCI power state: 0 is D0 and 3 is D3.
    EXPECT_EQ (B.Hda.Function ()->Get32 (0x54) & 3, 0u);
    EXPECT_EQ (B.Pcr (0xD7, 0x530) & 0x3C, 0x14u);
  }
}

// With the display link step left out, the Hdmi codec gets no verbs at all, not even the discovery
// ones. The Speaker codec is found as usual but has no table, so it ends with discovery alone.
TEST (PchHdAudio, DisplayCodecOnlyWithTheAudioPowerWell)
{
  DeviceBed      B;
  emu::HdaCodec  Speaker (0x10EC, 0x0295, 0x01, 0x7, 2);
  emu::HdaCodec  Hdmi (0x8086, 0x280B, 0x00, 0x1F, 4);
  B.Hda.AttachCodec (0, &Speaker);
  B.Hda.AttachCodec (2, &Hdmi);

  HdaPolicy  P;
  P.Options |= BIT18;             // no display-audio link step
  P.Add (VerbTable (0x8086, 0x280B, 0xFF, 0xFF, { 0x00370700 }));
  B.Boot ({ { gSiliconBlockGuid, SiliconBlock () }, { gPchHdAudioBlockGuid, P.Bytes () } });

  EXPECT_EQ (Speaker.Verbs (), Discovery (0));
  EXPECT_TRUE (Hdmi.Verbs ().empty ());
  EXPECT_EQ (B.Pcr (0xD7, 0x534) & 4, 4u);
}

TEST (PchHdAudio, LinkFrequencyFollowsOrIsPutBack)
{
  // Caps has one bit for each frequency number: 0x7 supports 0, 1 and 2, while 0x5 has no bit 1
  // and so rules out a target of 1. Changes lists the frequencies that link 0 was switched to, in
  // order, and Ends is the frequency the codec is left at. Every case starts at 2. When the codec
  // stays behind, the link goes to 1 and then back to 2, because both sides have to agree again.
  struct Case {
    const char             *Name;
    bool                    Follows;
    uint32_t                Caps;
    unsigned                Target;
    std::vector<unsigned>   Changes;
    unsigned                Ends;
  } Cases[] = {
    { "codec follows", true, 0x7, 1, { 1 }, 1 },
    { "codec stays", false, 0x7, 1, { 1, 2 }, 2 },
    { "target unsupported", true, 0x5, 1, {}, 2 },
    { "already there", true, 0x7, 2, {}, 2 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    DeviceBed      B;
    emu::HdaCodec  Codec (0x10EC, 0x0295, 0x01, C.Caps, 2);
    Codec.FollowsLink = C.Follows;
    B.Hda.AttachCodec (0, &Codec);

    HdaPolicy  P;
    // For a target of 1 this is 0x40101. The second frequency field stays 0, which does not matter
    // with the display link step off.
    P.Options = 1 | BIT18 | (C.Target << 8);
    B.Boot ({ { gSiliconBlockGuid, SiliconBlock () }, { gPchHdAudioBlockGuid, P.Bytes () } });

    EXPECT_EQ (B.Hda.LinkChanges (0), C.Changes);
    EXPECT_EQ (Codec.Frequency (), C.Ends);
    // The low four bits show the frequency the link runs at: the last change, or the starting 2 if
    // there was none.
    EXPECT_EQ (B.Hda.Reg (0xC44) & 0xF, C.Changes.empty () ? 2u : C.Changes.back ());
  }
}

// Mode 1 leaves the controller enabled when nothing is found, while mode 2 turns it off. Mode 0
// turns it off without looking, so the codes and the reset state are not checked for it.
TEST (PchHdAudio, NoCodecOrSilentCodecFails)
{
  struct Case {
    const char  *Name;
    bool        Codec;
    uint32_t    Mode;
    bool        Disabled;
  } Cases[] = {
    { "no codec, mode 1", false, 1, false },
    { "no codec, mode 2", false, 2, true },
    { "silent codec, mode 2", true, 2, true },
    { "mode 0", true, 0, true },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    DeviceBed      B;
    emu::HdaCodec  Silent (0x10EC, 0x0295, 0x01, 0x7, 2);
    // The codec is present on the link but does not answer the id verbs, so detection succeeds and
    // the failure comes one step later.
    Silent.AnswersIds = false;
    if (C.Codec) {
      B.Hda.AttachCodec (0, &Silent);
    }

    HdaPolicy  P;
    P.Options = C.Mode | BIT18;
    B.Boot ({ { gSiliconBlockGuid, SiliconBlock () }, { gPchHdAudioBlockGuid, P.Bytes () } });

    if (C.Mode != 0) {
      EXPECT_TRUE (B.SawInPchSequence (0x0F));
      // Separates the two failures. With no codec, code 0x10 is written and the controller goes
      // back into reset; with a silent codec neither happens.
      EXPECT_EQ (B.SawInPchSequence (0x10), !C.Codec);
      EXPECT_EQ (B.Hda.InReset (), !C.Codec);
    }
    // A disabled controller must show it in three places at once: the function in D3, its bit in
    // the PMC's disable register, and bit 8 in its sideband register. An enabled one must show
    // none of them.
    EXPECT_EQ ((B.Hda.Function ()->Get32 (0x54) & 3) == 3, C.Disabled);
    EXPECT_EQ ((B.Pmc.Pwrm ().Get32 (0x628) & BIT23) != 0, C.Disabled);
    EXPECT_EQ ((B.Pcr (0xBC, 0x191C) & 0x100) != 0, C.Disabled);
  }
}

// ---------------------------------------------------------------------------
// Serial I/O
// ---------------------------------------------------------------------------

struct SerialIoPolicy {
  // Indexes 0-5 are I2C 0-5, 6 and 7 are SPI 0 and 1, and 8-10 are UART 0-2. The defaults use each
  // mode at least once: 0 disabled, 1 and 3 a visible PCI function, 2 hidden with its
  // configuration space behind BAR1, 4 the legacy UART, 5 not touched. Several tests have
  // expectations tied to these positions, the pad lists above all, so a changed default has to be
  // followed there.
  uint8_t   Modes[11] = { 1, 2, 0, 5, 3, 0, 1, 1, 4, 2, 0 };
  uint8_t   Tolerance[6] = {};
  // One entry for each SPI controller: 0 is an active-low chip select, 1 an active-high one.
  uint8_t   Polarity[2] = { 0, 1 };
  // One entry for each UART; it decides whether the two flow-control pads are switched to native
  // mode as well.
  uint8_t   FlowControl[3] = { 1, 0, 0 };
  uint32_t  Flags = 0;

  std::vector<uint8_t> Bytes () const
  {
    // The modes fill 0x1C-0x26 and the tolerances 0x28-0x2D, so the byte at 0x27 is left as Block
    // made it, as is the one at 0x33 behind the flow-control bytes.
    auto  B = Block (PCH_SERIAL_IO_BLOCK_SIZE);
    std::memcpy (&B[0x1C], Modes, 11);
    std::memcpy (&B[0x28], Tolerance, 6);
    B[0x2E] = Polarity[0];
    B[0x2F] = Polarity[1];
    std::memcpy (&B[0x30], FlowControl, 3);
    Put<uint32_t> (B, 0x34, Flags);
    return B;
  }
};

BlockList SerialIoBlocks (const SerialIoPolicy &P)
{
  return { { gSiliconBlockGuid, SiliconBlock () }, { gPchSerialIoBlockGuid, P.Bytes () } };
}

TEST (PchSerialIo, ModesGiveFunctionsBarsAndDisables)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    DeviceBed       B (Lp);
    SerialIoPolicy  P;
    B.Boot (SerialIoBlocks (P));

    uint32_t  Disables = 0;
    for (unsigned i = 0; i < 11; i++) {
      SCOPED_TRACE (i);
      if (P.Modes[i] == 0) {
        // Counted before the Exists check, because the PMC bit is expected for a disabled
        // controller even on a series that lacks it. Mode 5 adds no bit.
        Disables |= 1u << emu::PchSerialIo::PwrmBit (i);
      }
      if (!B.SerialIo.Exists (i)) {
        continue;
      }
      emu::PciFunction  *F     = B.SerialIo.Function (i);
      uint32_t          Bar0  = (uint32_t)emu::PchSerialIo::FixedBar0 (i);
      switch (P.Modes[i]) {
        case 0:
          EXPECT_TRUE (B.SerialIo.Hidden (i));
          EXPECT_EQ (B.SerialIo.PowerState (i), 3u);
          break;
        case 1:
        case 3:
        case 4:
          EXPECT_FALSE (B.SerialIo.Hidden (i));
          // The mask drops the BAR's attribute bits. BAR0 is 64 bits wide and takes 0x10 and 0x14,
          // so BAR1 is at 0x18; it is placed one 4 KB page above BAR0.
          EXPECT_EQ (F->Get32 (0x10) & ~0xFu, Bar0);
          EXPECT_EQ (F->Get32 (0x18), Bar0 + 0x1000);
          // Bits 1 and 2 of the command register are memory decoding and bus mastering.
          EXPECT_EQ (F->Get16 (0x04) & 6, 6);
          EXPECT_EQ (B.SerialIo.Pcr (i) & 0x83, 3u);
          break;
        case 2:
          // Hidden, its configuration space behind the fixed BAR1.
          EXPECT_TRUE (B.SerialIo.Hidden (i));
          EXPECT_EQ (B.SerialIo.Pcr (i) & 0x83, 0x80u);
          // A hidden function no longer answers PCI configuration cycles, so its BAR0 register
          // (offset 0x10) is read through memory at Bar0 + 0x1010. The next check asks the model
          // directly, which works although the function is hidden.
          EXPECT_EQ (B.Bed.Machine.MmioRead (Bar0 + 0x1000 + 0x10, 4) & ~0xFu, Bar0);
          EXPECT_EQ (F->Get16 (0x04) & 6, 6);
          break;
        default:
          EXPECT_EQ (F->Get32 (0xA0), 0u);                    // mode 5: untouched
          break;
      }
      bool  Enabled = P.Modes[i] != 0 && P.Modes[i] != 5;
      // The I2C controllers end at index 5 on LP and at 3 on H. Controller 0 is left out because
      // its registers live in the I2C core model; the same value is checked through I2c0 after the
      // loop.
      if (i <= (Lp ? 5u : 3u) && i != 0 && Enabled) {
        EXPECT_EQ (B.SerialIo.Registers (i).Get32 (0x7C), 0x2C002Cu);
      }
    }
    EXPECT_EQ (B.Pmc.Pwrm ().Get32 (0x624), Disables);
    EXPECT_EQ (B.I2c0.Reg (0x7C), 0x2C002Cu);
    // UART 0 is the legacy UART (mode 4), UART 1 is not.
    EXPECT_EQ (B.Pcr (0xCB, 0x618) & 7, 1u);
    EXPECT_EQ (B.SerialIo.Registers (8).Get32 (0x200), 0x8C350061u);
    EXPECT_TRUE (B.Bed.Core.Resets ().empty ());
  }
}

// A controller that was off at power-on comes back only with a platform reset, since the PMC
// latches its disables. The first boot therefore clears the bits and resets, and the second must
// find nothing left to change, or the machine would reset forever.
TEST (PchSerialIo, EnablingAfterAllWereDisabledResetsOnce)
{
  DeviceBed           B (true, BOOT_WITH_FULL_CONFIGURATION, 0x7FF);
  emu::Reset2StandIn  Reset;
  Reset.Install (B.Bed.Core);
  SerialIoPolicy      P;
  for (unsigned i = 0; i < 11; i++) {
    EXPECT_TRUE (B.SerialIo.Hidden (i));
  }
  B.Boot (SerialIoBlocks (P));
  // The reset leaves the sequence in the middle, so the run counts as escaped. Boot does not
  // notice it, because the reset happens in its last InstallPpi.
  ASSERT_TRUE (B.Bed.Core.LastHostRun.Escaped);
  ASSERT_EQ (B.Bed.Core.Resets ().size (), 1u);
  auto  &R = B.Bed.Core.Resets ()[0];
  EXPECT_EQ (R.Type, EfiResetPlatformSpecific);
  // The reset data starts with the UTF-16 string PCH_RESET: nine characters and the terminator
  // make 20 bytes. The comparison below takes the nine characters without the terminator.
  ASSERT_GE (R.Data.size (), 20u);
  EXPECT_EQ (std::u16string ((const char16_t *)R.Data.data (), 9), u"PCH_RESET");

  // After the reset the controllers the policy enables are back, and the
  // second boot leaves the disables as they are.
  B.Bed.Reboot (DeviceBed::Config (BOOT_WITH_FULL_CONFIGURATION));
  EXPECT_FALSE (B.SerialIo.Hidden (0));
  // Controller 2 has mode 0, so its disable has to survive the reset that brought the others back.
  EXPECT_TRUE (B.SerialIo.Latched (2));
  emu::Reset2StandIn  Reset2;
  Reset2.Install (B.Bed.Core);
  B.Boot (SerialIoBlocks (P));
  EXPECT_FALSE (B.Bed.Core.LastHostRun.Escaped);
  EXPECT_TRUE (B.Bed.Core.Resets ().empty ());
  EXPECT_EQ (B.SerialIo.Function (0)->Get32 (0x10) & ~0xFu, 0xFE020000u);
}

TEST (PchSerialIo, NativePadsAndSpiPolarity)
{
  struct Pad {
    uint32_t  Id;
    // Native function 1 reads back as mode 3 through PadMode, and GPIO as 1. A 0 here means the
    // pad must still be in GPIO mode because its controller is off or does not use it.
    uint32_t  Mode;     // 0: left alone
  };
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    DeviceBed       B (Lp);
    SerialIoPolicy  P;
    B.Boot (SerialIoBlocks (P));

    std::vector<Pad>  Pads;
    if (Lp) {
      Pads = { { 0x02020010, 3 }, { 0x02020011, 3 }, { 0x02020012, 3 }, { 0x02020013, 3 },   // I2C 0, 1
               { 0x02050004, 0 },                                                           // I2C 2 off
               { 0x02050008, 3 }, { 0x0205000A, 0 },                                        // I2C 4 on, 5 off
               { 0x0201000F, 3 }, { 0x02010016, 3 },                                        // SPI 0, 1
               { 0x02020008, 3 }, { 0x0202000B, 3 },                                        // UART 0 with flow control
               { 0x0202000C, 3 }, { 0x0202000E, 0 } };                                      // UART 1 without
    } else {
      // H has its pads in other groups, and its ids start with 0x01 where LP has 0x02. There are
      // no entries for I2C 4 and 5, which exist on LP only.
      Pads = { { 0x01020010, 3 }, { 0x01020013, 3 }, { 0x0103000D, 0 },
               { 0x0101000F, 3 }, { 0x01010016, 3 },
               { 0x01020008, 3 }, { 0x0102000B, 3 }, { 0x0102000C, 3 }, { 0x0102000E, 0 } };
    }
    for (const auto &Pd : Pads) {
      SCOPED_TRACE (Pd.Id);
      if (Pd.Mode != 0) {
        EXPECT_EQ (B.PadMode (Pd.Id), Pd.Mode);
      } else {
        EXPECT_EQ (B.PadMode (Pd.Id), 1u);     // GPIO mode: untouched
      }
    }

    // SPI 0 active-low chip select, SPI 1 active-high.
    EXPECT_EQ (B.SerialIo.Registers (6).Get32 (0x04) & BIT16, 0u);
    EXPECT_EQ (B.SerialIo.Registers (6).Get32 (0x224) & 3, 3u);
    EXPECT_EQ (B.SerialIo.Registers (7).Get32 (0x04) & BIT16, BIT16);
    EXPECT_EQ (B.SerialIo.Registers (7).Get32 (0x224) & 3, 1u);
  }
}

TEST (PchSerialIo, D3OnS3ExceptTheDebugUart)
{
  DeviceBed       B (true, BOOT_ON_S3_RESUME);
  SerialIoPolicy  P;
  P.Flags = BIT2 | 0;                             // UART 0 is the debug UART
  B.Boot (SerialIoBlocks (P));
  for (unsigned i = 0; i < 11; i++) {
    // During the sequence only the disabled controllers go to D3. The enabled ones are still in
    // D0, so a D3 seen after EndOfPei was entered there.
    EXPECT_EQ (B.SerialIo.PowerState (i), P.Modes[i] == 0 ? 3u : 0u) << i;
  }
  B.Bed.Core.EndOfPei ();
  ASSERT_FALSE (B.Bed.Core.LastHostRun.Escaped);
  for (unsigned i = 0; i < 11; i++) {
    SCOPED_TRACE (i);
    // Disabled controllers are already asleep, mode 5 is never touched, and index 8 is UART 0, the
    // debug UART, which has to keep working.
    bool  Sleeps = (P.Modes[i] != 0) && (P.Modes[i] != 5) && (i != 8);
    EXPECT_EQ (B.SerialIo.PowerState (i), (Sleeps || P.Modes[i] == 0) ? 3u : 0u);
    if (P.Modes[i] == 2) {
      // A hidden controller also loses memory decoding and bus mastering when it is put to sleep.
      EXPECT_EQ (B.SerialIo.Function (i)->Get16 (0x04) & 6, 0);
    }
  }
  EXPECT_EQ (B.SerialIo.Function (8)->Get16 (0x04) & 6, 6);
}

// ---------------------------------------------------------------------------
// The I2C master PPI
// ---------------------------------------------------------------------------

/// A packet of operations {read?, bytes} over buffers the caller keeps.
using Operations = std::vector<std::pair<bool, std::vector<uint8_t>>>;

// Owns an I2C request packet of variable length together with the data buffers it points to. A
// copy would still point to the buffers of the first object, so pass the result of Get around and
// keep the Packet alive until the request is done.
struct Packet {
  std::vector<std::vector<uint8_t>>  Buffers;
  std::vector<uint8_t>               Raw;

  explicit Packet (const Operations &Ops)
  {
    // The packet is a count followed directly by the operations. With 4-byte pointers, two
    // operations take 4 + 2 * 12 = 28 bytes.
    Raw.resize (sizeof (UINTN) + Ops.size () * sizeof (EFI_I2C_OPERATION));
    auto  *P = reinterpret_cast<EFI_I2C_REQUEST_PACKET *> (Raw.data ());
    P->OperationCount = Ops.size ();
    Buffers.reserve (Ops.size ());
    for (size_t i = 0; i < Ops.size (); i++) {
      Buffers.push_back (Ops[i].second);
      P->Operation[i].Flags         = Ops[i].first ? I2C_FLAG_READ : 0;
      P->Operation[i].LengthInBytes = (UINT32)Ops[i].second.size ();
      // Points into Buffers, so the data a read returns is found in Buffers[i] at the operation's
      // index. The reserve above keeps the outer vector from reallocating while these pointers are
      // collected.
      P->Operation[i].Buffer        = Buffers.back ().data ();
    }
  }
  EFI_I2C_REQUEST_PACKET *Get () { return reinterpret_cast<EFI_I2C_REQUEST_PACKET *> (Raw.data ()); }
};

TEST (PchI2cMaster, WriteThenReadOverTheBus)
{
  DeviceBed               B;
  emu::I2cRegisterDevice  Sensor (0x4C);
  for (unsigned i = 0; i < 256; i++) {
    // Each register holds its own number plus 0xA0, so a returned byte tells which register it
    // came from: 0x10 gives 0xB0 and 0x05 gives 0xA5.
    Sensor.Regs[i] = (uint8_t)(0xA0 + i);
  }
  B.I2c0.AttachTarget (&Sensor);
  SerialIoPolicy  P;
  B.Boot (SerialIoBlocks (P));
  EFI_PEI_I2C_MASTER_PPI  *Ppi = B.I2cMaster ();
  ASSERT_NE (Ppi, nullptr);
  // The capabilities structure is four 32-bit fields, hence 16 bytes.
  EXPECT_EQ (Ppi->I2cControllerCapabilities->StructureSizeInBytes, 16u);
  EXPECT_EQ (Ppi->I2cControllerCapabilities->MaximumTotalBytes, 0xFFFFFFFFu);

  Packet      Req ({ { false, { 0x10 } }, { true, std::vector<uint8_t> (3, 0) } });
  EFI_STATUS  Status = EFI_ABORTED;
  // The wire log keeps growing, so it is cleared before each request whose exact trace is
  // compared.
  B.I2c0.ClearWire ();
  B.Run ([&] { Status = Ppi->StartRequest (Ppi, 0x4C, Req.Get ()); });
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (Req.Buffers[1], (std::vector<uint8_t> { 0xB0, 0xB1, 0xB2 }));
  // S is a start, Sr a restart, P a stop; @4CW and @4CR are the target's address for writing and
  // reading, and bytes in brackets were read. The change of direction has to use Sr: a stop in
  // between would split the request into two transfers.
  EXPECT_EQ (B.I2c0.Wire (), "S @4CW 10 Sr @4CR [B0] [B1] [B2] P");
  EXPECT_FALSE (B.I2c0.BusHeld ());
  EXPECT_FALSE (B.I2c0.EnableStatus ());

  // Two writes: the second starts with a restart, the last byte stops.
  Packet  Writes ({ { false, { 0x20, 0x01 } }, { false, { 0x02 } } });
  B.I2c0.ClearWire ();
  B.Run ([&] { Status = Ppi->StartRequest (Ppi, 0x4C, Writes.Get ()); });
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (B.I2c0.Wire (), "S @4CW 20 01 Sr @4CW 02 P");

  // Nobody at 0x50.
  Packet  Probe ({ { false, { 0x00 } } });
  B.I2c0.ClearWire ();
  B.Run ([&] { Status = Ppi->StartRequest (Ppi, 0x50, Probe.Get ()); });
  EXPECT_EQ (Status, EFI_NO_RESPONSE);
  // A search limited to position 0 checks that the log begins this way; whatever follows the stop
  // is not compared.
  EXPECT_EQ (B.I2c0.Wire ().rfind ("S @50W NACK P", 0), 0u) << B.I2c0.Wire ();
  EXPECT_FALSE (B.I2c0.EnableStatus ());

  // The bus still works afterwards.
  Packet  Again ({ { false, { 0x05 } }, { true, { 0 } } });
  B.Run ([&] { Status = Ppi->StartRequest (Ppi, 0x4C, Again.Get ()); });
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (Again.Buffers[1][0], 0xA5);
}

TEST (PchI2cMaster, ADisableLongerThanItsWaitIsGivenUpOn)
{
  DeviceBed               B;
  emu::I2cRegisterDevice  Sensor (0x4C);
  Sensor.Regs[0x05] = 0x5A;
  B.I2c0.AttachTarget (&Sensor);
  SerialIoPolicy  P;
  B.Boot (SerialIoBlocks (P));
  EFI_PEI_I2C_MASTER_PPI  *Ppi = B.I2cMaster ();
  ASSERT_NE (Ppi, nullptr);

  // The enable status follows the disable only after more reads than the
  // wait's 10,000 polls: the request is done, the disable still pending.
  B.I2c0.SlowDisableReads = 12000;
  Packet      Req ({ { false, { 0x05 } }, { true, { 0 } } });
  EFI_STATUS  Status = EFI_ABORTED;
  B.Run ([&] { Status = Ppi->StartRequest (Ppi, 0x4C, Req.Get ()); });
  // The data was transferred before the disable began, so a wait that runs out does not turn a
  // finished request into an error. The wait has to be bounded, or a controller that never settles
  // would hang the boot.
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (Req.Buffers[1][0], 0x5A);
  EXPECT_TRUE (B.I2c0.Disabling ());
  EXPECT_FALSE (B.I2c0.BusHeld ());
}

TEST (PchI2cMaster, RequestsThatAreRefused)
{
  DeviceBed       B;
  SerialIoPolicy  P;
  B.Boot (SerialIoBlocks (P));
  EFI_PEI_I2C_MASTER_PPI  *Ppi = B.I2cMaster ();
  ASSERT_NE (Ppi, nullptr);

  Packet  Empty (Operations {});
  Packet  BadFlags ({ { false, { 1 } } });
  // Packet itself creates only read and write flags, so other ones are written in afterwards.
  BadFlags.Get ()->Operation[0].Flags = I2C_FLAG_SMBUS_PEC;
  Packet  ZeroLength (Operations { { false, std::vector<uint8_t> () } });
  Packet  NoBuffer ({ { true, { 0 } } });
  NoBuffer.Get ()->Operation[0].Buffer = nullptr;
  struct Case {
    const char              *Name;
    EFI_I2C_REQUEST_PACKET  *Packet;
    EFI_STATUS              Status;
  } Cases[] = {
    { "no packet", nullptr, EFI_INVALID_PARAMETER },
    { "no operations", Empty.Get (), EFI_UNSUPPORTED },
    { "other flags", BadFlags.Get (), EFI_INVALID_PARAMETER },
    { "zero length", ZeroLength.Get (), EFI_UNSUPPORTED },
    { "no buffer", NoBuffer.Get (), EFI_INVALID_PARAMETER },
  };
  B.I2c0.ClearWire ();
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    // None of the cases expects success, so a call that leaves the status alone fails the
    // comparison.
    EFI_STATUS  Status = EFI_SUCCESS;
    B.Run ([&] { Status = Ppi->StartRequest (Ppi, 0x4C, C.Packet); });
    EXPECT_EQ (Status, C.Status);
  }
  // Refused requests must be turned down before the bus is touched; one start condition in the log
  // would fail this.
  EXPECT_EQ (B.I2c0.Wire (), "");

  // A controller already enabled is not taken over.
  Packet  One ({ { false, { 1 } } });
  // Sets the enable register (0x6C) of I2C 0 at its fixed BAR, as if someone else were using the
  // controller.
  B.Bed.Machine.MmioWrite (0xFE020000 + 0x6C, 4, 1);
  EFI_STATUS  Status = EFI_SUCCESS;
  B.Run ([&] { Status = Ppi->StartRequest (Ppi, 0x4C, One.Get ()); });
  EXPECT_EQ (Status, EFI_DEVICE_ERROR);
}

TEST (PchI2cMaster, BusFrequencies)
{
  DeviceBed       B;
  SerialIoPolicy  P;
  B.Boot (SerialIoBlocks (P));
  EFI_PEI_I2C_MASTER_PPI  *Ppi = B.I2cMaster ();
  ASSERT_NE (Ppi, nullptr);

  // A wanted frequency is rounded down to 100 kHz, 400 kHz or 1 MHz, and the chosen one is written
  // back: 399999 gives 100000. Below 100 kHz there is nothing to round down to, so the call fails
  // and leaves the caller's value alone. The register columns of that row are not compared.
  struct Case {
    UINTN       Asked, Got;
    EFI_STATUS  Status;
    // Bits 1-2 of Control are the speed: 0x63 has 1 there (standard) and 0x65 has 2 (fast).
    // HighReg is the SCL high-count register of that speed, 0x14 or 0x1C, and the low count
    // follows 4 bytes later.
    uint32_t    Control, Hold, High, Low, HighReg;
  } Cases[] = {
    { 99999, 99999, EFI_UNSUPPORTED, 0, 0, 0, 0, 0 },
    { 100000, 100000, EFI_SUCCESS, 0x63, 0x1C001C, 0x210, 0x280, 0x14 },
    { 399999, 100000, EFI_SUCCESS, 0x63, 0x1C001C, 0x210, 0x280, 0x14 },
    { 400000, 400000, EFI_SUCCESS, 0x65, 0x1C001C, 0x80, 0xA0, 0x1C },
    { 999999, 400000, EFI_SUCCESS, 0x65, 0x1C001C, 0x80, 0xA0, 0x1C },
    { 1000000, 1000000, EFI_SUCCESS, 0x65, 0x280028, 0x1E, 0x50, 0x1C },
    { 3400000, 1000000, EFI_SUCCESS, 0x65, 0x280028, 0x1E, 0x50, 0x1C },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Asked);
    UINTN       Hz     = C.Asked;
    EFI_STATUS  Status = EFI_ABORTED;
    B.Run ([&] { Status = Ppi->SetBusFrequency (Ppi, &Hz); });
    EXPECT_EQ (Status, C.Status);
    EXPECT_EQ (Hz, C.Got);
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ (B.I2c0.Reg (0x00), C.Control);
      EXPECT_EQ (B.I2c0.Reg (0x7C), C.Hold);
      EXPECT_EQ (B.I2c0.Reg (C.HighReg), C.High);
      EXPECT_EQ (B.I2c0.Reg (C.HighReg + 4), C.Low);
    }
  }

  EFI_STATUS  Status = EFI_ABORTED;
  B.I2c0.InReset = false;
  B.Run ([&] { Status = Ppi->Reset (Ppi); });
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (B.I2c0.Reg (0x204) & 7, 7u);
}

TEST (PchI2cMaster, ControllersFourAndFiveOnlyOnLp)
{
  const EFI_GUID  kI2c4   = { 0x513D943D, 0x15D9, 0x4BD0, { 0xB1, 0x41, 0x14, 0x50, 0x2B, 0xBF, 0xA9, 0xF2 } };
  // Differs from kI2c4 in the first field only, so a comparison of just the later fields would
  // take it for controller 4.
  const EFI_GUID  kNobody = { 0x12345678, 0x15D9, 0x4BD0, { 0xB1, 0x41, 0x14, 0x50, 0x2B, 0xBF, 0xA9, 0xF2 } };
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    DeviceBed       B (Lp);
    SerialIoPolicy  P;
    B.Boot (SerialIoBlocks (P));
    EFI_PEI_I2C_MASTER_PPI  *Ppi = B.I2cMaster ();
    ASSERT_NE (Ppi, nullptr);

    // The functions choose their controller by the Identifier of the PPI passed in, so a copy with
    // another GUID reaches another controller through the same code.
    EFI_PEI_I2C_MASTER_PPI  Other = *Ppi;
    Other.Identifier = kI2c4;
    Packet      One ({ { false, { 1 } } });
    UINTN       Hz = 400000;
    EFI_STATUS  Frequency = EFI_ABORTED, Start = EFI_ABORTED;
    B.Run ([&] {
      Frequency = Other.SetBusFrequency (&Other, &Hz);
      Start     = Other.StartRequest (&Other, 0x4C, One.Get ());
    });
    EXPECT_EQ (Frequency, Lp ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    if (Lp) {
      // The same high count that BusFrequencies expects for 400 kHz, here in controller 4's
      // registers.
      EXPECT_EQ (B.SerialIo.Registers (4).Get32 (0x1C), 0x80u);
    } else {
      // On H the GUID is known but the controller does not exist, so a request reports not found.
      // An unknown GUID, checked below, is an invalid parameter on both series.
      EXPECT_EQ (Start, EFI_NOT_FOUND);
    }

    Other.Identifier = kNobody;
    B.Run ([&] {
      Frequency = Other.SetBusFrequency (&Other, &Hz);
      Start     = Other.StartRequest (&Other, 0x4C, One.Get ());
    });
    EXPECT_EQ (Frequency, EFI_INVALID_PARAMETER);
    EXPECT_EQ (Start, EFI_INVALID_PARAMETER);
  }
}

// ---------------------------------------------------------------------------
// xDCI and the camera function
// ---------------------------------------------------------------------------

TEST (PchXdci, EnabledOrPutToSleep)
{
  for (bool Lp : { true, false }) {
    for (bool Enabled : { true, false }) {
      SCOPED_TRACE (std::string (Lp ? "LP" : "H") + (Enabled ? ", enabled" : ", disabled"));
      DeviceBed  B (Lp);
      auto       Usb = Block (PCH_USB_BLOCK_SIZE);
      Put<uint32_t> (Usb, 0x1C0, Enabled ? 1 : 0);
      // Starts from a value other than the expected 0x0004, so that the check below proves the
      // module wrote it.
      B.Xdci.Function ()->Set16 (0xA2, 0x0002);
      B.Boot ({ { gSiliconBlockGuid, SiliconBlock () }, { gPchUsbBlockGuid, Usb } });

      EXPECT_EQ (B.Pcr (0xE5, 0x1D0), 0x3Fu);
      EXPECT_EQ (B.Pcr (0xE5, 0xA0) >> 16, 4u);
      EXPECT_EQ (B.Xdci.Function ()->Get16 (0xA2), 0x0004);
      EXPECT_EQ (B.Xdci.Gated (), !Enabled);
      EXPECT_EQ (B.Xdci.Reg (0xC110) & 2, Enabled ? 0u : 2u);
      EXPECT_EQ (B.Xdci.Reg (0xC200) & 0x40, Enabled ? 0u : 0x40u);
      EXPECT_EQ (B.Xdci.Reg (0xC2C0) & 0x08000000, Enabled ? 0u : 0x08000000u);
      EXPECT_EQ (B.Xdci.Reg (0x10F810) & 0xF00, Enabled ? 0u : 0x300u);     // the handshake was waited for
      EXPECT_EQ (B.Xdci.Function ()->Get32 (0x84) & 3, Enabled ? 0u : 3u);
      EXPECT_EQ ((B.Pcr (0xBB, Lp ? 0x61C : 0x21C) & 0x100) != 0, !Enabled);
      // Only LP has this disable bit in the PMC. On H it must stay clear even when the controller
      // is off, where the sideband bit alone records it.
      EXPECT_EQ ((B.Pmc.Pwrm ().Get32 (0x628) & 0x01000000) != 0, Lp && !Enabled);
      // The temporary BAR is taken back.
      EXPECT_EQ (B.Xdci.Function ()->Get32 (0x10) & ~0xFu, 0u);
      EXPECT_EQ (B.Xdci.Function ()->Get16 (0x04) & 2, 0);
    }
  }
}

std::vector<uint8_t> CameraBlock (uint32_t Options)
{
  auto  B = Block (PCH_CAMERA_IO_BLOCK_SIZE);
  Put<uint32_t> (B, 0x1C, Options);
  Put<uint32_t> (B, 0x20, 0x00000075);     // bits 0-3 5, bit 4, bit 5, bit 6
  Put<uint32_t> (B, 0x24, 0x0282B123);
  Put<uint16_t> (B, 0x28, 0x9AAA);
  Put<uint16_t> (B, 0x2A, 0xBBB1);
  // This writes 0x2C-0x2F, and the next line then replaces the upper half. In the other order the
  // zeros in this value would wipe out 0xCCC3.
  Put<uint32_t> (B, 0x2C, 0x0000BBB2);
  Put<uint16_t> (B, 0x2E, 0xCCC3);
  return B;
}

TEST (PchCameraIo, OffResetsOnceAndSettles)
{
  DeviceBed           B;
  emu::Reset2StandIn  Reset;
  Reset.Install (B.Bed.Core);
  BlockList  Post = { { gSiliconBlockGuid, SiliconBlock () }, { gPchCameraIoBlockGuid, CameraBlock (0) } };
  B.Boot (Post);
  ASSERT_TRUE (B.Bed.Core.LastHostRun.Escaped);
  ASSERT_EQ (B.Bed.Core.Resets ().size (), 1u);
  // 0x17 is the last code before the reset, so the reset was made by the camera step and not by a
  // later one.
  EXPECT_EQ (B.Codes ().back (), 0x17u);
  EXPECT_EQ (B.Pcr (0xBA, 0x31C) & 0x100, 0x100u);
  EXPECT_FALSE (B.Camera.Present ());

  B.Bed.Reboot (DeviceBed::Config (BOOT_WITH_FULL_CONFIGURATION));
  emu::Reset2StandIn  Reset2;
  Reset2.Install (B.Bed.Core);
  // Skips the codes already in the list, so the 0x17 of the first boot cannot be found by the
  // checks on the second.
  size_t  Before = B.Codes ().size ();
  B.Boot (Post);
  EXPECT_FALSE (B.Bed.Core.LastHostRun.Escaped);
  EXPECT_TRUE (B.Bed.Core.Resets ().empty ());
  EXPECT_TRUE (B.SawInPchSequence (0x16, Before));
  EXPECT_FALSE (B.SawInPchSequence (0x17, Before));
  EXPECT_FALSE (B.SawInPchSequence (0x18, Before));
  EXPECT_EQ (B.Pmc.Pwrm ().Get32 (0x31C) & BIT12, BIT12);
}

TEST (PchCameraIo, OnBySteppingWithItsSidebandSettings)
{
  struct Case {
    // The stepping decides both the layout of the sideband messages and what happens to BAR0. The
    // oldest one gets separate values, the later two a packed word, and only the newest is left
    // without a fixed BAR and with its decoding off.
    uint8_t   Revision;         // LPC revision: stepping 0x23, 0x24, 0x26
    bool      Packed;
    bool      FixedBar;
  } Cases[] = { { 0x10, false, true }, { 0x11, true, true }, { 0x21, true, false } };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Revision);
    DeviceBed  B (true, BOOT_WITH_FULL_CONFIGURATION, 0, C.Revision);
    B.Boot ({ { gSiliconBlockGuid, SiliconBlock () }, { gPchCameraIoBlockGuid, CameraBlock (1 | BIT2 | BIT4 | BIT5) } });
    EXPECT_FALSE (B.Bed.Core.LastHostRun.Escaped);
    EXPECT_TRUE (B.SawInPchSequence (0x18));
    EXPECT_TRUE (B.SawInPchSequence (0x19));

    auto  &R = B.Camera.Registers ();
    EXPECT_EQ (R.Get32 (0x1434), 0x01134640u);
    EXPECT_EQ (R.Get32 (0x1438), 0x31C0u);
    EXPECT_EQ (R.Bytes ()[0x1408], 4);
    EXPECT_EQ (R.Bytes ()[0x1430] & 6, 6);
    EXPECT_EQ (R.Get32 (0x1400) & 0x3D7E, 0x3D7Eu);
    if (C.FixedBar) {
      EXPECT_EQ (B.Camera.Function ()->Get32 (0x10) & ~0xFu, 0xFE400000u);
      EXPECT_EQ (B.Pcr (0xBA, 0x338) & 1, 1u);
    } else {
      EXPECT_EQ (B.Camera.Function ()->Get8 (0x91), 0xD0);
      EXPECT_EQ (B.Camera.Function ()->Get32 (0x10) & ~0xFu, 0u);
      EXPECT_EQ (B.Camera.Function ()->Get16 (0x04) & 6, 0);
    }
    EXPECT_EQ (B.Pcr (0xA1, 0xC) & 0xFF, 1u);

    std::vector<std::pair<uint32_t, uint32_t>>  Sent;
    for (const auto &M : B.Camera.Messages ()) {
      // The messages are compared as an ordered list, so both their sequence and their number are
      // part of the expectation.
      EXPECT_EQ (M.Opcode, 1);                  // written, not read
      Sent.push_back ({ M.Offset, M.Data });
    }
    std::vector<std::pair<uint32_t, uint32_t>>  Expected;
    if (!C.Packed) {
      Expected = { { 0, 0x1FF81 }, { 10, 0x1FF81 }, { 0x10, 0x19 } };
    } else {
      // +0x20 = 0x75, +0x24 = 0x0282B123 field by field: +0x24 bits 0-3
      // (3) to 0-3, bits 12-16 (0x0B) to 4-8, +0x20 bit 4 to 9, +0x24 bits
      // 4-7 (2) to 10-13, bits 17-21 (1) to 14-18, +0x20 bit 5 to 19,
      // +0x24 bits 8-11 (1) to 20-23, bits 22-26 (0x0A) to 24-28, +0x20
      // bit 6 to 29.
      uint32_t  Packed = 3 | (0x0Bu << 4) | (1u << 9) | (2u << 10) | (1u << 14) | (1u << 19) | (1u << 20) | (0x0Au << 24) | (1u << 29);
      // The other messages also come from the block: 0xF joins the low four bits of +0x20 (5) with
      // +0x28 into 0x59AAA, 0x24 has +0x2A in its low half and +0x2C in its high half, and 0x30 is
      // +0x2E.
      Expected = { { 10, 0 }, { 0x25, Packed }, { 0xF, (5u << 16) | 0x9AAA }, { 0x24, 0xBBB2BBB1u }, { 0x30, 0xCCC3 },
                   { 0x13, 0x04000000 } };
    }
    EXPECT_EQ (Sent, Expected);
  }
}

// ---------------------------------------------------------------------------
// Trace hub memory
// ---------------------------------------------------------------------------

std::vector<uint8_t> TraceHubEarly (uint32_t Region0, uint32_t Region1)
{
  // The sizes of the two trace regions, in bytes; 0 means the region is not wanted.
  auto  B = Block (PCH_TRACE_HUB_EARLY_BLOCK_SIZE);
  Put<uint32_t> (B, 0x20, Region0);
  Put<uint32_t> (B, 0x24, Region1);
  return B;
}

TEST (PchTraceHubMemory, RegionsReservedUncachedAndProgrammed)
{
  struct Case {
    const char  *Name;
    uint32_t    Region0, Region1;
    // The sum of both regions rounded up to a power of two: 1 MB + 4 MB gives 8 MB, and 3 MB gives
    // 4 MB. A variable MTRR covers just such a size, at a base aligned to it.
    uint64_t    Total;
    bool        Code4E, Code4F;
  } Cases[] = {
    { "1 MB and 4 MB", 1u << 20, 4u << 20, 8u << 20, true, true },
    { "2 MB in region 1 only", 0, 2u << 20, 2u << 20, false, true },
    { "2 MB each", 2u << 20, 2u << 20, 4u << 20, true, true },
    { "3 MB in region 0 only", 3u << 20, 0, 4u << 20, true, false },
    { "nothing", 0, 0, 0, false, false },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    DeviceBed  B;
    B.TraceHub.Function ()->Set16 (0x04, 2);
    // With write-back as the default, an uncached region can only come from an MTRR that the
    // module set for it.
    B.Bed.Machine.PokeMsr (0, 0x2FF, 0xC06);                 // MTRRs on, write-back by default
    B.Boot ({ { gSiliconBlockGuid, SiliconBlock () } }, { { gPchTraceHubEarlyBlockGuid, TraceHubEarly (C.Region0, C.Region1) } });
    size_t  AllocationsBefore = B.Bed.Core.Hobs (EFI_HOB_TYPE_MEMORY_ALLOCATION).size ();
    B.Bed.Core.EndOfPei ();
    ASSERT_FALSE (B.Bed.Core.LastHostRun.Escaped);

    auto      &Fixed = B.TraceHub.Fixed ();
    // The window registers hold addresses and sizes in 4 KB pages, so 1 MB is 0x100. With region 0
    // empty the memory begins with region 1, whose base is then used.
    uint64_t  Base   = (uint64_t)Fixed.Get32 (0x108) << 12;
    if (C.Region0 == 0) {
      Base = ((uint64_t)Fixed.Get32 (0x208) << 12);
    }
    EXPECT_EQ (B.SawAtTraceHub (0x4E), C.Code4E);
    EXPECT_EQ (B.SawAtTraceHub (0x4F), C.Code4F);
    EXPECT_EQ (Fixed.Get32 (0x10C), C.Region0 >> 12);
    EXPECT_EQ (Fixed.Get32 (0x20C), C.Region1 >> 12);
    if (C.Region1 != 0) {
      // Region 1 follows region 0 without a gap; the space gained by rounding up is left at the
      // end.
      EXPECT_EQ ((uint64_t)Fixed.Get32 (0x208) << 12, Base + C.Region0);
    }
    EXPECT_EQ (B.Pcr (0xBC, 0x338) & 1, 1u);                  // the ACPI function hidden in every case

    auto  Allocations = B.Bed.Core.Hobs (EFI_HOB_TYPE_MEMORY_ALLOCATION);
    if (C.Total == 0) {
      EXPECT_EQ (Allocations.size (), AllocationsBefore);
      // Also keeps the modulo below from dividing by zero.
      continue;
    }
    EXPECT_EQ (Base % C.Total, 0u);
    bool  Covered = false;
    for (auto *H : Allocations) {
      auto  *A = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *> (H);
      // One allocation HOB has to cover the whole rounded size, so that later phases do not hand
      // the memory out again. It may be larger than the region.
      Covered = Covered || (A->AllocDescriptor.MemoryBaseAddress <= Base &&
                            A->AllocDescriptor.MemoryBaseAddress + A->AllocDescriptor.MemoryLength >= Base + C.Total);
    }
    EXPECT_TRUE (Covered);
    EXPECT_EQ (emu::EffectiveMemoryType (B.Bed.Machine, Base), emu::MemoryType::Uncached);
    EXPECT_EQ (emu::EffectiveMemoryType (B.Bed.Machine, Base + C.Total - 1), emu::MemoryType::Uncached);
    // The byte right behind the region is still write-back, so the MTRR is no larger than needed.
    EXPECT_EQ (emu::EffectiveMemoryType (B.Bed.Machine, Base + C.Total), emu::MemoryType::WriteBack);
  }
}

// A normal boot leaves windows that are in use alone. A resume from S4 allocates and programs them
// again, but only if they were set before. S3 leaves them as they are. The policy asks for 1 MB in
// every case, so only the boot mode and the state of the windows decide.
TEST (PchTraceHubMemory, WindowsAlreadySetOrS4)
{
  struct Case {
    const char     *Name;
    EFI_BOOT_MODE  Mode;
    uint32_t       InUse, Size0;
    bool           SetAgain;
  } Cases[] = {
    { "normal boot, windows in use", BOOT_WITH_FULL_CONFIGURATION, 1, 0x100, false },
    { "S4 with the windows set", BOOT_ON_S4_RESUME, 1, 0x100, true },
    { "S4 without windows", BOOT_ON_S4_RESUME, 0, 0, false },
    { "S3", BOOT_ON_S3_RESUME, 0, 0, false },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    DeviceBed  B (true, C.Mode);
    B.TraceHub.Function ()->Set16 (0x04, 2);
    B.TraceHub.Fixed ().Set32 (0x100, C.InUse);
    B.TraceHub.Fixed ().Set32 (0x10C, C.Size0);
    // A recognizable base in pages: if it still reads 0x12345 after the end of PEI, the module did
    // not program the window.
    B.TraceHub.Fixed ().Set32 (0x108, 0x12345);
    B.Boot ({ { gSiliconBlockGuid, SiliconBlock () } }, { { gPchTraceHubEarlyBlockGuid, TraceHubEarly (1u << 20, 0) } });
    B.Bed.Core.EndOfPei ();
    ASSERT_FALSE (B.Bed.Core.LastHostRun.Escaped);
    EXPECT_EQ (B.TraceHub.Fixed ().Get32 (0x108) != 0x12345, C.SetAgain);
    EXPECT_EQ (B.SawAtTraceHub (0x4E), C.SetAgain);
  }
}

}  // namespace
