/** @file
  The USB steps of the PCH sequence through the module's entry on the PEI
  core, against the xHCI model, the USB2 PHY's sideband port, the HSIO
  lane PHYs and the PMC's BAR0 window: port disables and the reset they
  take, the warm reset of the USB3 ports and the debug port, the
  overcurrent map, the PMC restore list, lane tuning, SSIC and the S5 wake.
**/
#include "PchDeviceBed.h"

#include <Ppi/PmcRestoreList.h>

namespace PchDeviceTest {
namespace {

// Runs the USB part of the PCH sequence against device models and checks what it leaves in
// registers, sideband traffic and virtual time. A test patches the policy's usb block and seeds
// the models first, because Boot runs the sequence to its end or to a reset. Boot returns false
// when the run stopped for a reset; Reboot followed by Boot on the same bed then plays the next
// boot, with the register contents and the Resets list carried over. Helpers clear port enables,
// build a flash image and look for the closing POST code.
bool SequenceEnded (PchDeviceBed &B)
{
  for (const auto &C : B.Bed.Machine.PostCodes ()) {
    // The code may sit anywhere in the log, since later steps post codes of their own after the
    // PCH part has finished.
    if (C.Value == 0x7F) {
      return true;
    }
  }
  return false;
}

// Policy entries are 16 bytes each, USB2 from 0x20 and USB3 from 0x120, and bit 0 of an entry's
// first byte enables the port. Only that bit is cleared, so USB2 port 5 changes byte 0x70 and
// keeps its other seven bits.
void DisableInPolicy (PchPolicy &P, std::vector<unsigned> Usb2, std::vector<unsigned> Usb3)
{
  for (unsigned Port : Usb2) {
    P.B ("usb")[0x20 + 16 * Port] &= 0xFE;
  }
  for (unsigned Port : Usb3) {
    P.B ("usb")[0x120 + 16 * Port] &= 0xFE;
  }
}

/// A flash image whose descriptor holds PCH straps from 0x100; the byte at
/// strap offset 0xC4 is Strap.
std::vector<uint8_t> FlashWithStrap (uint8_t Strap)
{
  std::vector<uint8_t>  Image (0x1000, 0xFF);
  Put32 (Image, 0x10, 0x0FF0A55A);
  // Bits 16-23 give the strap base in units of 16 bytes, so 0x10 means 0x100. Bits 24-31 give the
  // length in dwords: 0x40 of them cover 0x100 bytes, which keeps offset 0xC4 inside the strap
  // area.
  Put32 (Image, 0x18, (0x40u << 24) | (0x10u << 16));
  Image[0x100 + 0xC4] = Strap;
  return Image;
}

// ---------------------------------------------------------------------------
// Port disables
// ---------------------------------------------------------------------------

TEST (PchUsbPorts, PolicyDisablesTakeOneWarmResetThenSettle)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    PchDeviceBed  B (Lp);
    PchPolicy     P;
    DisableInPolicy (P, { 1, 5 }, { 2 });

    EXPECT_FALSE (B.Boot (P));
    EXPECT_EQ (B.Resets (), std::vector<emu::ResetKind> { emu::ResetKind::Warm });
    auto  &X = B.Xhci;
    EXPECT_EQ (X.Registers ().Get32 (emu::PchXhci::kUsb2Disables), (1u << 1) | (1u << 5));
    EXPECT_EQ (X.Registers ().Get32 (emu::PchXhci::kUsb3Disables), 1u << 2);
    // In force from the reset on.
    EXPECT_EQ (X.ActiveUsb2Disables, (1u << 1) | (1u << 5));
    EXPECT_EQ (X.ActiveUsb3Disables, 1u << 2);
    // The USB3 port was taken down before its disable was written: RxDetect again.
    EXPECT_EQ (X.PortStatus (2) & 0x1E0, 0xA0u);

    // The policy still asks for the same disables, but they are now in force, so the second run
    // must see nothing to change. A sequence that reset whenever a port is disabled would loop
    // here.
    B.Reboot ();
    EXPECT_TRUE (B.Boot (P));
    EXPECT_EQ (B.Resets ().size (), 1u);
    EXPECT_TRUE (SequenceEnded (B));
  }
}

TEST (PchUsbPorts, NothingDisabledNoReset)
{
  PchDeviceBed  B;
  PchPolicy     P;
  EXPECT_TRUE (B.Boot (P));
  EXPECT_TRUE (B.Resets ().empty ());
  EXPECT_EQ (B.Xhci.Registers ().Get32 (emu::PchXhci::kUsb2Disables), 0u);
}

TEST (PchUsbPorts, KeptDisablesAreClearedThroughOneResetByTheWatchdog)
{
  struct Row {
    const char     *Name;
    EFI_BOOT_MODE  Mode;
    // Values the registers hold before the boot. LP has 10 USB2 and 6 USB3 ports, so bit 12 and
    // bit 7 in the third row name no port and must not cost a reset.
    uint32_t       Usb2, Usb3;
    bool           Reset;
  } const  Rows[] = {
    { "a USB2 port disabled", BOOT_WITH_FULL_CONFIGURATION, 1u << 4, 0, true },
    { "a USB3 port disabled", BOOT_WITH_FULL_CONFIGURATION, 0, 1u << 5, true },
    { "only beyond the ports there", BOOT_WITH_FULL_CONFIGURATION, 1u << 12, 1u << 7, false },
    { "recovery", BOOT_IN_RECOVERY_MODE, 1u << 4, 0, false },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PchDeviceBed         B (true, R.Mode);
    PchPolicy            P;
    emu::WatchdogStandIn Watchdog;
    // With this bit set the policy's port list is not applied, and disables already in the
    // registers are removed instead. Port 0 is disabled in the policy below as a probe: if it were
    // programmed after all, bit 0 would show up in the register checks.
    Put32 (P.B ("usb"), 0x1C, BIT1);
    DisableInPolicy (P, { 0 }, { 0 });                          // not programmed here
    B.Xhci.Registers ().Set32 (emu::PchXhci::kUsb2Disables, R.Usb2);
    B.Xhci.Registers ().Set32 (emu::PchXhci::kUsb3Disables, R.Usb3);
    Watchdog.Install (B.Bed.Core);
    EXPECT_EQ (B.Boot (P), !R.Reset);
    EXPECT_EQ (B.Resets (), R.Reset ? std::vector<emu::ResetKind> { emu::ResetKind::Warm } : std::vector<emu::ResetKind> {});
    // The watchdog has to hear of the reset exactly once, and not at all when the boot goes on.
    EXPECT_EQ (std::count (Watchdog.Calls.begin (), Watchdog.Calls.end (), "ExpectReset"), R.Reset ? 1 : 0);
    // The reset takes the disables away (they are cleared before it), so
    // the next boot finds the ports enabled and goes on without a reset.
    EXPECT_EQ (B.Xhci.Registers ().Get32 (emu::PchXhci::kUsb2Disables), R.Reset ? 0u : R.Usb2);
    EXPECT_EQ (B.Xhci.Registers ().Get32 (emu::PchXhci::kUsb3Disables), R.Reset ? 0u : R.Usb3);
    if (R.Reset) {
      B.Reboot ();
      EXPECT_TRUE (B.Boot (P));
      EXPECT_EQ (B.Resets ().size (), 1u) << "the second boot reset again";
      EXPECT_EQ (B.Xhci.ActiveUsb2Disables, 0u);
      EXPECT_EQ (B.Xhci.ActiveUsb3Disables, 0u);
      EXPECT_TRUE (SequenceEnded (B));
    }
  }
}

// ---------------------------------------------------------------------------
// USB3 warm reset and the debug port
// ---------------------------------------------------------------------------

TEST (PchUsbPorts, Usb3PortsWarmResetAndSettle)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    PchDeviceBed  B (Lp);
    PchPolicy     P;
    ASSERT_TRUE (B.Boot (P));
    unsigned  Ports = Lp ? 6 : 10;
    for (unsigned Port = 0; Port < Ports; Port++) {
      EXPECT_EQ (B.Xhci.WarmResets[Port], 1u) << Port;
      // The mask takes bits 17-23 (the change flags), bit 4 (port reset) and bit 1 (port enabled)
      // of the port status register.
      EXPECT_EQ (B.Xhci.PortStatus (Port) & 0xFE0012, 0u) << Port;   // reset over, changes cleared
    }
    auto  *C = B.Xhci.Function ();
    EXPECT_EQ (C->Get32 (0x10) & ~0xFu, 0u);                     // the temporary BAR is gone
    // Memory decoding and bus mastering must be off again along with the BAR, or the function
    // would go on decoding at address 0.
    EXPECT_EQ (C->Get16 (0x04) & 6, 0);
  }
}

TEST (PchUsbPorts, DebugPortIsNeitherResetNorWaitedFor)
{
  // The inner scope destroys the first bed before the second one is built, so that only one
  // machine exists at a time.
  uint64_t  Plain = 0;                                             // the same boot without a debug port
  {
    PchDeviceBed  B;
    PchPolicy     P;
    ASSERT_TRUE (B.Boot (P));
    Plain = fw::VirtualClock::Instance ().NowNs ();
  }

  PchDeviceBed  B;
  PchPolicy     P;
  B.Xhci.SetDebugPort (2);
  B.Xhci.StuckPort = 2;                                            // a reset there would never end
  // 0x2B0 is port power (bit 9), link state 5 in bits 5-8 and port reset (bit 4). The same value
  // must be read back afterwards, which shows that nothing wrote to the port.
  B.Xhci.SetPortStatus (2, 0x2B0);                                // a debugger holds it in reset
  ASSERT_TRUE (B.Boot (P));
  EXPECT_EQ (B.Xhci.WarmResets[2], 0u);
  EXPECT_EQ (B.Xhci.StatusReads[2], 0u);
  EXPECT_EQ (B.Xhci.PortStatus (2), 0x2B0u);
  for (unsigned Port : { 0u, 1u, 3u, 4u, 5u }) {
    EXPECT_EQ (B.Xhci.WarmResets[Port], 1u) << Port;
    EXPECT_EQ (B.Xhci.PortStatus (Port) & 0x10, 0u) << Port;
  }
  // The margin is 10 ms, far below the 120 ms a full wait takes, so small timing differences pass
  // but a wait on the port does not.
  EXPECT_LT (fw::VirtualClock::Instance ().NowNs (), Plain + 10000000u);   // a wait on it takes 120 ms
}

TEST (PchUsbPorts, AResetThatNeverEndsIsWaitedForABoundedTime)
{
  PchDeviceBed  B;
  PchPolicy     P;
  B.Xhci.StuckPort = 4;
  ASSERT_TRUE (B.Boot (P));
  EXPECT_TRUE (SequenceEnded (B));
  // One first read plus 12000 polls. Spread over the 120 ms checked below, that is 10 us per poll.
  EXPECT_GE (B.Xhci.StatusReads[4], 12001u);
  EXPECT_GE (fw::VirtualClock::Instance ().NowNs (), 120000000u);
}

// ---------------------------------------------------------------------------
// Controller registers and the overcurrent map
// ---------------------------------------------------------------------------

TEST (PchXhciRegisters, ValuesOnLpAndH)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    PchDeviceBed  B (Lp);
    PchPolicy     P;
    Put32 (P.B ("usb"), 0x1C, BIT0);
    ASSERT_TRUE (B.Boot (P));
    auto  &M = B.Xhci.Registers ();
    auto  *C = B.Xhci.Function ();
    // The top byte holds the port count less one: 10 + 6 - 1 = 15 on LP and 14 + 10 - 1 = 23 on H.
    EXPECT_EQ (M.Get32 (4) >> 24, Lp ? 15u : 23u);                 // USB2 + USB3 ports - 1
    EXPECT_EQ (M.Get32 (0x0C), 0x0200000Au);
    EXPECT_EQ (M.Get32 (0x8140), 0xFF00F03Cu);
    // The low bits are a mask with one bit per USB3 port: six ports give 0x3F, ten give 0x3FF.
    EXPECT_EQ (M.Get32 (0x80B8), 0x40000000u | (Lp ? 0x3Fu : 0x3FFu));
    EXPECT_EQ (M.Get32 (0x80EC), 0xA0001u);
    EXPECT_EQ (M.Get32 (0x819C), 0x11737Du);
    EXPECT_EQ (M.Get32 (0x8174), 0x01000C0Au);
    EXPECT_EQ (C->Get32 (0x50), 0x0FCE6E5Bu);
    EXPECT_EQ (C->Get32 (0x44), 0xFC688u);
    EXPECT_EQ (C->Get8 (0x74) & 3, 0);                             // back in D0
    EXPECT_EQ (B.Pcr (0xEA, 0x8088) & 0x28, Lp ? 0u : 0x28u);
    auto  Codes = B.Bed.Machine.PostCodes ();
    EXPECT_TRUE (std::any_of (Codes.begin (), Codes.end (), [] (const auto &C) { return C.Value == 0x06; }));
  }
}

TEST (PchXhciRegisters, OvercurrentMap)
{
  struct Row {
    const char                 *Name;
    bool                       Lp;
    // Indexed by port, the value being the overcurrent pin; 8 means no pin. In the LP row, USB2
    // entries 12-15 name pin 3 and USB3 entries 6-9 name pin 0, yet neither reaches the map, which
    // shows that LP stops after 12 USB2 and 6 USB3 entries.
    std::vector<uint8_t>       Usb2Pins, Usb3Pins;
    // The inverse view, indexed by pin with one bit per port. In the LP row USB2 ports 0 and 1 use
    // pin 0, giving 0x3, and USB3 ports 0 and 3 use pin 1, giving 0x9.
    std::vector<uint32_t>      Usb2Map, Usb3Map;
  } const  Rows[] = {
    { "LP", true, { 0, 0, 2, 8, 8, 8, 8, 8, 8, 8, 8, 7, 3, 3, 3, 3 }, { 1, 8, 8, 1, 8, 7, 0, 0, 0, 0 },
      { 0x3, 0, 0x4, 0, 0, 0, 0, 0x800 }, { 0, 0x9, 0, 0, 0, 0, 0, 0x20 } },
    { "H: 16 USB2 slots, 10 USB3 ports", false, { 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 6 }, { 8, 8, 8, 8, 8, 8, 8, 8, 8, 2 },
      { 0, 0, 0, 0, 0, 0, 0x8000, 0 }, { 0, 0, 0x200, 0, 0, 0, 0, 0 } },
    { "pin 8 everywhere", true, std::vector<uint8_t> (16, 8), std::vector<uint8_t> (10, 8),
      std::vector<uint32_t> (8, 0), std::vector<uint32_t> (8, 0) },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PchDeviceBed  B (R.Lp);
    PchPolicy     P;
    for (unsigned Port = 0; Port < 16; Port++) {
      P.B ("usb")[0x20 + 16 * Port + 4] = R.Usb2Pins[Port];
    }
    for (unsigned Port = 0; Port < 10; Port++) {
      P.B ("usb")[0x120 + 16 * Port + 4] = R.Usb3Pins[Port];
    }
    auto  *C = B.Xhci.Function ();
    for (unsigned Pin = 0; Pin < 8; Pin++) {
      // Junk in every map register proves that each is written whole, including those of pins no
      // port uses, which must end up as 0.
      C->Set32 (0xB0 + 4 * Pin, 0xDEAD0000);
      C->Set32 (0xD0 + 4 * Pin, 0xDEAD0000);
    }
    ASSERT_TRUE (B.Boot (P));
    for (unsigned Pin = 0; Pin < 8; Pin++) {
      EXPECT_EQ (C->Get32 (0xB0 + 4 * Pin), R.Usb2Map[Pin]) << "USB2 pin " << Pin;
      EXPECT_EQ (C->Get32 (0xD0 + 4 * Pin), R.Usb3Map[Pin]) << "USB3 pin " << Pin;
    }
  }
}

// ---------------------------------------------------------------------------
// USB2 PHY and the PMC restore list
// ---------------------------------------------------------------------------

struct PhyWrite {
  uint16_t  Offset;
  uint32_t  Value;
  bool operator== (const PhyWrite &O) const { return Offset == O.Offset && Value == O.Value; }
};

// Lets a failed comparison of two write lists print offsets and values instead of raw bytes.
std::ostream &operator<< (std::ostream &Os, const PhyWrite &W)
{
  return Os << std::hex << "{0x" << W.Offset << ", 0x" << W.Value << "}";
}

TEST (PchUsbPhy, RestoreListRecordsEveryPhyWriteOnLp)
{
  PchDeviceBed  B;
  PchPolicy     P;
  auto  &Phy = B.UsbPhy;
  Phy.SetRegister (0x4100, 0xFFFFFFFF);                           // port 1's register: other bits stay
  Phy.SetRegister (0x7F03, 0x08000000);                           // bit 27 set: no write
  auto  &Usb = P.B ("usb");
  // Four different values, so that swapped fields would show. In register 0x4100 byte 9 lands in
  // bits 8-10, byte 8 in bits 11-13 and byte 11 in bit 14: 0x300 + 0x2800 + 0x4000 = 0x6B00, which
  // over 0xFFFF80FF gives 0xFFFFEBFF. Byte 10 goes to bits 23-24 of register 0x4126.
  Usb[0x20 + 8]  = 0x05;  Usb[0x20 + 9]  = 0x03;  Usb[0x20 + 10] = 0x02;  Usb[0x20 + 11] = 0x01;
  ASSERT_TRUE (B.Boot (P));

  std::vector<PhyWrite>  Sent;
  for (const auto &M : B.Bed.Machine.SidebandMessages ()) {
    if (M.Port == 0xCA && M.Opcode == 7) {
      Sent.push_back ({ (uint16_t)M.Offset, M.Data });
    }
  }
  ASSERT_EQ (Sent.size (), 5u + 1 + 3 * 10);                       // no 0x7F03 write; three for each of 10 ports
  EXPECT_EQ (Phy.Register (0x4100), 0xFFFF80FFu | (0x3u << 8) | (0x5u << 11) | (1u << 14));
  EXPECT_EQ ((Phy.Register (0x0100 | 0x4026) >> 23) & 3, 2u);
  EXPECT_EQ (Phy.Register (0x0108 | 0x4000), 0x1A80u);
  EXPECT_EQ (Phy.Register (0x402B), 0x00400000u);
  EXPECT_EQ (Phy.Register (0x7038), 0x0A70FCF6u);

  // The list as the PMC reads it from its BAR0 window.
  auto  &W = B.Pmc.Bar0 ();
  EXPECT_EQ (W.Get32 (0) & 0xFFFF, 0x0100u);
  EXPECT_EQ (W.Get32 (0) >> 16, 0x0F00u);
  ASSERT_EQ (W.Get32 (0x20), 0x0007020Au);
  std::vector<PhyWrite>  Listed;
  uint32_t  At = 0x24;
  // An entry is three dwords: a command, the register offset in the upper half of the second, and
  // the data. The walk ends at the 0x0F terminator, or at the window's end if none was written.
  // With 36 writes the terminator sits at 0x24 + 36 * 12 = 0x1D4, and the PPI's Offset is then
  // 0x1D8.
  for (; At + 12 <= emu::PchPmcWindows::kBar0Size && W.Get32 (At) != 0x0000000F; At += 12) {
    ASSERT_EQ (W.Get32 (At), 0x0007CA28u);
    ASSERT_EQ (W.Get32 (At + 4) & 0xFFFF, 0x0Fu);
    Listed.push_back ({ (uint16_t)(W.Get32 (At + 4) >> 16), W.Get32 (At + 8) });
  }
  EXPECT_EQ (W.Get32 (At), 0x0000000Fu);
  // Vector equality also compares order, so the list has to hold the same writes in the sequence
  // in which they were sent.
  EXPECT_EQ (Listed, Sent);
  EXPECT_EQ (B.Fn (31, 2)->Get8 (0xA6) & 1, 1);
  EXPECT_EQ (B.Fn (31, 2)->Get32 (0x10) & ~0xFu, 0u);              // the PMC's temporary BAR is gone
  auto  *State = (PMC_RESTORE_LIST_PPI *)B.Bed.Core.LocatePpi (gPmcRestoreListPpiGuid);
  ASSERT_NE (State, nullptr);
  EXPECT_EQ (State->EntryCount, Sent.size ());
  EXPECT_EQ (State->Offset, At + 4);
  EXPECT_EQ (B.Pwrm (0x18) & 0x20000000, 0x20000000u);
}

TEST (PchUsbPhy, NoRestoreListOnH)
{
  PchDeviceBed  B (false);
  PchPolicy     P;
  ASSERT_TRUE (B.Boot (P));
  EXPECT_EQ (B.Bed.Core.LocatePpi (gPmcRestoreListPpiGuid), nullptr);
  // LP's list ends below 0x1D8, so checking 0x400 bytes would catch even a longer one on H.
  for (uint32_t Offset = 0; Offset < 0x400; Offset += 4) {
    ASSERT_EQ (B.Pmc.Bar0 ().Get32 (Offset), 0u) << Offset;
  }
  EXPECT_EQ (B.Fn (31, 2)->Get8 (0xA6) & 1, 0);
  size_t  PhyWrites = 0;
  for (const auto &M : B.Bed.Machine.SidebandMessages ()) {
    PhyWrites += (M.Port == 0xCA && M.Opcode == 7) ? 1 : 0;
  }
  // Seven common writes, one more than LP because 0x7F03 is included, and three for each of 14
  // ports: 49.
  EXPECT_EQ (PhyWrites, 7u + 3 * 14);                              // 0x7F03 bit 27 was clear: written
  EXPECT_EQ (B.UsbPhy.Register (0x7F03), 0x04000000u);
  EXPECT_EQ (B.Pwrm (0x18) & 0x20000000, 0x20000000u);
}

TEST (PchUsbPhy, Usb3LaneTuningOnUsbLanesOnly)
{
  PchDeviceBed  B;
  PchPolicy     P;
  // LP lanes 0 and 1 carry USB3, lane 2 does not.
  B.Bed.Machine.SidebandFile (0xCF)->Set32 (0x250, 0x00000011);
  auto  &Usb = P.B ("usb");
  for (unsigned Port = 0; Port < 3; Port++) {
    // Two optional fields, each with its own enable bit: bit 0 guards the value in bits 1-6, bit 7
    // the value from bit 8 up.
    Put32 (Usb, 0x120 + 16 * Port + 8, BIT0 | (0x15u << 1) | BIT7 | (0x2Au << 8));
  }
  Put32 (Usb, 0x120 + 16 * 1 + 8, BIT7 | (0x2Au << 8));           // port 1: the second field only
  auto  *Phy = B.Bed.Machine.SidebandFile (0xEA);
  // Lanes are 0x200 apart. Starting from all ones makes every cleared bit visible and shows which
  // neighbours are left alone.
  for (uint32_t Lane = 0; Lane < 3; Lane++) {
    Phy->Set32 (Lane * 0x200 + 0x94, 0xFFFFFFFF);
    Phy->Set32 (Lane * 0x200 + 0xA0, 0xFFFFFFFF);
  }
  ASSERT_TRUE (B.Boot (P));
  // The first field, 0x15, replaces bits 16-21 while bits 22-23 stay set, so that byte becomes
  // 0xD5. In the same way the second field, 0x2A, gives 0xEA in 0xA0.
  EXPECT_EQ (Phy->Get32 (0x94), 0xFFD5FFFFu);
  EXPECT_EQ (Phy->Get32 (0xA0), 0xFFEAFFFFu);
  EXPECT_EQ (Phy->Get32 (0xCC) & 2, 2u);
  // Port 1 leaves bit 0 clear, so its first register keeps the seed although the second one is
  // tuned.
  EXPECT_EQ (Phy->Get32 (0x200 + 0x94), 0xFFFFFFFFu);
  EXPECT_EQ (Phy->Get32 (0x200 + 0xA0), 0xFFEAFFFFu);
  // The policy asks for tuning on port 2 as well, but lane 2 does not carry USB3 and must stay
  // untouched.
  EXPECT_EQ (Phy->Get32 (0x400 + 0x94), 0xFFFFFFFFu);
  EXPECT_EQ (Phy->Get32 (0x400 + 0xA0), 0xFFFFFFFFu);
  EXPECT_EQ (Phy->Get32 (0x400 + 0xCC), 0u);
}

// ---------------------------------------------------------------------------
// SSIC (LP)
// ---------------------------------------------------------------------------

TEST (PchSsic, PortsFromTheControllerStateStrapAndPolicy)
{
  struct Row {
    const char  *Name;
    uint32_t    State;
    bool        Flash;
    uint8_t     Strap;
    uint32_t    Port1, Port2;
    uint32_t    Reg880C, Reg883C;
    bool        Phy;
  } const  Rows[] = {
    { "no SSIC link", 0, true, 0, 1, 1, 0xC0000000u, 0xC0000000u, false },
    { "no flash access", 6, false, 0, 1, 1, 0, 0, false },
    { "strap bit 4 turns it off", 6, true, 0x10, 1, 1, 0, 0, false },
    { "port 1 on its link", 2, true, 0, 1, 0, 0x42000000u, 0xC0000000u, true },
    { "both ports, port 2 without a link", 2, true, 0, 1, 1, 0x42000000u, 0xC2000000u, true },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PchDeviceBed             B;
    PchPolicy                P;
    emu::FlashAccessStandIn  Flash;
    Put32 (P.B ("usb"), 0x1C4, R.Port1);
    Put32 (P.B ("usb"), 0x1C8, R.Port2);
    B.Xhci.Registers ().Set32 (0x8420, R.State);
    B.Xhci.Registers ().Set32 (0x880C, 0x00E00000);               // bits 21-24 are cleared
    if (R.Flash) {
      Flash.Image = FlashWithStrap (R.Strap);
      Flash.Install (B.Bed.Core);
    }
    ASSERT_TRUE (B.Boot (P));
    auto  &M = B.Xhci.Registers ();
    // The seeded bits go only when the link is programmed. Otherwise they survive next to whatever
    // was set, so the first row reads 0xC0E00000.
    EXPECT_EQ (M.Get32 (0x880C), R.Reg880C | (R.Phy ? 0 : 0x00E00000u));
    EXPECT_EQ (M.Get32 (0x883C), R.Reg883C);
    auto  *Ssic = B.Bed.Machine.SidebandFile (0xB0);
    EXPECT_EQ (Ssic->Get32 (0xF03C), R.Phy ? 0x10101u : 0u);
    EXPECT_EQ (Ssic->Get32 (0x1050), R.Phy ? 0x01000020u : 0u);
    // The second port's PHY follows the policy, not the link state: the last row programs it even
    // though only port 1 has a link.
    EXPECT_EQ (Ssic->Get32 (0x3050), (R.Phy && R.Port2) ? 0x01000020u : 0u);
    EXPECT_EQ (M.Get32 (0x8924), R.Phy ? 0x04048001u : 0u);
    EXPECT_EQ (M.Get32 (0x8A30), (R.Phy && R.Port2) ? 0x04048001u : 0u);
    EXPECT_EQ (M.Get32 (0x8904), R.Phy ? 0x02800000u : 0u);
    EXPECT_EQ (B.Xhci.ControllerResets, 0u);
  }
}

TEST (PchSsic, WakeFromS5CyclesThePortsAndResetsTheController)
{
  for (bool S5 : { true, false }) {
    SCOPED_TRACE (S5 ? "wake from S5" : "cold boot");
    PchDeviceBed             B;
    PchPolicy                P;
    emu::FlashAccessStandIn  Flash;
    // The same link state, strap and port 1 setting that got the link programmed in the previous
    // test, so the two passes differ only in the wake state.
    Put32 (P.B ("usb"), 0x1C4, 1);
    B.Xhci.Registers ().Set32 (0x8420, 2);
    Flash.Image = FlashWithStrap (0);
    Flash.Install (B.Bed.Core);
    if (S5) {
      // Bit 15 is the ACPI wake status; together with the sleep type below it makes the boot look
      // like a wake from S5.
      B.Acpi.RaisePm1Status (0x8000);
      B.Acpi.SetSleepType (7);
    }
    ASSERT_TRUE (B.Boot (P));
    EXPECT_EQ (B.Xhci.ControllerResets, S5 ? 1u : 0u);
    // Bit 1 is the controller reset bit, which reads 0 once the reset is complete.
    EXPECT_EQ (B.Xhci.Registers ().Get32 (0x80) & 2, 0u);
    EXPECT_EQ (B.Xhci.PortStatus (1) & 0x200, 0x200u);            // powered again
    EXPECT_EQ (B.Xhci.PortStatus (2) & 0x200, 0x200u);
    if (S5) {
      EXPECT_GE (fw::VirtualClock::Instance ().NowNs (), 150000000u);
    }
  }
}

}  // namespace
}  // namespace PchDeviceTest
