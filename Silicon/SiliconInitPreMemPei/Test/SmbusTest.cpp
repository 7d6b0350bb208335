/** @file
  EFI_PEI_SMBUS2_PPI as the policy notification installs it, driven
  through the PPI against the SMBus host model and the devices on its
  bus: what the devices received and returned, the host's registers
  after each transaction, the ARP map and its HOB, host notify.
**/
#include "PreMemTestBed.h"

#include <Devices/PchSmbus.h>
#include <Devices/SmbusArpDevice.h>
#include <Devices/SmbusClientDevice.h>
#include <Devices/SpdEeprom.h>
#include <Devices/SpdImageGenerator.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Ppi/Smbus2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace PreMemTest {
namespace {

// Boots the silicon module with a chosen SMBus policy block, fetches the SMBus2 PPI and calls its
// members against a modelled host controller and bus. Boot has to come before any PPI call,
// because the PPI pointer is null until the policy notification has installed it. Results are
// checked from three sides: the status and length the caller gets, the transfers the device saw,
// and the host registers left behind. The ARP map, its HOB and the notify registrations build up
// over the calls of one test, so the order of steps inside a test matters, while each test starts
// with a fresh fixture.
constexpr uint16_t  kIoBase = 0x580;
// Names the HOB that carries the ARP map; ArpHobs finds the map's copies by comparing against it.
constexpr EFI_GUID  kArpMapHob = { 0x707BE83E, 0x0BF6, 0x40A5, { 0xBE, 0x64, 0x34, 0xC0, 0x3A, 0xA0, 0xB8, 0xE2 } };

// In Flags, 0x2 turns on ARP and host notify and 0x8 the SPD write disable, so 0x0A asks for both
// and 0 makes the PPI refuse ARP.
struct SmbusOptions {
  uint32_t              Flags = 0x2;             // ARP and host notify
  std::vector<uint8_t>  Reserved;                // 8-bit addresses
};

class SmbusOnMachine : public ::testing::Test {
protected:
  // Runs the entry, then hands over the policy. The SMBus block must be in the policy before
  // InstallPreMemPolicy, because that call triggers the notification that programs the host and
  // installs the PPI.
  void Boot (const SmbusOptions &Options = SmbusOptions ())
  {
    // The base an earlier stage left; the policy's base replaces it.
    Host.Function ()->Set16 (0x20, 0xEFA1);
    ASSERT_FALSE (B.RunEntry ().Escaped);
    PCH_SMBUS_EARLY_BLOCK  Block{};
    Block.Options              = Options.Flags;
    Block.IoBase               = kIoBase;
    Block.ReservedAddressCount = (UINT8)Options.Reserved.size ();
    // The reserved list must fit the block's array, and its count is stored in a UINT8.
    std::copy (Options.Reserved.begin (), Options.Reserved.end (), Block.ReservedAddresses);
    B.AddPolicyBlock (gPchSmbusEarlyBlockGuid, Block);
    B.InstallPreMemPolicy ();
    Smbus = B.Ppi<EFI_PEI_SMBUS2_PPI> (gEfiPeiSmbus2PpiGuid);
    ASSERT_NE (Smbus, nullptr);
  }

  // Passes Length and Buffer on untouched, so tests can hand in null pointers and see how the PPI
  // itself answers. Address is the 7-bit form, such as 0x50 for an SPD device.
  EFI_STATUS Run (uint8_t Address, uint8_t Command, EFI_SMBUS_OPERATION Op, bool Pec, UINTN *Length, void *Buffer)
  {
    EFI_SMBUS_DEVICE_ADDRESS  A;
    A.SmbusDeviceAddress = Address;
    return Smbus->Execute (Smbus, A, Command, Op, Pec, Length, Buffer);
  }

  // TRUE asks for every device on the bus to be resolved, so no UDID or address goes with the
  // call.
  EFI_STATUS ArpAll () { return Smbus->ArpDevice (Smbus, TRUE, nullptr, nullptr); }

  // GetArpMap reports its length in bytes, hence the division by the entry size. The result is a
  // copy, so a snapshot taken before another ARP run stays unchanged; an empty map gives an empty
  // vector.
  std::vector<EFI_SMBUS_DEVICE_MAP> Map ()
  {
    UINTN                 Length = 0;
    EFI_SMBUS_DEVICE_MAP  *Entries = nullptr;
    EXPECT_EQ (Smbus->GetArpMap (Smbus, &Length, &Entries), EFI_SUCCESS);
    return std::vector<EFI_SMBUS_DEVICE_MAP> (Entries, Entries + Length / sizeof (EFI_SMBUS_DEVICE_MAP));
  }

  // Returns the payload of each matching HOB. HobLength covers the generic header and the GUID as
  // well, so both are subtracted.
  std::vector<std::vector<uint8_t>> ArpHobs ()
  {
    std::vector<std::vector<uint8_t>>  Out;
    for (auto *H : B.Bed.Core.Hobs (EFI_HOB_TYPE_GUID_EXTENSION)) {
      auto  *G = reinterpret_cast<EFI_HOB_GUID_TYPE *> (H);
      if (std::memcmp (&G->Name, &kArpMapHob, sizeof (EFI_GUID)) == 0) {
        auto  *Data = reinterpret_cast<uint8_t *> (G + 1);
        Out.emplace_back (Data, Data + G->Header.HobLength - sizeof (*G));
      }
    }
    return Out;
  }

  /// Host status, auxiliary status and auxiliary control are all clear.
  void ExpectHostClear (const char *Where)
  {
    // Looks at the model's registers directly. A port read of the status register would claim the
    // host, as the host-in-use test does on purpose.
    EXPECT_EQ (Host.Reg (0x00), 0) << Where;
    EXPECT_EQ (Host.Reg (0x0C), 0) << Where;
    EXPECT_EQ (Host.Reg (0x0D), 0) << Where;
  }

  PreMemBed            B;
  // Initialised from B, so it must stay declared after it: members are constructed in declaration
  // order.
  emu::PchSmbus        &Host = B.Machine.Add<emu::PchSmbus> ();
  EFI_PEI_SMBUS2_PPI   *Smbus = nullptr;
};

TEST_F (SmbusOnMachine, InstallProgramsTheHostFromThePolicy)
{
  Boot (SmbusOptions{ 0x0A, {} });      // ARP, SPD write disable

  auto  *F = Host.Function ();
  EXPECT_EQ (F->Get32 (0x64), 0x0A0A0000u);
  // Bit 0 marks the BAR as I/O space, so the expected value is 0x581, and nothing of the 0xEFA1
  // set before the boot remains.
  EXPECT_EQ (F->Get16 (0x20), kIoBase | 1);
  EXPECT_EQ (F->Get16 (0x04) & 1, 1);
  // The mask keeps bits 0 to 4. In 0x19 bits 0, 3 and 4 are set, while bits 1 and 2 stay clear.
  EXPECT_EQ (F->Get8 (0x40) & 0x1F, 0x19);   // enabled, soft reset, SPD write disable; SMI and I2C off
  const auto  &Codes = B.Machine.PostCodes ();
  // Other steps of the notification write codes too, so this looks for 0x15 anywhere in the list.
  EXPECT_TRUE (std::any_of (Codes.begin (), Codes.end (), [] (const emu::PostCode &C) { return C.Value == 0x15u; }));

  // SPD write disable: a write to an SPD address never reaches the bus.
  emu::I2cRegisterDevice  Spd (0x50);
  Host.AttachTarget (&Spd);
  uint8_t  Byte = 0x42;
  UINTN    Length = 1;
  // The refusal reaches the caller as a device error. The register still holding 0 and the empty
  // transfer list show that 0x42 never got to the device.
  EXPECT_EQ (Run (0x50, 0x10, EfiSmbusWriteByte, false, &Length, &Byte), EFI_DEVICE_ERROR);
  EXPECT_EQ (Spd.Regs[0x10], 0);
  EXPECT_TRUE (Spd.Transfers.empty ());
}

TEST_F (SmbusOnMachine, EveryOperationOnTheWire)
{
  emu::SmbusClientDevice  Dev (0x30);
  // Each register's value tells its index: register 0x11 reads 0x91 and 0x61 reads 0xE1. From 0x80
  // upwards the sum wraps, so register 0x80 holds 0.
  for (unsigned i = 0; i < 256; i++) {
    Dev.Regs[i] = (uint8_t)(0x80 + i);
  }
  // The first byte of a block reply is its count and the data follows, so command 0x40 returns
  // four bytes.
  Dev.Replies[0x40] = { 4, 0xA1, 0xA2, 0xA3, 0xA4 };
  Dev.Replies[0x41] = { 3, 0xB1, 0xB2, 0xB3 };
  Dev.Replies[0x42] = { 2, 0xC1, 0xC2 };
  Host.AttachDevice (&Dev);
  Boot ();

  using Bytes = std::vector<uint8_t>;
  // An empty Out checks nothing in the buffer. LengthOut is always checked, also after an error.
  struct Case {
    const char           *Name;
    uint8_t              Address;
    uint8_t              Command;
    EFI_SMBUS_OPERATION  Op;
    UINTN                Length;
    Bytes                In;
    EFI_STATUS           Status;
    UINTN                LengthOut;
    Bytes                Out;          // the caller's buffer afterwards (first bytes)
    Bytes                Received;     // what the device received (empty: no transfer)
  };
  // The rows share one device and depend on their order. "Send byte" sends its buffer byte 0x10
  // and not the command 0x77, which leaves the device at register 0x10, so "receive byte" then
  // gets 0x80 + 0x10 = 0x90. The process call on 0x20 returns 0xA2 and 0xA3, the seeds of
  // registers 0x22 and 0x23, just past the two bytes sent. When the buffer is too small, byte and
  // word operations leave the length as passed, while a block reply puts its own count there.
  // Operation 12 is the first value past the enumeration.
  const Case  Cases[] = {
    { "quick read", 0x30, 0, EfiSmbusQuickRead, 0, {}, EFI_SUCCESS, 0, {}, {} },
    { "quick write", 0x30, 0, EfiSmbusQuickWrite, 0, {}, EFI_SUCCESS, 0, {}, {} },
    { "send byte", 0x30, 0x77, EfiSmbusSendByte, 1, { 0x10 }, EFI_SUCCESS, 1, { 0x10 }, { 0x10 } },
    { "receive byte", 0x30, 0, EfiSmbusReceiveByte, 4, { 0 }, EFI_SUCCESS, 1, { 0x90 }, {} },
    { "receive byte, no room", 0x30, 0, EfiSmbusReceiveByte, 0, { 0 }, EFI_BUFFER_TOO_SMALL, 0, {}, {} },
    { "read byte", 0x30, 0x11, EfiSmbusReadByte, 1, { 0 }, EFI_SUCCESS, 1, { 0x91 }, { 0x11 } },
    { "read byte, no room", 0x30, 0x11, EfiSmbusReadByte, 0, { 0 }, EFI_BUFFER_TOO_SMALL, 0, {}, {} },
    { "write byte", 0x30, 0x60, EfiSmbusWriteByte, 1, { 0x5A }, EFI_SUCCESS, 1, { 0x5A }, { 0x60, 0x5A } },
    { "write byte, no room", 0x30, 0x61, EfiSmbusWriteByte, 0, { 0x5B }, EFI_BUFFER_TOO_SMALL, 0, {}, {} },
    { "read word", 0x30, 0x12, EfiSmbusReadWord, 2, { 0, 0 }, EFI_SUCCESS, 2, { 0x92, 0x93 }, { 0x12 } },
    { "read word, no room", 0x30, 0x12, EfiSmbusReadWord, 1, { 0, 0 }, EFI_BUFFER_TOO_SMALL, 1, {}, {} },
    { "write word", 0x30, 0x62, EfiSmbusWriteWord, 2, { 0x11, 0x22 }, EFI_SUCCESS, 2, {}, { 0x62, 0x11, 0x22 } },
    { "read block", 0x30, 0x40, EfiSmbusReadBlock, 32, Bytes (32), EFI_SUCCESS, 4, { 0xA1, 0xA2, 0xA3, 0xA4 }, { 0x40 } },
    { "read block of 0", 0x30, 0x40, EfiSmbusReadBlock, 0, Bytes (1), EFI_INVALID_PARAMETER, 0, {}, {} },
    { "write block of 33", 0x30, 0x64, EfiSmbusWriteBlock, 33, Bytes (33), EFI_INVALID_PARAMETER, 33, {}, {} },
    { "write block", 0x30, 0x64, EfiSmbusWriteBlock, 3, { 1, 2, 3 }, EFI_SUCCESS, 3, {}, { 0x64, 3, 1, 2, 3 } },
    { "process call", 0x30, 0x20, EfiSmbusProcessCall, 2, { 1, 2 }, EFI_SUCCESS, 2, { 0xA2, 0xA3 }, { 0x20, 1, 2 } },
    // The reply's count is the device's: a reply longer than the bytes the
    // caller sent does not fit its buffer, and nothing is written past it.
    { "block process call", 0x30, 0x42, EfiSmbusBWBRProcessCall, 2, { 7, 8, 0xEE, 0xEE }, EFI_SUCCESS, 2,
      { 0xC1, 0xC2, 0xEE, 0xEE }, { 0x42, 2, 7, 8 } },
    { "block process call, longer reply", 0x30, 0x41, EfiSmbusBWBRProcessCall, 2, { 7, 8, 0xEE, 0xEE },
      EFI_BUFFER_TOO_SMALL, 3, { 7, 8, 0xEE, 0xEE }, { 0x41, 2, 7, 8 } },
    { "unknown operation", 0x30, 0, (EFI_SMBUS_OPERATION)12, 1, { 0 }, EFI_INVALID_PARAMETER, 1, {}, {} },
    { "absent device", 0x33, 0x01, EfiSmbusReadByte, 1, { 0 }, EFI_DEVICE_ERROR, 1, {}, {} },
  };

  for (const auto &C : Cases) {
    size_t  TransfersBefore = Dev.Transfers ().size ();
    Bytes   Buffer = C.In;
    UINTN   Length = C.Length;
    // Only the quick operations have no input bytes, so only they pass a null buffer.
    EXPECT_EQ (Run (C.Address, C.Command, C.Op, false, &Length, Buffer.empty () ? nullptr : Buffer.data ()), C.Status)
      << C.Name;
    EXPECT_EQ (Length, C.LengthOut) << C.Name;
    EXPECT_TRUE (C.Out.size () <= Buffer.size () && std::equal (C.Out.begin (), C.Out.end (), Buffer.begin ())) << C.Name;
    bool  Quick = C.Op == EfiSmbusQuickRead || C.Op == EfiSmbusQuickWrite;
    // An expected transfer is checked even if the call fails: the longer block reply returns an
    // error after the device has received the command and data. A failure with no expected bytes
    // must leave the device untouched. The remaining case, a successful "receive byte", sends no
    // data, so its transfer is not compared.
    if (!C.Received.empty () || Quick) {
      ASSERT_EQ (Dev.Transfers ().size (), TransfersBefore + 1) << C.Name;
      EXPECT_EQ (Dev.Transfers ().back ().Written, C.Received) << C.Name;
      EXPECT_EQ (Dev.Transfers ().back ().Quick, Quick) << C.Name;
    } else if (C.Status != EFI_SUCCESS) {
      EXPECT_EQ (Dev.Transfers ().size (), TransfersBefore) << C.Name;
    }
    ExpectHostClear (C.Name);
  }
  EXPECT_EQ (Dev.Regs[0x60], 0x5A);
  // The write to 0x61 was refused, so its seed 0x80 + 0x61 = 0xE1 is still there. The word written
  // to 0x62 landed low byte first in 0x62 and 0x63.
  EXPECT_EQ (Dev.Regs[0x61], 0xE1);
  EXPECT_EQ (Dev.Regs[0x62], 0x11);
  EXPECT_EQ (Dev.Regs[0x63], 0x22);

  // NULL length or buffer, and operations the host cannot do with PEC.
  uint8_t  Byte = 0;
  UINTN    Length = 1;
  EXPECT_EQ (Run (0x30, 0x11, EfiSmbusReadByte, false, nullptr, &Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Run (0x30, 0x11, EfiSmbusReadByte, false, &Length, nullptr), EFI_INVALID_PARAMETER);
  // The count must not change over the two calls below: the PPI has to refuse them before it
  // starts the host.
  size_t  HostTransactions = Host.Transactions ().size ();
  EXPECT_EQ (Run (0x30, 0, EfiSmbusQuickRead, true, nullptr, nullptr), EFI_UNSUPPORTED);
  // The length of 2 is what makes this call unsupported. A byte read of more than one byte becomes
  // an I2C read, whereas a single byte would be an ordinary read.
  Length = 2;
  uint8_t  Two[2];
  EXPECT_EQ (Run (0x30, 0x11, EfiSmbusReadByte, true, &Length, Two), EFI_UNSUPPORTED);
  EXPECT_EQ (Host.Transactions ().size (), HostTransactions);
  ExpectHostClear ("refused with PEC");
}

TEST_F (SmbusOnMachine, I2cReadOf256BytesMatchesTheEeprom)
{
  auto  &Spd = emu::AttachSpdEeprom (Host, 0x50, emu::MakeSpdImage (emu::SpdType::Ddr4));
  Boot ();

  std::vector<uint8_t>  Buffer (256);
  UINTN                 Length = 256;
  // EfiSmbusReadByte with a length above 1 reads that many consecutive bytes, starting at the
  // command as offset, in a single host transaction.
  EXPECT_EQ (Run (0x50, 0x00, EfiSmbusReadByte, false, &Length, Buffer.data ()), EFI_SUCCESS);
  EXPECT_EQ (Length, 256u);
  EXPECT_TRUE (std::equal (Buffer.begin (), Buffer.end (), Spd.Image.begin ()));
  EXPECT_EQ (Spd.Reads.size (), 256u);
  ASSERT_FALSE (Host.Transactions ().empty ());
  EXPECT_EQ (Host.Transactions ().back ().Protocol, 6u);
  EXPECT_EQ (Host.Transactions ().back ().Bytes.size (), 1u + 256u);   // the offset, then the data
  ExpectHostClear ("I2C read");

  // A byte the EEPROM does not give: no byte done comes, the read times out.
  Spd.FailOffset = 0x20;
  // Sixty-four bytes from offset 0 run across the failing byte at 0x20, so the read breaks off
  // part of the way through. It ends as a timeout rather than a device error, and the host must
  // still be left clear.
  Length = 64;
  EXPECT_EQ (Run (0x50, 0x00, EfiSmbusReadByte, false, &Length, Buffer.data ()), EFI_TIMEOUT);
  ExpectHostClear ("I2C read refused");

  // One more than the 256 bytes a single read can cover, so it is refused as a bad parameter.
  Length = 257;
  EXPECT_EQ (Run (0x50, 0x00, EfiSmbusReadByte, false, &Length, Buffer.data ()), EFI_INVALID_PARAMETER);
}

TEST_F (SmbusOnMachine, PacketErrorCodesBusErrorsAndAHostInUse)
{
  emu::SmbusClientDevice  Checker (0x2C);
  Checker.CheckPec = true;
  // Words travel low byte first, so registers 0x05 and 0x06 together read back as 0x1234.
  Checker.Regs[0x05] = 0x34;
  Checker.Regs[0x06] = 0x12;
  Host.AttachDevice (&Checker);
  Boot ();

  uint8_t  Word[2] = { 0xCD, 0xAB };
  UINTN    Length = 2;
  EXPECT_EQ (Run (0x2C, 0x08, EfiSmbusWriteWord, true, &Length, Word), EFI_SUCCESS);
  ASSERT_FALSE (Checker.Transfers ().empty ());
  // The device's own verdict on the code it received; the status returned to the caller would not
  // show a wrong code that a device ignored.
  EXPECT_TRUE (Checker.Transfers ().back ().PecReceived);
  EXPECT_TRUE (Checker.Transfers ().back ().PecOk);
  EXPECT_EQ (Checker.Regs[0x08], 0xCD);

  Length = 2;
  EXPECT_EQ (Run (0x2C, 0x05, EfiSmbusReadWord, true, &Length, Word), EFI_SUCCESS);
  EXPECT_EQ (Word[0], 0x34);
  EXPECT_EQ (Word[1], 0x12);

  Checker.CorruptPec = true;
  Length = 2;
  EXPECT_EQ (Run (0x2C, 0x05, EfiSmbusReadWord, true, &Length, Word), EFI_CRC_ERROR);
  ExpectHostClear ("CRC error");
  // Must be cleared again, or the model would go on sending bad codes in the steps that follow.
  Checker.CorruptPec = false;

  // Bus errors: two are retried away, a third one stands.
  size_t  Before = Host.Transactions ().size ();
  // Three attempts is the limit. Two errors cost two transactions and the third succeeds, so the
  // count is Before + 3; three errors use up all attempts of the next call, which brings it to
  // Before + 6 and a device error.
  Host.BusErrors = 2;
  Length = 2;
  EXPECT_EQ (Run (0x2C, 0x05, EfiSmbusReadWord, false, &Length, Word), EFI_SUCCESS);
  EXPECT_EQ (Host.Transactions ().size (), Before + 3);
  Host.BusErrors = 3;
  EXPECT_EQ (Run (0x2C, 0x05, EfiSmbusReadWord, false, &Length, Word), EFI_DEVICE_ERROR);
  EXPECT_EQ (Host.Transactions ().size (), Before + 6);
  ExpectHostClear ("bus error");

  // Someone else holds the host: nothing goes on the bus.
  (void)B.Machine.IoRead (kIoBase, 1);
  // The port read above claimed the host for another user. The call must give up with a timeout,
  // and the unchanged count shows that it did not touch the bus.
  size_t  Transfers = Checker.Transfers ().size ();
  EXPECT_EQ (Run (0x2C, 0x05, EfiSmbusReadWord, false, &Length, Word), EFI_TIMEOUT);
  EXPECT_EQ (Checker.Transfers ().size (), Transfers);
}

TEST_F (SmbusOnMachine, ABlockLongerThanTheBufferCopiesNothing)
{
  emu::SmbusClientDevice  Dev (0x30);
  Dev.Replies[0x40] = { 6, 1, 2, 3, 4, 5, 6 };
  Host.AttachDevice (&Dev);
  Boot ();

  // The buffer is larger than the length passed and filled with 0xEE, so both a partial copy and a
  // write past the fourth byte would show.
  std::vector<uint8_t>  Buffer (8, 0xEE);
  UINTN                 Length = 4;
  EXPECT_EQ (Run (0x30, 0x40, EfiSmbusReadBlock, false, &Length, Buffer.data ()), EFI_BUFFER_TOO_SMALL);
  // The caller learns the size the device offered, 6, although none of the data was copied.
  EXPECT_EQ (Length, 6u);
  EXPECT_EQ (Buffer, std::vector<uint8_t> (8, 0xEE));
  ExpectHostClear ("block too long");
}

// Builds the 16 bytes in wire order, high byte first: capabilities, version, vendor 0x8086, device
// 0x1234, interface 4, subsystem vendor 0x1025, subsystem device 1 and a four-byte vendor-specific
// ID. Only the first and last bytes differ between devices, so they alone decide who wins
// arbitration.
std::array<uint8_t, 16> Udid (uint8_t Capabilities, uint8_t Last)
{
  return { Capabilities, 1, 0x80, 0x86, 0x12, 0x34, 0, 4, 0x10, 0x25, 0, 1, 0, 0, 0, Last };
}

TEST_F (SmbusOnMachine, ArpGivesALoneDeviceAddress0x10AndBuildsTheMapHobOnce)
{
  emu::SmbusArpDevice  Dev (Udid (0xC0, 7));
  Host.AttachDevice (&Dev);
  Boot ();

  EXPECT_EQ (ArpAll (), EFI_SUCCESS);
  EXPECT_TRUE (Dev.Resolved ());
  EXPECT_EQ (Dev.Address (), 0x10);
  auto  M = Map ();
  ASSERT_EQ (M.size (), 1u);
  EXPECT_EQ (M[0].SmbusDeviceAddress.SmbusDeviceAddress, 0x10u);
  EXPECT_EQ (M[0].SmbusDeviceUdid.DeviceCapabilities, 0xC0);
  EXPECT_EQ (M[0].SmbusDeviceUdid.VendorId, 0x8086);
  EXPECT_EQ (M[0].SmbusDeviceUdid.DeviceId, 0x1234);
  EXPECT_EQ (M[0].SmbusDeviceUdid.VendorSpecificId, 7u);
  // Prepare and assign carried packet-error codes the device found correct.
  unsigned  Checked = 0;
  for (const auto &T : Dev.Transfers ()) {
    // 0x01 is the ARP command that prepares the bus and 0x04 the one that assigns an address; the
    // other transfers are not checked for a packet-error code.
    if (!T.Written.empty () && (T.Written[0] == 0x01 || T.Written[0] == 0x04)) {
      EXPECT_TRUE (T.PecReceived && T.PecOk) << "command " << (int)T.Written[0];
      Checked++;
    }
  }
  // One prepare and one assign. Without this count the loop would also pass if neither command had
  // been sent.
  EXPECT_EQ (Checked, 2u);

  // The device answers at its new address.
  Dev.Regs[0x03] = 0x77;
  uint8_t  Byte = 0;
  UINTN    Length = 1;
  EXPECT_EQ (Run (0x10, 0x03, EfiSmbusReadByte, false, &Length, &Byte), EFI_SUCCESS);
  EXPECT_EQ (Byte, 0x77);

  auto  Hobs = ArpHobs ();
  ASSERT_EQ (Hobs.size (), 1u);
  ASSERT_GE (Hobs[0].size (), sizeof (EFI_SMBUS_DEVICE_MAP));     // HOB lengths are rounded up to 8
  ASSERT_LT (Hobs[0].size (), 2 * sizeof (EFI_SMBUS_DEVICE_MAP));
  // The HOB must hold the same bytes as the PPI's map, so the two copies may not drift apart in
  // layout.
  EXPECT_EQ (0, std::memcmp (Hobs[0].data (), &M[0], sizeof (EFI_SMBUS_DEVICE_MAP)));

  // A second resolution re-resolves the device at its mapped address: no
  // second entry, no second HOB.
  EXPECT_EQ (ArpAll (), EFI_SUCCESS);
  EXPECT_EQ (Map ().size (), 1u);
  EXPECT_EQ (Dev.Address (), 0x10);
  // The second assignment proves that the device really was resolved again, and not just skipped
  // because it was in the map already.
  EXPECT_EQ (Dev.Assignments (), 2u);
  EXPECT_EQ (ArpHobs ().size (), 1u);
}

TEST_F (SmbusOnMachine, ArpGivesThreeDevicesDistinctFreeAddresses)
{
  // Arbitration lets the lowest UDID through first; 0x11 (0x22) is reserved
  // by the platform; the fixed-address device keeps its address.
  emu::SmbusArpDevice  High (Udid (0x40, 9)), Low (Udid (0x40, 2)), Fixed (Udid (0x00, 5), 0x44);
  for (auto *D : { &High, &Low, &Fixed }) {
    Host.AttachDevice (D);
  }
  // The policy lists 8-bit addresses: 0x22 shifted right by one is the 7-bit 0x11. Low takes 0x10,
  // 0x11 is skipped and High ends up at 0x12.
  Boot (SmbusOptions{ 0x2, { 0x22 } });

  EXPECT_EQ (ArpAll (), EFI_SUCCESS);
  EXPECT_EQ (Fixed.Address (), 0x44);
  EXPECT_EQ (Low.Address (), 0x10);
  EXPECT_EQ (High.Address (), 0x12);
  auto  M = Map ();
  ASSERT_EQ (M.size (), 3u);
  EXPECT_EQ (M[0].SmbusDeviceAddress.SmbusDeviceAddress, 0x44u);   // UDID ...05 with capabilities 0 is the lowest
  EXPECT_EQ (M[1].SmbusDeviceAddress.SmbusDeviceAddress, 0x10u);
  EXPECT_EQ (M[2].SmbusDeviceAddress.SmbusDeviceAddress, 0x12u);
  for (auto *D : { &High, &Low, &Fixed }) {
    EXPECT_TRUE (D->Resolved ());
    // This includes the fixed-address device: it is also sent one assignment, which carries the
    // address it already has.
    EXPECT_EQ (D->Assignments (), 1u);
    uint8_t  Byte;
    UINTN    Length = 1;
    EXPECT_EQ (Run (D->Address (), 0, EfiSmbusReadByte, false, &Length, &Byte), EFI_SUCCESS);
  }
  auto  Hobs = ArpHobs ();
  // All three devices share one HOB, with the entries in the order of the map.
  ASSERT_EQ (Hobs.size (), 1u);
  ASSERT_GE (Hobs[0].size (), 3 * sizeof (EFI_SMBUS_DEVICE_MAP));
  ASSERT_LT (Hobs[0].size (), 4 * sizeof (EFI_SMBUS_DEVICE_MAP));
  EXPECT_EQ (0, std::memcmp (Hobs[0].data (), M.data (), 3 * sizeof (EFI_SMBUS_DEVICE_MAP)));
}

TEST_F (SmbusOnMachine, ArpWithoutDevicesAndDirectedArpUpToEight)
{
  Boot ();
  EXPECT_EQ (ArpAll (), EFI_SUCCESS);
  EXPECT_TRUE (Map ().empty ());
  // An empty result must not create the HOB. The directed ARP further down still gets to build it.
  EXPECT_TRUE (ArpHobs ().empty ());

  emu::SmbusArpDevice  Dev (Udid (0xC0, 3));
  Host.AttachDevice (&Dev);
  // The same identity as Udid (0xC0, 3), but the structure holds its fields in reverse of the wire
  // order and as integers: the vendor-specific ID comes first and the capabilities last.
  EFI_SMBUS_UDID  Wanted{ 3, 0x0001, 0x1025, 0x0004, 0x1234, 0x8086, 1, 0xC0 };
  EFI_SMBUS_DEVICE_ADDRESS  Address{};
  // A directed ARP needs both the UDID to look for and a place for the resulting address, so
  // either one being null is refused.
  EXPECT_EQ (Smbus->ArpDevice (Smbus, FALSE, nullptr, &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Smbus->ArpDevice (Smbus, FALSE, &Wanted, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Smbus->ArpDevice (Smbus, FALSE, &Wanted, &Address), EFI_SUCCESS);
  EXPECT_EQ (Address.SmbusDeviceAddress, 0x10u);
  EXPECT_EQ (Dev.Address (), 0x10);
  EXPECT_EQ (ArpHobs ().size (), 1u);

  // Seven more UDIDs fill the map; the ninth finds no room.
  for (uint32_t i = 0; i < 7; i++) {
    // No attached device has these UDIDs, yet each request succeeds and takes up a map entry with
    // an address of its own. Starting at 0x100 keeps them apart from the first device's ID, 3.
    EFI_SMBUS_UDID  Other = Wanted;
    Other.VendorSpecificId = 0x100 + i;
    EXPECT_EQ (Smbus->ArpDevice (Smbus, FALSE, &Other, &Address), EFI_SUCCESS) << i;
  }
  auto  M = Map ();
  ASSERT_EQ (M.size (), 8u);
  for (size_t i = 0; i < M.size (); i++) {
    // With j below i each pair is compared once, so no address may be given out twice.
    for (size_t j = 0; j < i; j++) {
      EXPECT_NE (M[i].SmbusDeviceAddress.SmbusDeviceAddress, M[j].SmbusDeviceAddress.SmbusDeviceAddress);
    }
  }
  // This UDID has been in the map since the first request, but a directed ARP asks for a new entry
  // all the same and finds all eight taken.
  EXPECT_EQ (Smbus->ArpDevice (Smbus, FALSE, &Wanted, &Address), EFI_OUT_OF_RESOURCES);
  // Resolving the whole bus still succeeds with a full map; it neither adds an entry nor builds a
  // second HOB.
  EXPECT_EQ (ArpAll (), EFI_SUCCESS);
  EXPECT_EQ (Map ().size (), 8u);
  EXPECT_EQ (ArpHobs ().size (), 1u);
}

struct NotifyCall {
  int       Which;
  unsigned  Address;
  UINTN     Data;
};
// The notify callback has no context argument, so the calls are collected in a global. It outlives
// the fixture, and a test that counts calls has to clear it first.
std::vector<NotifyCall>  gNotifyCalls;

// Each value of Which makes a separate function, so an entry tells which registration was called
// and not merely that one was.
template <int Which>
EFI_STATUS EFIAPI Record (CONST EFI_PEI_SMBUS2_PPI *, EFI_SMBUS_DEVICE_ADDRESS Address, UINTN Data)
{
  gNotifyCalls.push_back ({ Which, (unsigned)Address.SmbusDeviceAddress, Data });
  return EFI_SUCCESS;
}

TEST_F (SmbusOnMachine, HostNotifyReachesOnlyTheMatchingRegistration)
{
  emu::SmbusClientDevice  Sender (0x2C);
  Host.AttachDevice (&Sender);
  Boot ();
  gNotifyCalls.clear ();

  EFI_SMBUS_DEVICE_ADDRESS  A2C{}, A30{};
  A2C.SmbusDeviceAddress = 0x2C;
  A30.SmbusDeviceAddress = 0x30;
  // A null callback is refused and takes no slot: the three registrations below and the five later
  // ones still add up to eight.
  EXPECT_EQ (Smbus->Notify (Smbus, A2C, 0x1234, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Smbus->Notify (Smbus, A2C, 0x1234, Record<1>), EFI_SUCCESS);
  EXPECT_EQ (Smbus->Notify (Smbus, A2C, 0x5555, Record<2>), EFI_SUCCESS);
  EXPECT_EQ (Smbus->Notify (Smbus, A30, 0x1234, Record<3>), EFI_SUCCESS);
  EXPECT_TRUE (gNotifyCalls.empty ());

  Sender.SendHostNotify (Host, 0x1234);
  uint8_t  Byte;
  UINTN    Length = 1;
  // An ordinary read gives the module control so that it can find the pending notification. The
  // byte read is of no interest.
  EXPECT_EQ (Run (0x2C, 0, EfiSmbusReadByte, false, &Length, &Byte), EFI_SUCCESS);
  // Address and data must both match: Record<2> has the right address with other data, Record<3>
  // the right data with another address, and neither is called.
  ASSERT_EQ (gNotifyCalls.size (), 1u);
  EXPECT_EQ (gNotifyCalls[0].Which, 1);
  EXPECT_EQ (gNotifyCalls[0].Address, 0x2Cu);
  EXPECT_EQ (gNotifyCalls[0].Data, 0x1234u);
  EXPECT_EQ (Host.Reg (0x10) & 1, 0);     // slave status cleared

  // Five more registrations make eight; the ninth is refused.
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ (Smbus->Notify (Smbus, A30, (UINTN)i, Record<4>), EFI_SUCCESS);
  }
  EXPECT_EQ (Smbus->Notify (Smbus, A30, 9, Record<4>), EFI_OUT_OF_RESOURCES);
  // Registering more callbacks must not deliver the earlier notification again.
  EXPECT_EQ (gNotifyCalls.size (), 1u);
}

TEST_F (SmbusOnMachine, WithoutArpThePolicyRefusesArpMapAndNotify)
{
  // The PPI is installed even with all options clear, as Boot checks. Only its ARP and notify
  // members refuse.
  Boot (SmbusOptions{ 0, {} });
  UINTN                 Length = 0;
  EFI_SMBUS_DEVICE_MAP  *Entries = nullptr;
  EFI_SMBUS_DEVICE_ADDRESS  A{};
  EXPECT_EQ (ArpAll (), EFI_UNSUPPORTED);
  EXPECT_EQ (Smbus->GetArpMap (Smbus, &Length, &Entries), EFI_UNSUPPORTED);
  // The callback is valid here, so the refusal comes from the policy and not from a bad argument.
  EXPECT_EQ (Smbus->Notify (Smbus, A, 0, Record<1>), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace PreMemTest
