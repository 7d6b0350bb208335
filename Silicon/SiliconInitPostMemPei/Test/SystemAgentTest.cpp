/** @file
  The system-agent steps of the post-memory sequence through the module's
  entry on the PEI core, against the host bridge (windows, SMRAMC, the
  virtual-channel wait, VT-d engines), the PEG ports and the integrated
  graphics device with its handshakes: device enables, the host-bridge data
  HOB, subsystem ids, PEG per furcation, DMI ASPM, VT-d, PAVP, the lock
  table, SMM access on S3, the GT and display-clock sequences, the panel
  VDD step and the display-audio routines.
**/
#include "SaTestBed.h"
#include "SystemAgent.h"

#include <Devices/HostBridgeWindows.h>
#include <Devices/Igd.h>
#include <Guid/HostBridgeHobs.h>
#include <Guid/PchPolicyBlocks.h>
#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Guid/SmramMemoryReserve.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/MmAccess.h>


#include <algorithm>

using namespace satest;

namespace {

constexpr uint32_t  kMchBar  = 0xFED10000;
// The rig programs these two bases into the host bridge, and the PEG test finds them again as link
// targets in the port, egress and DMI topology entries. Both sides must use the same constants.
constexpr uint32_t  kDmiBar  = 0xFED18000;
constexpr uint32_t  kEpBar   = 0xFED19000;
constexpr uint32_t  kGtt     = 0xA1000000;      // policy GTTMMADR (the low bits are masked where said)
constexpr uint32_t  kGmadr   = 0xC0000000;
constexpr uint32_t  kVtd0    = 0xFED90000;
constexpr uint32_t  kVtd1    = 0xFED91000;

/// The policy blocks the system agent reads, all options clear.
struct SaPolicy {
  std::vector<uint8_t>  SaMisc       = Block (SA_MISC_BLOCK_SIZE);
  std::vector<uint8_t>  Imaging      = Block (SA_IMAGING_BLOCK_SIZE);
  std::vector<uint8_t>  Device8      = Block (SA_DEVICE8_BLOCK_SIZE);
  std::vector<uint8_t>  Peg          = Block (PCIE_PEG_BLOCK_SIZE);
  std::vector<uint8_t>  Vtd          = Block (SA_VTD_BLOCK_SIZE);
  std::vector<uint8_t>  Graphics     = Block (GRAPHICS_BLOCK_SIZE);
  std::vector<uint8_t>  GraphicsEarly = Block (GRAPHICS_EARLY_BLOCK_SIZE);
  std::vector<uint8_t>  PegEarly     = Block (PCIE_PEG_EARLY_BLOCK_SIZE);
  std::vector<uint8_t>  SaMiscEarly  = Block (SA_MISC_EARLY_BLOCK_SIZE);
  // Its 0x20 bytes end just after the option dword at 0x1C, the one field a test here sets, so a
  // field further in needs a larger block.
  std::vector<uint8_t>  PchGeneral   = Block (0x20);

  SaPolicy ()
  {
    Put<uint32_t> (GraphicsEarly, 0x20, kGtt);
    Put<uint32_t> (GraphicsEarly, 0x28, kGmadr);
    Put<uint32_t> (Vtd, 0x20, kVtd0);
    Put<uint32_t> (Vtd, 0x24, kVtd1);
    // This byte lies inside the dword at 0x1C. A test that puts a 32-bit option value there
    // replaces the 0xFF too: putting 4 leaves this byte 0.
    Graphics[0x1D]     = 0xFF;
    // One is also what the lock step assumes when the block is missing, so the default policy and
    // a policy without this block should lock alike.
    SaMiscEarly[0x50]  = 1;
  }

  BlockList PreMem () const
  {
    // Keep the SaMiscEarly entry last, because LockTable drops it with pop_back to boot without
    // that block.
    return { { gGraphicsEarlyBlockGuid, GraphicsEarly }, { gPciePegEarlyBlockGuid, PegEarly },
             { gSaMiscEarlyBlockGuid, SaMiscEarly } };
  }

  BlockList PostMem () const
  {
    return { { gSaMiscBlockGuid, SaMisc }, { gSaImagingBlockGuid, Imaging }, { gSaDevice8BlockGuid, Device8 },
             { gPciePegBlockGuid, Peg }, { gSaVtdBlockGuid, Vtd }, { gGraphicsBlockGuid, Graphics },
             { gPchGeneralBlockGuid, PchGeneral } };
  }
};

/// A plain function with read-write configuration registers.
std::shared_ptr<emu::PciFunction> PlainFunction (const char *Name, uint16_t DeviceId, uint32_t ClassCode, uint8_t Header = 0)
{
  auto  F = std::make_shared<emu::PciFunction> (Name, 0x8086, DeviceId, ClassCode, 0, Header);
  // Two bytes wide, so the command word becomes writable while the status word in the upper half
  // of the dword is not opened up.
  F->SetRwMask (0x04, 2, 0xFFFF);
  for (uint32_t Offset = 0x08; Offset < 0x1000; Offset += 4) {
    // The dword at 0x0C holds the header type. Leaving it out of the writable range keeps a stray
    // write from turning a bridge into an endpoint.
    if (Offset != 0x0C) {
      F->SetRwMask (Offset, 4, 0xFFFFFFFF);
    }
  }
  // The class code sits in bits 8-31 and the revision in the low byte, so 0x060400 is stored as
  // 0x06040000 with revision 0.
  F->Set32 (0x08, ClassCode << 8);
  return F;
}

class SaRig {
public:
  explicit SaRig (bool Lp = true, EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION, bool WithIgd = true)
    : S (Lp, BootMode), M (S.Bed.Machine), Windows (M.Add<emu::HostBridgeWindows> ())
  {
    // Gfx stays null without the graphics device, so a test that boots with WithIgd false has to
    // check before it uses the pointer.
    if (WithIgd) {
      Gfx = &M.Add<emu::Igd> ();
    } else {
      // Bit 4 of DEVEN is the graphics device's enable. It is cleared before the presence step,
      // which works from the register's value at that moment.
      Host ()->Set32 (0x54, Host ()->Get32 (0x54) & ~0x10u);
      emu::ApplyDevenPresence (M);
    }
    if (!Lp) {
      // Header type 1 makes the port a PCI-to-PCI bridge. Presence is applied again afterwards
      // because this function did not exist when the machine was built.
      M.AddPciFunction (0, 1, 0, PlainFunction ("peg0", 0x1901, 0x060400, 1));   // the desktop's PEG 0:1.0
      emu::ApplyDevenPresence (M);
    }
    // Bit 0 enables the window and the rest is the base, so the DMI register gets 0xFED18001 and
    // the egress port register 0xFED19001.
    Host ()->ConfigWrite (0x68, 4, kDmiBar | 1);
    Host ()->ConfigWrite (0x40, 4, kEpBar | 1);
    // The PAVP test derives its expected address bits from this value, so changing it means
    // changing 2047u << 20 there as well.
    Host ()->Set32 (0xBC, 0x80000000);                        // TOLUD 2 GB
  }

  emu::PciFunction *Host () { return M.FindPciFunction (0, 0, 0); }

  /// A HOB built before this module runs (GUID HOB with Size data bytes).
  uint8_t *AddGuidHob (const EFI_GUID &Guid, size_t DataBytes, uint8_t Fill = 0)
  {
    VOID  *Hob = nullptr;
    // The core's services are called inside RunHost, as are the PPI calls further down, so that
    // they run under the core's control and not as bare calls from the test.
    S.Bed.Core.RunHost ([&] {
      S.Bed.Core.Table ()->CreateHob (S.Bed.Core.Services (), EFI_HOB_TYPE_GUID_EXTENSION,
                                      (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + DataBytes), &Hob);
    });
    auto  *G = static_cast<EFI_HOB_GUID_TYPE *> (Hob);
    G->Name = Guid;
    std::memset (G + 1, Fill, DataBytes);
    // The pointer is to the HOB header, not the data. Offsets used by the tests therefore include
    // the 0x18 bytes of header and GUID: the first data byte is Hob[0x18].
    return reinterpret_cast<uint8_t *> (Hob);
  }

  // Both block lists are built here, so changes to the policy must be made before this call.
  // WithPreMem false boots without the pre-memory policy.
  void Boot (const SaPolicy &P, bool WithPreMem = true) { S.Boot (P.PreMem (), P.PostMem (), WithPreMem); }

  /// POST codes of this module's system-agent steps, in order.
  std::vector<uint32_t> PostCodes () const
  {
    std::vector<uint32_t>  Out;
    // Takes each code the machine recorded without filtering, which is why the tests look for
    // codes within the list and do not compare it whole.
    for (const auto &P : S.Bed.Machine.PostCodes ()) {
      Out.push_back (P.Value);
    }
    return Out;
  }

  uint32_t Mch (uint32_t Offset) { return Windows.MchBar ().Get32 (Offset); }
  uint32_t Dmi (uint32_t Offset) { return Windows.DmiBar ().Get32 (Offset); }
  // The lookup result is dereferenced directly, so the function must have been added to the
  // machine first.
  uint32_t Config (uint8_t Dev, uint8_t Fn, uint32_t Offset) { return M.FindPciFunction (0, Dev, Fn)->Get32 (Offset); }

  // Members are initialised in declaration order: M refers to the machine inside S, and Windows is
  // added through M. Moving either one above what it depends on would use an object not yet built.
  SaBed                    S;
  emu::Machine             &M;
  emu::HostBridgeWindows   &Windows;
  emu::Igd                 *Gfx = nullptr;
};

// Tests for an ordered subsequence with gaps allowed. With All = {0, 1, 5, 3}, Part = {1, 3}
// matches but {3, 1} does not, since the search never goes back. An empty Part matches.
bool Contains (const std::vector<uint32_t> &All, const std::vector<uint32_t> &Part)
{
  auto  At = All.begin ();
  for (uint32_t Code : Part) {
    At = std::find (At, All.end (), Code);
    if (At == All.end ()) {
      return false;
    }
    // Stepping past the match makes a code listed twice in Part need two occurrences in All.
    ++At;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The post-memory steps
// ---------------------------------------------------------------------------

TEST (SaPostMem, DeviceEnablesHobAndSubsystemIdsOnBothMachines)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    SaRig  R (Lp);
    // The 0xEE fill makes bytes the module leaves alone recognisable; a zero fill could not tell
    // an untouched byte from one written as 0.
    uint8_t  *Hob = R.AddGuidHob (gHostBridgeDataHobGuid, sizeof (HOST_BRIDGE_DATA_HOB) - sizeof (EFI_HOB_GUID_TYPE), 0xEE);
    SaPolicy  P;
    Put<uint32_t> (P.SaMisc, 0x1C, 0x0F);                   // device 7, audio, HOB bits 2 and 3
    // The vendor id goes in the low half and the subsystem id in the high half, giving the
    // 0x8A211043 read back from the devices below.
    Put<uint16_t> (P.SaMisc, 0x20, 0x1043);
    Put<uint16_t> (P.SaMisc, 0x22, 0x8A21);
    Put<uint32_t> (P.PegEarly, 0x24, 0x4);
    // The field starts at bit 14 of the dword, and 0x55 comes back as a plain byte at HOB offset
    // 0x69.
    Put<uint32_t> (P.GraphicsEarly, 0x1C, 0x55u << 14);
    Put<uint32_t> (P.Vtd, 0x1C, 0x2);
    // The three per-port bytes are given distinct values so that a swap between ports would show
    // up at HOB offsets 0x7B to 0x7D.
    P.Peg[0x24] = 1; P.Peg[0x25] = 2; P.Peg[0x26] = 0xFF;
    R.Boot (P);

    // DEVEN: device 7 and audio on; imaging and device 8 off.
    uint32_t  Deven = R.Config (0, 0, 0x54);
    // The mask picks bits 7, 10, 14 and 15. The expected 0x4080 has 7 and 14 set and requires 10
    // and 15 to be clear.
    EXPECT_EQ (Deven & 0xC480u, 0x4080u) << std::hex << Deven;

    // The HOB fields, the bytes around them untouched.
    EXPECT_EQ (Hob[0x28], 1);
    EXPECT_EQ (Hob[0x29], 0xEE);
    EXPECT_EQ (Hob[0x69], 0x55);
    EXPECT_EQ (Hob[0x6A], 0);                                // imaging off
    EXPECT_EQ (Hob[0x6B], 0);
    EXPECT_EQ (Get<uint32_t> (std::vector<uint8_t> (Hob, Hob + 0x7E), 0x6C), kVtd0);
    EXPECT_EQ (Get<uint32_t> (std::vector<uint8_t> (Hob, Hob + 0x7E), 0x70), kVtd1);
    EXPECT_EQ (Hob[0x74], 1);
    EXPECT_EQ (Hob[0x76], 1);
    EXPECT_EQ (Hob[0x77], 1);
    EXPECT_EQ (Hob[0x78], 0xEE);
    EXPECT_EQ (Hob[0x7B], 1);
    EXPECT_EQ (Hob[0x7C], 2);
    EXPECT_EQ (Hob[0x7D], 0xFF);

    // Subsystem ids on the present targets: the host bridge and the IGD
    // (and PEG 0:1.0 on the desktop, at 0x8C).
    EXPECT_EQ (R.Config (0, 0, 0x2C), 0x8A211043u);
    EXPECT_EQ (R.Config (2, 0, 0x2C), 0x8A211043u);
    if (!Lp) {
      // A bridge header uses offset 0x2C for the upper half of its prefetchable limit, so the
      // port's subsystem ids live elsewhere, here at 0x8C.
      EXPECT_EQ (R.Config (1, 0, 0x8C), 0x8A211043u);
    }

    // These are milestones in order; other codes may come between them without failing the check.
    EXPECT_TRUE (Contains (R.PostCodes (), { 0x00, 0x01, 0x02, 0x03, 0x14, 0x16, 0x18, 0x20, 0x30, 0x32, 0x34, 0x4F,
                                             0x50, 0x51, 0x5F, 0x61, 0x63, 0x64, 0x6F }));
  }
}

TEST (SaPostMem, MissingPolicyTouchesNothing)
{
  SaRig     R;
  SaPolicy  P;
  Put<uint32_t> (P.SaMisc, 0x1C, 0x3);
  // Read after the rig is built but before the boot, so the comparison covers what the module did
  // and not the rig's own setup.
  uint32_t  Deven = R.Config (0, 0, 0x54);
  R.Boot (P, false);                                         // no pre-memory policy
  EXPECT_EQ (R.Config (0, 0, 0x54), Deven);
  std::vector<uint32_t>  Codes = R.PostCodes ();
  // Code 0x00 present and 0x01 absent shows that the sequence was entered and gave up before its
  // next step, not that it never ran.
  EXPECT_NE (std::find (Codes.begin (), Codes.end (), 0x00u), Codes.end ());
  EXPECT_EQ (std::find (Codes.begin (), Codes.end (), 0x01u), Codes.end ());
}

TEST (SaPostMem, PegPortsByFurcation)
{
  struct Case {
    uint32_t              Furcation;
    std::vector<uint8_t>  Configured;
  };
  // The value read from port 0 decides how many ports are set up: 3 gives one port, 2 gives two
  // and 0 gives three.
  const Case  Cases[] = { { 3, { 0 } }, { 2, { 0, 1 } }, { 0, { 0, 1, 2 } } };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Furcation);
    SaRig  R (false);
    for (uint8_t Fn = 0; Fn < 3; Fn++) {
      R.M.AddPciFunction (0, 1, Fn, PlainFunction ("peg", 0x1901 + Fn, 0x060400, 1));
    }
    // Bits 1 to 3 enable the three PEG functions. They must be set before presence is applied, or
    // the added ports would not count as enabled.
    R.Host ()->Set32 (0x54, R.Host ()->Get32 (0x54) | 0xE);
    emu::ApplyDevenPresence (R.M);
    R.M.FindPciFunction (0, 1, 0)->Set32 (0x504, C.Furcation << 16);
    // Payload sizes are encoded as powers of two from 128 bytes: 1 is 256 and 2 is 512. The
    // policy's 1 for this port is thus within what the port supports.
    R.M.FindPciFunction (0, 1, 1)->Set32 (0xA4, 2);        // payloads up to 512
    SaPolicy  P;
    // Slot numbers are words, so port 1 is two bytes in, while the settings below are byte arrays
    // where port 1 is one byte in.
    Put<uint16_t> (P.Peg, 0x2E + 2, 0x15);                   // slot number of port 1
    P.Peg[0x27 + 1] = 75;                                    // slot power
    P.Peg[0x2A + 1] = 1;
    P.Peg[0x24 + 1] = 1;                                     // max payload 256
    P.Peg[0x21 + 1] = 1;
    R.Boot (P);

    for (uint8_t Fn = 0; Fn < 3; Fn++) {
      bool  Expected = std::find (C.Configured.begin (), C.Configured.end (), Fn) != C.Configured.end ();
      // Bit 14 of 0x1CC serves as the sign that a port was configured, so ports outside the
      // furcation must have it clear even though they are present.
      EXPECT_EQ ((R.Config (1, Fn, 0x1CC) & (1u << 14)) != 0, Expected) << "port " << int (Fn);
      // Every present port joins the root-complex topology.
      EXPECT_EQ (R.Config (1, Fn, 0x158), kEpBar);
      // The link address is the port's configuration offset, device 1 at 0x8000 plus 0x1000 for
      // each function: function 2 gives 0xA000.
      EXPECT_EQ (R.Windows.EpBar ().Get32 (0x68 + 0x10 * Fn), 0x8000u + 0x1000u * Fn);
    }
    EXPECT_EQ (R.Config (1, 0, 0xCD0) & (1u << 11), 1u << 11);
    // With furcation 3 port 1 is not configured, so its policy values have nowhere to show.
    if (C.Furcation != 3) {
      // Slot capabilities: power value in bits 7-14, scale from bit 15, slot number from bit 19.
      // Here that is 0x2580 + 0x8000 + 0xA80000 = 0xA8A580, and 75 at scale 1 (tenths) means 7.5
      // W.
      EXPECT_EQ (R.Config (1, 1, 0xB4), (75u << 7) | (0x15u << 19) | (1u << 15));
      EXPECT_EQ ((R.Config (1, 1, 0xA8) >> 5) & 7, 1u);
      EXPECT_EQ (R.Config (1, 1, 0xD0) & 0x40, 0x40u);
      EXPECT_EQ (R.Config (1, 1, 0x258), 0x3000000u);
      EXPECT_EQ (R.Config (1, 1, 0xC4) & (1u << 19), 1u << 19);   // desktop class
    }
    // The egress port and DMI entries must point at each other, so both directions are checked.
    EXPECT_EQ (R.Windows.EpBar ().Get32 (0x58), kDmiBar);
    EXPECT_EQ (R.Dmi (0x68), kEpBar);
  }
}

TEST (SaPostMem, DmiAspmOnDesktopOnly)
{
  struct Case {
    bool     Lp;
    uint8_t  Aspm;
    bool     PchBit2;
    uint8_t  Byte88;
  };
  const Case  Cases[] = {
    { false, 0, false, 0 }, { false, 1, false, 0 }, { false, 2, false, 2 }, { false, 3, false, 2 },
    { false, 4, false, 2 }, { false, 2, true, 0 }, { true, 2, false, 0 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (testing::Message () << (C.Lp ? "LP" : "H") << " aspm " << int (C.Aspm) << " pch " << C.PchBit2);
    SaRig     R (C.Lp);
    SaPolicy  P;
    P.Peg[0x20] = C.Aspm;
    if (C.PchBit2) {
      // Bit 2 in the PCH block overrides the ASPM choice: the same policy value 2 gives 2 without
      // it and 0 with it.
      Put<uint32_t> (P.PchGeneral, 0x1C, 4);
    }
    R.Boot (P);
    // Only the byte at 0x88 is compared. On the desktop, policy values 2, 3 and 4 end as 2, while
    // 0 and 1 leave it 0.
    EXPECT_EQ (R.Windows.DmiBar ().Bytes ()[0x88], C.Byte88);
    EXPECT_EQ (R.Dmi (0x1C4), 0xFFFFFFFFu);
    EXPECT_EQ (R.Dmi (0x22C) >> 31, C.Lp ? 0u : 1u);
  }
}

TEST (SaPostMem, VirtualChannelWaitIsBounded)
{
  for (bool Settles : { true, false }) {
    SCOPED_TRACE (Settles ? "settles" : "never settles");
    SaRig  R (false);
    // Three polls lets the negotiation finish early; -1 makes it stay pending for good.
    R.Windows.SetVcNegotiationPolls (Settles ? 3 : -1);
    SaPolicy  P;
    // Time is read from the emulated machine, so the limits below do not depend on how fast the
    // host runs the test.
    uint64_t  Start = R.M.NowNs ();
    R.Boot (P);
    uint64_t  Took = R.M.NowNs () - Start;
    // The channel's enable bit has to be set even when negotiation never completes, because a
    // timeout does not undo the setup.
    EXPECT_EQ (R.Windows.EpBar ().Get32 (0x20) & 0x80000000u, 0x80000000u);
    EXPECT_EQ (R.Config (1, 0, 0x1CC) & (1u << 14), 1u << 14);   // the PEG port is set up either way
    if (Settles) {
      // The whole boot, the processor's mailbox waits (no mailbox here) included.
      EXPECT_LT (Took, 5000000u);
    } else {
      // The lower limit of 10 ms shows that the wait was not cut short, and the upper one of 30 ms
      // that it ends.
      EXPECT_GE (Took, 10000000u);
      EXPECT_LT (Took, 30000000u);
    }
  }
}

TEST (SaPostMem, VtdEnginesLockedWithAndWithoutIgd)
{
  struct Case {
    const char  *Name;
    bool        Igd, Hob, Disabled, Fused;
    bool        Engine0, Engine1;
  };
  const Case  Cases[] = {
    { "IGD present", true, true, false, false, true, true },
    { "no IGD: second engine at the first base", false, true, false, false, false, true },
    { "no HOB", true, false, false, false, false, false },
    { "policy off", true, true, true, false, false, false },
    { "fused off", true, true, false, true, false, false },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    SaRig  R (true, BOOT_WITH_FULL_CONFIGURATION, C.Igd);
    uint8_t  *Hob = C.Hob ? R.AddGuidHob (gHostBridgeDataHobGuid, sizeof (HOST_BRIDGE_DATA_HOB) - sizeof (EFI_HOB_GUID_TYPE))
                          : nullptr;
    R.Windows.VtdEngineDefaults (0x08);                      // extended capabilities bit 3
    if (C.Fused) {
      // Bit 23 of this capability register marks VT-d as fused off, which must win over a policy
      // that leaves it enabled.
      R.Host ()->Set32 (0xE4, 1u << 23);
    }
    SaPolicy  P;
    Put<uint32_t> (P.Vtd, 0x1C, C.Disabled ? 1 : 0);
    R.Boot (P);

    uint32_t  Expected0 = C.Engine0 ? kVtd0 : 0;
    // Without graphics the first engine is skipped and the second takes the first policy base, so
    // Expected0 is 0 and Expected1 is 0xFED90000, not 0xFED91000.
    uint32_t  Expected1 = C.Engine1 ? (C.Igd ? kVtd1 : kVtd0) : 0;
    // Bit 0 is the enable flag of the base register and is masked so that only the address is
    // compared.
    EXPECT_EQ (R.Mch (0x5400) & ~1u, Expected0);
    EXPECT_EQ (R.Mch (0x5410) & ~1u, Expected1);
    for (uint32_t Base : { Expected0, Expected1 }) {
      if (Base == 0) continue;
      EXPECT_EQ (R.M.MmioRead (Base + 0x100, 4), 0x50Au);
      EXPECT_EQ (R.M.MmioRead (Base + 0xFF0, 4) >> 31, 1u);
      // A write of 0 that leaves 0x50A in place proves the lock works, beyond the lock bit merely
      // reading as set.
      R.M.MmioWrite (Base + 0x100, 4, 0);                    // locked now
      EXPECT_EQ (R.M.MmioRead (Base + 0x100, 4), 0x50Au);
    }
    if (Hob != nullptr) {
      // The HOB was filled with zeros, so a 1 here was written by the module, and it is expected
      // as soon as either engine is set up.
      EXPECT_EQ (Hob[0x75], (C.Engine0 || C.Engine1) ? 1 : 0);
    }
  }
}

TEST (SaPostMem, Pavp)
{
  struct Case {
    bool      Igd, Option;
    uint32_t  Expected;
  };
  // TOLUD 2 GB: (2048 - 1) << 20 keeps bits 20-31.
  const Case  Cases[] = {
    { true, true, (0x12345678u & 0xFFE34u) | (2047u << 20) | 0x43u | 4u },
    { true, false, 0x12345678u | 4u },
    { false, true, 0x12345678u | 4u },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (testing::Message () << "igd " << C.Igd << " option " << C.Option);
    SaRig  R (true, BOOT_WITH_FULL_CONFIGURATION, C.Igd);
    R.Host ()->Set32 (0x58, 0x12345678);
    SaPolicy  P;
    Put<uint32_t> (P.Graphics, 0x1C, C.Option ? 4 : 0);
    R.Boot (P);
    // With graphics and the option, 0x12345678 keeps 0x45630 under the mask, gains 0x7FF00000 and
    // 0x43, and ends as 0x7FF45677 with bit 2. The other cases change only bit 2, giving
    // 0x1234567C.
    EXPECT_EQ (R.Config (0, 0, 0x58), C.Expected);
  }
}

TEST (SaPostMem, LockTable)
{
  struct Case {
    bool      AudioOption;
    bool      MiscEarly;
    uint8_t   MiscEarly50;
    uint32_t  Lock50FC;
    uint32_t  Lock5880;
  };
  const Case  Cases[] = {
    { false, true, 1, 0x8F, 0x20 },
    { true, true, 1, 0x87, 0x20 },
    { false, true, 0, 0x8F, 0 },
    { false, false, 0, 0x8F, 0x20 },                         // no block: +0x50 counts as 1
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (testing::Message () << "audio " << C.AudioOption << " +0x50 " << int (C.MiscEarly50));
    SaRig     R;
    SaPolicy  P;
    Put<uint32_t> (P.SaMisc, 0x1C, C.AudioOption ? 1 : 0);
    // In the case without the block this byte is 0, yet 0x20 is expected at 0x5880, so that result
    // can come only from the default and not from this value.
    P.SaMiscEarly[0x50] = C.MiscEarly50;
    BlockList  PreMem = P.PreMem ();
    if (!C.MiscEarly) {
      PreMem.pop_back ();
    }
    // Calls the bed directly because the rig's Boot would rebuild the pre-memory list and bring
    // the dropped block back.
    R.S.Boot (PreMem, P.PostMem ());

    for (uint32_t Offset : { 0x50u, 0x5Cu, 0x90u, 0x98u, 0xA0u, 0xA8u, 0xB0u, 0xB4u, 0xB8u, 0xBCu }) {
      EXPECT_EQ (R.Config (0, 0, Offset) & 1, 1u) << std::hex << Offset;
    }
    // The lock in this register is bit 10, so it cannot join the loop above, which checks bit 0.
    EXPECT_EQ (R.Config (0, 0, 0x78) & 0x400, 0x400u);
    // The audio option clears bit 3 of this value: 0x8F becomes 0x87.
    EXPECT_EQ (R.Mch (0x50FC), C.Lock50FC);
    EXPECT_EQ (R.Mch (0x5880), C.Lock5880);
    EXPECT_EQ (R.Mch (0x7000), 0x80000000u);
    EXPECT_EQ (R.Mch (0x6800), 0x80000000u);
    for (uint32_t Offset : { 0x5500u, 0x77FCu, 0x7BFCu, 0x6020u, 0x63FCu }) {
      EXPECT_EQ (R.Mch (Offset), 1u) << std::hex << Offset;
    }
    EXPECT_EQ (R.Dmi (0x328) & 1, 1u);
  }
}

// ---------------------------------------------------------------------------
// SMM access on S3 resume
// ---------------------------------------------------------------------------

TEST (SmmAccess, OnlyOnS3Resume)
{
  SaRig     R;
  SaPolicy  P;
  R.Boot (P);
  EXPECT_FALSE (R.S.Bed.Core.PpiInstalled (gEfiPeiMmAccessPpiGuid));
}

TEST (SmmAccess, OperationSequences)
{
  enum Op { Open, Close, Lock, Capabilities };
  struct Step {
    Op          Operation;
    UINTN       Index;
    EFI_STATUS  Status;
  };
  struct Case {
    const char            *Name;
    std::vector<Step>     Steps;
    uint64_t              State0, State1;
    uint8_t               Smramc;
    bool                  OpenState, LockState;
  };
  constexpr uint64_t  kOpen = EFI_MMRAM_OPEN, kClosed = EFI_MMRAM_CLOSED, kLocked = EFI_MMRAM_LOCKED, kAlloc = EFI_ALLOCATED;
  const Case  Cases[] = {
    { "open, close", { { Open, 0, EFI_SUCCESS }, { Close, 0, EFI_SUCCESS } },
      kClosed | kAlloc, kClosed | kAlloc, 0x02, false, false },
    { "open holds D_OPEN", { { Open, 1, EFI_SUCCESS } }, kClosed | kAlloc, kOpen, 0x42, true, false },
    { "close a closed region", { { Close, 0, EFI_DEVICE_ERROR } }, kClosed | kAlloc, kClosed | kAlloc, 0x02, false, false },
    { "lock while open", { { Open, 0, EFI_SUCCESS }, { Lock, 0, EFI_DEVICE_ERROR } }, kOpen, kClosed | kAlloc, 0x42, true, false },
    { "lock, then open refused", { { Lock, 0, EFI_SUCCESS }, { Open, 0, EFI_DEVICE_ERROR }, { Open, 1, EFI_DEVICE_ERROR } },
      kClosed | kAlloc | kLocked, kClosed | kAlloc | kLocked, 0x12, false, true },
    { "index past the count", { { Open, 2, EFI_INVALID_PARAMETER }, { Close, 2, EFI_INVALID_PARAMETER },
                                { Lock, 5, EFI_INVALID_PARAMETER } },
      kClosed | kAlloc, kClosed | kAlloc, 0x02, false, false },
    { "capabilities", { { Capabilities, 0, EFI_SUCCESS } }, kClosed | kAlloc, kClosed | kAlloc, 0x02, false, false },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    SaRig  R (true, BOOT_ON_S3_RESUME);
    // The start value lets the final one show what was added: 0x02 with D_OPEN (bit 6) is 0x42,
    // and with the lock (bit 4) it is 0x12.
    R.Host ()->Set8 (0x88, 0x02);
    uint8_t  *Hob = R.AddGuidHob (gEfiSmmPeiSmramMemoryReserveGuid, 8 + 2 * sizeof (EFI_SMRAM_DESCRIPTOR));
    uint32_t  Count = 2;
    // The count follows the 0x18-byte HOB header. The descriptors start at 0x20 because four bytes
    // of padding come after it, which is why the HOB data is sized 8 plus two descriptors.
    std::memcpy (Hob + 0x18, &Count, 4);
    // Two adjoining 8 MB regions that end at 0x80000000, the top of low memory set by the rig.
    EFI_SMRAM_DESCRIPTOR  D[2] = { { 0x7F000000, 0x7F000000, 0x800000, kClosed | kAlloc },
                                   { 0x7F800000, 0x7F800000, 0x800000, kClosed | kAlloc } };
    std::memcpy (Hob + 0x20, D, sizeof (D));
    SaPolicy  P;
    R.Boot (P);

    auto  *Ppi = static_cast<EFI_PEI_MM_ACCESS_PPI *> (R.S.Bed.Core.LocatePpi (gEfiPeiMmAccessPpiGuid));
    ASSERT_NE (Ppi, nullptr);
    // The PPI is embedded 8 bytes into a private instance structure, so stepping back reaches its
    // signature at 0 and its region count at 0x1C.
    auto  *Instance = reinterpret_cast<uint8_t *> (Ppi) - 8;
    EXPECT_EQ (Get<uint32_t> (std::vector<uint8_t> (Instance, Instance + 0x24), 0), 0x61733534u);
    EXPECT_EQ (Get<uint32_t> (std::vector<uint8_t> (Instance, Instance + 0x24), 0x1C), 2u);

    for (const Step &St : C.Steps) {
      // No step expects EFI_ABORTED, so a call that never happens cannot pass as a result.
      EFI_STATUS  Status = EFI_ABORTED;
      R.S.Bed.Core.RunHost ([&] {
        EFI_PEI_SERVICES  **Services = const_cast<EFI_PEI_SERVICES **> (R.S.Bed.Core.Services ());
        switch (St.Operation) {
          case Open:  Status = Ppi->Open (Services, Ppi, St.Index); break;
          case Close: Status = Ppi->Close (Services, Ppi, St.Index); break;
          case Lock:  Status = Ppi->Lock (Services, Ppi, St.Index); break;
          case Capabilities: {
            EFI_SMRAM_DESCRIPTOR  Map[2] = {};
            // One byte short on purpose: the first call must refuse and report the full size in
            // Size, which the second call then passes back.
            UINTN                 Size   = sizeof (Map) - 1;
            EXPECT_EQ (Ppi->GetCapabilities (Services, Ppi, &Size, Map), EFI_BUFFER_TOO_SMALL);
            EXPECT_EQ (Size, sizeof (Map));
            Status = Ppi->GetCapabilities (Services, Ppi, &Size, Map);
            // Compares with the descriptors as the HOB held them, so a capabilities step only fits
            // where the region states have not been changed.
            EXPECT_EQ (std::memcmp (Map, D, sizeof (D)), 0);
            break;
          }
        }
      });
      EXPECT_EQ (Status, St.Status) << "operation " << int (St.Operation) << " index " << St.Index;
    }

    EFI_SMRAM_DESCRIPTOR  Now[2];
    UINTN                 Size = sizeof (Now);
    R.S.Bed.Core.RunHost ([&] {
      Ppi->GetCapabilities (const_cast<EFI_PEI_SERVICES **> (R.S.Bed.Core.Services ()), Ppi, &Size, Now);
    });
    // Opening replaces the whole state, dropping the allocated flag, and closing brings it back.
    // Locking through index 0 marks both regions, since the SMRAMC lock covers them together.
    EXPECT_EQ (Now[0].RegionState, C.State0);
    EXPECT_EQ (Now[1].RegionState, C.State1);
    EXPECT_EQ (R.Host ()->Get8 (0x88), C.Smramc);
    EXPECT_EQ (Ppi->OpenState != 0, C.OpenState);
    EXPECT_EQ (Ppi->LockState != 0, C.LockState);
  }
}

// ---------------------------------------------------------------------------
// The integrated graphics device: GT power management, display clock,
// panel VDD, display audio
// ---------------------------------------------------------------------------

TEST (SaIgd, GtPowerManagementAndDisplayClock)
{
  for (EFI_BOOT_MODE Mode : { (EFI_BOOT_MODE)BOOT_WITH_FULL_CONFIGURATION, (EFI_BOOT_MODE)BOOT_ON_S3_RESUME }) {
    bool  S3 = Mode == BOOT_ON_S3_RESUME;
    SCOPED_TRACE (S3 ? "S3" : "normal boot");
    SaRig     R (true, Mode);
    SaPolicy  P;
    Put<uint32_t> (P.Graphics, 0x1C, 0x1 | 0x2 | (3u << 3));  // RC6, GT power management, CD clock 3
    // Must come after the option dword at 0x1C, which spans this byte and would reset it to 0.
    P.Graphics[0x1D] = 0x21;
    Put<uint32_t> (P.Graphics, 0x2C, 0xE);
    // The expected lock bit follows this fuse and not the boot mode. The two are varied together
    // here, so the S3 run sees bit 31 and the normal boot bit 26.
    R.Gfx->SetMmio (0x9120, S3 ? (1u << 25) : 0);           // fuses pick the lock bit
    R.Boot (P);

    emu::Igd  &G = *R.Gfx;
    // The handshakes were taken and released again.
    EXPECT_EQ (G.Mmio (0x130044) & 1, 0u);
    EXPECT_EQ (G.Mmio (0xD88) & 1, 0u);
    EXPECT_EQ (G.Mmio (0xD84) & 1, 0u);
    EXPECT_GE (G.HandshakeCount (), 6u);
    EXPECT_EQ (G.Mmio (0xA090), 0x88040000u);
    EXPECT_EQ (G.Mmio (0xA094), 0x40000u);
    EXPECT_EQ (G.Mmio (0xD00) & 0xE, 0xEu);
    EXPECT_EQ (G.Mmio (0xD00) >> 31, 1u);
    uint32_t  Lock = S3 ? 0x80000000u : 0x04000000u;
    EXPECT_EQ (G.Mmio (0x24608), Lock);
    EXPECT_EQ (G.Mmio (0x24290), Lock);
    EXPECT_EQ (G.Mmio (0xFDC), S3 ? 0u : (1u << 26));
    EXPECT_EQ (G.Mmio (0xA098), 0x03E80000u);
    EXPECT_EQ (R.Windows.MchBar ().Bytes ()[0x5994], 0x21);
    // The mask limits the check to the clock select bits and the low 11 bits; other bits of the
    // register may take any value.
    EXPECT_EQ (G.Mmio (0x46000) & 0x0C0007FF, 0x0C000544u);
    // S3 brings up the power wells, the PLL and the buffer.
    EXPECT_EQ ((G.Mmio (0x45400) & 0xA0000002) != 0, S3);
    EXPECT_EQ ((G.Mmio (0x46010) >> 30) == 3, S3);
    EXPECT_EQ ((G.Mmio (0x45008) >> 30) == 3, S3);
    // The temporary mapping is gone.
    EXPECT_EQ (R.Config (2, 0, 0x10) & ~0xFu, 0u);
    EXPECT_EQ (R.Config (2, 0, 0x04) & 6, 0u);
  }
}

TEST (SaIgd, PanelVdd)
{
  struct Case {
    const char  *Name;
    bool        Option, PanelOn, HandOff;
    bool        Override;
  };
  const Case  Cases[] = {
    { "panel off", true, false, false, true },
    { "panel on: not ready", true, true, false, false },
    { "no option", false, false, false, false },
    { "hand-off set: only the sequence's own step", true, false, true, true },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    SaRig  R;
    R.Gfx->SetPanelPowered (C.PanelOn);
    SaPolicy  P;
    Put<uint32_t> (P.GraphicsEarly, 0x1C, C.Option ? (1u << 13) : 0);
    Put<uint32_t> (P.Graphics, 0x1C, C.HandOff ? (1u << 6) : 0);
    R.Boot (P);
    EXPECT_EQ ((R.Gfx->Mmio (0xC7204) & 8) != 0, C.Override);
    // Cleared by hand so that the bit seen after the end of PEI can come only from the step that
    // runs then, not from the boot sequence.
    R.Gfx->SetMmio (0xC7204, 0);
    R.S.EndOfPei ();
    // With hand-off set, the sequence still sets the bit during the boot but the later step leaves
    // it alone, so that case expects true above and false here.
    EXPECT_EQ ((R.Gfx->Mmio (0xC7204) & 8) != 0, C.Override && !C.HandOff);
  }
}

TEST (SaIgd, DisplayAudioRoutines)
{

  struct Case {
    uint32_t    Mode;
    bool        Flag;
    EFI_STATUS  Status;
    uint32_t    Value;                     // from 0xFFFFFFFF
  };
  const Case  Cases[] = {
    { 3, true, EFI_SUCCESS, 0xFFFFFFEF }, { 3, false, EFI_SUCCESS, 0xFFFF7FEF }, { 4, false, EFI_SUCCESS, 0xFFFF7FF7 },
    { 2, false, EFI_UNSUPPORTED, 0xFFFFFFFF },
  };
  for (bool Igd : { true, false }) {
    SCOPED_TRACE (Igd ? "IGD" : "no IGD");
    SaRig     R (true, BOOT_WITH_FULL_CONFIGURATION, Igd);
    SaPolicy  P;
    R.Boot (P);
    // The routines are called directly and take no services argument, so the table pointer has to
    // be set for the test's own copy of the library first.
    SetPeiServicesTablePointer (R.S.Bed.Core.Services ());
    EFI_STATUS  Status = EFI_ABORTED;
    R.S.Bed.Core.RunHost ([&] { Status = EnableDisplayAudioPowerWell (); });
    EXPECT_EQ (Status, Igd ? EFI_SUCCESS : EFI_UNSUPPORTED);
    if (Igd) {
      EXPECT_EQ (R.Gfx->Mmio (0x45400) & 0xF0000003, 0xF0000003u);
      EXPECT_EQ (R.Gfx->Mmio (0x46010) >> 30, 3u);
      EXPECT_EQ (R.Config (2, 0, 0x10) & ~0xFu, 0u);        // mapped from the policy, then unmapped
    }
    for (const Case &C : Cases) {
      if (Igd) {
        // Starting from all ones shows which bits a call clears: mode 3 clears bit 4, mode 4
        // clears bit 3, and a false flag clears bit 15 as well. The unsupported mode 2 must leave
        // the register as it was.
        R.Gfx->SetMmio (0x65900, 0xFFFFFFFF);
      }
      R.S.Bed.Core.RunHost ([&] { Status = SetDisplayAudioCodecState (C.Mode, C.Flag); });
      // Without graphics each mode reports EFI_UNSUPPORTED, including the two that succeed when
      // the device is there.
      EXPECT_EQ (Status, Igd ? C.Status : EFI_UNSUPPORTED) << C.Mode << C.Flag;
      if (Igd) {
        EXPECT_EQ (R.Gfx->Mmio (0x65900), C.Value) << C.Mode << C.Flag;
      }
    }
  }
}
