/** @file
  The PCH updaters through the module's entry: which updaters each mode
  runs, setup bytes to block fields, SATA remapping, the serial-I/O debug
  UART and the USB2 port PCD kept inside their blocks, the LPC decodes and
  their DMI mirrors and the Super-I/O chip they make reachable, interrupt
  routing from a routing file in a firmware volume, the HD Audio verb table
  from the settings store, flash protected ranges.
**/
#include "PostMemTestBed.h"

#include <Devices/SpiFlashImageGenerator.h>
#include <FirmwareVolumeBuilder.h>
#include <Guid/PchPolicyBlocks.h>
#include <Ppi/EndOfPeiPhase.h>
#include <VirtualClock.h>

// The module's generic LPC range routine, called from its code.
extern "C" EFI_STATUS EFIAPI SetLpcGenericIoRange (UINT16 Base, UINT16 Length);

namespace PostMemTest {
namespace {

/// "Setup" offsets of the PCH setup snapshot's bytes (the snapshot copies
/// five runs of "Setup").
size_t SnapshotSource (size_t S)
{
  struct Run { size_t To, From, Count; } const  Runs[] = {
    { 0x000, 0x8E0, 0x047 }, { 0x048, 0x927, 0x038 }, { 0x080, 0x031, 0x048 }, { 0x0C8, 0x9A3, 0x228 }, { 0x308, 0xBCB, 0x451 } };
  for (const auto &R : Runs) {
    if (S >= R.To && S < R.To + R.Count) {
      return R.From + (S - R.To);
    }
  }
  ADD_FAILURE () << "snapshot byte 0x" << std::hex << S << " has no setup source";
  return 0;
}

/// "Setup" with snapshot bytes S[x] = v and policy mode Mode.
struct PchSetup : SetupImage {
  explicit PchSetup (uint8_t Mode) { Set (0x34, Mode); }
  PchSetup &S (size_t X, uint8_t V) { Set (SnapshotSource (X), V); return *this; }
};

uint32_t RunWith (PostMemBed &Bed, const PchSetup &Setup)
{
  Bed.StoreSetup (u"Setup", gSetupVariableGuid, Setup);
  Bed.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, SetupImage ());
  Bed.StoreSetup (u"PchSetup", gPchSetupVariableGuid, SetupImage ());
  return (uint32_t)Bed.Run ().Status;
}

TEST (PchUpdaters, EachModeRunsItsUpdaters)
{
  struct Row {
    uint8_t   Mode;
    uint32_t  Ssid;           // PCH_SSID_BLOCK +0x1C: defaults, or cleared by the board updater
    uint32_t  P2sb;           // mode 2 only: from S[0x718]
    uint32_t  SataOptions;    // +0x1C: mode 2 takes bit 1 from S[0x91]
  } const  Rows[] = {
    { 0, 0x72708086, 0, 0xD },
    { 1, 0, 0, 0x9 },         // bit 2 from S[0x8F]
    { 2, 0, 0x5, 0xB },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Mode);
    PostMemBed  Bed (false);
    PchSetup    Setup (R.Mode);
    Setup.S (0x718, 1).S (0x91, 1);
    ASSERT_EQ (RunWith (Bed, Setup), EFI_SUCCESS);
    EXPECT_EQ (Bed.Field (gPchSsidBlockGuid, 0x1C), R.Ssid);
    EXPECT_EQ (Bed.Field (gPchP2sbBlockGuid, 0x1C), R.P2sb);
    EXPECT_EQ (Bed.Field (gPchSataBlockGuid, 0x1C), R.SataOptions);
  }
}

TEST (PchUpdaters, SetupBytesReachTheirBlockFields)
{
  PostMemBed  Bed (false);
  PchSetup    Setup (1);
  // Neighbouring fields get different values, so a field fed from its neighbour's byte shows.
  Setup.S (0x11, 1).S (0x14, 1).S (0x06, 0x9).S (0x0F, 0).S (0x10, 1).S (0x13, 1).S (0x07, 0).S (0x16, 1);
  Setup.S (0x556, 2).S (0x557, 1).S (0x558, 0).S (0x55B, 3).S (0x55D, 0xA).S (0x55E, 0x5).S (0x562, 1).S (0x564, 1);
  Setup.S (0x565, 1).S (0x56D, 7);
  Setup.S (0x66C, 1).S (0x6AD, 0x17).S (0x20, 1).S (0x21, 0);
  Setup.S (0x6A1, 0).S (0x6A2, 1).S (0x6A3, 2).S (0x6A4, 7).S (0x6AC, 0x33).S (0x6B2, 0x41).S (0x6B7, 0x46).S (0x6B8, 0x47);
  Setup.S (0x6BA, 0x51).S (0x6BC, 0x53);
  Setup.S (0xE0, 0x21).S (0x248, 0x22).S (0x218, 0x23).S (0x290, 0x24).S (0x260, 1).S (0x200, 1).S (0x2A8, 0xA);
  Setup.S (0xE1, 0x31);
  Setup.S (0x740, 2).S (0x6FB, 0x55).S (0x6FC, 0x1).S (0x66D, 1);
  ASSERT_EQ (RunWith (Bed, Setup), EFI_SUCCESS);

  // LAN: the GbE is not enabled on this machine model, so the LAN choice reads 0; bit 2 from S[0x11].
  EXPECT_EQ (Bed.Field (gPchLanBlockGuid, 0x1C) & 0x7, 0x6u);
  // PM: +0x20 bits 0-3 from S[0x06] (then the board's mask), +0x1C bits, +0x24 bits.
  EXPECT_EQ (Bed.Field (gPchPmBlockGuid, 0x20) & 0xF, 0x9u);
  EXPECT_EQ (Bed.Field (gPchPmBlockGuid, 0x1C) & 0x3A, 0x10u);
  EXPECT_EQ (Bed.Field (gPchPmBlockGuid, 0x24) & 0x4007, (1u << 14) | (1u << 2) | 1u);
  // HD Audio.
  EXPECT_EQ (Bed.Field (gPchHdAudioBlockGuid, 0x1C) & 0x2FF7F, 2u | (1u << 2) | (3u << 4) | (0xAu << 8) | (0x5u << 12));
  EXPECT_EQ (Bed.Field (gPchHdAudioBlockGuid, 0x20) & 0xF, 0x9u);
  EXPECT_EQ (Bed.Field (gPchHdAudioBlockGuid, 0x24), 0x101u);
  // I/O APIC: bit 24, bit 0, byte 0x1D = 0xF0, bits 16-20.
  EXPECT_EQ (Bed.Field (gPchIoApicBlockGuid, 0x1C), 0x011FF001u);
  EXPECT_EQ (Bed.Field (gPchInterruptBlockGuid, 0x128, 1), 0x17u);
  EXPECT_EQ (Bed.Field (gPchSerialIrqBlockGuid, 0x1C) & 0x6, 0x2u);
  EXPECT_EQ (Bed.Field (gPchMiscBlockGuid, 0x1C), 0u);
  // Serial I/O: 0 -> 0, 1 -> 2, 2 -> 1, other values keep the default (2); H clears 0x20 and 0x21.
  EXPECT_EQ (Bed.Field (gPchSerialIoBlockGuid, 0x1C), 0x02010200u);   // bytes 0x1C-0x1F: 0, 2, 1, kept
  EXPECT_EQ (Bed.Field (gPchSerialIoBlockGuid, 0x20, 2), 0u);          // H clears 0x20 and 0x21
  EXPECT_EQ (Bed.Field (gPchSerialIoBlockGuid, 0x27, 1), 0x33u);
  EXPECT_EQ (Bed.Field (gPchSerialIoBlockGuid, 0x28, 1), 0x41u);
  EXPECT_EQ (Bed.Field (gPchSerialIoBlockGuid, 0x2D, 1), 0x46u);
  EXPECT_EQ (Bed.Field (gPchSerialIoBlockGuid, 0x2E, 1), 0x47u);
  EXPECT_EQ (Bed.Field (gPchSerialIoBlockGuid, 0x30, 4), 0x00530051u);
  // Root port 0 and 1 (entries 0x2C apart).
  EXPECT_EQ (Bed.Field (gPchPcieRpBlockGuid, 0x1C + 0x10, 1), 0x21u);
  EXPECT_EQ (Bed.Field (gPchPcieRpBlockGuid, 0x1C + 0x2C + 0x10, 1), 0x31u);
  EXPECT_EQ (Bed.Field (gPchPcieRpBlockGuid, 0x1C + 0x11, 1), 0x22u);
  EXPECT_EQ (Bed.Field (gPchPcieRpBlockGuid, 0x1C + 0x04, 1), 0x23u);
  EXPECT_EQ (Bed.Field (gPchPcieRpBlockGuid, 0x1C + 0x05, 1), 0x24u);
  EXPECT_EQ (Bed.Field (gPchPcieRpBlockGuid, 0x1C) & ((1u << 5) | (1u << 16) | (1u << 17)), (1u << 5) | (1u << 16) | (1u << 17));
  EXPECT_EQ ((Bed.Field (gPchPcieRpBlockGuid, 0x1C + 0x20) >> 14) & 0xF, 0xAu);
  // Thermal.
  EXPECT_EQ (Bed.Field (gPchThermalBlockGuid, 0x1C) & 3, 2u);
  EXPECT_EQ (Bed.Field (gPchThermalBlockGuid, 0x20), 0x80000155u);
}

TEST (PchUpdaters, DebugUartStaysInsideTheSerialIoBlock)
{
  struct Row {
    uint8_t   Choice;         // S[0x0B]
    int       UartByte;       // -1: none
    uint32_t  Flags;
  } const  Rows[] = {
    { 0, -1, 0x2 }, { 1, 0x24, 0x4 | 0 }, { 2, 0x25, 0x4 | 1 }, { 3, 0x26, 0x4 | 2 }, { 4, -1, 0x2 }, { 0x15, -1, 0x2 },
    { 0xFF, -1, 0x2 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE ((unsigned)R.Choice);
    PostMemBed  Bed (true);
    PchSetup    Setup (1);
    for (size_t X = 0x6A1; X <= 0x6AB; X++) {
      Setup.S (X, 1);                                // every controller mode 2
    }
    Setup.S (0x0B, R.Choice).S (0x6AC, 0x27).S (0x6B2, 0x28);
    ASSERT_EQ (RunWith (Bed, Setup), EFI_SUCCESS);
    const uint8_t  *B = Bed.Block (gPchSerialIoBlockGuid);
    ASSERT_NE (B, nullptr);
    for (size_t O = 0x1C; O <= 0x26; O++) {
      uint8_t  Want = ((int)O == R.UartByte) ? 4 : 2;
      if (O == 0x20 || O == 0x21) {
        continue;                                    // board and PCD choices
      }
      EXPECT_EQ (B[O], Want) << std::hex << O;
    }
    EXPECT_EQ (B[0x27], 0x27);
    EXPECT_EQ (B[0x28], 0x28);
    EXPECT_EQ (Bed.Field (gPchSerialIoBlockGuid, 0x34), R.Flags);
    // The next block's header is intact.
    const uint8_t  *Next = B + 0x38;
    EXPECT_EQ (std::memcmp (Next + 8, &gPchSerialIrqBlockGuid, sizeof (EFI_GUID)), 0);
  }
}

TEST (PchUpdaters, Usb2PortPcdNamesOnlyThePortsOfTheBlock)
{
  struct Row {
    uint8_t  Pcd;
    int      Cleared;          // entry index, -1: none
  } const  Rows[] = { { 0, -1 }, { 1, 0 }, { 16, 15 }, { 17, -1 }, { 200, -1 }, { 255, -1 } };
  for (const auto &R : Rows) {
    SCOPED_TRACE ((unsigned)R.Pcd);
    PostMemBed  Bed (false);
    Bed.Core.SetPcd<uint8_t> (0xBB, R.Pcd);
    PchSetup  Setup (1);
    for (size_t I = 0; I < 16; I++) {
      Setup.S (0x27 + I, 1);
    }
    ASSERT_EQ (RunWith (Bed, Setup), EFI_SUCCESS);
    for (unsigned I = 0; I < 16; I++) {
      EXPECT_EQ (Bed.Field (gPchUsbBlockGuid, 0x20 + 16 * I) & 1, (int)I == R.Cleared ? 0u : 1u) << I;
    }
    const uint8_t  *B = Bed.Block (gPchUsbBlockGuid);
    EXPECT_EQ (std::memcmp (B + 0x1CC + 8, &gPchEspiBlockGuid, sizeof (EFI_GUID)), 0);
  }
}

TEST (PchUpdaters, SataRemappingByPch)
{
  struct Row {
    const char  *Name;
    bool        Lp;
    uint16_t    LpcId;
    unsigned    Port;           // root port with S[0x71A + port] set
    int         Slot;           // -1: none
  } const  Rows[] = {
    { "LP port 4", true, 0x9D58, 4, 1 }, { "LP port 9", true, 0x9D58, 9, 2 }, { "LP port 0", true, 0x9D58, 0, -1 },
    { "LP port 11", true, 0x9D58, 11, 2 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    emu::MachineDescription  D = R.Lp ? emu::MachineDescription::KabyLakeULaptop () : emu::MachineDescription::KabyLakeHDesktop ();
    D.LpcDeviceId = R.LpcId;
    PostMemBed  Bed (R.Lp, &D);
    PchSetup    Setup (1);
    Setup.S (0x71A + R.Port, 1);
    Setup.Set (0x926, 2);                            // the SATA choices S[0x46], S[0x47] come from the board option
    ASSERT_EQ (RunWith (Bed, Setup), EFI_SUCCESS);
    for (int Slot = 0; Slot < 3; Slot++) {
      uint32_t  Want = (Slot == R.Slot) ? (((R.Port + 1) << 1) | 1) : 0;
      EXPECT_EQ (Bed.Field (gPchSataBlockGuid, 0x4C + 12 * Slot) & 0x3F, Want) << Slot;
    }
  }
}

// ---------------------------------------------------------------------------
// LPC decodes.
// ---------------------------------------------------------------------------

const EFI_GUID  kSuperIoGuid = { 0x560BF58A, 0x1E0D, 0x4D7E, { 0x95, 0x3F, 0x29, 0x80, 0xA2, 0x61, 0xE0, 0x31 } };

struct LpcState {
  uint16_t  Decode, Enable, DecodeMirror, EnableMirror;
  uint32_t  Range[4], RangeMirror[4];
};

LpcState ReadLpc (PostMemBed &Bed)
{
  LpcState             L{};
  emu::PciFunction     *Lpc = Bed.Machine.FindPciFunction (0, 31, 0);
  emu::SidebandRegisterFile  *Dmi = &Bed.Dmi.Pch ();
  L.Decode       = Lpc->Get16 (0x80);
  L.Enable       = Lpc->Get16 (0x82);
  L.DecodeMirror = (uint16_t)Dmi->Get32 (0x2770);
  L.EnableMirror = (uint16_t)Dmi->Get32 (0x2774);
  for (unsigned i = 0; i < 4; i++) {
    L.Range[i]       = Lpc->Get32 (0x84 + 4 * i);
    L.RangeMirror[i] = Dmi->Get32 (0x2730 + 4 * i);
  }
  return L;
}

TEST (LpcDecodes, SuperIoPortsFromTheirVariables)
{
  struct Row {
    const char          *Name;
    std::vector<uint8_t> SerialA, SerialB, Parallel;   // empty: no variable
    uint16_t             Decode, Enable;
    uint32_t             Range0;
  } const  Rows[] = {
    { "serial 0x3F8", { 1, 0, 0 }, {}, {}, 0x70, 0x3, 0x00FC0201 },
    { "serial 0x2E8 (choice 5) and parallel 0x278", { 1, 5, 0 }, {}, { 1, 3, 0 }, 0x170, 0x7, 0x00FC0201 },
    { "parallel 0x3BC only", {}, {}, { 1, 7, 0 }, 0x200, 0x4, 0 },
    { "disabled serial, parallel 0x378", { 0, 0, 0 }, { 0, 4, 0 }, { 1, 0, 0 }, 0x000, 0x4, 0 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (true);
    if (!R.SerialA.empty ()) {
      Bed.Core.SetVariable (u"SioSerialPortA", kSuperIoGuid, R.SerialA);
    }
    if (!R.SerialB.empty ()) {
      Bed.Core.SetVariable (u"SioSerialPortB", kSuperIoGuid, R.SerialB);
    }
    if (!R.Parallel.empty ()) {
      Bed.Core.SetVariable (u"SioParallelPort", kSuperIoGuid, R.Parallel);
    }
    ASSERT_EQ (RunWith (Bed, PchSetup (1)), EFI_SUCCESS);
    LpcState  L = ReadLpc (Bed);
    EXPECT_EQ (L.Decode, R.Decode);
    EXPECT_EQ (L.DecodeMirror, R.Decode);
    EXPECT_EQ (L.Enable & 0x7, R.Enable);
    EXPECT_EQ (L.EnableMirror & 0x7, R.Enable);
    EXPECT_EQ (L.Range[0], R.Range0);
    EXPECT_EQ (L.RangeMirror[0], R.Range0);
  }
}

TEST (LpcDecodes, TheSuperIoAnswersOnlyWhereTheDecodesOpen)
{
  // A scratch byte written and read back through port I/O shows whether
  // the chip is reached.  The 0x3F8 serial decode opens COM A and, through
  // the generic range 0x200-0x2FF, COM B and the hardware monitor; the
  // parallel port needs its own decode.
  struct Row {
    const char           *Name;
    std::vector<uint8_t>  SerialA, Parallel;
    bool                  ComA, ComB, Monitor, Lpt;
  } const  Rows[] = {
    { "nothing decoded", {}, {}, false, false, false, false },
    { "serial 0x3F8", { 1, 0, 0 }, {}, true, true, true, false },
    { "parallel 0x378", { 0, 0, 0 }, { 1, 0, 0 }, false, false, false, true },
    { "parallel 0x278 leaves 0x378 closed", {}, { 1, 3, 0 }, false, false, false, false },
  };
  auto  Reaches = [] (PostMemBed &Bed, uint16_t Port, uint8_t Value) {
    Bed.Machine.IoWrite (Port, 1, Value);
    return Bed.Machine.IoRead (Port, 1) == Value && Bed.SuperIo.Peek (Port) == Value;
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (true);
    if (!R.SerialA.empty ()) {
      Bed.Core.SetVariable (u"SioSerialPortA", kSuperIoGuid, R.SerialA);
    }
    if (!R.Parallel.empty ()) {
      Bed.Core.SetVariable (u"SioParallelPort", kSuperIoGuid, R.Parallel);
    }
    ASSERT_EQ (RunWith (Bed, PchSetup (1)), EFI_SUCCESS);
    EXPECT_EQ (Reaches (Bed, 0x3FF, 0x5A), R.ComA);
    EXPECT_EQ (Reaches (Bed, 0x2FF, 0x3C), R.ComB);
    EXPECT_EQ (Reaches (Bed, 0x295, 0x81), R.Monitor);
    EXPECT_EQ (Reaches (Bed, 0x378, 0xA5), R.Lpt);
  }

  // Register and mirror must agree: the LPC decode alone does not forward.
  PostMemBed  Bed (true);
  Bed.Core.SetVariable (u"SioSerialPortA", kSuperIoGuid, { 1, 0, 0 });
  ASSERT_EQ (RunWith (Bed, PchSetup (1)), EFI_SUCCESS);
  Bed.Dmi.Pch ().Write (0x2774, 2, 0);
  Bed.Dmi.Pch ().Write (0x2730, 4, 0);
  EXPECT_FALSE (Reaches (Bed, 0x3FF, 0x5A));
  EXPECT_FALSE (Reaches (Bed, 0x2FF, 0x3C));
  EXPECT_GT (Bed.SuperIo.LostCycles (), 0u);
}

TEST (LpcDecodes, FourUsedRangesLeaveTheSerialEnablesWithoutARange)
{
  PostMemBed         Bed (true);
  emu::PciFunction   *Lpc = Bed.Machine.FindPciFunction (0, 31, 0);
  const uint32_t     Used[4] = { 0x00FC0A01, 0x00FC0B01, 0x00040C01, 0x00FC0D01 };
  for (unsigned i = 0; i < 4; i++) {
    Lpc->Set32 (0x84 + 4 * i, Used[i]);
  }
  Bed.Core.SetVariable (u"SioSerialPortA", kSuperIoGuid, { 1, 0, 0 });
  ASSERT_EQ (RunWith (Bed, PchSetup (1)), EFI_SUCCESS);
  LpcState  L = ReadLpc (Bed);
  EXPECT_EQ (L.Decode, 0x70);
  EXPECT_EQ (L.Enable & 3, 3);
  for (unsigned i = 0; i < 4; i++) {
    EXPECT_EQ (L.Range[i], Used[i]);
    EXPECT_EQ (L.RangeMirror[i], 0u);
  }
}

TEST (LpcDecodes, TheSameBaseReusesItsRegister)
{
  // The same base again reuses its register.
  PostMemBed  Again (true);
  Again.Machine.FindPciFunction (0, 31, 0)->Set32 (0x84, 0x00040C01);
  Again.Machine.FindPciFunction (0, 31, 0)->Set32 (0x88, 0x00FC0201);
  Again.Core.SetVariable (u"SioSerialPortA", kSuperIoGuid, { 1, 0, 0 });
  ASSERT_EQ (RunWith (Again, PchSetup (1)), EFI_SUCCESS);
  LpcState  L = ReadLpc (Again);
  EXPECT_EQ (L.Range[0], 0x00040C01u);
  EXPECT_EQ (L.Range[1], 0x00FC0201u);
  EXPECT_EQ (L.RangeMirror[1], 0x00FC0201u);
  EXPECT_EQ (L.Range[2], 0u);
}

TEST (LpcDecodes, GenericRangeLengthsRoundUpToAPowerOfTwoOfAtLeastFour)
{
  // Each row in a fresh bed: its register goes to the first free range.
  struct Row {
    uint16_t    Base, Length;
    EFI_STATUS  Status;
    uint32_t    Range;
  } const  Rows[] = {
    { 0x202, 0, EFI_INVALID_PARAMETER, 0 },
    { 0x202, 1, EFI_SUCCESS, 0x00000201 },       // raised to 4: base bits 0-1 dropped
    { 0x202, 2, EFI_SUCCESS, 0x00000201 },
    { 0x206, 3, EFI_SUCCESS, 0x00000205 },
    { 0x206, 4, EFI_SUCCESS, 0x00000205 },
    { 0x2EC, 5, EFI_SUCCESS, 0x000402E9 },       // not a power of two: 8
    { 0x300, 0x100, EFI_SUCCESS, 0x00FC0301 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (testing::Message () << std::hex << R.Base << " length " << R.Length);
    PostMemBed  Bed (true);
    ASSERT_EQ (RunWith (Bed, PchSetup (1)), EFI_SUCCESS);
    EXPECT_EQ (SetLpcGenericIoRange (R.Base, R.Length), R.Status);
    LpcState  L = ReadLpc (Bed);
    EXPECT_EQ (L.Range[0], R.Range);
    EXPECT_EQ (L.RangeMirror[0], R.Range);
  }
}

// ---------------------------------------------------------------------------
// Interrupt routing.
// ---------------------------------------------------------------------------

const EFI_GUID  kRoutingFile = { 0x7B9A0A12, 0x42F8, 0x4D4C, { 0x82, 0xB6, 0x32, 0xF0, 0xCA, 0x19, 0x53, 0xF4 } };
const EFI_GUID  kRoutingData = { 0x9BEC7109, 0x6D7A, 0x413A, { 0x8E, 0x4B, 0x01, 0x9C, 0xED, 0x05, 0x03, 0xE1 } };

struct RoutingRecord {
  uint8_t  Bus, Device, Function;
  uint8_t  Present[4];
  uint8_t  Line[4];
};

/// The routing file's raw data: the data GUID, "$PICDATA", the stated count and the records.
std::vector<uint8_t> RoutingData (const std::vector<RoutingRecord> &Records, uint32_t StatedCount)
{
  std::vector<uint8_t>  D (16, 0);
  std::memcpy (D.data (), &kRoutingData, 16);
  D.resize (0x40, 0);
  size_t  Sig = D.size ();
  const char  Signature[] = "$PICDATA";
  D.insert (D.end (), Signature, Signature + 8);
  D.resize (Sig + 0x20, 0);
  std::memcpy (&D[Sig + 0x18], &StatedCount, 4);
  for (const auto &R : Records) {
    std::vector<uint8_t>  E (0x159, 0);
    E[8] = R.Bus;
    E[9] = R.Device;
    E[0xA] = R.Function;
    for (unsigned x = 0; x < 4; x++) {
      E[0x1D + 3 * x] = R.Present[x];
      E[0x29 + 2 * x] = R.Line[x];
    }
    D.insert (D.end (), E.begin (), E.end ());
  }
  return D;
}

void AddRoutingVolume (PostMemBed &Bed, const std::vector<uint8_t> &Data, const EFI_GUID &Name = kRoutingFile)
{
  fw::fv::VolumeBuilder  V;
  GUID  FileName;
  std::memcpy (&FileName, &Name, sizeof (FileName));
  V.AddFile (fw::fv::FreeformFile (FileName, { fw::fv::RawSection (Data) }));
  Bed.Core.AddFirmwareVolume (V.Build ());
}

const PCH_DEVICE_INTERRUPT *Irq (PostMemBed &Bed, uint8_t Device, uint8_t Function)
{
  auto  *Block = reinterpret_cast<PCH_INTERRUPT_BLOCK *> (Bed.Block (gPchInterruptBlockGuid));
  for (unsigned i = 0; i < Block->Count; i++) {
    if (Block->Entry[i].Device == Device && Block->Entry[i].Function == Function) {
      return &Block->Entry[i];
    }
  }
  return nullptr;
}

TEST (InterruptRouting, BothPassesFromTheRoutingFile)
{
  PostMemBed  Bed (true);
  std::vector<RoutingRecord>  Records = {
    { 0, 0x1F, 0, { 1, 1, 1, 1 }, { 40, 41, 42, 43 } },     // pass 1: every function of device 31 by function number
    { 0, 0x19, 0, { 1, 1, 1, 1 }, { 50, 51, 52, 53 } },     // device 25 is left to pass 2
    { 0, 0x16, 2, { 0, 1, 0, 0 }, { 0, 55, 0, 0 } },        // pass 2: first pin present
    { 0, 0x15, 1, { 0, 0, 0, 0 }, { 0, 0, 66, 0 } },        // pass 2: first pin with a line
    { 1, 0x1C, 0, { 1, 1, 1, 1 }, { 70, 71, 72, 73 } },     // bus 1: not a PCH device
  };
  AddRoutingVolume (Bed, RoutingData (Records, 5));
  ASSERT_EQ (RunWith (Bed, PchSetup (1)), EFI_SUCCESS);

  struct Want { uint8_t Device, Function, Pin, Irq; } const  Wants[] = {
    { 31, 3, 4, 43 }, { 31, 4, 1, 40 }, { 31, 6, 3, 42 }, { 31, 7, 4, 43 },
    { 25, 0, 1, 50 }, { 25, 1, 2, 33 }, { 25, 2, 3, 34 },
    { 22, 2, 2, 55 }, { 22, 1, 2, 17 }, { 21, 1, 3, 66 }, { 28, 0, 1, 16 },
  };
  for (const auto &W : Wants) {
    SCOPED_TRACE (::testing::Message () << (unsigned)W.Device << ":" << (unsigned)W.Function);
    const PCH_DEVICE_INTERRUPT  *E = Irq (Bed, W.Device, W.Function);
    ASSERT_NE (E, nullptr);
    EXPECT_EQ (E->Pin, W.Pin);
    EXPECT_EQ (E->Irq, W.Irq);
  }
  EXPECT_EQ (Bed.Field (gSiliconBlockGuid, 0x1C, 2), 0x0A02u);
}

TEST (InterruptRouting, OnlyRecordsInsideTheFileAndNothingWithoutIt)
{
  {
    SCOPED_TRACE ("a stated count beyond the file");
    PostMemBed  Bed (true);
    AddRoutingVolume (Bed, RoutingData ({ { 0, 0x1F, 0, { 1, 1, 1, 1 }, { 40, 41, 42, 43 } } }, 0x100000));
    ASSERT_EQ (RunWith (Bed, PchSetup (1)), EFI_SUCCESS);
    EXPECT_EQ (Irq (Bed, 31, 4)->Irq, 40);
  }
  for (const char *Case : { "no file", "another file name", "no signature" }) {
    SCOPED_TRACE (Case);
    PostMemBed  Bed (true);
    std::vector<uint8_t>  Data = RoutingData ({ { 0, 0x1F, 0, { 1, 1, 1, 1 }, { 40, 41, 42, 43 } } }, 1);
    if (std::string (Case) == "another file name") {
      AddRoutingVolume (Bed, Data, kRoutingData);
    } else if (std::string (Case) == "no signature") {
      Data[0x40] = '#';
      AddRoutingVolume (Bed, Data);
    }
    ASSERT_EQ (RunWith (Bed, PchSetup (1)), EFI_SUCCESS);
    EXPECT_EQ (Irq (Bed, 31, 4)->Irq, 16);
    EXPECT_EQ (Irq (Bed, 31, 4)->Pin, 1);
  }
}

TEST (InterruptRouting, ARecordCountBeyondTheFileReadsNothingAfterIt)
{
  // The routing file holds one record but states two.  The bytes where the
  // second record would lie belong to the next file of the volume: its name
  // puts bus 0, device 20, function 0 where the record's bus, device and
  // function would be, and its data the lines 77-80 of the record's pins.
  PostMemBed  Bed (true);
  std::vector<uint8_t>  Routing = RoutingData ({ { 0, 0x1E, 0, { 1, 1, 1, 1 }, { 60, 61, 62, 63 } } }, 2);
  ASSERT_EQ ((0x18 + 4 + Routing.size ()) % 8, 5u);   // the next file starts 3 bytes after the first ends
  fw::fv::VolumeBuilder  V;
  GUID  RoutingName, DecoyName = { 0x12345678, 0x00AB, 0x0014, { 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87 } };
  std::memcpy (&RoutingName, &kRoutingFile, sizeof (RoutingName));
  std::vector<uint8_t>  Decoy (0x20, 0);
  for (unsigned x = 0; x < 4; x++) {
    Decoy[0x0A + 2 * x] = (uint8_t)(77 + x);         // file offset 0x26 + 2x: the record's pin lines
  }
  V.AddFile (fw::fv::FreeformFile (RoutingName, { fw::fv::RawSection (Routing) }));
  V.AddFile (fw::fv::FreeformFile (DecoyName, { fw::fv::RawSection (Decoy) }));
  Bed.Core.AddFirmwareVolume (V.Build ());
  ASSERT_EQ (RunWith (Bed, PchSetup (1)), EFI_SUCCESS);
  EXPECT_EQ (Irq (Bed, 30, 0)->Irq, 60);             // the record inside the file applies
  EXPECT_EQ (Irq (Bed, 20, 0)->Irq, 16);             // nothing from the next file
  EXPECT_EQ (Irq (Bed, 20, 1)->Irq, 17);
}

// ---------------------------------------------------------------------------
// HD Audio verb table.
// ---------------------------------------------------------------------------

TEST (HdAudio, VerbTableChosenByTheSettingsTokens)
{
  struct Row {
    const char                 *Name;
    std::map<uint32_t, uint8_t> Tokens;
    uint16_t                    Verbs;        // dwords in the table
    uint8_t                     List;         // which built-in list (payload base list * 0x40)
  } const  Rows[] = {
    { "the store's defaults", {}, 0x2F7, 3 },
    { "short list, second choice", { { 0x673, 0 } }, 0x55, 1 },
    { "short list, first choice, no extra verb", { { 0x673, 0 }, { 0x613, 0 }, { 0x40, 0x10 } }, 0x54, 0 },
    { "long list, first choice", { { 0x613, 0 }, { 0x40, 0xEF } }, 0x2F7, 2 },
    { "no settings store: the module's defaults", {}, 0x2F7, 3 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (true);
    if (std::strncmp (R.Name, "no settings", 11) != 0) {
      // The real settings store, with the tokens changed through its PPI.
      ASSERT_EQ (Bed.RunSettingsStore ().Status, EFI_SUCCESS);
      auto  *Settings = static_cast<SETTINGS_TOKEN_PPI *> (Bed.Core.LocatePpi (gSettingsTokenPpiGuid));
      ASSERT_NE (Settings, nullptr);
      for (const auto &[Token, Value] : R.Tokens) {
        EFI_GUID  Space = gMainSettingsNamespaceGuid;
        uint8_t   Byte  = Value;
        ASSERT_EQ (Settings->SettingsSetToken ((EFI_PEI_SERVICES **)Bed.Core.Services (), Token, &Space, 1, &Byte),
                   EFI_SUCCESS);
      }
    }
    PchSetup  Setup (1);
    Setup.S (0x556, 1);
    ASSERT_EQ (RunWith (Bed, Setup), EFI_SUCCESS);
    ASSERT_EQ (Bed.Field (gPchHdAudioBlockGuid, 0x2F, 1), 1u);
    auto  *Pointers = reinterpret_cast<uint32_t *> ((uintptr_t)Bed.Field (gPchHdAudioBlockGuid, 0x30));
    ASSERT_NE (Pointers, nullptr);
    auto  *Table = reinterpret_cast<const uint8_t *> ((uintptr_t)Pointers[0]);
    HDA_VERB_TABLE_HEADER  H;
    std::memcpy (&H, Table, sizeof (H));
    EXPECT_EQ (H.VendorId, 0x10EC);
    EXPECT_EQ (H.DeviceId, 0x0299);
    EXPECT_EQ (H.Revision, 0xFF);
    EXPECT_EQ (H.SdiNumber, 0xFF);
    EXPECT_EQ (H.VerbCount, R.Verbs);
    uint32_t  First = 0;
    std::memcpy (&First, Table + 8, 4);
    EXPECT_EQ (First & 0xFF, R.List * 0x40u);
    uint32_t  Last = 0;
    std::memcpy (&Last, Table + 8 + 4 * (R.Verbs - 1), 4);
    if (R.Verbs == 0x2F7 || R.Verbs == 0x55) {
      EXPECT_EQ (Last, 0x02050038u);                 // the optional one-dword list
    }
  }
  PostMemBed  Off (true);
  ASSERT_EQ (RunWith (Off, PchSetup (1)), EFI_SUCCESS);   // HD Audio off in setup
  EXPECT_EQ (Off.Field (gPchHdAudioBlockGuid, 0x30), 0u);
}

// ---------------------------------------------------------------------------
// Flash protected ranges.
// ---------------------------------------------------------------------------

/// A 1 MB part whose descriptor puts the BIOS region at 0xC0000 (256 KB).
std::vector<uint8_t> FlashWithBiosAt0xC0000 ()
{
  emu::FlashLayout  Layout = emu::FlashLayout::Small ();
  Layout.Regions[1] = emu::FlashRegionRange{ 0xC0000, 0x40000 };
  Layout.Regions[2] = emu::FlashRegionRange{ 0x1000, 0xBF000 };
  return emu::BuildFlashImage (Layout);
}

TEST (FlashRanges, BiosRegionRangesFromTheFlashDescriptor)
{
  PostMemBed  Bed (true);
  Bed.Flash.Image = FlashWithBiosAt0xC0000 ();
  Bed.InstallFlashAccess ();
  PchSetup  Setup (1);
  Setup.S (0x719, 1);
  ASSERT_EQ (RunWith (Bed, Setup), EFI_SUCCESS);
  constexpr uint32_t  Bios = 0xC0000;
  struct Want { uint32_t Flags; uint16_t Limit, Base; } const  Wants[5] = {
    { 1, (Bios + 0xE10000 + 0x1A0000 - 1) >> 12, (Bios + 0xE10000) >> 12 },
    { 1, (Bios + 0xD90000 + 0x80000 - 1) >> 12, (Bios + 0xD90000) >> 12 },
    { 1, (Bios + 0x121000 + 0xC1F000 - 1) >> 12, (Bios + 0x121000) >> 12 },
    { 0, 0, 0 }, { 0, 0, 0 },
  };
  EXPECT_EQ (Bed.Flash.RegionCalls, (std::vector<uint32_t>{ 1, 1, 1 }));
  for (unsigned k = 0; k < 5; k++) {
    EXPECT_EQ (Bed.Field (gPchFlashProtectionBlockGuid, 0x1C + 8 * k), Wants[k].Flags) << k;
    EXPECT_EQ (Bed.Field (gPchFlashProtectionBlockGuid, 0x20 + 8 * k, 2), Wants[k].Limit) << k;
    EXPECT_EQ (Bed.Field (gPchFlashProtectionBlockGuid, 0x22 + 8 * k, 2), Wants[k].Base) << k;
  }
  unsigned  EndOfPei = 0;
  for (const auto *N : Bed.Core.CallbackNotifications ()) {
    EndOfPei += std::memcmp (N->Guid, &gEfiEndOfPeiSignalPpiGuid, sizeof (EFI_GUID)) == 0;
  }
  EXPECT_EQ (EndOfPei, 2u);                          // the module's own and the recovery-range removal
}

TEST (FlashRanges, NothingWhenOffInRecoveryOrFlashUpdateOrWithoutTheRegion)
{
  struct Row {
    const char     *Name;
    uint8_t        Choice;
    EFI_BOOT_MODE  Mode;
    bool           Fails;
  } const  Rows[] = {
    { "off in setup", 0, BOOT_WITH_FULL_CONFIGURATION, false },
    { "flash update", 1, BOOT_ON_FLASH_UPDATE, false },
    { "recovery", 1, BOOT_IN_RECOVERY_MODE, false },
    { "GetFlashRegion fails", 1, BOOT_WITH_FULL_CONFIGURATION, true },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (true);
    if (R.Mode != BOOT_WITH_FULL_CONFIGURATION) {
      emu::PeiCoreConfig  Config;
      Config.BootMode = R.Mode;
      Bed.Bed.Reboot (Config);
    }
    Bed.Flash.Image = FlashWithBiosAt0xC0000 ();
    Bed.Flash.Fails = R.Fails;
    Bed.InstallFlashAccess ();
    PchSetup  Setup (1);
    Setup.S (0x719, R.Choice);
    ASSERT_EQ (RunWith (Bed, Setup), EFI_SUCCESS);
    const uint8_t  *B = Bed.Block (gPchFlashProtectionBlockGuid);
    EXPECT_EQ (std::vector<uint8_t> (B + 0x1C, B + 0x44), std::vector<uint8_t> (0x28, 0));
  }
}

}  // namespace
}  // namespace PostMemTest

namespace PostMemTest {
namespace {

// ---------------------------------------------------------------------------
// Root-port device probe.
// ---------------------------------------------------------------------------

/// An endpoint behind a root port that answers configuration reads only
/// once its link is up: at once, after a link retrain, after the port's
/// power-management wake (0x70 bit 0 and 0xD8 bit 0), or never.
enum class LinkUp { AtOnce, AfterRetrain, AfterWake, Never };

class ProbedEndpoint : public emu::PciFunction {
public:
  ProbedEndpoint (emu::PchRootPorts &Ports, unsigned Port, LinkUp When)
    : PciFunction ("probed-endpoint", 0x8086, 0x08B1, 0x028000), mPorts (Ports), mPort (Port), mWhen (When) {}

  uint32_t ConfigRead (uint32_t Offset, unsigned Width) override
  {
    if (!Up ()) {
      return (Width >= 4) ? 0xFFFFFFFFu : ((1u << (8 * Width)) - 1);
    }
    return PciFunction::ConfigRead (Offset, Width);
  }

private:
  bool Up ()
  {
    switch (mWhen) {
      case LinkUp::AtOnce:       return true;
      case LinkUp::AfterRetrain: return (mPorts.Config (mPort, 0x50) & 0xFF) == 0x20;
      case LinkUp::AfterWake:    return (mPorts.Config (mPort, 0x70) & 1) != 0 && (mPorts.Config (mPort, 0xD8) & 1) != 0;
      default:                   return false;
    }
  }

  emu::PchRootPorts  &mPorts;
  unsigned           mPort;
  LinkUp             mWhen;
};

TEST (RootPortProbe, MarkedWhenTheDeviceNeedsTheWakeOrNeverAnswers)
{
  constexpr unsigned  kPort = 1;
  struct Row {
    const char  *Name;
    LinkUp      When;
    uint8_t     Probed;        // root-port entry byte +4 afterwards
  } const  Rows[] = {
    { "answers at once", LinkUp::AtOnce, 0 },
    { "answers after a retrain", LinkUp::AfterRetrain, 0 },
    { "answers after the wake steps", LinkUp::AfterWake, 1 },
    { "never answers", LinkUp::Never, 1 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (true);
    Bed.Machine.AddPciFunction (1, 0, 0, std::make_shared<ProbedEndpoint> (Bed.RootPorts, kPort, R.When),
                                Bed.RootPorts.Function (kPort));
    PchSetup  Setup (1);
    Setup.S (0x278 + kPort, 1).S (0xC8 + kPort, 1);
    uint64_t  Start = fw::VirtualClock::Instance ().NowNs ();
    ASSERT_EQ (RunWith (Bed, Setup), EFI_SUCCESS);
    EXPECT_EQ (Bed.Field (gPchPcieRpBlockGuid, 0x1C + 0x2C * kPort + 4, 1), R.Probed);
    EXPECT_EQ (Bed.RootPorts.Config (kPort, 0x18), 0xFF000000u);
    uint64_t  Waited = fw::VirtualClock::Instance ().NowNs () - Start;
    if (R.When == LinkUp::Never) {
      EXPECT_GE (Waited, 1200ull * 1000 * 1000);    // two retrains and the two wake stalls
    }
    // Every port's index byte is its number + 4.
    EXPECT_EQ (Bed.Field (gPchPcieRpBlockGuid, 0x1C + 0x2C * 11 + 6, 1), 15u);
  }
}

TEST (RootPortProbe, SkippedWhenAlreadyProbedOrNotChosen)
{
  constexpr unsigned  kPort = 1;
  for (int Case = 0; Case < 2; Case++) {
    PostMemBed  Bed (true);
    PchSetup    Setup (1);
    Setup.S (0x278 + kPort, 1).S (0xC8 + kPort, 1);
    if (Case == 0) {
      Setup.S (0x218 + kPort, 7);                    // entry byte +4 already set from setup
    } else {
      Setup.S (0x278 + kPort, 2);
    }
    ASSERT_EQ (RunWith (Bed, Setup), EFI_SUCCESS);
    EXPECT_EQ (Bed.RootPorts.Config (kPort, 0x18), 0u) << Case;
  }
}

}  // namespace
}  // namespace PostMemTest
