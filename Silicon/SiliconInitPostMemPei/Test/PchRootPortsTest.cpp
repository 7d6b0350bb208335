/** @file
  The PCH root ports, device interrupt routing and DMI through the
  post-memory module's entry on the PEI core: root ports on their
  controllers with links to endpoint fixtures (a switch, an I/O APIC, a
  Gen2 device, one that never trains at 8 GT/s), the HSIO lane owners, the
  fabric that hides ports, the PMC's PWRM window, the lane PHYs with
  hidden eyes for Gen3 equalization, the GPIO pads; the interrupt
  controller's and the devices' interrupt registers; the DMI registers.
**/
#include <Devices/PchAcpiIo.h>
#include <Devices/PchFabric.h>
#include <Devices/PchGpio.h>
#include <Devices/PchHsio.h>
#include <Devices/PchPcieControllers.h>
#include <Devices/PchPmcWindows.h>
#include <Devices/PchRootPort.h>
#include <Devices/PciTopology.h>
#include <Devices/PcieLanePhy.h>
#include <Guid/PchPolicyBlocks.h>
#include <Guid/PostMemPolicyBlocks.h>
#include <Machine/Machine.h>
#include <PeiStandIns.h>
#include <PeiTestBed.h>
#include <Ppi/PostMemoryPolicy.h>
#include <VirtualClock.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

namespace {

const EFI_GUID  kModuleFile = { 0x3A7E51C2, 0x6D04, 0x4B9F, { 0x8E, 0x21, 0x5C, 0x90, 0xA7, 0x3D, 0x1B, 0x64 } };
const uint8_t   kControllerPorts[] = { 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xC9 };

void Put32 (std::vector<uint8_t> &B, size_t At, uint32_t V) { std::memcpy (&B[At], &V, 4); }

/// The default device interrupt table of the PCH policy (51 entries; LP adds two).
const uint8_t  kDefaultInterrupts[][4] = {
  { 31, 3, 1, 16 }, { 31, 4, 1, 16 }, { 31, 6, 1, 16 }, { 31, 7, 1, 16 }, { 30, 0, 1, 20 }, { 30, 1, 2, 21 },
  { 30, 2, 3, 22 }, { 30, 3, 4, 23 }, { 30, 4, 2, 21 }, { 30, 5, 3, 22 }, { 30, 6, 4, 23 }, { 29, 0, 1, 16 },
  { 29, 1, 2, 17 }, { 29, 2, 3, 18 }, { 29, 3, 4, 19 }, { 29, 4, 1, 16 }, { 29, 5, 2, 17 }, { 29, 6, 3, 18 },
  { 29, 7, 4, 19 }, { 28, 0, 1, 16 }, { 28, 1, 2, 17 }, { 28, 2, 3, 18 }, { 28, 3, 4, 19 }, { 28, 4, 1, 16 },
  { 28, 5, 2, 17 }, { 28, 6, 3, 18 }, { 28, 7, 4, 19 }, { 27, 0, 1, 16 }, { 27, 1, 2, 17 }, { 27, 2, 3, 18 },
  { 27, 3, 4, 19 }, { 27, 4, 1, 16 }, { 27, 5, 2, 17 }, { 27, 6, 3, 18 }, { 27, 7, 4, 19 }, { 25, 0, 1, 32 },
  { 23, 0, 1, 16 }, { 22, 0, 1, 16 }, { 22, 1, 2, 17 }, { 22, 2, 3, 18 }, { 22, 3, 4, 19 }, { 22, 4, 1, 16 },
  { 21, 0, 1, 16 }, { 21, 1, 2, 17 }, { 21, 2, 3, 18 }, { 21, 3, 4, 19 }, { 20, 0, 1, 16 }, { 20, 1, 2, 17 },
  { 20, 2, 3, 18 }, { 20, 3, 1, 16 }, { 19, 0, 1, 20 },
};

/// The post-memory policy: the silicon block (temporary buses 2-10), the
/// root-port block (every port plain: no CLKREQ, fixed-pair equalization),
/// the interrupt block with the default table, the general and VT-d blocks.
struct Policy {
  std::vector<uint8_t>  Silicon = std::vector<uint8_t> (SILICON_BLOCK_SIZE, 0);
  std::vector<uint8_t>  Rp = std::vector<uint8_t> (PCH_PCIE_RP_BLOCK_SIZE, 0);
  std::vector<uint8_t>  Interrupt = std::vector<uint8_t> (PCH_INTERRUPT_BLOCK_SIZE, 0);
  std::vector<uint8_t>  General = std::vector<uint8_t> (PCH_GENERAL_BLOCK_SIZE, 0);
  std::vector<uint8_t>  Vtd = std::vector<uint8_t> (SA_VTD_BLOCK_SIZE, 0);

  explicit Policy (bool Lp)
  {
    Silicon[0x1C] = 2;
    Silicon[0x1D] = 10;
    Put32 (Silicon, 0x20, 0xFE600000);
    for (unsigned Port = 0; Port < 24; Port++) {
      Entry (Port)[0x05] = 1;
      Entry (Port)[0x06] = (uint8_t)Port;
      Put16 (Entry (Port), 0x24, 5);            // 5 ms for a device to show
    }
    Put32 (Rp, 0x4BC, 0x400);
    size_t  Count = 0;
    for (const auto &E : kDefaultInterrupts) {
      std::memcpy (&Interrupt[0x20 + 4 * Count++], E, 4);
    }
    if (Lp) {
      const uint8_t  More[2][4] = { { 25, 1, 2, 33 }, { 25, 2, 3, 34 } };
      std::memcpy (&Interrupt[0x20 + 4 * Count++], More[0], 4);
      std::memcpy (&Interrupt[0x20 + 4 * Count++], More[1], 4);
    }
    Interrupt[0x1C] = (uint8_t)Count;
    const uint8_t  Pirq[8] = { 11, 10, 11, 11, 11, 11, 11, 11 };
    std::memcpy (&Interrupt[0x120], Pirq, 8);
    Interrupt[0x128] = 14;
    Interrupt[0x129] = 9;
    Interrupt[0x12A] = 9;
    Interrupt[0x12B] = 1;
  }

  uint8_t *Entry (unsigned Port) { return &Rp[0x1C + 44 * Port]; }
  void SetOptions (unsigned Port, uint32_t Options) { std::memcpy (Entry (Port), &Options, 4); }
  static void Put16 (uint8_t *At, size_t Offset, uint16_t V) { std::memcpy (At + Offset, &V, 2); }
};

class RootPortBed {
public:
  explicit RootPortBed (bool Lp = true)
    : Bed (Lp ? emu::MachineDescription::KabyLakeULaptop () : emu::MachineDescription::KabyLakeHDesktop ()),
      Lp (Lp),
      Count (Lp ? 12 : 24),
      Pmc (Bed.Machine.Add<emu::PchPmcWindows> ()),
      Acpi (Bed.Machine.Add<emu::PchAcpiIo> ()),
      Fabric (Bed.Machine.Add<emu::PchFabric> (Lp)),
      Pcie (Bed.Machine.Add<emu::PchPcieControllers> ()),
      Ports (Bed.Machine.Add<emu::PchRootPorts> (Pcie, Count, Lp ? 0x9D10 : 0xA290)),
      Hsio (Bed.Machine.Add<emu::PchHsio> (Lp, !Lp)),
      Gpio (Bed.Machine.Add<emu::PchGpio> (Lp ? emu::PchSeries::Lp : emu::PchSeries::H)),
      Phy (Bed.Machine.Add<emu::PcieLanePhy> (Hsio, Ports)),
      Topology (Bed.Machine)
  {
    Ports.ModelLinkDetails (true);
    uint16_t  Base = Lp ? 0x2B00 : 0x3700;
    for (unsigned Port = 0; Port < Count; Port++) {
      uint8_t  Dev = (Port < 8) ? 28 : (Port < 16) ? 29 : 27;
      Fabric.AddSwitch (0xBA, (uint16_t)(Base - 0x100 * Port + 0x3C), Dev, (uint8_t)(Port % 8));
      // A x1 port that runs at 8 GT/s, with its PCI Express capability at
      // 0x40 (max payload 256 bytes).
      Cfg (Port, 0x34) = 0x40;
      Cfg (Port, 0x40) = 0x00420010;
      Cfg (Port, 0x44) = 1;
      Cfg (Port, 0x4C) = 0x13;
    }
  }

  uint32_t &Cfg (unsigned Port, uint32_t Offset) { return Pcie.Controller (kControllerPorts[Port / 4])->PortConfig (Port % 4, Offset); }
  uint32_t Live (unsigned Port, uint32_t Offset) { return Ports.Config (Port, Offset); }

  /// An endpoint on Port's link.
  emu::PciFunction &Endpoint (unsigned Port, const emu::PciTopology::PcieSpec &Spec, const emu::PchRootPorts::PartnerLink &Link)
  {
    Ports.SetPartnerLink (Port, Link);
    emu::PciFunction  &F = Topology.AddPcieEndpoint (*Ports.Function (Port), 0, 0, Spec);
    Ports.SetPartnerFunction (Port, &F);
    return F;
  }

  void Boot (Policy &P)
  {
    mPost = emu::BuildPolicyTable ({ { gSiliconBlockGuid, P.Silicon }, { gPchPcieRpBlockGuid, P.Rp }, { gPchInterruptBlockGuid, P.Interrupt },
                     { gPchGeneralBlockGuid, P.General }, { gSaVtdBlockGuid, P.Vtd } });
    auto  R = Bed.Core.RunModule ({ emu::ModuleImagePath ("SiliconInitPostMemPei"), kModuleFile, {} });
    ASSERT_FALSE (R.Escaped) << R.Reason;
    mDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPostMemoryPolicyPpiGuid, mPost.data () };
    Bed.Core.InstallPpi (&mDescriptor);
    ASSERT_FALSE (Bed.Core.LastHostRun.Escaped) << Bed.Core.LastHostRun.Reason;
  }

  bool Visible (unsigned Port) { return Bed.Machine.PciRead (0, Port < 8 ? 28 : Port < 16 ? 29 : 27, Port % 8, 0, 2) != 0xFFFF; }
  uint32_t Pcr (uint8_t Port, uint32_t Offset)
  {
    if (Port >= 0xBA && Port <= 0xBD) {
      return Fabric.Port (Port).Get32 (Offset);
    }
    if (emu::PcieController *C = Pcie.Controller (Port)) {
      return C->Get32 (Offset);
    }
    if (emu::GpioCommunity *C = Gpio.Community (Port)) {
      return C->Reg (Offset);
    }
    return Bed.Machine.SidebandFile (Port)->Get32 (Offset);
  }
  uint32_t Pwrm (uint32_t Offset) { return Pmc.Pwrm ().Get32 (Offset); }

  emu::PeiTestBed          Bed;
  bool                     Lp;
  unsigned                 Count;
  emu::PchPmcWindows       &Pmc;
  emu::PchAcpiIo           &Acpi;
  emu::PchFabric           &Fabric;
  emu::PchPcieControllers  &Pcie;
  emu::PchRootPorts        &Ports;
  emu::PchHsio             &Hsio;
  emu::PchGpio             &Gpio;
  emu::PcieLanePhy         &Phy;
  emu::PciTopology         Topology;

private:
  std::vector<uint8_t>    mPost;
  EFI_PEI_PPI_DESCRIPTOR  mDescriptor{};
};

emu::PciTopology::PcieSpec Spec (unsigned MaxPayload, unsigned Speed = 3)
{
  emu::PciTopology::PcieSpec  S;
  S.MaxPayload = MaxPayload;
  S.Speed      = Speed;
  return S;
}

emu::PchRootPorts::PartnerLink Link (unsigned Speed = 3, bool Gen3Trains = true)
{
  emu::PchRootPorts::PartnerLink  L;
  L.Speed      = Speed;
  L.Gen3Trains = Gen3Trains;
  return L;
}

// ---------------------------------------------------------------------------
// Root ports
// ---------------------------------------------------------------------------

TEST (PchRootPorts, UsedPortsConfiguredWithTheirEndpointsAndTheOthersDisabled)
{
  RootPortBed  B;
  Policy       P (true);

  // Port 0: a Gen3 endpoint (512-byte payload, L1 substates with a longer
  // power-on time than the port's).
  auto  E0 = Spec (2);
  E0.L1ss = true; E0.L1ssScale = 1; E0.L1ssValue = 20;        // 200 us
  B.Cfg (0, 0x204) = (0u << 16) | (10u << 19);               // the port: 20 us
  auto  &Ep0 = B.Endpoint (0, E0, Link ());
  // Port 1: a switch with two downstream ports; the smallest payload (128
  // bytes) sits two levels down.
  B.Ports.SetPartnerLink (1, Link ());
  auto  Down = B.Topology.AddPcieSwitch (*B.Ports.Function (1), 2, Spec (3));
  auto  &Leaf0 = B.Topology.AddPcieEndpoint (*Down[0], 0, 0, Spec (0));
  auto  &Leaf1 = B.Topology.AddPcieEndpoint (*Down[1], 0, 0, Spec (2));
  // Port 2: nothing and no hot-plug: disabled.  Port 3: nothing, hot-plug.
  // Ports 0, 1 and 4 keep their payload capability (option bit 25).
  P.SetOptions (3, BIT1);
  for (unsigned Port : { 0u, 1u, 4u }) {
    P.SetOptions (Port, BIT25);
  }
  // Port 4: an I/O APIC.  Port 5: a x2 link whose second lane is SATA's.
  auto  Apic = Spec (1);
  Apic.ClassCode = 0x080020;
  B.Endpoint (4, Apic, Link ());
  B.Cfg (5, 0x4C) = 0x23;
  B.Endpoint (5, Spec (1), Link ());
  // Port 8 has nothing while port 9 (a Gen2 device) is used: port 8 stays
  // visible (block option bit 10 clear).  Port 10: Gen3-capable on paper, never trains at 8 GT/s.
  B.Endpoint (9, Spec (1, 2), Link (2));
  B.Endpoint (10, Spec (1), Link (3, false));
  Put32 (P.Rp, 0x4BC, 0);
  B.Boot (P);

  // Used ports stay visible; unusable ones are hidden and power-gated.
  for (unsigned Port : { 0u, 1u, 3u, 4u, 9u, 10u }) {
    EXPECT_TRUE (B.Visible (Port)) << Port;
    EXPECT_EQ ((B.Pwrm (0x628) >> (Port + 2)) & 1, 0u) << Port;
  }
  for (unsigned Port : { 2u, 5u, 6u, 7u, 11u }) {
    EXPECT_FALSE (B.Visible (Port)) << Port;
    EXPECT_EQ ((B.Pwrm (0x628) >> (Port + 2)) & 1, 1u) << Port;
    EXPECT_EQ ((B.Pcr (kControllerPorts[Port / 4], 0) >> (16 + Port % 4)) & 1, 1u) << Port;
  }
  EXPECT_TRUE (B.Visible (8));
  EXPECT_EQ (B.Pcr (0xE2, 0) & (1u << 16), 0u);
  EXPECT_EQ ((B.Pwrm (0x628) >> 10) & 1, 1u);
  EXPECT_TRUE (B.Ports.LinkDisabled (5));        // its link was up: link disable

  // Hot-plug port 3 keeps its slot: hot-plug capable bits.
  EXPECT_EQ (B.Live (3, 0x54) & 0x60, 0x60u);

  // Max payload: port 0 and its endpoint at 256 bytes (the port's limit);
  // the switch hierarchy at 128 bytes at every level.
  EXPECT_EQ (B.Live (0, 0xD4) & 0x1000, 0x1000u);
  EXPECT_EQ ((B.Live (0, 0x48) >> 5) & 7, 1u);
  EXPECT_EQ ((Ep0.Get16 (0x48) >> 5) & 7, 1u);
  for (emu::PciFunction *F : { Down[0], Down[1], &Leaf0, &Leaf1 }) {
    EXPECT_EQ ((F->Get16 (0x48) >> 5) & 7, 0u) << F->Name ();
  }
  EXPECT_EQ ((B.Live (1, 0x48) >> 5) & 7, 0u);
  EXPECT_EQ ((B.Live (1, 0xD0) >> 4) & 7, 0u);
  // Temporary bus numbers were taken back.
  EXPECT_TRUE (B.Topology.BridgesKeepingBusNumbers ().empty ());
  for (unsigned Port = 0; Port < B.Count; Port++) {
    EXPECT_EQ (B.Cfg (Port, 0x18) & 0xFFFF00, 0u) << Port;
  }

  // Common clock on both sides of port 0's link, and the link retrained
  // with it.
  EXPECT_NE (B.Live (0, 0x50) & BIT6, 0u);
  EXPECT_NE (Ep0.Get16 (0x50) & BIT6, 0u);
  EXPECT_TRUE (B.Ports.CommonClockInUse (0));

  // The I/O APIC behind port 4 is an end-of-interrupt target of the fabric
  // (LP: target value 0x18300 of port 4 in the next slot).
  EXPECT_EQ (B.Pcr (0xBA, 0x4050), 2u);
  EXPECT_EQ (B.Pcr (0xBA, 0x4060), 0x18300u);

  // L1 substates: both sides get the larger power-on time (scale 1, 20).
  EXPECT_EQ (B.Live (0, 0x20C) & 0xFB, 1u | (20u << 3));
  EXPECT_EQ (Ep0.Get32 (0x10C) & 0xFB, 1u | (20u << 3));

  // Speeds: port 0 raised to 8 GT/s, port 9 at 5 GT/s, port 10 back at
  // 2.5 GT/s after the second wait.
  EXPECT_EQ (B.Ports.Speed (0), 3u);
  EXPECT_EQ (B.Live (0, 0x70) & 0xF, 3u);
  EXPECT_EQ (B.Ports.Speed (9), 2u);
  EXPECT_EQ (B.Ports.Speed (10), 1u);
  EXPECT_EQ (B.Live (10, 0x70) & 0xF, 1u);

  // Extended capability chain of a Gen3 port with option bits 5, 11 and 17
  // clear: 0x100 points at the Gen3 header at 0x220, the end.
  EXPECT_EQ (B.Live (0, 0x220), 0x10019u);
  EXPECT_EQ (B.Live (0, 0x200), 0u);
  EXPECT_EQ (B.Live (0, 0x100), 0x22000000u);
}


// A port that runs only at 2.5 GT/s (no speed change retrains it later):
// common-clock configuration takes effect only through the retrain that
// follows setting it on both ends.
TEST (PchRootPorts, CommonClockTakesEffectThroughARetrain)
{
  RootPortBed  B;
  Policy       P (true);
  B.Cfg (0, 0x4C) = 0x11;
  P.SetOptions (0, BIT25);
  auto  &Ep = B.Endpoint (0, Spec (1, 1), Link (1));
  EXPECT_FALSE (B.Ports.CommonClockInUse (0));
  B.Boot (P);
  EXPECT_NE (B.Live (0, 0x50) & BIT6, 0u);
  EXPECT_NE (Ep.Get16 (0x50) & BIT6, 0u);
  EXPECT_TRUE (B.Ports.CommonClockInUse (0));
  EXPECT_TRUE (B.Ports.LinkActive (0));
}
TEST (PchRootPorts, UnusableLanesArePowerGated)
{
  RootPortBed  B;
  Policy       P (true);
  // Controller 2 (ports 8-11, lanes 12-15) as one x4 link whose first lane
  // belongs to SATA: lanes 13 and 14 (PCI Express) cannot be used.
  B.Ports.SetLaneConfig (8, 3);
  B.Hsio.SetOwner (12, emu::PchHsio::kOwnerSata);
  B.Boot (P);
  EXPECT_EQ (B.Pwrm (0x20), ((1u << 13 | 1u << 14) << 16) | 0x0E);
  EXPECT_NE (B.Pwrm (0xE0) & 4, 0u);
  // Every port is disabled and held in detect; each one's LTSSM settles
  // where its lane owner puts it (detect-quiet, or disabled for ports 6
  // and 7 on SATA lanes and for the x4 link on a SATA lane), so no port
  // runs out its 50 ms wait: the boot takes the 5 ms device waits of
  // ports 0-7 and little else.
  EXPECT_LT (fw::VirtualClock::Instance ().NowNs (), 8 * 5000000u + 50000000u);
}

// The block option bit 9 asks for the lane settings of the ports with
// usable lanes before the PCH steps that follow the HSIO lanes: by the time
// the LPC function's 0xDC is written, those ports have their slot bit.
// Without the bit only the root-port step, later, sets them.
TEST (PchRootPorts, LaneSettingsAtTheStartOnlyWithTheirOptionBit)
{
  for (bool Early : { false, true }) {
    SCOPED_TRACE (Early ? "option bit 9 set" : "option bit 9 clear");
    RootPortBed  B;
    Policy       P (true);
    Put32 (P.Rp, 0x4BC, 0x400 | (Early ? BIT9 : 0));
    constexpr uint64_t  kLpcDc = 0xE0000000ull + (31u << 15) + 0xDC;
    std::vector<unsigned>  Slotted;             // ports with 0x42 bit 8 at that write
    bool                   Seen = false;
    B.Bed.Machine.OnRegisterAccess = [&] (emu::Space Kind, uint64_t Address, unsigned, bool IsWrite, uint64_t,
                                          const std::string &) {
      if (Seen || Kind != emu::Space::Mmio || !IsWrite || Address != kLpcDc) {
        return;
      }
      Seen = true;
      for (unsigned Port = 0; Port < B.Count; Port++) {
        if ((B.Ports.StoredConfig (Port, 0x40) & (0x100u << 16)) != 0) {
          Slotted.push_back (Port);
        }
      }
    };
    B.Boot (P);
    B.Bed.Machine.OnRegisterAccess = nullptr;
    ASSERT_TRUE (Seen);
    // SATA owns the lanes of ports 6, 7 and 11.
    EXPECT_EQ (Slotted, Early ? std::vector<unsigned> ({ 0, 1, 2, 3, 4, 5, 8, 9, 10 }) : std::vector<unsigned> ());
    EXPECT_NE (B.Live (0, 0x40) & (0x100u << 16), 0u);         // the root-port step's, either way
  }
}

TEST (PchRootPorts, DeviceTimeoutAgainstHotPlug)
{
  for (bool HotPlug : { false, true }) {
    SCOPED_TRACE (HotPlug ? "hot-plug" : "no hot-plug");
    RootPortBed  B;
    Policy       P (true);
    P.SetOptions (0, HotPlug ? BIT1 : 0);
    B.Boot (P);
    EXPECT_EQ (B.Visible (0), HotPlug);
    EXPECT_EQ ((B.Pwrm (0x628) >> 2) & 1, HotPlug ? 0u : 1u);
  }
}

// ---------------------------------------------------------------------------
// Interrupts
// ---------------------------------------------------------------------------

TEST (PchInterrupts, DefaultTableOnLpAndH)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    RootPortBed  B (Lp);
    Policy       P (Lp);
    B.Bed.Machine.SidebandFile (0xC6)->Set32 (0, 0x5A);
    B.Boot (P);

    // PIRQ routes A-H.
    EXPECT_EQ (B.Pcr (0xC4, 0x3100), 0x0B0B0A0Bu);
    EXPECT_EQ (B.Pcr (0xC4, 0x3104), 0x0B0B0B0Bu);
    // Every device keeps INTA-D on PIRQ A-D.
    for (uint32_t Register : { 0x3140u, 0x3144u, 0x3148u, 0x314Cu }) {
      EXPECT_EQ (B.Pcr (0xC4, Register) & 0xFFFF, 0x3210u) << std::hex << Register;
      EXPECT_EQ (B.Pcr (0xC4, Register) >> 16, Register == 0x314C ? 0u : 0x3210u) << std::hex << Register;
    }
    // Polarity: IRQs 16-23, GPIO IRQ 14, and the serial-I/O IRQs 32-34 (LP) or 32 (H).
    EXPECT_EQ (B.Pcr (0xC4, 0x3200), 0x00FF4000u);
    EXPECT_EQ (B.Pcr (0xC4, 0x3204), Lp ? 0x7u : 0x1u);
    EXPECT_EQ (B.Pcr (0xC4, 0x3208), 0u);
    EXPECT_EQ (B.Pcr (0xC4, 0x320C), 0u);
    // Serial-I/O rows: 21:0 pin 1 IRQ 16, 30:3 pin 4 IRQ 23, 25:0 pin 1 IRQ 32.
    EXPECT_EQ (B.Pcr (0xCB, 0x200), 0x01010100u);
    EXPECT_EQ (B.Pcr (0xCB, 0x228), 0x01717400u);
    EXPECT_EQ (B.Pcr (0xCB, 0x220), 0x02020100u);
    // Storage 30:4 pin 2 IRQ 21, sensor hub 19:0, xDCI 20:1, HD Audio 31:3.
    EXPECT_EQ (B.Pcr (0xC0, 0x200), 0x01515200u);
    EXPECT_EQ (B.Pcr (0xBF, 0x200), 0x01414100u);
    EXPECT_EQ (B.Pcr (0xE5, 0x200), 0x01111200u);
    EXPECT_EQ (B.Pcr (0xD7, 0x500), 0x1000u);
    // 22:3: IRQ 19 by message to port 0x9C.
    bool  Sent = false;
    for (const auto &M : B.Bed.Machine.SidebandMessages ()) {
      Sent = Sent || (M.Port == 0x9C && M.Opcode == 7 && M.FunctionId == 0xB3 && M.Data == 19);
    }
    EXPECT_TRUE (Sent);
    // TCO IRQ 9 enabled: code 0 with bit 7; other bits kept.
    EXPECT_EQ (B.Pcr (0xC6, 0), 0x80u | (0x5Au & ~0x87u));
    // GPIO IRQ 14: bit 3 of each community's 0x10 clear.
    EXPECT_EQ (B.Pcr (0xAF, 0x10) & 8, 0u);
  }
}

TEST (PchInterrupts, CustomTableAndItsCodes)
{
  RootPortBed  B;
  Policy       P (true);
  std::vector<std::array<uint8_t, 4>>  Entries = {
    { 29, 0, 2, 22 }, { 29, 1, 1, 19 }, { 20, 1, 2, 40 }, { 22, 3, 1, 23 }, { 31, 3, 2, 18 }, { 30, 5, 3, 22 }, { 19, 0, 4, 20 },
  };
  std::fill (P.Interrupt.begin () + 0x20, P.Interrupt.begin () + 0x120, 0);
  for (size_t i = 0; i < Entries.size (); i++) {
    std::memcpy (&P.Interrupt[0x20 + 4 * i], Entries[i].data (), 4);
  }
  P.Interrupt[0x1C]  = (uint8_t)Entries.size ();
  P.Interrupt[0x128] = 15;
  P.Interrupt[0x129] = 23;
  P.Interrupt[0x12A] = 12;
  P.SetOptions (8, BIT1);                    // hot-plug ports 29:0 and 29:1 stay
  P.SetOptions (9, BIT1);
  B.Bed.Machine.SidebandFile (0xC6)->Set32 (0, 0x5A);
  B.Boot (P);

  EXPECT_EQ (B.Pcr (0xC4, 0x3140) & 0xFFFF, 0x3220u);         // 31: INTB on 18
  EXPECT_EQ (B.Pcr (0xC4, 0x3140) >> 16, 0x3263u);            // 29 (0x3142): INTB 22, INTA 19
  EXPECT_EQ (B.Pcr (0xC4, 0x3148) & 0xFFFF, 0x3217u);         // 22: INTA 23
  EXPECT_EQ (B.Pcr (0xC4, 0x3148) >> 16, 0x3210u);            // 20: the xDCI entry is left out
  EXPECT_EQ (B.Pcr (0xC4, 0x3200), 0x00FF8000u);
  EXPECT_EQ (B.Pcr (0xC4, 0x3204), 0x100u);                   // IRQ 40
  EXPECT_EQ (B.Pcr (0xE5, 0x200), 0x02828200u);
  EXPECT_EQ (B.Pcr (0xC0, 0x204), 0x01616300u);
  EXPECT_EQ (B.Pcr (0xBF, 0x200), 0x01414400u);
  EXPECT_EQ (B.Pcr (0xD7, 0x500), 0x1200u);
  EXPECT_EQ (B.Live (8, 0xFC) >> 24, 2u);
  EXPECT_EQ (B.Live (9, 0xFC) >> 24, 1u);
  for (uint8_t Community : { 0xAF, 0xAE, 0xAD, 0xAC }) {
    EXPECT_EQ (B.Pcr (Community, 0x10) & 8, 8u);
  }
  EXPECT_EQ (B.Pcr (0xC6, 0), 0x5Au);                         // TCO IRQ 12: no code
}

TEST (PchInterrupts, OversizedCountAndIrqStayInsideTheirArrays)
{
  RootPortBed  B;
  Policy       P (true);
  std::fill (P.Interrupt.begin () + 0x20, P.Interrupt.begin () + 0x120, 0);
  for (unsigned i = 0; i < 64; i++) {
    const uint8_t  E[4] = { 23, 0, 1, (uint8_t)(i == 0 ? 200 : 16) };
    std::memcpy (&P.Interrupt[0x20 + 4 * i], E, 4);
  }
  P.Interrupt[0x1C] = 70;
  B.Boot (P);
  for (uint32_t Register : { 0x3140u, 0x3144u, 0x3148u, 0x314Cu }) {
    EXPECT_EQ (B.Pcr (0xC4, Register), 0u) << std::hex << Register;   // 64 or more: no pin routes
  }
  EXPECT_EQ (B.Pcr (0xC4, 0x3200), 0x00FF4000u);
  EXPECT_EQ (B.Pcr (0xC4, 0x3204), 0u);
  EXPECT_EQ (B.Pcr (0xC4, 0x3208), 0u);
  EXPECT_EQ (B.Pcr (0xC4, 0x320C), 0u);
  EXPECT_EQ (B.Pcr (0xC4, 0x3210), 0u);                       // nothing past the four dwords
}

// ---------------------------------------------------------------------------
// DMI
// ---------------------------------------------------------------------------

TEST (PchDmi, RegistersOnLpAndH)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    RootPortBed  B (Lp);
    Policy       P (Lp);
    Put32 (P.General, 0x1C, BIT0);
    B.Bed.Machine.SidebandFile (0xEC)->Set32 (0xB104, BIT20);
    B.Boot (P);
    auto  Dmi = [&] (uint32_t Offset) { return B.Pcr (0xEF, Offset); };
    EXPECT_EQ (Dmi (0x2088), 0x109000u);
    EXPECT_EQ (Dmi (0x20AC), 0x40000000u);
    EXPECT_EQ (Dmi (0x2234) & 0xFF, 0x1Fu);
    EXPECT_EQ ((Dmi (0x223C) >> 16) & 0xFF, 0x60u);
    EXPECT_EQ (Dmi (0x2334) & 2, 2u);
    EXPECT_EQ (Dmi (0x234C), 0x20u);
    EXPECT_EQ (Dmi (0x2320), Lp ? 0x10u : 0x12u);
    if (Lp) {
      EXPECT_EQ (Dmi (0x2300), 2u);
      EXPECT_EQ (Dmi (0x260C) & 0xFFFF, 0x14u);
      EXPECT_EQ (Dmi (0x2614), 0x7E200500u);
      EXPECT_EQ (Dmi (0x2618), 0x0A000000u);
      EXPECT_EQ (Dmi (0x2600), 8u);
      EXPECT_EQ (Dmi (0x232C), 1u);
      EXPECT_EQ (B.Pcr (0xEC, 0xB104), BIT20 | 8u);
      EXPECT_EQ (B.Pcr (0xEC, 0xB10C), 0x60u);
      EXPECT_EQ (B.Pcr (0xEC, 0x118), 0x3100u);
    } else {
      EXPECT_EQ (Dmi (0x2304), 0xC0030400u);
      EXPECT_EQ (Dmi (0x2478), 0x2800002Cu);
      EXPECT_EQ (Dmi (0x2344), 0x14140000u);
      EXPECT_EQ (Dmi (0x21A4), 0x24C00u);
      EXPECT_EQ (Dmi (0x21A8) & 0xFFFF, 0x23u);
      EXPECT_EQ (Dmi (0x2340), 0x5B002Du);
      EXPECT_EQ (Dmi (0x2310), 0x48000000u);
      EXPECT_EQ (Dmi (0x2238), 0x901u);
      EXPECT_EQ (Dmi (0x2334), 0x103u);
      EXPECT_EQ (Dmi (0x2618), 0u);
    }
  }
}


// ---------------------------------------------------------------------------
// Gen3 equalization
// ---------------------------------------------------------------------------

TEST (PchGen3Equalization, SoftwareSearchLeavesEachLaneOnItsBestPair)
{
  RootPortBed  B;
  Policy       P (true);
  // Port 0 as the x2 link of controller 0 (lanes 4 and 5), software search.
  B.Ports.SetLaneConfig (0, 1);
  B.Cfg (0, 0x4C) = 0x23;
  auto  L = Link ();
  L.Width = 2;
  B.Endpoint (0, Spec (1), L);
  P.Entry (0)[0x05] = 0;
  P.SetOptions (0, BIT25);
  // The candidates are the policy's default pairs.
  const uint8_t  Pairs[5][2] = { { 6, 2 }, { 4, 2 }, { 8, 2 }, { 2, 2 }, { 10, 2 } };
  for (unsigned k = 0; k < 5; k++) {
    P.Rp[0x49C + 4 * k]     = Pairs[k][0];
    P.Rp[0x49C + 4 * k + 1] = Pairs[k][1];
  }
  // Hidden eyes: lane 4 opens widest with (8, 2), lane 5 with (2, 2).
  B.Phy.AttachPort (0, { 4, 5 });
  B.Phy.SetOtherwiseEye (4, 10);
  B.Phy.SetPairEye (4, 8, 2, 20);
  B.Phy.SetOtherwiseEye (5, 8);
  B.Phy.SetPairEye (5, 2, 2, 25);
  B.Phy.SetPairEye (5, 8, 2, 12);
  B.Boot (P);

  uint32_t  R454 = B.Live (0, 0x454), R458 = B.Live (0, 0x458);
  EXPECT_EQ (R454 & 0x3F, 8u);
  EXPECT_EQ ((R454 >> 6) & 0x3F, 2u);
  EXPECT_EQ ((R454 >> 12) & 0x3F, 2u);
  EXPECT_EQ ((R454 >> 18) & 0x3F, 2u);
  EXPECT_NE (R454 & BIT31, 0u);
  (void)R458;
  EXPECT_EQ (B.Phy.CurrentEye (0, 0), 20);
  EXPECT_EQ (B.Phy.CurrentEye (0, 1), 25);
  EXPECT_EQ (B.Ports.Speed (0), 3u);
  // Each lane was stepped past its eye for the best candidate, and only the
  // port's two lanes were measured.
  const auto  &Steps4 = B.Phy.Steps (4);
  const auto  &Steps5 = B.Phy.Steps (5);
  EXPECT_NE (std::find (Steps4.begin (), Steps4.end (), 21u), Steps4.end ());
  EXPECT_NE (std::find (Steps5.begin (), Steps5.end (), 26u), Steps5.end ());
  EXPECT_TRUE (B.Phy.Steps (6).empty ());
  // The search's end: the settings after it and the final latch pulse.
  EXPECT_EQ (B.Live (0, 0x110), 0xC1u);
  EXPECT_EQ (B.Live (0, 0x48) >> 16, 1u);
  EXPECT_EQ (B.Live (0, 0x228), 0xFFFFFFFFu);
  EXPECT_NE (B.Live (0, 0x450) & BIT23, 0u);
}

TEST (PchGen3Equalization, PresetSearchResetsTheEndpointThroughItsPad)
{
  RootPortBed  B;
  Policy       P (true);
  // A x1 endpoint that trains at 8 GT/s only after a reset through pad
  // 0x02000005 (asserted low: option bit 31 clear).
  auto  L = Link ();
  L.Gen3NeedsReset = true;
  B.Endpoint (0, Spec (1), L);
  P.Entry (0)[0x05] = 2;
  P.SetOptions (0, BIT25);
  uint32_t  Pad = 0x02000005;
  std::memcpy (P.Entry (0) + 0x08, &Pad, 4);
  bool  Asserted = false;
  B.Gpio.Community (0xAF)->OnPadOutput = [&] (uint32_t Group, uint32_t PadNumber, bool High) {
    if ((Group == 0) && (PadNumber == 5)) {
      if (!High) {
        Asserted = true;
      } else if (Asserted) {
        Asserted = false;
        B.Ports.ResetPartner (0);
      }
    }
  };
  // Hidden eyes of lane 4 by preset: 9 is the best.
  B.Phy.AttachPort (0, { 4 });
  B.Phy.SetOtherwiseEye (4, 5);
  B.Phy.SetPresetEye (4, 9, 18);
  B.Phy.SetPresetEye (4, 4, 11);
  B.Boot (P);

  EXPECT_GE (B.Ports.PartnerResets (0), 1u);
  uint32_t  R454 = B.Live (0, 0x454);
  EXPECT_EQ (R454 & 0x3F, 9u);
  EXPECT_EQ (R454 & BIT31, 0u);
  EXPECT_EQ (B.Phy.CurrentEye (0, 0), 18);
  EXPECT_EQ (B.Ports.Speed (0), 3u);
  // A x1 port measures one lane.
  EXPECT_TRUE (B.Phy.Steps (5).empty ());
}

TEST (PchGen3Equalization, ALinkLostOnOneLaneEndsThatMeasurementAndOnSeveralGoesLaneByLane)
{
  // Lanes so steep that their first failing step floods the port's error
  // count past its limit: the link counts as failed at that step.  A x1
  // port's failing step simply ends the measurement; a x2 port's makes
  // the all-lane measurement an error, and each lane is then measured
  // alone after a retrain.
  const uint8_t  Pairs[5][2] = { { 6, 2 }, { 4, 2 }, { 8, 2 }, { 2, 2 }, { 10, 2 } };
  const int      Eyes[5]     = { 3, 3, 6, 3, 3 };     // lane 4's eye by candidate
  for (unsigned Width : { 1u, 2u }) {
    SCOPED_TRACE (Width);
    RootPortBed  B;
    Policy       P (true);
    if (Width == 2) {
      B.Ports.SetLaneConfig (0, 1);
      B.Cfg (0, 0x4C) = 0x23;
    }
    auto  L = Link ();
    L.Width = (uint8_t)Width;
    B.Endpoint (0, Spec (1), L);
    P.Entry (0)[0x05] = 0;
    P.SetOptions (0, BIT25);
    for (unsigned k = 0; k < 5; k++) {
      P.Rp[0x49C + 4 * k]     = Pairs[k][0];
      P.Rp[0x49C + 4 * k + 1] = Pairs[k][1];
    }
    std::vector<unsigned>  Lanes = { 4 };
    if (Width == 2) {
      Lanes.push_back (5);
    }
    B.Phy.AttachPort (0, Lanes);
    for (unsigned Lane : Lanes) {
      B.Phy.SetOtherwiseEye (Lane, 3);
      B.Phy.SetPairEye (Lane, 8, 2, 6);
      B.Phy.SetErrorRate (Lane, 20);
    }
    B.Boot (P);

    // Lane 4 (the port's lane 0): steps 0 to eye + 1 for each candidate,
    // once on the x1 port; on the x2 port once with both lanes and once
    // alone.
    std::vector<unsigned>  Want;
    for (int Eye : Eyes) {
      for (unsigned Pass = 0; Pass < Width; Pass++) {
        for (int Step = 0; Step <= Eye + 1; Step++) {
          Want.push_back ((unsigned)Step);
        }
      }
    }
    EXPECT_EQ (B.Phy.Steps (4), Want);
    // The best candidate is kept either way.
    EXPECT_EQ (B.Live (0, 0x454) & 0x3F, 8u);
    EXPECT_EQ ((B.Live (0, 0x454) >> 6) & 0x3F, 2u);
    EXPECT_EQ (B.Ports.Speed (0), 3u);
  }
}

TEST (PchGen3Equalization, FixedPairsStaticCoefficientsAndNoSearchWithoutGen3)
{
  RootPortBed  B;
  Policy       P (true);
  const uint8_t  Pairs[5][2] = { { 6, 2 }, { 4, 2 }, { 8, 2 }, { 2, 2 }, { 10, 2 } };
  for (unsigned k = 0; k < 5; k++) {
    P.Rp[0x49C + 4 * k]     = Pairs[k][0];
    P.Rp[0x49C + 4 * k + 1] = Pairs[k][1];
  }
  // Port 0: fixed pairs.  Port 4: static coefficients of its lane (root-port
  // lane 4).  Port 9: software search, but a Gen2 device.
  B.Endpoint (0, Spec (1), Link ());
  B.Endpoint (4, Spec (1), Link ());
  B.Endpoint (9, Spec (1, 2), Link (2));
  P.Entry (0)[0x05] = 1;
  P.Entry (4)[0x05] = 4;
  P.Entry (9)[0x05] = 0;
  P.Rp[0x43C + 4 * 4]     = 7;
  P.Rp[0x43C + 4 * 4 + 1] = 3;
  B.Boot (P);

  EXPECT_EQ (B.Live (0, 0x454), 6u | (2u << 6) | (4u << 12) | (2u << 18) | (8u << 24) | BIT31);
  EXPECT_EQ (B.Live (0, 0x458), 2u | (2u << 6) | (2u << 12) | (10u << 18) | (2u << 24));
  EXPECT_EQ (B.Live (0, 0x450) & (BIT1 | BIT15 | BIT23), BIT23);
  EXPECT_EQ (B.Live (0, 0x468) >> 28, 4u);
  EXPECT_EQ (B.Live (0, 0x468) & 0x80000, 0u);
  EXPECT_EQ (B.Live (0, 0x47C), 0x44002u);
  EXPECT_NE (B.Live (0, 0x224) & 1, 0u);
  EXPECT_EQ (B.Ports.Speed (0), 3u);

  EXPECT_EQ (B.Live (4, 0x454), 7u | (3u << 6) | BIT31);
  EXPECT_EQ (B.Live (4, 0x450) & (BIT15 | BIT16 | BIT23), BIT15 | BIT16 | BIT23);

  EXPECT_NE (B.Live (9, 0x110), 0xC1u);
  EXPECT_EQ (B.Live (9, 0x450) & (BIT15 | BIT16 | BIT23), BIT23);
}

}  // namespace
