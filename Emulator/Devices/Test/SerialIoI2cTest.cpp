/** @file
  The serial-I/O I2C controller's bus rules, driven through its registers:
  START, repeated START and STOP as the commands ask, a change of direction,
  a bus left held by a transfer without STOP, and the transmit abort.
**/
#include <gtest/gtest.h>

#include <Devices/SerialIoI2c.h>
#include <Machine/Machine.h>
#include <VirtualClock.h>

#include <vector>

namespace {

constexpr uint32_t  kRead    = 0x100;
constexpr uint32_t  kStop    = 0x200;
constexpr uint32_t  kRestart = 0x400;

struct Bus {
  emu::SerialIoI2c        Controller{ 25, 2, 0x9D64 };
  emu::I2cRegisterDevice  Device{ 0x22 };

  Bus ()
  {
    Controller.AttachTarget (&Device);
    for (unsigned I = 0; I < 8; I++) {
      Device.Regs[0x10 + I] = static_cast<uint8_t>(0xA0 + I);
    }
  }

  // One session: disable, target and control, enable, the commands.
  void Run (uint32_t Target, uint32_t Control, const std::vector<uint32_t> &Commands)
  {
    Controller.Write (0x6C, 4, 0);
    Controller.Write (0x04, 4, Target);
    Controller.Write (0x00, 4, Control);
    Controller.Write (0x6C, 4, 1);
    for (uint32_t Command : Commands) {
      Controller.Write (0x10, 4, Command);
    }
    Settle ();
  }

  // Lets the bus take what waits in the transmit FIFO (reads of a register
  // without side effects are the time that passes).
  void Settle ()
  {
    for (unsigned Guard = 0; Controller.TxQueued () != 0 && Guard < 256; Guard++) {
      (void)Controller.Read (0x9C, 4);
    }
  }

  std::vector<uint8_t> Drain ()
  {
    std::vector<uint8_t>  Bytes;
    while ((Controller.Read (0x70, 4) & 0x8) != 0) {
      Bytes.push_back (static_cast<uint8_t>(Controller.Read (0x10, 4)));
    }

    return Bytes;
  }

  bool Active () { return (Controller.Read (0x70, 4) & 1) != 0; }
};

}  // namespace

TEST (SerialIoI2cModel, CommandsMakeTheBusConditionsTheyAskFor)
{
  struct Case {
    const char             *Name;
    uint32_t               Control;
    std::vector<uint32_t>  Commands;
    const char             *Wire;
    std::vector<uint8_t>   Received;
  };
  const Case  Cases[] = {
    { "write then read: the direction change repeats the start", 0x65,
      { 0x10, kRead, kRead | kStop },
      "S @22W 10 Sr @22R [A0] [A1] P", { 0xA0, 0xA1 } },
    { "restart disabled: a stop and a new start instead", 0x45,
      { 0x11, kRead | kStop },
      "S @22W 11 P S @22R [A1] P", { 0xA1 } },
    { "the restart bit on a write starts a new write phase", 0x65,
      { 0x12, kRestart | 0x13, kStop | 0x55 },
      "S @22W 12 Sr @22W 13 55 P", {} },
    { "the restart bit on a read with the same direction", 0x65,
      { 0x14, kRead, kRestart | kRead | kStop },
      "S @22W 14 Sr @22R [A4] Sr @22R [A5] P", { 0xA4, 0xA5 } },
    { "read then write turns the bus around", 0x65,
      { kRead, 0x16 | kStop },
      "S @22R [00] Sr @22W 16 P", { 0x00 } },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    Bus  B;
    B.Run (0x22, C.Control, C.Commands);
    EXPECT_EQ (B.Controller.Wire (), C.Wire);
    EXPECT_EQ (B.Drain (), C.Received);
    EXPECT_FALSE (B.Active ());
    EXPECT_EQ (B.Controller.Read (0x2C, 4), 0u);
  }

  // Each write phase selects the register anew.
  Bus  B;
  B.Run (0x22, 0x65, { 0x30, 0x01, kRestart | 0x40, 0x02 | kStop });
  EXPECT_EQ (B.Device.Regs[0x30], 0x01);
  EXPECT_EQ (B.Device.Regs[0x40], 0x02);
  EXPECT_EQ (B.Device.Transfers, (std::vector<std::vector<uint8_t>>{ { 0x30, 0x01 }, { 0x40, 0x02 } }));
}

TEST (SerialIoI2cModel, AReadWithoutStopKeepsTheBusAndTheNextTransferFails)
{
  Bus  B;
  B.Run (0x22, 0x65, { 0x10, kRead });
  EXPECT_EQ (B.Controller.Wire (), "S @22W 10 Sr @22R [A0]");
  EXPECT_EQ (B.Drain (), (std::vector<uint8_t>{ 0xA0 }));
  EXPECT_TRUE (B.Active ());               // the controller holds the bus, waiting for more

  // Still in the same session, a command carries on with the open transfer.
  B.Controller.Write (0x10, 4, kRead | kStop);
  B.Settle ();
  EXPECT_EQ (B.Controller.Wire (), "S @22W 10 Sr @22R [A0] [A1] P");
  EXPECT_FALSE (B.Active ());

  // Disabling does not give the bus back: the next session cannot take it.
  B.Controller.ClearWire ();
  B.Run (0x22, 0x65, { 0x10, kRead });
  B.Controller.Write (0x6C, 4, 0);
  EXPECT_EQ (B.Controller.EnableStatus (), false);
  EXPECT_TRUE (B.Active ());
  B.Run (0x22, 0x65, { 0x12, kRead | kStop });
  EXPECT_EQ (B.Controller.Read (0x2C, 4), 0x40u);
  EXPECT_EQ (B.Controller.Read (0x80, 4), 1u << 12);
  EXPECT_EQ (B.Controller.Wire (), "S @22W 10 Sr @22R [A0]");   // nothing more went on the bus
  EXPECT_TRUE (B.Drain ().empty ());

  // Clearing the abort is not enough; a core reset lets go of the bus.
  (void)B.Controller.Read (0x54, 4);
  B.Run (0x22, 0x65, { 0x12 | kStop });
  EXPECT_EQ (B.Controller.Read (0x2C, 4), 0x40u);
  (void)B.Controller.Read (0x54, 4);
  B.Controller.Write (0x204, 4, 0);
  B.Controller.Write (0x204, 4, 7);
  EXPECT_FALSE (B.Active ());
  B.Controller.ClearWire ();
  B.Run (0x22, 0x65, { 0x12, kRead | kStop });
  EXPECT_EQ (B.Controller.Wire (), "S @22W 12 Sr @22R [A2] P");
  EXPECT_EQ (B.Controller.Read (0x2C, 4), 0u);
}

TEST (SerialIoI2cModel, AnAddressNobodyAcknowledgesAbortsAndFlushes)
{
  Bus  B;
  B.Run (0x50, 0x65, { 0x10, kRead | kStop });
  EXPECT_EQ (B.Controller.Wire (), "S @50W NACK P");
  EXPECT_EQ (B.Controller.Read (0x2C, 4), 0x40u);
  EXPECT_EQ (B.Controller.Read (0x80, 4), 1u);      // 7-bit address not acknowledged
  EXPECT_FALSE (B.Active ());
  EXPECT_TRUE (B.Drain ().empty ());                 // the read was flushed
  EXPECT_EQ (B.Controller.Aborts, 1u);

  (void)B.Controller.Read (0x54, 4);
  EXPECT_EQ (B.Controller.Read (0x80, 4), 0u);

  // Ten-bit addressing (target bit 12) finds nobody on this bus.
  B.Controller.ClearWire ();
  B.Run (0x1022, 0x65, { 0x10 | kStop });
  EXPECT_EQ (B.Controller.Wire (), "S @22W NACK P");
  EXPECT_EQ (B.Controller.Read (0x80, 4), 2u);

  // The target address and control are fixed while the controller is enabled.
  (void)B.Controller.Read (0x40, 4);
  B.Run (0x22, 0x65, {});
  B.Controller.Write (0x04, 4, 0x50);
  B.Controller.Write (0x00, 4, 0x45);
  EXPECT_EQ (B.Controller.Reg (0x04), 0x22u);
  EXPECT_EQ (B.Controller.Reg (0x00), 0x65u);
}

TEST (SerialIoI2cModel, InD3hotTheBarDoesNotAnswerUntilD0)
{
  fw::VirtualClock::Instance ().Reset ();
  auto                    M = emu::BuildMachine ();
  auto                    &Controller = M->Add<emu::SerialIoI2c> (21, 0, 0x9D60);
  emu::I2cRegisterDevice  Device{ 0x22 };
  Controller.AttachTarget (&Device);
  constexpr uint64_t  kBar = 0xFE030000;
  M->PciWrite (0, 21, 0, 0x10, 4, (uint32_t)kBar);
  M->PciWrite (0, 21, 0, 0x04, 2, 0x0006);
  M->PciWrite (0, 21, 0, 0x84, 4, 3);

  // D3hot: all ones back, writes lost, nothing on the bus.
  EXPECT_EQ (M->MmioRead (kBar + 0x00, 4), 0xFFFFFFFFull);
  EXPECT_EQ (M->MmioRead (kBar + 0x9C, 4), 0xFFFFFFFFull);
  M->MmioWrite (kBar + 0x04, 4, 0x22);
  M->MmioWrite (kBar + 0x6C, 4, 1);
  M->MmioWrite (kBar + 0x10, 4, 0x10 | kStop);
  EXPECT_EQ (Controller.Reg (0x04), 0u);
  EXPECT_EQ (Controller.Reg (0x6C), 0u);
  EXPECT_TRUE (Controller.Wire ().empty ());

  // D0: the same session goes out; back in D3hot the registers hold.
  M->PciWrite (0, 21, 0, 0x84, 4, 0);
  EXPECT_EQ (M->MmioRead (kBar + 0x00, 4), 0x7Full);
  M->MmioWrite (kBar + 0x04, 4, 0x22);
  M->MmioWrite (kBar + 0x6C, 4, 1);
  M->MmioWrite (kBar + 0x10, 4, 0x10 | kStop);
  EXPECT_EQ (M->MmioRead (kBar + 0x70, 4) & 1, 0u);     // the bus took the command and let go
  EXPECT_EQ (Controller.Wire (), "S @22W 10 P");
  M->PciWrite (0, 21, 0, 0x84, 4, 3);
  EXPECT_EQ (M->MmioRead (kBar + 0x04, 4), 0xFFFFFFFFull);
  EXPECT_EQ (Controller.Reg (0x04), 0x22u);
}

TEST (SerialIoI2cModel, D1AndD2AreNotStatesOfTheControllerAndAreNotTaken)
{
  fw::VirtualClock::Instance ().Reset ();
  auto                    M = emu::BuildMachine ();
  auto                    &Controller = M->Add<emu::SerialIoI2c> (21, 0, 0x9D60);
  constexpr uint64_t  kBar = 0xFE030000;
  M->PciWrite (0, 21, 0, 0x10, 4, (uint32_t)kBar);
  M->PciWrite (0, 21, 0, 0x04, 2, 0x0006);

  // The capability list says so: power management, neither D1 nor D2.
  ASSERT_NE (M->PciRead (0, 21, 0, 0x06, 2) & 0x10, 0u);
  uint32_t  At = M->PciRead (0, 21, 0, 0x34, 1);
  ASSERT_EQ (M->PciRead (0, 21, 0, At, 1), 1u);
  EXPECT_EQ (M->PciRead (0, 21, 0, At + 2, 2) & 0x0600, 0u);
  EXPECT_EQ (At + 4, 0x84u);

  // A write of D1 or D2 is dropped: from D0 the controller keeps
  // answering, from D3hot it stays silent; D0 and D3hot are taken.
  for (uint32_t From : { 0u, 3u }) {
    for (uint32_t State : { 1u, 2u }) {
      M->PciWrite (0, 21, 0, 0x84, 4, From);
      M->PciWrite (0, 21, 0, 0x84, 4, State);
      EXPECT_EQ (M->PciRead (0, 21, 0, 0x84, 4) & 3, From) << State << " from " << From;
      EXPECT_EQ (M->MmioRead (kBar + 0x00, 4), From == 0 ? 0x7Full : 0xFFFFFFFFull) << State << " from " << From;
    }
  }
  M->PciWrite (0, 21, 0, 0x84, 1, 0);
  EXPECT_EQ (M->MmioRead (kBar + 0x00, 4), 0x7Full);

  // Whatever the stored state, only D0 answers.
  for (uint32_t State : { 1u, 2u, 3u }) {
    Controller.Function ()->Set32 (0x84, State);
    EXPECT_EQ (M->MmioRead (kBar + 0x00, 4), 0xFFFFFFFFull) << State;
  }
}

TEST (SerialIoI2cModel, TheTransmitFifoFillsAndLosesWhatIsWrittenIntoItWhenFull)
{
  Bus  B;
  B.Controller.TxFifoDepth = 3;
  B.Controller.Write (0x6C, 4, 0);
  B.Controller.Write (0x04, 4, 0x22);
  B.Controller.Write (0x6C, 4, 1);
  for (uint32_t Byte : { 0x30u, 0x01u, 0x02u }) {
    B.Controller.Write (0x10, 4, Byte);
  }
  // Nothing went out yet; the FIFO is full and says so.
  EXPECT_EQ (B.Controller.Wire (), "");
  B.Controller.Write (0x10, 4, 0x03 | kStop);
  EXPECT_EQ (B.Controller.TxOverruns, 1u);
  EXPECT_EQ (B.Controller.Read (0x2C, 4) & 0x8, 0x8u);
  // That read let the bus take one command: room for one more.
  EXPECT_EQ (B.Controller.Read (0x70, 4) & 0x3, 0x3u);
  B.Controller.Write (0x10, 4, 0x04 | kStop);
  B.Settle ();
  EXPECT_EQ (B.Controller.Wire (), "S @22W 30 01 02 04 P");
  EXPECT_EQ (B.Device.Regs[0x30], 0x01);
  EXPECT_EQ (B.Device.Regs[0x32], 0x04);
  (void)B.Controller.Read (0x40, 4);
  EXPECT_EQ (B.Controller.Read (0x2C, 4), 0u);

  // A read waits while the receive FIFO is full.
  Bus  R;
  R.Controller.RxFifoDepth = 1;
  R.Run (0x22, 0x65, { 0x10, kRead, kRead | kStop });
  EXPECT_EQ (R.Controller.Wire (), "S @22W 10 Sr @22R [A0]");
  EXPECT_EQ (R.Drain (), (std::vector<uint8_t>{ 0xA0, 0xA1 }));
  EXPECT_EQ (R.Controller.Wire (), "S @22W 10 Sr @22R [A0] [A1] P");
}
