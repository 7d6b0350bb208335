// The software UNDI as the network stack drives it: command descriptor
// blocks through the !PXE entry point of the bound driver.
#include "WifiDriverFixture.h"

namespace wifitest {
namespace {

using fwemu::UndiCaller;

// Commands OR their own result bits into these values, so an initialised interface answers
// GET_STATE with kDone | 2.
constexpr uint16_t  kDone   = PXE_STATFLAGS_COMMAND_COMPLETE;
constexpr uint16_t  kFailed = PXE_STATFLAGS_COMMAND_FAILED;

// Each test starts with the driver bound and the interface stopped. Undi is built from the bound
// driver's interface, so it has to be rebuilt after a rebind, as CommandTable does.
class UndiCommandTest : public WifiDriverTest {
protected:
  void SetUp () override
  {
    WifiDriverTest::SetUp ();
    ASSERT_EQ (Bind (), EFI_SUCCESS);
    Undi = std::make_unique<UndiCaller>(Nii ());
  }

  void TearDown () override
  {
    // The caller goes first because it was made from the interface that the base class is about to
    // take down.
    Undi.reset ();
    WifiDriverTest::TearDown ();
  }

  /// Brings the interface to UNDI state 0, 1 or 2.
  void ToState (uint16_t State)
  {
    // The steps build on each other: state 2 passes through START and then INITIALIZE. It must
    // begin from a stopped interface, since START on a started one fails with
    // PXE_STATCODE_ALREADY_STARTED.
    if (State >= 1) {
      ASSERT_EQ (Undi->Start ().StatCode, PXE_STATCODE_SUCCESS);
    }
    if (State >= 2) {
      ASSERT_EQ (Undi->Initialize ().StatCode, PXE_STATCODE_SUCCESS);
    }
    ASSERT_EQ (Undi->State (), State);
  }

  // Issues RECEIVE_FILTERS. In OpFlags, 0x8000 enables and 0x4000 disables the filters named in
  // the low bits, neither of them means read, and 0x2000 resets the multicast list. The CPB
  // carries a multicast list in, and the DB carries it out.
  PXE_CDB Filters (uint16_t OpFlags, void *Cpb = nullptr, uint16_t CpbSize = 0, void *Db = nullptr, uint16_t DbSize = 0)
  {
    return Undi->Issue (PXE_OPCODE_RECEIVE_FILTERS, OpFlags, Cpb, CpbSize, Db, DbSize);
  }

  std::unique_ptr<UndiCaller>  Undi;
};

// Runs one command per row from a known state and checks status code, status flags and the state
// afterwards. Rows don't depend on each other, so one can be added anywhere. A refused command
// must leave the state as it was.
TEST_F (UndiCommandTest, CommandTable)
{
  struct Row {
    const char  *What;
    uint16_t    State;        // state before
    uint16_t    OpCode;
    uint16_t    OpFlags;
    // Sizes must match exactly, not merely be large enough: INITIALIZE takes 0x1A bytes and
    // refuses 0x20, and GET_INIT_INFO takes a DB of 0x2F and refuses 0x30. START is the exception
    // with two good sizes, 32 and 64, while 48 between them is refused.
    uint16_t    CpbSize;
    uint16_t    DbSize;
    // The limit is 0x20000, the amount GET_INIT_INFO reports as required; 0x1FFFF is one byte
    // short and gives INVALID_CPB, an error of content rather than of the descriptor.
    uint32_t    CpbMemory;    // INITIALIZE: MemoryLength in the CPB
    uint16_t    StatCode;
    // Checked apart from StatCode because the two can disagree: GET_STATUS for interrupts only
    // completes (kDone) with the code PXE_STATCODE_UNSUPPORTED.
    uint16_t    StatFlags;
    uint16_t    After;        // state after
  } Rows[] = {
    { "GET_STATE stopped",            0, PXE_OPCODE_GET_STATE,       0,      0,    0,     0,       PXE_STATCODE_SUCCESS,             kDone,          0 },
    { "GET_STATE with a CPB",         0, PXE_OPCODE_GET_STATE,       0,      4,    0,     0,       PXE_STATCODE_INVALID_CDB,         kFailed,        0 },
    { "START 3.1 block",              0, PXE_OPCODE_START,           0,      64,   0,     0,       PXE_STATCODE_SUCCESS,             kDone,          1 },
    { "START 3.0 block",              0, PXE_OPCODE_START,           0,      32,   0,     0,       PXE_STATCODE_SUCCESS,             kDone,          1 },
    { "START odd block",              0, PXE_OPCODE_START,           0,      48,   0,     0,       PXE_STATCODE_INVALID_CDB,         kFailed,        0 },
    { "START with a DB",              0, PXE_OPCODE_START,           0,      64,   8,     0,       PXE_STATCODE_INVALID_CDB,         kFailed,        0 },
    { "START op flags",               0, PXE_OPCODE_START,           1,      64,   0,     0,       PXE_STATCODE_INVALID_CDB,         kFailed,        0 },
    { "STOP stopped",                 0, PXE_OPCODE_STOP,            0,      0,    0,     0,       PXE_STATCODE_NOT_STARTED,         kFailed,        0 },
    { "GET_INIT_INFO stopped",        0, PXE_OPCODE_GET_INIT_INFO,   0,      0,    0x2F,  0,       PXE_STATCODE_NOT_STARTED,         kFailed,        0 },
    { "RESET stopped",                0, PXE_OPCODE_RESET,           0,      0,    0,     0,       PXE_STATCODE_NOT_STARTED,         kFailed,        0 },
    { "op code 18",                   0, 18,                         0,      0,    0,     0,       PXE_STATCODE_INVALID_CDB,         kFailed,        0 },
    { "START again",                  1, PXE_OPCODE_START,           0,      64,   0,     0,       PXE_STATCODE_ALREADY_STARTED,     kFailed,        1 },
    { "GET_STATE started",            1, PXE_OPCODE_GET_STATE,       0,      0,    0,     0,       PXE_STATCODE_SUCCESS,             kDone | 1,      1 },
    { "GET_INIT_INFO started",        1, PXE_OPCODE_GET_INIT_INFO,   0,      0,    0x2F,  0,       PXE_STATCODE_SUCCESS,             kDone | 3,      1 },
    { "GET_INIT_INFO padded DB",      1, PXE_OPCODE_GET_INIT_INFO,   0,      0,    0x30,  0,       PXE_STATCODE_INVALID_CDB,         kFailed,        1 },
    { "GET_CONFIG_INFO started",      1, PXE_OPCODE_GET_CONFIG_INFO, 0,      0,    0x108, 0,       PXE_STATCODE_SUCCESS,             kDone,          1 },
    { "INITIALIZE short memory",      1, PXE_OPCODE_INITIALIZE,      0,      0x1A, 0,     0x1FFFF, PXE_STATCODE_INVALID_CPB,         kFailed,        1 },
    { "INITIALIZE",                   1, PXE_OPCODE_INITIALIZE,      1,      0x1A, 0,     0x20000, PXE_STATCODE_SUCCESS,             kDone,          2 },
    { "INITIALIZE op flags 2",        1, PXE_OPCODE_INITIALIZE,      2,      0x1A, 0,     0x20000, PXE_STATCODE_INVALID_CDB,         kFailed,        1 },
    { "INITIALIZE padded CPB",        1, PXE_OPCODE_INITIALIZE,      0,      0x20, 0,     0x20000, PXE_STATCODE_INVALID_CDB,         kFailed,        1 },
    { "RESET started",                1, PXE_OPCODE_RESET,           0,      0,    0,     0,       PXE_STATCODE_NOT_INITIALIZED,     kFailed,        1 },
    { "SHUTDOWN started",             1, PXE_OPCODE_SHUTDOWN,        0,      0,    0,     0,       PXE_STATCODE_NOT_INITIALIZED,     kFailed,        1 },
    { "STOP started",                 1, PXE_OPCODE_STOP,            0,      0,    0,     0,       PXE_STATCODE_SUCCESS,             kDone,          0 },
    { "STOP initialised",             2, PXE_OPCODE_STOP,            0,      0,    0,     0,       PXE_STATCODE_NOT_SHUTDOWN,        kFailed,        2 },
    { "INITIALIZE again",             2, PXE_OPCODE_INITIALIZE,      0,      0x1A, 0,     0x20000, PXE_STATCODE_ALREADY_INITIALIZED, kFailed,        2 },
    { "GET_STATE initialised",        2, PXE_OPCODE_GET_STATE,       0,      0,    0,     0,       PXE_STATCODE_SUCCESS,             kDone | 2,      2 },
    { "RESET flags 2",                2, PXE_OPCODE_RESET,           2,      0,    0,     0,       PXE_STATCODE_SUCCESS,             kDone,          2 },
    { "RESET flags 3",                2, PXE_OPCODE_RESET,           3,      0,    0,     0,       PXE_STATCODE_INVALID_CDB,         kFailed,        2 },
    { "INTERRUPT_ENABLES",            2, PXE_OPCODE_INTERRUPT_ENABLES, 0x8001, 0,  0,     0,       PXE_STATCODE_SUCCESS,             kDone,          2 },
    { "STATISTICS reset",             2, PXE_OPCODE_STATISTICS,      1,      0,    0,     0,       PXE_STATCODE_SUCCESS,             kDone,          2 },
    { "STATISTICS flags 2",           2, PXE_OPCODE_STATISTICS,      2,      0,    0,     0,       PXE_STATCODE_INVALID_CDB,         kFailed,        2 },
    { "STATION_ADDRESS",              2, PXE_OPCODE_STATION_ADDRESS, 0,      0,    96,    0,       PXE_STATCODE_SUCCESS,             kDone,          2 },
    { "MCAST_IP_TO_MAC IPv6",         2, PXE_OPCODE_MCAST_IP_TO_MAC, 1,      16,   32,    0,       PXE_STATCODE_UNSUPPORTED,         kFailed,        2 },
    { "MCAST_IP_TO_MAC short DB",     2, PXE_OPCODE_MCAST_IP_TO_MAC, 0,      16,   6,     0,       PXE_STATCODE_INVALID_CDB,         kFailed,        2 },
    { "NVDATA write",                 2, PXE_OPCODE_NVDATA,          1,      0,    256,   0,       PXE_STATCODE_UNSUPPORTED,         kFailed,        2 },
    { "NVDATA no DB",                 2, PXE_OPCODE_NVDATA,          0,      0,    0,     0,       PXE_STATCODE_INVALID_CDB,         kFailed,        2 },
    { "NVDATA read",                  2, PXE_OPCODE_NVDATA,          0,      0,    256,   0,       PXE_STATCODE_SUCCESS,             kDone,          2 },
    { "GET_STATUS interrupts only",   2, PXE_OPCODE_GET_STATUS,      1,      0,    0,     0,       PXE_STATCODE_UNSUPPORTED,         kDone,          2 },
    { "FILL_HEADER no CPB",           2, PXE_OPCODE_FILL_HEADER,     0,      0,    0,     0,       PXE_STATCODE_INVALID_CDB,         kFailed,        2 },
    { "TRANSMIT no CPB",              2, PXE_OPCODE_TRANSMIT,        0,      0,    0,     0,       PXE_STATCODE_INVALID_CDB,         kFailed,        2 },
    { "TRANSMIT short CPB",           2, PXE_OPCODE_TRANSMIT,        0,      8,    0,     0,       PXE_STATCODE_INVALID_CDB,         kFailed,        2 },
    { "TRANSMIT with a DB",           2, PXE_OPCODE_TRANSMIT,        0,      16,   8,     0,       PXE_STATCODE_INVALID_CDB,         kFailed,        2 },
    { "RECEIVE not enabled",          2, PXE_OPCODE_RECEIVE,         0,      16,   0x50,  0,       PXE_STATCODE_NOT_INITIALIZED,     kFailed,        2 },
    { "RECEIVE op flags",             2, PXE_OPCODE_RECEIVE,         1,      16,   0x50,  0,       PXE_STATCODE_INVALID_CDB,         kFailed,        2 },
    { "SHUTDOWN op flags",            2, PXE_OPCODE_SHUTDOWN,        1,      0,    0,     0,       PXE_STATCODE_INVALID_CDB,         kFailed,        2 },
    { "SHUTDOWN",                     2, PXE_OPCODE_SHUTDOWN,        0,      0,    0,     0,       PXE_STATCODE_SUCCESS,             kDone,          1 },
  };

  for (const Row &R : Rows) {
    SCOPED_TRACE (R.What);
    // A fresh interface for every row.
    ASSERT_EQ (Unbind (), EFI_SUCCESS);
    ASSERT_EQ (Bind (), EFI_SUCCESS);
    Undi = std::make_unique<UndiCaller>(Nii ());
    ToState (R.State);

    // Large enough for the biggest block in the table, the 0x108 bytes of GET_CONFIG_INFO. Zeros
    // do as content for every command but INITIALIZE.
    std::vector<uint8_t>  Cpb (512, 0), Db (512, 0), Memory;
    if (R.OpCode == PXE_OPCODE_INITIALIZE) {
      // The buffer is as long as the CPB claims, so the good rows hand over memory that really
      // exists.
      Memory.assign (R.CpbMemory, 0);
      PXE_CPB_INITIALIZE  Init = {};
      Init.MemoryAddr   = (UINT64)(uintptr_t)Memory.data ();
      Init.MemoryLength = R.CpbMemory;
      std::memcpy (Cpb.data (), &Init, sizeof (Init));
    }
    // A size of zero goes with a null address. A mismatch between the two is an error of its own,
    // tested in MalformedDescriptorsAreRefused, and would hide what the row is about.
    PXE_CDB  Cdb = Undi->Issue (R.OpCode, R.OpFlags, R.CpbSize ? Cpb.data () : nullptr, R.CpbSize, R.DbSize ? Db.data () : nullptr,
                                R.DbSize);
    EXPECT_EQ (Cdb.StatCode, R.StatCode);
    EXPECT_EQ (Cdb.StatFlags, R.StatFlags);
    EXPECT_EQ (Undi->State (), R.After);
  }
}

// Builds descriptors by hand with one wrong field each. GET_STATE needs neither CPB nor DB, so a
// zeroed descriptor with that op code would be good and the refusal can only come from the field
// that was set.
TEST_F (UndiCommandTest, MalformedDescriptorsAreRefused)
{
  ToState (1);
  PXE_CDB  Cdb = {};
  Cdb.OpCode    = PXE_OPCODE_GET_STATE;
  // The status fields belong to the driver's answer and must be zero when the command is issued;
  // StatCode is tried the same way next.
  Cdb.StatFlags = 1;
  Cdb = Undi->Issue (Cdb);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_INVALID_CDB);
  EXPECT_EQ (Cdb.StatFlags, kFailed);

  Cdb          = {};
  Cdb.OpCode   = PXE_OPCODE_GET_STATE;
  Cdb.StatCode = 3;
  EXPECT_EQ (Undi->Issue (Cdb).StatFlags, kFailed);

  uint8_t  Block[64] = {};
  Cdb         = {};
  Cdb.OpCode  = PXE_OPCODE_GET_INIT_INFO;
  // 0x2F is the right size for this command, so only the missing address can cause the refusal.
  Cdb.DBsize  = 0x2F;           // a size without an address
  EXPECT_EQ (Undi->Issue (Cdb).StatCode, PXE_STATCODE_INVALID_CDB);
  Cdb         = {};
  Cdb.OpCode  = PXE_OPCODE_GET_INIT_INFO;
  Cdb.DBaddr  = (UINT64)(uintptr_t)Block;   // an address without a size
  EXPECT_EQ (Undi->Issue (Cdb).StatCode, PXE_STATCODE_INVALID_CDB);

  Cdb         = {};
  Cdb.OpCode  = PXE_OPCODE_GET_STATE;
  // The bound interface is number 0, so nothing answers to number 1.
  Cdb.IFnum   = 1;
  Cdb = Undi->Issue (Cdb);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_INVALID_CDB);
  EXPECT_EQ (Cdb.StatFlags, kFailed);

  UndiApiEntry (0);   // ignored

  // An interface whose record is gone: stopped and unchangeable.
  UNDI_DEVICE_RECORD  *Saved = gUndi.Interfaces[0];
  gUndi.Interfaces[0] = nullptr;
  // Without a record GET_STATE still completes and reports state 1. START then answers that it is
  // already started and STOP that it is not started, so neither has anything to act on.
  EXPECT_EQ (Undi->Issue (PXE_OPCODE_GET_STATE).StatFlags, kDone | 1);
  EXPECT_EQ (Undi->Start ().StatCode, PXE_STATCODE_ALREADY_STARTED);
  EXPECT_EQ (Undi->Stop ().StatCode, PXE_STATCODE_NOT_STARTED);
  gUndi.Interfaces[0] = Saved;
}

TEST_F (UndiCommandTest, InformationCommandsReportTheDevice)
{
  ToState (1);
  PXE_DB_GET_INIT_INFO  Info;
  // The 0xA5 fill makes a field that the driver leaves unwritten show up as a wrong value instead
  // of passing as zero.
  std::memset (&Info, 0xA5, sizeof (Info));
  // The size is given as 0x2F, not as sizeof (Info), since the driver refuses even one byte more.
  ASSERT_EQ (Undi->Issue (PXE_OPCODE_GET_INIT_INFO, 0, nullptr, 0, &Info, 0x2F).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Info.MemoryRequired, 0x20000u);
  EXPECT_EQ (Info.FrameDataLen, 1500u);
  EXPECT_EQ (Info.LinkSpeeds[0], 10u);
  EXPECT_EQ (Info.LinkSpeeds[1], 100u);
  // The unused slot must be cleared by the driver; it held 0xA5 bytes before the call.
  EXPECT_EQ (Info.LinkSpeeds[2], 0u);
  EXPECT_EQ (Info.NvCount, 128u);
  EXPECT_EQ (Info.NvWidth, 4);
  EXPECT_EQ (Info.MediaHeaderLen, 14);
  EXPECT_EQ (Info.HWaddrLen, 6);
  // The same 8 limits the multicast list in ReceiveFilterSequences, and the 32 transmit buffers
  // below are the ring size that TransmitCompletionRingAndStatus fills.
  EXPECT_EQ (Info.MCastFilterCnt, 8);
  EXPECT_EQ (Info.TxBufCnt, 32);
  EXPECT_EQ (Info.TxBufSize, 240);
  EXPECT_EQ (Info.RxBufCnt, 32);
  EXPECT_EQ (Info.RxBufSize, 1556);
  EXPECT_EQ (Info.IFtype, 1);
  EXPECT_EQ (Info.SupportedDuplexModes, 3);
  EXPECT_EQ (Info.SupportedLoopBackModes, 3);

  PXE_PCI_CONFIG_INFO  Config;
  std::memset (&Config, 0xA5, sizeof (Config));
  // 0x108 is 8 bytes of bus type and location followed by 256 bytes of configuration space.
  ASSERT_EQ (Undi->Issue (PXE_OPCODE_GET_CONFIG_INFO, 0, nullptr, 0, &Config, 0x108).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (std::memcmp (&Config.BusType, "PCIR", 4), 0);
  EXPECT_EQ (Config.Bus, 0);
  EXPECT_EQ (Config.Device, 0);
  EXPECT_EQ (Config.Function, 0);
  // In PCI configuration space, word 0 is the vendor ID, word 1 the device ID, and byte 0x0B the
  // base class, where 2 stands for a network controller.
  EXPECT_EQ (Config.Config.Word[0], 0x168C);
  EXPECT_EQ (Config.Config.Word[1], 0x0042);
  EXPECT_EQ (Config.Config.Byte[0x0B], 0x02);
  // Past the 64-byte standard header the driver reports zeros. Since the buffer held 0xA5, this
  // also shows that it writes all 256 bytes.
  for (int Index = 64; Index < 256; Index++) {
    ASSERT_EQ (Config.Config.Byte[Index], 0) << Index;
  }

  EXPECT_EQ (Undi->Initialize ().StatCode, PXE_STATCODE_SUCCESS);
  // INITIALIZE filled the NIC data from the chip and the configuration space.
  const WIFI_NIC_DATA  &Nic = gUndi.Current->NicData;
  EXPECT_EQ (Nic.VendorId, 0x168C);
  EXPECT_EQ (Nic.DeviceId, 0x0042);
  EXPECT_EQ (Nic.HostMemoryLength, 0x20000u);
  // Broadcast is already stored although receiving is still off. ReceiveFilterSequences starts
  // from this same state and finds no filter reported.
  EXPECT_EQ (Nic.Filters, PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST);
  EXPECT_EQ (Nic.ReceiveEnabled, 0);
}

TEST_F (UndiCommandTest, AddressAndHeaderCommands)
{
  ToState (2);
  PXE_DB_STATION_ADDRESS  Addresses;
  std::memset (&Addresses, 0xA5, sizeof (Addresses));
  uint8_t  NewAddress[32] = { 0x02, 0x99 };
  // An address field is 32 bytes wide whatever the hardware length, so the DB of three addresses
  // is 96 bytes and the CPB with one address is 32.
  ASSERT_EQ (Undi->Issue (PXE_OPCODE_STATION_ADDRESS, 0, NewAddress, 32, &Addresses, 96).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (std::memcmp (Addresses.StationAddr, kChipMac.data (), 6), 0);   // the CPB changes nothing
  EXPECT_EQ (std::memcmp (Addresses.PermanentAddr, kChipMac.data (), 6), 0);
  const uint8_t  Broadcast[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
  EXPECT_EQ (std::memcmp (Addresses.BroadcastAddr, Broadcast, 6), 0);
  // The bytes after the six address bytes are zeroed, not left at the 0xA5 fill.
  EXPECT_EQ (Addresses.StationAddr[6], 0);

  // A smaller DB is filled only as far as it goes.
  uint8_t  Small[40];
  std::memset (Small, 0xA5, sizeof (Small));
  // 34 bytes hold the whole first address (32) and two bytes of the second, the broadcast address.
  // Hence 0xFF at 32 and 33, while byte 34 keeps its fill.
  ASSERT_EQ (Undi->Issue (PXE_OPCODE_STATION_ADDRESS, 0, nullptr, 0, Small, 34).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Small[32], 0xFF);
  EXPECT_EQ (Small[33], 0xFF);
  EXPECT_EQ (Small[34], 0xA5);

  uint8_t  Ip[16] = { 239, 255, 1, 2 };
  uint8_t  Mac[32];
  ASSERT_EQ (Undi->Issue (PXE_OPCODE_MCAST_IP_TO_MAC, 0, Ip, 16, Mac, 32).StatCode, PXE_STATCODE_SUCCESS);
  const uint8_t  Expected[6] = { 0x01, 0x00, 0x5E, 0x7F, 0x01, 0x02 };
  EXPECT_EQ (std::memcmp (Mac, Expected, 6), 0);
  uint8_t  Unicast[16] = { 192, 168, 1, 1 };
  // The sizes are right and the address is not multicast, so the error is INVALID_CPB rather than
  // INVALID_CDB.
  EXPECT_EQ (Undi->Issue (PXE_OPCODE_MCAST_IP_TO_MAC, 0, Unicast, 16, Mac, 32).StatCode, PXE_STATCODE_INVALID_CPB);

  // FILL_HEADER, whole and fragmented.
  uint8_t              Header[14] = {};
  PXE_CPB_FILL_HEADER  Fill       = {};
  // Different fill bytes for source and destination make a swap visible: the Ethernet header
  // starts with the destination.
  std::memset (Fill.SrcAddr, 0x0A, 6);
  std::memset (Fill.DestAddr, 0x0B, 6);
  Fill.MediaHeader = (UINT64)(uintptr_t)Header;
  // The value is stored without byte swapping; on a little-endian machine 0x0008 lies in memory as
  // 08 00, the IPv4 Ethertype.
  Fill.Protocol    = 0x0008;   // as given (network order 08 00)
  ASSERT_EQ (Undi->Issue (PXE_OPCODE_FILL_HEADER, 0, &Fill, sizeof (Fill)).StatCode, PXE_STATCODE_SUCCESS);
  const uint8_t  Ethernet[14] = { 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x08, 0x00 };
  EXPECT_EQ (std::memcmp (Header, Ethernet, 14), 0);

  PXE_CPB_FILL_HEADER_FRAGMENTED  Frag = {};
  std::memset (Frag.SrcAddr, 0x0A, 6);
  std::memset (Frag.DestAddr, 0x0B, 6);
  Frag.Protocol             = 0x0008;
  Frag.FragCnt              = 1;
  uint8_t  First[14]        = {};
  Frag.FragDesc[0].FragAddr = (UINT64)(uintptr_t)First;
  // The first fragment has to hold the complete 14-byte header. 13 is one short and is refused; 14
  // passes with the same descriptor.
  Frag.FragDesc[0].FragLen  = 13;
  EXPECT_EQ (Undi->Issue (PXE_OPCODE_FILL_HEADER, 1, &Frag, sizeof (Frag)).StatCode, PXE_STATCODE_INVALID_CDB);
  Frag.FragDesc[0].FragLen = 14;
  ASSERT_EQ (Undi->Issue (PXE_OPCODE_FILL_HEADER, 1, &Frag, sizeof (Frag)).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (std::memcmp (First, Ethernet, 14), 0);
  // The first fragment is still good, so the count of zero alone causes the refusal.
  Frag.FragCnt = 0;
  EXPECT_EQ (Undi->Issue (PXE_OPCODE_FILL_HEADER, 1, &Frag, sizeof (Frag)).StatCode, PXE_STATCODE_INVALID_CDB);
}

// One long sequence on a single interface: each successful command changes the stored filters and
// list that the next one starts from, so the order of the steps matters. The refused commands in
// between must leave that state alone.
TEST_F (UndiCommandTest, ReceiveFilterSequences)
{
  ToState (2);
  // After INITIALIZE: broadcast stored, receiving not enabled, nothing reported.
  PXE_CDB  Cdb = Filters (0);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Cdb.StatFlags, kDone);
  // The temporary vectors live until the end of the full expression, so the pointers stay valid
  // during the call.
  EXPECT_EQ (Undi->Issue (PXE_OPCODE_RECEIVE, 0, std::vector<uint8_t>(16).data (), 16, std::vector<uint8_t>(0x50).data (), 0x50).StatCode,
             PXE_STATCODE_NOT_INITIALIZED);

  Cdb = Filters (0x8000 | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST | PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Cdb.StatFlags, kDone | 0x03);
  std::vector<uint8_t>  RxCpb (16), RxDb (0x50);
  // With a filter enabled the same command now gets as far as looking for a frame: the answer
  // changes from NOT_INITIALIZED to NO_DATA.
  Cdb = Undi->Issue (PXE_OPCODE_RECEIVE, 0, RxCpb.data (), 16, RxDb.data (), 0x50);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_NO_DATA);
  EXPECT_EQ (Cdb.StatFlags, kFailed);

  // Multicast lists.
  uint8_t  List[64] = {};
  // Each list entry takes 32 bytes with the address in the first six. This one is
  // 33-33-00-00-00-01, an IPv6 multicast address.
  List[0] = 0x33; List[1] = 0x33; List[5] = 0x01;
  EXPECT_EQ (Filters (0x8004, List, 40).StatCode, PXE_STATCODE_INVALID_CDB);        // not a multiple of 32
  EXPECT_EQ (Filters (0x8014, List, 32).StatCode, PXE_STATCODE_INVALID_CDB);        // with all-multicast
  EXPECT_EQ (Filters (0x8001, List, 32).StatCode, PXE_STATCODE_INVALID_CDB);        // a list without filtered multicast
  EXPECT_EQ (Filters (0x8004).StatCode, PXE_STATCODE_INVALID_CDB);                  // filtered multicast, list empty
  // Only 23 bits of an IPv4 group go into the address, so the fourth byte can be 0x7F at most and
  // 0x80 is out of range. The first entry is good, so one bad entry refuses the whole list.
  List[32] = 0x01; List[33] = 0x00; List[34] = 0x5E; List[35] = 0x80;
  EXPECT_EQ (Filters (0x8004, List, 64).StatCode, PXE_STATCODE_INVALID_CPB);        // 01-00-5E-80: not IPv4 multicast
  Cdb = Filters (0x8004, List, 32);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  // Enabling adds to what is already on: unicast and broadcast (0x03) from before plus filtered
  // multicast (0x04) give 0x07.
  EXPECT_EQ (Cdb.StatFlags, kDone | 0x07);
  uint8_t  Read[64];
  std::memset (Read, 0xA5, sizeof (Read));
  Cdb = Filters (0, nullptr, 0, Read, 64);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (std::memcmp (Read, List, 32), 0);
  EXPECT_EQ (Read[32], 0xA5);   // one entry, nothing more written
  EXPECT_EQ (Filters (0x8004 | 0x2000, List, 32).StatCode, PXE_STATCODE_INVALID_CDB);   // reset together with filtered multicast

  // Bad operations.
  EXPECT_EQ (Filters (0x0001).StatCode, PXE_STATCODE_INVALID_CDB);                  // read with filter bits
  EXPECT_EQ (Filters (0, List, 32).StatCode, PXE_STATCODE_INVALID_CDB);             // read with a CPB
  EXPECT_EQ (Filters (0x4004, List, 32).StatCode, PXE_STATCODE_INVALID_CDB);        // disable with a CPB
  EXPECT_EQ (Filters (0xC001).StatCode, PXE_STATCODE_INVALID_CDB);                  // enable and disable
  EXPECT_EQ (Filters (0x8000).StatCode, PXE_STATCODE_INVALID_CDB);                  // enable nothing

  // Promiscuous on: broadcast joins the stored set.
  Cdb = Filters (0x8000 | PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS);
  // The earlier 0x07 with the promiscuous bit 0x08 added.
  EXPECT_EQ (Cdb.StatFlags, kDone | 0x0F);

  // Everything off, list reset: receiving disabled, nothing reported.
  Cdb = Filters (0x4000 | 0x2000 | 0x1F);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Cdb.StatFlags, kDone);
  EXPECT_EQ (gUndi.Current->NicData.MulticastCount, 0);
  EXPECT_EQ (Undi->Issue (PXE_OPCODE_RECEIVE, 0, RxCpb.data (), 16, RxDb.data (), 0x50).StatCode, PXE_STATCODE_NOT_INITIALIZED);

  // A list of ten keeps eight.
  std::vector<uint8_t>  Ten (320, 0);
  for (int Index = 0; Index < 10; Index++) {
    Ten[Index * 32] = 0x33; Ten[Index * 32 + 1] = 0x33; Ten[Index * 32 + 5] = uint8_t (Index);
  }
  // The two entries beyond the limit are dropped without an error, so a caller learns the limit
  // only from MCastFilterCnt.
  EXPECT_EQ (Filters (0x8004, Ten.data (), 320).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (gUndi.Current->NicData.MulticastCount, 8);

  // Resetting the list while enabling another filter drops filtered
  // multicast as well: the list is gone and the bit with it.
  Cdb = Filters (0x8000 | 0x2000 | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Cdb.StatFlags & PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST, 0u);
  EXPECT_EQ (Cdb.StatFlags & PXE_OPFLAGS_RECEIVE_FILTER_UNICAST, (unsigned)PXE_OPFLAGS_RECEIVE_FILTER_UNICAST);
  EXPECT_EQ (gUndi.Current->NicData.MulticastCount, 0);
  EXPECT_EQ (gUndi.Current->NicData.Filters & PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST, 0);
  std::memset (Read, 0xA5, sizeof (Read));
  Cdb = Filters (0, nullptr, 0, Read, 64);
  EXPECT_EQ (Cdb.StatFlags & PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST, 0u);
  EXPECT_EQ (Read[0], 0xA5);                                                          // no entry left to read
}

// Follows transmit buffers from TRANSMIT to their return through GET_STATUS, first without a
// network and then with a joined station. A buffer stays in the completion ring until GET_STATUS
// hands back its address, so the order and number of the status calls decide how many frames still
// fit.
TEST_F (UndiCommandTest, TransmitCompletionRingAndStatus)
{
  ToState (2);
  // Not joined: no media, no buffers, and TRANSMIT sends nothing.
  PXE_DB_GET_STATUS  Status;
  // Op flag 2 asks for completed transmit buffers and 4 for the media state, so 6 asks for both.
  PXE_CDB            Cdb = Undi->Issue (PXE_OPCODE_GET_STATUS, 6, nullptr, 0, &Status, sizeof (Status));
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Cdb.StatFlags, kDone | PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN | PXE_STATFLAGS_GET_STATUS_NO_MEDIA);

  // One frame more than the ring of 32 can hold. Each has its own buffer, because the address is
  // what identifies a completed frame.
  std::vector<std::vector<uint8_t>>  Frames (33, std::vector<uint8_t>(60, 0));
  PXE_CPB_TRANSMIT                   Tx = {};
  Tx.FrameAddr      = (UINT64)(uintptr_t)Frames[0].data ();
  Tx.DataLen        = 60;                                 // the whole Ethernet frame
  // Without a network the frame is dropped but the command succeeds, and the buffer still has to
  // come back to its owner.
  Cdb = Undi->Issue (PXE_OPCODE_TRANSMIT, 0, &Tx, sizeof (Tx));
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_TRUE (Chip->Transmitted.empty ());
  // This call returns that buffer and also empties the ring, so that exactly 32 frames fit in the
  // loop below.
  Cdb = Undi->Issue (PXE_OPCODE_GET_STATUS, 2, nullptr, 0, &Status, sizeof (Status));
  EXPECT_EQ (Status.TxBuffer[0], Tx.FrameAddr);

  // Joined to an open network (the station's state set directly).
  STATIC WIFI_BSS_NODE  Ap = {};
  const uint8_t         Bssid[6] = { 0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0x01 };
  std::memcpy (Ap.Bssid, Bssid, 6);
  // TRANSMIT now finds an associated station with an open port and no encryption to apply, without
  // a scan and join being played through.
  gWifiConnection.Bss             = &Ap;
  gWifiConnection.PortOpen        = TRUE;
  gWifiConnection.ConnectionState = WIFI_CONNECTION_CONNECTED;
  gWifiConnection.Flags           = WIFI_FLAG_AUTHENTICATED | WIFI_FLAG_ASSOCIATED;

  for (int Index = 0; Index < 33; Index++) {
    std::memset (Frames[Index].data (), 0x0C, 6);        // destination
    std::memcpy (Frames[Index].data () + 6, kChipMac.data (), 6);
    Frames[Index][12] = 0x08;
    // The first payload byte carries the frame number, so a sent frame can be matched to its
    // source buffer.
    Frames[Index][14] = uint8_t (Index);
    Tx.FrameAddr = (UINT64)(uintptr_t)Frames[Index].data ();
    Cdb = Undi->Issue (PXE_OPCODE_TRANSMIT, 0, &Tx, sizeof (Tx));
    // No GET_STATUS runs inside the loop, so nothing leaves the ring: indexes 0 to 31 fill it and
    // index 32 finds it full.
    if (Index < 32) {
      ASSERT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS) << Index;
    } else {
      EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_BUFFER_FULL);
      EXPECT_EQ (Cdb.StatFlags, kFailed);
    }
  }
  ASSERT_EQ (Chip->Transmitted.size (), 32u);
  const std::vector<uint8_t>  &Sent = Chip->Transmitted[5];
  // The 14-byte Ethernet header is replaced by a 24-byte 802.11 header and 8 bytes of LLC and
  // SNAP, and the 46 payload bytes follow: 60 becomes 78.
  ASSERT_EQ (Sent.size (), 24u + 8 + 46);
  EXPECT_EQ (Sent[0], 0x08);                              // data
  EXPECT_EQ (Sent[1], 0x01);                              // to the distribution system
  // Towards the distribution system, address 1 is the BSSID, address 2 (offset 10) the source and
  // address 3 (offset 16) the final destination, here filled with 0x0C.
  EXPECT_EQ (std::memcmp (&Sent[4], Bssid, 6), 0);
  EXPECT_EQ (std::memcmp (&Sent[10], kChipMac.data (), 6), 0);
  EXPECT_EQ (Sent[16], 0x0C);
  EXPECT_EQ (Sent[30], 0x08);                             // ethertype after the LLC header
  // Payload starts at 24 + 8 = 32, so Ethernet offset 14 with the frame number ends up here.
  EXPECT_EQ (Sent[32], 5);

  // The completed buffers come back in order, four at a time with a small
  // DB, then the rest; then none.
  uint8_t  SmallDb[8 + 4 * 8];
  Cdb = Undi->Issue (PXE_OPCODE_GET_STATUS, 2, nullptr, 0, SmallDb, sizeof (SmallDb));
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  for (int Index = 0; Index < 4; Index++) {
    UINT64  Address;
    // Copied bytewise because a byte array gives no alignment for a 64-bit read.
    std::memcpy (&Address, SmallDb + 8 + Index * 8, 8);
    EXPECT_EQ (Address, (UINT64)(uintptr_t)Frames[Index].data ());
  }
  Cdb = Undi->Issue (PXE_OPCODE_GET_STATUS, 6, nullptr, 0, &Status, sizeof (Status));
  EXPECT_EQ (Cdb.StatFlags, kDone);                       // media present, buffers returned
  // The first call took frames 0 to 3, so this one starts at frame 4. The remaining 28 fill
  // entries 0 to 27, and entry 28 is zero to mark the end.
  EXPECT_EQ (Status.TxBuffer[0], (UINT64)(uintptr_t)Frames[4].data ());
  EXPECT_EQ (Status.TxBuffer[27], (UINT64)(uintptr_t)Frames[31].data ());
  EXPECT_EQ (Status.TxBuffer[28], 0u);
  Cdb = Undi->Issue (PXE_OPCODE_GET_STATUS, 2, nullptr, 0, &Status, sizeof (Status));
  // The ring is empty again. The media flag is missing because this call did not ask for the media
  // state.
  EXPECT_EQ (Cdb.StatFlags, kDone | PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN);

  // Frame lengths outside 14 to 1514 are refused and nothing is sent.
  for (UINT32 Length : { 0u, 13u, 1515u, 2400u, 0xFFFFFFFFu }) {
    Tx.DataLen = Length;
    EXPECT_EQ (Undi->Issue (PXE_OPCODE_TRANSMIT, 0, &Tx, sizeof (Tx)).StatCode, PXE_STATCODE_INVALID_CPB) << Length;
  }
  EXPECT_EQ (Chip->Transmitted.size (), 32u);
  // The connection state is global and outlives the test body. Clearing it drops the pointer to Ap
  // and keeps the teardown from meeting a station that looks joined.
  gWifiConnection = {};
}

}  // namespace
}  // namespace wifitest
