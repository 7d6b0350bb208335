/** @file
  Serial-I/O controllers: BAR lookup, enabling, and the I2C write-then-read
  transfer against the controller model with a device at address 0x22.
**/
#include <gtest/gtest.h>

#include "SiliconTestMachine.h"

#include <Library/SiliconSupportLib.h>

#include <cstring>

using namespace SiliconTest;

namespace {

// Drives the Serial-I/O calls of the library against a register model and checks both the returned
// status and what the model recorded. The I2C tests pass kBar straight to the transfer routine,
// while the controller tests start from absent or unprogrammed controllers and watch the PCI,
// sideband and private registers change. Registers are preset to values that differ from the
// expected result, so a skipped write shows up. The last test walks tagged data records in plain
// memory and needs no machine. kBar is 0xFE020000 + 4 * 0x2000, the fixed BAR of controller 4.
constexpr uint32_t  kBar = 0xFE028000U;   // controller 4

struct I2cFixture {
  SiliconTestMachine      Machine{ 0x9D4E };
  emu::SerialIoI2c        *Controller;
  emu::I2cRegisterDevice  Device{ 0x22 };

  // Device is already constructed when the body runs, because members are initialised first, so
  // its address can be handed to the controller here.
  I2cFixture ()
  {
    Controller = Machine.AddI2cController (kBar);
    Controller->AttachTarget (&Device);
  }
};

}  // namespace

TEST (SerialIoI2c, WriteThenReadCompletes)
{
  I2cFixture  F;
  // The transfer sends only register number 5; the second byte read must come from register 6, as
  // the device steps on by itself.
  F.Device.Regs[0x05] = 0xA7;
  F.Device.Regs[0x06] = 0x3C;

  const UINT8  Register = 0x05;
  UINT8        Read[2] = { 0, 0 };
  ASSERT_EQ (I2cWriteRead (kBar, &Register, 1, 2, Read), EFI_SUCCESS);
  EXPECT_EQ (Read[0], 0xA7);
  EXPECT_EQ (Read[1], 0x3C);
  // The register byte, a repeated start for the reads, and the stop after
  // the last read: the bus is free again.
  EXPECT_EQ (F.Controller->Wire (), "S @22W 05 Sr @22R [A7] [3C] P");
  EXPECT_FALSE (F.Controller->BusHeld ());
  EXPECT_EQ (F.Controller->Reg (0x00), 0x65u);
  EXPECT_EQ (F.Controller->Reg (0x04), 0x22u);
  EXPECT_EQ (F.Controller->EnableStatus (), false);   // disabled again

  // A write-only transfer ends with the stop on its last byte.
  const UINT8  Bytes[] = { 0x10, 0x55, 0x66 };
  // Clearing the trace first makes the comparison below cover this transfer alone.
  F.Controller->ClearWire ();
  // A null read buffer is accepted here because the read count is zero; with a nonzero count it is
  // rejected, as the abort test shows.
  ASSERT_EQ (I2cWriteRead (kBar, Bytes, 3, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ (F.Controller->Wire (), "S @22W 10 55 66 P");
  EXPECT_EQ (F.Device.Regs[0x10], 0x55);
  EXPECT_EQ (F.Device.Regs[0x11], 0x66);
  ASSERT_EQ (F.Device.Transfers.size (), 2u);
  // Entry 0 belongs to the earlier write-then-read, which counts as one transfer, so this write is
  // entry 1.
  EXPECT_EQ (F.Device.Transfers[1], (std::vector<uint8_t>{ 0x10, 0x55, 0x66 }));

  // FIFOs of one entry: each command waits for room, nothing is lost.
  F.Controller->TxFifoDepth = 1;
  F.Controller->RxFifoDepth = 1;
  F.Controller->ClearWire ();
  const UINT8  Again[] = { 0x12, 0x77, 0x88 };
  ASSERT_EQ (I2cWriteRead (kBar, Again, 3, 0, nullptr), EFI_SUCCESS);
  // Read still holds A7 3C from the first transfer, so without this reset the check on Read[1]
  // could pass on old data.
  std::memset (Read, 0, sizeof (Read));
  ASSERT_EQ (I2cWriteRead (kBar, &Register, 1, 2, Read), EFI_SUCCESS);
  // The trace was cleared once before both calls, so it holds the write and the write-then-read
  // back to back.
  EXPECT_EQ (F.Controller->Wire (), "S @22W 12 77 88 P S @22W 05 Sr @22R [A7] [3C] P");
  EXPECT_EQ (Read[1], 0x3C);
  EXPECT_EQ (F.Controller->TxOverruns, 0u);
}

TEST (SerialIoI2c, TransmitAbortAndTimeouts)
{
  {
    // Nobody answers at 0x22: the first byte is not acknowledged.
    SiliconTestMachine  Machine (0x9D4E);
    // The I2cFixture is avoided here because it would attach the device that has to be missing.
    auto                *Controller = Machine.AddI2cController (kBar);
    const UINT8  Register = 1;
    UINT8        Read     = 0;
    EXPECT_EQ (I2cWriteRead (kBar, &Register, 1, 1, &Read), EFI_DEVICE_ERROR);
    EXPECT_EQ (Controller->Aborts, 1u);
    EXPECT_EQ (Controller->EnableStatus (), false);
  }
  {
    I2cFixture  F;
    F.Controller->StuckActive = true;
    const UINT8  Register = 1;
    UINT8        Read     = 0;
    EXPECT_EQ (I2cWriteRead (kBar, &Register, 1, 1, &Read), EFI_TIMEOUT);
    // The timeout path has to leave this register at zero too, not just return its status.
    EXPECT_EQ (F.Controller->Reg (0x6C), 0u);
  }
  {
    I2cFixture  F;
    F.Controller->NeverEnables = true;
    const UINT8  Register = 1;
    UINT8        Read     = 0;
    EXPECT_EQ (I2cWriteRead (kBar, &Register, 1, 1, &Read), EFI_TIMEOUT);
  }
  {
    I2cFixture  F;
    F.Controller->InReset = true;
    const UINT8  Register = 1;
    UINT8        Read     = 0;
    // A controller held in reset is reported as a device error, not as a timeout.
    EXPECT_EQ (I2cWriteRead (kBar, &Register, 1, 1, &Read), EFI_DEVICE_ERROR);
    // The controller is still in reset, yet the result is a parameter error: a null buffer with a
    // nonzero count takes precedence over the controller's state.
    EXPECT_EQ (I2cWriteRead (kBar, nullptr, 1, 1, &Read), EFI_INVALID_PARAMETER);
    EXPECT_EQ (I2cWriteRead (kBar, &Register, 1, 1, nullptr), EFI_INVALID_PARAMETER);
  }
}

TEST (SerialIo, BarLookupAndEnable)
{
  SiliconTestMachine  Machine (0x9D4E);
  // Absent controllers give the fixed BARs.
  EXPECT_EQ (GetSerialIoBar (0), 0xFE020000u);
  // 0xFE020000 + 10 * 0x2000 = 0xFE034000.
  EXPECT_EQ (GetSerialIoBar (10), 0xFE034000u);

  // Hidden controller: nothing is written.
  Machine.ClearLogs ();
  EnableSerialIoController (4);
  EXPECT_TRUE (Machine.Sideband ().empty ());

  // The BAR starts at zero, so the address checked below must have been assigned by the enable
  // call.
  auto  *Controller = Machine.AddI2cController (0);
  auto  *I2c4       = Controller->Function ();
  I2c4->Set16 (0x04, 0);
  // Bit 7 is set here and gone afterwards (0x80 becomes 0x3), which shows that the old value is
  // replaced, not merged.
  Machine.RegisterPort (0xCB)->SetReg (0x210, 0x80);
  Machine.RegisterPort (0xBC)->SetReg (0x91C, 0xC0000);

  EnableSerialIoController (4);
  EXPECT_EQ (I2c4->Get32 (0x10) & 0xFFFFF000U, 0xFE028000u);
  // The second BAR lies 0x1000 above the first, inside the controller's 0x2000 stride.
  EXPECT_EQ (I2c4->Get32 (0x18) & 0xFFFFF000U, 0xFE029000u);
  // Bits 1 and 2 of the PCI command register are memory decoding and bus mastering; both were
  // cleared above.
  EXPECT_EQ (I2c4->Get16 (0x04) & 6, 6u);
  EXPECT_EQ (I2c4->Get32 (0xA0) & 0x70000, 0x70000u);
  EXPECT_EQ (Machine.RegisterPort (0xCB)->Reg (0x210), 0x3u);
  EXPECT_EQ (Machine.RegisterPort (0xBC)->Reg (0x91C), 0u);
  EXPECT_EQ (Machine.RegisterPort (0xBC)->Reg (0x938), 1u);
  EXPECT_EQ (Controller->Reg (0x204) & 7, 7u);
  EXPECT_EQ (Controller->Reg (0x7C), 0x2C002Cu);
  EXPECT_EQ (GetSerialIoBar (4), 0xFE028000u);
}

TEST (SerialIo, UartsGetTheirClockAndLeaveTheLegacyPortBit)
{
  const struct {
    UINT32   Index;
    uint8_t  Dev, Fn;
  } kUarts[] = { { 8, 30, 0 }, { 9, 30, 1 }, { 10, 25, 0 } };
  for (const auto &Uart : kUarts) {
    SCOPED_TRACE (Uart.Index);
    SiliconTestMachine  Machine (0x9D4E);
    Machine.AddFunction (Uart.Dev, Uart.Fn, 0x9D27);
    // Private registers sit at the fixed BAR, for example 0xFE030000 for index 8.
    auto  &Registers = Machine.MapScratch (0xFE020000U + Uart.Index * 0x2000U);
    Machine.RegisterPort (0xCB)->SetReg (0x618, 0x7);

    EnableSerialIoController (Uart.Index);
    EXPECT_EQ (Registers.Get32 (0x200), 0x8C350061u);        // the UART clock
    EXPECT_EQ (Registers.Get32 (0x204) & 7, 7u);
    EXPECT_EQ (Registers.Get32 (0x7C), 0u);                   // no SDA hold on a UART
    // One bit per UART is cleared: 0x7 becomes 0x6 for index 8, 0x5 for index 9 and 0x3 for index
    // 10.
    EXPECT_EQ (Machine.RegisterPort (0xCB)->Reg (0x618), 0x7u & ~(1U << (Uart.Index - 8)));
  }

  // An I2C controller gets neither the clock nor the bit change.
  SiliconTestMachine  Machine (0x9D4E);
  auto  *Controller = Machine.AddI2cController (0);
  Controller->Function ()->Set16 (0x04, 0);
  Machine.RegisterPort (0xCB)->SetReg (0x618, 0x7);
  EnableSerialIoController (4);
  EXPECT_EQ (Controller->Reg (0x200), 0u);
  EXPECT_EQ (Machine.RegisterPort (0xCB)->Reg (0x618), 0x7u);
}

TEST (TaggedData, RecordWalk)
{
  std::vector<UINT8>  Record (128, 0);
  EXPECT_FALSE (IsTaggedDataRecord (nullptr));
  EXPECT_FALSE (IsTaggedDataRecord (Record.data ()));
  // Without the signature there is no next record, and the result is 0 instead of an address.
  EXPECT_EQ (NextTaggedDataRecord (Record.data ()), 0u);

  Record[0] = 0xAA;
  Record[1] = 0x55;
  Record[36] = 5;     // sizes 5 and 6 follow the 60-byte header
  Record[40] = 6;
  UINTN  Base = reinterpret_cast<UINTN>(Record.data ());
  EXPECT_TRUE (IsTaggedDataRecord (Record.data ()));
  // 60 + 5 + 6 = 71, so from a 4-byte aligned base the next record starts at offset 72. The
  // rounding applies to the address, not to the offset.
  EXPECT_EQ (NextTaggedDataRecord (Record.data ()), ALIGN_VALUE (Base + 60 + 11, 4U));
  // With 0xFF in byte 2 the two sizes are ignored and the next record follows the header directly.
  Record[2] = 0xFF;
  EXPECT_EQ (NextTaggedDataRecord (Record.data ()), ALIGN_VALUE (Base + 60, 4U));
  // Byte 2 is restored so that the 0xFF bytes at 4 to 7 alone cause the same result.
  Record[2] = 0;
  std::memset (&Record[4], 0xFF, 4);
  EXPECT_EQ (NextTaggedDataRecord (Record.data ()), ALIGN_VALUE (Base + 60, 4U));
}
