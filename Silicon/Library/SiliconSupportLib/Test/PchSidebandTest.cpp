/** @file
  Sideband (PCR) access, P2SB sideband messages, root-port lookups and the
  fabric switches against the sideband ports of the test machine.
**/
#include <gtest/gtest.h>

#include "SiliconTestMachine.h"

#include <Library/IoLib.h>
#include <Library/GpioPadLib.h>
#include <Library/SiliconSupportLib.h>

#include <algorithm>
#include <functional>

using namespace SiliconTest;

namespace {

constexpr uint64_t  kFence = 0xFDC73418ULL;

// Direction, address and width must all match, so a write to the fence address or a narrower read
// of it does not count as the fence.
bool
IsFenceRead (const BusAccess &A)
{
  return !A.Write && (A.Address == kFence) && (A.Width == 4);
}

// Counts writes alone; the reads of a read-modify-write and the fence read are left out.
size_t
WriteCount (const SiliconTestMachine &Machine)
{
  return CountOf (Machine.Sideband (), [] (const BusAccess &A) { return A.Write; });
}

}  // namespace

TEST (PchSideband, MisalignedOffsetsAreRefusedWithoutAccess)
{
  SiliconTestMachine  Machine (0x9D4E);
  UINT32              Value = 0x55;

  // Alignment is judged against the access size: 0x1002 is fine for two bytes but not for four.
  // None of the four offsets is a multiple of 4, so the 32-bit modify must refuse each row too.
  const struct { UINT16 Offset; UINT32 Size; } kMisaligned[] = { { 0x1002, 4 }, { 0x2232, 4 }, { 0x11, 2 }, { 0x3, 4 } };
  for (const auto &Case : kMisaligned) {
    EXPECT_EQ (ReadPchSidebandReg (0xEF, Case.Offset, Case.Size, &Value), EFI_INVALID_PARAMETER);
    EXPECT_EQ (WritePchSidebandReg (0xEF, Case.Offset, Case.Size, 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ (ModifyPchSidebandReg32 (0xEF, Case.Offset, 0, 1), EFI_INVALID_PARAMETER);
  }

  EXPECT_EQ (PcrRead32 (0xEF, 0x2232, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ (PcrWrite32 (0xEF, 0x2232, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ (PcrAndThenOr32 (0xEF, 0x2232, 0, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ (ModifyPchSidebandReg16 (0xEF, 0x2231, 0, 1), EFI_INVALID_PARAMETER);
  // The refused reads left the caller's value alone, and the empty log shows that the check comes
  // before the first bus access, even for the read half of a modify.
  EXPECT_EQ (Value, 0x55u);
  EXPECT_TRUE (Machine.Sideband ().empty ());
}

TEST (PchSideband, FencedWritesEndWithTheFenceReadAndPlainWritesStayPlain)
{
  SiliconTestMachine  Machine (0x9D4E);
  auto                *Dmi = Machine.RegisterPort (0xEF);
  Dmi->SetReg (0x1000, 0xF0F0F0F0U);

  // Each fenced write is followed directly by the fence read.
  const std::function<void ()>  kFenced[] = {
    [] { WritePchSidebandReg (0xEF, 0x1000, 4, 0x12345678); },
    [] { WritePchSidebandReg (0xEF, 0x1002, 2, 0xBEEF); },
    [] { WritePchSidebandReg (0xEF, 0x1001, 1, 0xAA); },
    [] { ModifyPchSidebandReg32 (0xEF, 0x1000, 0xFFFF0000U, 0x1); },
    [] { ModifyPchSidebandReg8 (0xEF, 0x1003, 0x0F, 0x80); },
    [] { PcrWrite32 (0xEF, 0x1004, 7); },
    [] { PcrAndThenOr32 (0xEF, 0x1004, 0, 9); },
    [] { FabricHideSata (); },
    [] { FabricHideRootPort (3); },
  };
  for (const auto &Call : kFenced) {
    // The log is emptied for each call, so its last two entries belong to that call alone.
    Machine.ClearLogs ();
    Call ();
    // A modify logs a read before its write, hence at least two entries and not exactly two. Only
    // the order at the end is fixed: the write, then the fence read with nothing between them.
    ASSERT_GE (Machine.Sideband ().size (), 2u);
    EXPECT_TRUE (Machine.Sideband ()[Machine.Sideband ().size () - 2].Write);
    EXPECT_TRUE (IsFenceRead (Machine.Sideband ().back ()));
  }

  // The calls build on one another: 0x12345678, then 0xBEEF5678 after the upper word, 0xBEEFAA78
  // after byte 1, 0xBEEF0001 after the 32-bit modify. Byte 3 then becomes (0xBE & 0x0F) | 0x80 =
  // 0x8E. A call that touched neighbouring bytes would spoil this value.
  EXPECT_EQ (Dmi->Reg (0x1000), 0x8EEF0001u);
  EXPECT_EQ (Dmi->Reg (0x1004), 9u);

  // Size 3: nothing written, still the fence read, success.
  Machine.ClearLogs ();
  EXPECT_EQ (WritePchSidebandReg (0xEF, 0x1000, 3, 0), EFI_SUCCESS);
  ASSERT_EQ (Machine.Sideband ().size (), 1u);
  EXPECT_TRUE (IsFenceRead (Machine.Sideband ()[0]));

  // Plain writes: the multicast set-up, group registers, GPI status.
  const std::function<void ()>  kPlain[] = {
    [] { InitFabricMulticastTargets (); },
    [] { GpioModifyGroupRegister (GPIO_REG_GPE_EN, 0x200, 0, 0, 1); },
    [] { GpioClearGpiStatusDword (0, 0); },
    [] { GpioWriteOutput (0x02000001, 1); },
  };
  for (const auto &Call : kPlain) {
    Machine.ClearLogs ();
    Call ();
    // Without this check a call that did nothing would pass, since an empty log holds no fence
    // read either.
    EXPECT_GT (WriteCount (Machine), 0u);
    EXPECT_TRUE (NoneOf (Machine.Sideband (), IsFenceRead));
  }

  auto  *Psf1 = Machine.RegisterPort (0xBA);
  auto  *Psf3 = Machine.RegisterPort (0xBC);
  // These values were left by the first plain call. Each fabric has its first target in one
  // register and a count in another, which starts at 3.
  EXPECT_EQ (Psf1->Reg (0x4060), 0x38A00u);
  EXPECT_EQ (Psf1->Reg (0x4050), 3u);
  EXPECT_EQ (Psf3->Reg (0x4054), 0x38A00u);
  EXPECT_EQ (Psf3->Reg (0x404C), 3u);
}

TEST (PchSideband, P2sbMessagesRestoreTheHiddenStateTheyFound)
{
  // Both starting states are needed: code that always hides the P2SB afterwards would pass the
  // first round and fail the second.
  for (bool Hidden : { true, false }) {
    SiliconTestMachine  Machine (0x9D4E);
    auto                *Target = Machine.RegisterPort (0xEF);
    Target->SetReg (0x120, 0xCAFE0000U);
    Machine.P2sb->SetHidden (Hidden);

    UINT32  Data     = 0;
    // Starts at 0xFF so that the 0 expected below must have been stored by the call.
    UINT8   Response = 0xFF;
    ASSERT_EQ (PchSbiExecute (0xEF, 0x120, P2SB_OPCODE_PRIVATE_READ, 0, 0, &Data, &Response), EFI_SUCCESS);
    EXPECT_EQ (Data, 0xCAFE0000u);
    EXPECT_EQ (Response, 0);
    EXPECT_EQ (Machine.P2sb->Hidden (), Hidden);

    Data = 0x1234;
    ASSERT_EQ (SendP2sbSidebandMessage (P2SB_OPCODE_PRIVATE_WRITE, 0xEF, 0x124, 1, 0x05, &Data, &Response), EFI_SUCCESS);
    EXPECT_EQ (Target->Reg (0x124), 0x1234u);
    EXPECT_EQ (Machine.P2sb->Hidden (), Hidden);

    ASSERT_EQ (Machine.P2sb->Messages.size (), 2u);
    const auto  &Read  = Machine.P2sb->Messages[0];
    const auto  &Write = Machine.P2sb->Messages[1];
    EXPECT_EQ (Read.Port, 0xEF);
    EXPECT_EQ (Read.FunctionId, 0);
    EXPECT_EQ (Write.FunctionId, 5);
    EXPECT_EQ (Write.Data, 0x1234u);

    // Refused opcodes never touch the P2SB.
    uint64_t  Before = Machine.P2sbAccesses ();
    EXPECT_EQ (PchSbiExecute (0xEF, 0, 2, 0, 0, &Data, &Response), EFI_INVALID_PARAMETER);
    EXPECT_EQ (SendP2sbSidebandMessage (3, 0xEF, 0, 0, 0, &Data, &Response), EFI_INVALID_PARAMETER);
    EXPECT_EQ (SendP2sbSidebandMessageFid0 (-1, 0xEF, 0, 0, &Data, &Response), EFI_INVALID_PARAMETER);
    EXPECT_EQ (Machine.P2sbAccesses (), Before);

    // A target that refuses the message: device error, state still restored.
    Machine.M->InjectSidebandResponse (1);
    // The injected response 1 makes this message fail. The caller still receives the response
    // byte, and the error path has to restore the hidden state just as the success path does.
    EXPECT_EQ (PchSbiExecute (0xEF, 0, P2SB_OPCODE_CONFIG_READ, 0, 0, &Data, &Response), EFI_DEVICE_ERROR);
    EXPECT_EQ (Response, 1);
    EXPECT_EQ (Machine.P2sb->Hidden (), Hidden);
  }
}

TEST (PchSideband, MessageDataRegisterAndPostedBitAsTheP2sbReceivesThem)
{
  // What each message (it starts with the address write to 0xD0) wrote to
  // the data register (0xD4) and first to the status/command register
  // (0xD8), from the machine's access log.
  struct Written {
    uint32_t  Data    = 0;
    uint16_t  Command = 0;
    bool      CommandSeen = false;
  };
  // Rebuilds the messages from the raw access log, in the order they were sent: each address write
  // opens a new record, and later writes fill the newest one.
  auto  Messages = [] (const SiliconTestMachine &Machine) {
                     std::vector<Written>  List;
                     for (const auto &A : Machine.M->Log ()) {
                       // Reads are skipped, so polling the status register does not disturb the
                       // records.
                       if ((A.Kind != emu::Space::Mmio) || !A.IsWrite) {
                         continue;
                       }

                       if (A.Address == 0xE00F90D0ULL) {
                         List.push_back ({});
                       } else if (List.empty ()) {
                         // Writes before the first address write belong to no message, and
                         // List.back () on an empty vector would be undefined.
                         continue;
                       } else if ((A.Address == 0xE00F90D8ULL) && !List.back ().CommandSeen) {
                         // Only the first write to 0xD8 is kept. Later writes to that register in
                         // the same message must not replace the value under test.
                         List.back ().Command     = (uint16_t)A.Value;
                         List.back ().CommandSeen = true;
                       } else if (A.Address == 0xE00F90D4ULL) {
                         List.back ().Data = (uint32_t)A.Value;
                       }
                     }

                     return List;
                   };

  SiliconTestMachine  Machine (0x9D4E);
  auto                *Target = Machine.RegisterPort (0xEF);
  Target->SetReg (0x120, 0xCAFE0000U);
  // Accesses made during the set-up must not turn up as messages.
  Machine.ClearLogs ();

  // The posted flags change between neighbouring rows (1, 0, 1, 0), so a flag carried over from
  // the message before would be seen. The rows run on one machine for that reason and their order
  // matters.
  const struct {
    UINT32  Opcode;
    UINT8   Posted;
    UINT32  Data;        // the caller's value
    UINT32  Written;     // what the data register receives
  } kCases[] = {
    { P2SB_OPCODE_PRIVATE_WRITE,  1, 0x1234,      0x1234 },
    { P2SB_OPCODE_PRIVATE_READ,   0, 0xDEADBEEF,  0 },       // reads send 0, not the caller's value
    { P2SB_OPCODE_MEMORY_READ,    1, 0x55555555,  0 },
    { P2SB_OPCODE_CONFIG_READ,    0, 0xAAAAAAAA,  0 },
    { P2SB_OPCODE_CONFIG_WRITE,   0, 0x600D,      0x600D },
  };
  for (const auto &Case : kCases) {
    UINT32  Data     = Case.Data;
    UINT8   Response = 0xFF;
    (VOID)SendP2sbSidebandMessage (Case.Opcode, 0xEF, 0x120, Case.Posted, 0, &Data, &Response);
  }

  auto  List = Messages (Machine);
  // One record for each row; the comparison by index below depends on it.
  ASSERT_EQ (List.size (), 5u);
  for (size_t Index = 0; Index < List.size (); Index++) {
    SCOPED_TRACE (Index);
    EXPECT_EQ (List[Index].Data, kCases[Index].Written);
    // The opcode sits in the upper byte of the 16-bit command, above the posted flag in bit 7.
    EXPECT_EQ (List[Index].Command >> 8, kCases[Index].Opcode);
    // Bit 7 is this message's posted flag, never the one the last message left.
    EXPECT_EQ ((List[Index].Command >> 7) & 1, kCases[Index].Posted);
  }
}

TEST (PchSideband, BarAndExtendedAddressOfAMessage)
{
  SiliconTestMachine  Machine (0x9D4E);
  UINT32              Data = 0;
  UINT8               Response;
  // The address is wider than 16 bits, so it arrives whole only if its upper part is sent too.
  // Function id 0x21 and BAR 5 differ so that swapped arguments would show. The status is not
  // looked at, only the message as recorded.
  PchSbiExecute (0xAB, 0x12345678ULL, P2SB_OPCODE_MEMORY_READ, 0x21, 5, &Data, &Response);
  ASSERT_EQ (Machine.P2sb->Messages.size (), 1u);
  EXPECT_EQ (Machine.P2sb->Messages[0].Offset, 0x12345678u);
  EXPECT_EQ (Machine.P2sb->Messages[0].FunctionId, 0x21);
  EXPECT_EQ (Machine.P2sb->Messages[0].Bar, 5);
  EXPECT_EQ (Machine.P2sb->Messages[0].Opcode, 0);
}

TEST (PchRootPorts, LookupsThroughTheFunctionSwapRegisters)
{
  SiliconTestMachine  Machine (0x9D4E);
  // Group 0 maps its ports to functions 1, 0, 3, 2.
  Machine.RegisterPort (0xE0)->SetReg (0, 0x2301);

  UINT32  Device, Function, Port;
  // The register holds one hex digit for each port, lowest first: 0x2301 reads 1, 0, 3, 2, so port
  // 2 is function 3. Ports count from 0.
  ASSERT_EQ (LookupRootPortDevFun (2, &Device, &Function), EFI_SUCCESS);
  EXPECT_EQ (Device, 0x1Cu);
  EXPECT_EQ (Function, 3u);
  // Eight ports share a device, so port 9 is the second port of device 0x1D.
  ASSERT_EQ (LookupRootPortDevFun (9, &Device, &Function), EFI_SUCCESS);
  EXPECT_EQ (Device, 0x1Du);
  EXPECT_EQ (Function, 1u);
  // LP has ports 0 to 11; 12 is the first one refused.
  EXPECT_EQ (LookupRootPortDevFun (12, &Device, &Function), EFI_INVALID_PARAMETER);
  // Device 0x1C shifted by 15 is 0xE0000 and function 3 shifted by 12 is 0x3000, added to the
  // configuration base 0xE0000000. The function is the swapped one, not the port number.
  EXPECT_EQ (RootPortConfigAddress (2), 0xE00E3000u);

  // The reverse lookup has to search the same digits: function 3 of device 28 (0x1C) belongs to
  // port 2, not to port 3.
  ASSERT_EQ (LookupRootPortIndex (28, 3, &Port), EFI_SUCCESS);
  EXPECT_EQ (Port, 2u);
  EXPECT_EQ (LookupRootPortIndex (27, 0, &Port), EFI_INVALID_PARAMETER);   // LP has no ports 16+
  EXPECT_EQ (LookupRootPortIndex (28, 8, &Port), EFI_INVALID_PARAMETER);

  // Four ports share a controller, so port 5 lies on controller 1. A port out of range gives 99,
  // which callers must not use as an index.
  EXPECT_EQ (RootPortCycleRouter (5), 1);
  EXPECT_EQ (RootPortCycleRouter (12), 99);

  // Sideband configuration access of a root port addresses its controller.
  auto  *Controller = Machine.Controllers->Controller (0xE1);
  // Root port 6 is port 2 of the second controller: 6 / 4 = 1 and 6 % 4 = 2.
  Controller->PortConfig (2, 0xFC) = 0x0000C000;
  UINT32  Value = 0;
  ASSERT_EQ (ReadRootPortControllerConfig (6, &Value), EFI_SUCCESS);
  EXPECT_EQ (Value, 0xC000u);
  // The lane configuration comes from bits 15:14 of the controller's first port: 0x8000 >> 14 = 2.
  // Port 2 still holds 0xC000, which would give 3 if the wrong port were read.
  Controller->PortConfig (0, 0xFC) = 0x00008000;
  EXPECT_EQ (ReadControllerLaneConfig (1), 2u);
  // Port 5 is port 1 of the same controller. The AND mask clears the low byte before 0x5A is put
  // in.
  ASSERT_EQ (ModifyRootPortConfigSideband (5, 0x40, 0xFFFFFF00U, 0x5A), EFI_SUCCESS);
  EXPECT_EQ (Controller->PortConfig (1, 0x40), 0x5Au);
}

TEST (PchRootPorts, HsioLaneOwnership)
{
  SiliconTestMachine  Machine (0x9D4E);
  auto                *Fia = Machine.RegisterPort (0xCF);
  // Lanes 8-15: lane 11 PCI Express (0), lane 14 SATA (2), lane 10 SATA.
  Fia->SetReg (0x254, (2U << 8) | (0U << 12) | (2U << 24) | (1U << 28));

  UINT32  Lane = 0;
  // Each lane has a four-bit owner field, so lane 14 sits at bit (14 - 8) * 4 = 24. Owner 2 is
  // SATA and owner 0 is PCI Express.
  ASSERT_EQ (GetSataPortLane (1, &Lane), EFI_SUCCESS);
  EXPECT_EQ (Lane, 14u);
  ASSERT_EQ (GetSataPortLane (0, &Lane), EFI_SUCCESS);
  EXPECT_EQ (Lane, 10u);
  EXPECT_EQ (GetSataPortLane (2, &Lane), EFI_UNSUPPORTED);   // lane 15 owned by 1
  EXPECT_EQ (GetSataPortLane (3, &Lane), EFI_UNSUPPORTED);
  ASSERT_EQ (GetPcieRootPortLane (7, &Lane), EFI_SUCCESS);
  EXPECT_EQ (Lane, 11u);
  // Port 6 belongs to lane 10, which SATA owns here. A port whose lane has another owner is
  // refused rather than given a different lane.
  EXPECT_EQ (GetPcieRootPortLane (6, &Lane), EFI_UNSUPPORTED);
}

TEST (PchRootPorts, HsioLanesOnSeriesH)
{
  // H: SATA port 0 takes lane 18, else 22; root ports 0-7 use lane r + 6,
  // ports from 8 on lane r + 10.
  for (bool Lane18IsSata : { false, true }) {
    SCOPED_TRACE (Lane18IsSata);
    SiliconTestMachine  Machine (0xA2C5);
    auto                *Fia = Machine.RegisterPort (0xCF);
    // Lanes 16-23: lane 22 SATA, lane 18 SATA or PCI Express.
    Fia->SetReg (0x258, (2U << 24) | ((Lane18IsSata ? 2U : 0U) << 8));

    UINT32  Lane = 0;
    ASSERT_EQ (GetSataPortLane (0, &Lane), EFI_SUCCESS);
    // With both lanes owned by SATA, lane 18 must win, so the order in which the two are tried
    // matters.
    EXPECT_EQ (Lane, Lane18IsSata ? 18u : 22u);
    // Lane 13 lies in the register for lanes 8-15, which this test leaves unset; its owner field
    // reads 0, PCI Express.
    ASSERT_EQ (GetPcieRootPortLane (7, &Lane), EFI_SUCCESS);
    EXPECT_EQ (Lane, 13u);
    EXPECT_EQ (GetPcieRootPortLane (12, &Lane), EFI_UNSUPPORTED);   // lane 22 is SATA's
    // Root port 8 and SATA port 0 compete for lane 18, so exactly one of them may get it in each
    // round.
    if (Lane18IsSata) {
      EXPECT_EQ (GetPcieRootPortLane (8, &Lane), EFI_UNSUPPORTED);
    } else {
      ASSERT_EQ (GetPcieRootPortLane (8, &Lane), EFI_SUCCESS);
      EXPECT_EQ (Lane, 18u);
    }

    ASSERT_EQ (GetPcieRootPortLane (13, &Lane), EFI_SUCCESS);
    EXPECT_EQ (Lane, 23u);
  }
}

TEST (PchFabric, HidesAndMulticastTargets)
{
  {
    SiliconTestMachine  Machine (0x9D4E);
    auto                *Psf1 = Machine.RegisterPort (0xBA);
    auto                *Psf2 = Machine.RegisterPort (0xBB);
    auto                *Psf3 = Machine.RegisterPort (0xBC);
    FabricHideRootPort (3);
    FabricHideSata ();
    FabricHideSerialIo (4);
    FabricHideSerialIoBars (0);
    FabricHideStorageFunction (1);
    FabricHideMeFunction (2);
    FabricHideTraceHubAcpi ();
    EXPECT_EQ (DisableHeciInFabric (4), EFI_SUCCESS);
    // Port registers go down by 0x100 for each port: port 3 is at 0x2B00 - 3 * 0x100, and the hide
    // bit is bit 8 at offset 0x3C from there.
    EXPECT_EQ (Psf1->Reg (0x2B00 - 0x300 + 0x3C), 0x100u);
    EXPECT_EQ (Psf1->Reg (0x101C), 0x100u);
    EXPECT_EQ (Psf3->Reg (0x91C), 0x100u);
    EXPECT_EQ (Psf3->Reg (0x131C), 0xC0000u);
    EXPECT_EQ (Psf2->Reg (0x41C), 0x100u);
    EXPECT_EQ (Psf1->Reg (0x81C), 0x100u);
    // Unlike the function hides, which set bit 8, this one sets bit 0.
    EXPECT_EQ (Psf3->Reg (0x338), 1u);
    EXPECT_EQ (Psf1->Reg (0x71C), 0x100u);
    EXPECT_EQ (EnableHeciInFabric (4), EFI_SUCCESS);
    // Enabling must clear the bit that disabling set, so the pair can be used in either order.
    EXPECT_EQ (Psf1->Reg (0x71C), 0u);
    FabricShowSerialIoBars (0);
    EXPECT_EQ (Psf3->Reg (0x131C), 0u);

    // Multicast: the count goes 3, 5, 7 and the targets land in slots 1, 2, 3.
    InitFabricMulticastTargets ();
    // Each call takes the next slot from the count register, so the set-up call has to come first
    // and the order of the calls decides the slots.
    EXPECT_EQ (AddRootPortMulticastTarget (5), EFI_SUCCESS);
    EXPECT_EQ (AddRootPortMulticastTarget (9), EFI_SUCCESS);
    EXPECT_EQ (AddRootPortMulticastTarget (0), EFI_SUCCESS);
    EXPECT_EQ (Psf1->Reg (0x4050), 9u);
    // The target value grows by 0x200 for each controller and by 1 for each port on it: port 5 is
    // 0x18100 + 0x200 + 1, port 9 is 0x18100 + 0x400 + 1.
    EXPECT_EQ (Psf1->Reg (0x4064), 0x18301u);
    EXPECT_EQ (Psf1->Reg (0x4068), 0x18501u);
    EXPECT_EQ (Psf1->Reg (0x406C), 0x18100u);
    EXPECT_EQ (AddRootPortMulticastTarget (12), EFI_INVALID_PARAMETER);
  }
  {
    SiliconTestMachine  Machine (0xA2C5);   // H generation 2
    // A fresh machine, since hides and the multicast count stay in the registers.
    auto                *Psf1 = Machine.RegisterPort (0xBA);
    FabricHideRootPort (23);
    FabricHideSata ();
    EXPECT_EQ (Psf1->Reg (0x3700 - 0x1700 + 0x3C), 0x100u);
    EXPECT_EQ (Psf1->Reg (0xC1C), 0x100u);
    InitFabricMulticastTargets ();
    // Here slot 0 is at 0x405C and the count at 0x404C, each 4 below its LP place, so 0x4060 is
    // slot 1 and not slot 0 as on LP.
    EXPECT_EQ (Psf1->Reg (0x405C), 0x38B00u);
    EXPECT_EQ (AddRootPortMulticastTarget (20), EFI_SUCCESS);
    EXPECT_EQ (Psf1->Reg (0x404C), 5u);
    EXPECT_EQ (Psf1->Reg (0x4060), 0x18800u);
  }
}
