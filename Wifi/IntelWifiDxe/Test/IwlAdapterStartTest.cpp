// The adapter's start through the UNDI frame on the emulated chip: the INIT
// image, the NVM and calibration it hands out, what the operation mode
// tells the chip, and a start that fails anywhere leaving nothing behind.
#include "IntelWifiFixture.h"

#include <IntelWifi/IwlNvmGenerator.h>

#include <vector>

namespace iwltest {
namespace {

std::vector<uint8_t>
Bytes (const UINT8 *Data, size_t Length)
{
  return (Data == nullptr) ? std::vector<uint8_t> () : std::vector<uint8_t> (Data, Data + Length);
}

TEST_F (IntelWifiTest, TheInitImageCalibratesAndHandsOutTheNvm)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  ASSERT_NE (Mvm (), nullptr);
  EXPECT_EQ (Chip->Loader.Booted, "INIT");
  EXPECT_EQ (Layers ().RuntimeStarts, 1u);
  EXPECT_EQ (Mvm ()->CurrentImage, (UINT32)IWL_IMAGE_INIT);
  EXPECT_EQ (Mvm ()->InitImageRun, 1);
  EXPECT_NE (gIwlNic->Timer, nullptr) << "the 10 ms timer serves the chip";

  // One read per section at offset 0; the 2,048-byte section (10) and the
  // longer regulatory one (3) once more at 2,048: the first gets an empty
  // answer, the second its rest, and either ends the section.
  ASSERT_EQ (Chip->Firmware.Nvm[10].size (), 2048u);
  ASSERT_GT (Chip->Firmware.Nvm[3].size (), 2048u);
  std::vector<std::array<uint16_t, 3>>  Expected;
  for (uint16_t Section = 0; Section < 13; Section++) {
    Expected.push_back ({ Section, 0, 2048 });
    if ((Section == 3) || (Section == 10)) {
      Expected.push_back ({ Section, 2048, 2048 });
    }
  }
  std::vector<std::array<uint16_t, 3>>  Seen;
  for (const auto &Request : Chip->Firmware.NvmRequests) {
    Seen.push_back ({ Request.Section, Request.Offset, Request.Length });
  }
  EXPECT_EQ (Seen, Expected);

  // Every section the chip has arrived whole (the regulatory one is longer
  // than a piece), the others are absent.
  for (uint16_t Section = 0; Section < 13; Section++) {
    const IWL_NVM_SECTION_COPY  &Copy = Mvm ()->NvmSections[Section];
    auto                        Model = Chip->Firmware.Nvm.find (Section);
    if (Model == Chip->Firmware.Nvm.end ()) {
      EXPECT_EQ (Copy.Data, nullptr) << "section " << Section;
    } else {
      EXPECT_EQ (Bytes (Copy.Data, Copy.Length), Model->second) << "section " << Section;
    }
  }

  // Antennas and PHY configuration as the file gives them (the model
  // checks them too), then every calibration result in the PHY database.
  EXPECT_EQ (Chip->Firmware.TxAntennaCommands, std::vector<uint32_t> ({ 3 }));
  ASSERT_EQ (Chip->Firmware.PhyConfigurations.size (), 1u);
  EXPECT_EQ (Chip->Firmware.PhyConfigurations[0], (std::array<uint32_t, 3> { 0x00330001, 0x20, 0x3F01 }));
  EXPECT_EQ (Chip->Firmware.CalibrationsSent, 18u);
  for (const auto &Result : Chip->Firmware.Calibrations) {
    uint16_t  Type   = (uint16_t)(Result[0] | (Result[1] << 8));
    uint16_t  Length = (uint16_t)(Result[2] | (Result[3] << 8));
    uint16_t  Group  = ((Type == 4) || (Type == 5)) ? (uint16_t)(Result[4] | (Result[5] << 8)) : 0;
    INT32     Index  = IwlPhyDbIndex (Type, Group);
    ASSERT_GE (Index, 0);
    const IWL_PHY_DB_ENTRY  &Entry = Mvm ()->PhyDb->Entries[Index];
    EXPECT_EQ (Bytes (Entry.Data, Entry.Size), std::vector<uint8_t> (Result.begin () + 4, Result.begin () + 4 + Length))
      << "type " << Type << " group " << Group;
  }
  EXPECT_GT (Chip->Receive.PagesFilled, 0u);

  // The NVM data: both the hardware section and the MAC override exist, so
  // the chip's registers give the address.
  const IWL_NVM_DATA  *Nvm = Mvm ()->NvmData;
  ASSERT_NE (Nvm, nullptr);
  EXPECT_EQ (Bytes (Nvm->MacAddress, 6), std::vector<uint8_t> (fwemu::kIwl8265ChipMac.begin (), fwemu::kIwl8265ChipMac.end ()));
  EXPECT_EQ (Nvm->NvmVersion, fwemu::kIwl8265NvmVersion);
  EXPECT_EQ (Nvm->MacAddressCount, 5);
  EXPECT_TRUE (Nvm->Sku2Ghz && Nvm->Sku5Ghz && Nvm->Sku11n && Nvm->Sku11ac);
  EXPECT_EQ (Nvm->Radio.Type, 1);
  EXPECT_EQ (Nvm->Radio.Step, 2);
  EXPECT_EQ (Nvm->Radio.Dash, 3);
  EXPECT_EQ (Nvm->Radio.ProductNumber, 4);
  EXPECT_EQ (Nvm->ChannelCount, 46u);
  EXPECT_EQ (Nvm->Bands[0].ChannelCount, 13);
  EXPECT_EQ (Nvm->Bands[1].ChannelCount, 33);

  // The MAC reaches the station through GetMacAddress.
  UINT8  Mac[6] = {};
  EXPECT_EQ (gIwlNicOps.GetMacAddress (gUndi.Current, Mac), EFI_SUCCESS);
  EXPECT_EQ (Bytes (Mac, 6), Bytes (Nvm->MacAddress, 6));
  EXPECT_EQ (gIwlNicOps.GetChannelCount (gUndi.Current), 51u);
  EXPECT_TRUE (Chip->Violations ().empty ());
  EXPECT_TRUE (Pci->Violations ().empty ());
}

// An answer's length field is the chip's word: only the bytes its packet
// carries become the section, and a claim of a whole piece over a short
// packet asks for nothing more.
TEST_F (IntelWifiTest, AnNvmAnswerCountsOnlyTheBytesItCarries)
{
  ASSERT_EQ (Chip->Firmware.Nvm[1].size (), 512u);
  ASSERT_EQ (Chip->Firmware.Nvm[12].size (), 64u);
  Chip->Firmware.NvmClaimedLengths[1]  = 2048;     // a whole piece claimed, 512 bytes carried
  Chip->Firmware.NvmClaimedLengths[12] = 1000;     // more than carried
  Chip->Firmware.NvmClaimedLengths[11] = 0xFFFF;
  ASSERT_EQ (Start (), EFI_SUCCESS);
  for (uint16_t Section : { 1, 11, 12 }) {
    const IWL_NVM_SECTION_COPY  &Copy = Mvm ()->NvmSections[Section];
    EXPECT_EQ (Bytes (Copy.Data, Copy.Length), Chip->Firmware.Nvm[Section]) << "section " << Section;
    size_t  Reads = 0;
    for (const auto &Request : Chip->Firmware.NvmRequests) {
      Reads += (Request.Section == Section) ? 1 : 0;
    }
    EXPECT_EQ (Reads, 1u) << "section " << Section;
  }
  ASSERT_NE (Mvm ()->NvmData, nullptr);
  EXPECT_EQ (Bytes (Mvm ()->NvmData->MacAddress, 6), std::vector<uint8_t> (fwemu::kIwl8265ChipMac.begin (), fwemu::kIwl8265ChipMac.end ()));
}

TEST_F (IntelWifiTest, ProbeRaisesCommandAndLatencyOnlyWhereNeeded)
{
  struct {
    uint8_t  Latency;
    uint8_t  Expected;
  } const  Cases[] = { { 16, 32 }, { 64, 64 } };
  for (const auto &Case : Cases) {
    MakeController (0x8086, 0x24FD);
    Pci->Config ()[0x0D] = Case.Latency;
    ASSERT_EQ (Start (), EFI_SUCCESS);
    const UINT8  *Copy = gUndi.Current->NicData.PciConfig;
    EXPECT_EQ (Pci->Config ()[0x0D], Case.Expected);
    EXPECT_EQ (Copy[0x0D], Case.Expected);
    EXPECT_EQ (Pci->Config ()[4] & 0x05, 0x05);
    EXPECT_EQ (Copy[4] & 0x05, 0x05);
    EXPECT_EQ (std::vector<uint8_t> (Copy, Copy + 64), std::vector<uint8_t> (Pci->Config ().begin (), Pci->Config ().begin () + 64));
    EXPECT_EQ (std::vector<uint8_t> (Copy + 64, Copy + 256), std::vector<uint8_t> (192, 0));
    EXPECT_NE (Pci->Attributes, Pci->InitialAttributes);
    ASSERT_EQ (Unbind (), EFI_SUCCESS);
    EXPECT_EQ (Pci->Attributes, Pci->InitialAttributes) << "attributes restored by the stop";
  }
}

TEST_F (IntelWifiTest, OperationModeAnswersTheTransport)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  IWL_OP_MODE_RECORD  *Op = OpMode ();
  ASSERT_NE (Op, nullptr);
  EXPECT_EQ (gIwlOpModeProtocol.GetOpMode (), Op);

  // Packets: ignored rows, a received MPDU whose page was taken (handed on
  // to be copied, not dropped), unknown ids.
  std::vector<uint8_t>  Page (4096, 0);
  auto  Packet = [&] (uint8_t Id, uint32_t Length) {
    Page[0] = (uint8_t)Length;
    Page[1] = (uint8_t)(Length >> 8);
    Page[4] = Id;
    Page[6] = 0;
    Page[7] = 0x80;
    IWL_RX_PACKET_RECORD  Record = {};
    Record.Page     = Page.data ();
    Record.PageSize = 4096;
    return Record;
  };
  struct {
    uint8_t   Id;
    BOOLEAN   TakenSoFar;
    unsigned  Mpdus;
    unsigned  Copied;
  } const  Rows[] = { { 0x2A, FALSE, 0, 0 }, { 0x80, FALSE, 0, 0 }, { 0xC1, TRUE, 0, 1 }, { 0xC1, FALSE, 1, 0 }, { 0x55, FALSE, 0, 0 } };
  for (const auto &Row : Rows) {
    unsigned              Before = Layers ().MpduPackets;
    unsigned              Copies = Layers ().CopiedMpdus;
    IWL_RX_PACKET_RECORD  Record = Packet (Row.Id, 36);
    EXPECT_EQ (gIwlOpModeProtocol.Rx (Op, &Record, nullptr, Row.TakenSoFar), 0) << std::hex << (int)Row.Id;
    EXPECT_EQ (Layers ().MpduPackets - Before, Row.Mpdus) << std::hex << (int)Row.Id;
    EXPECT_EQ (Layers ().CopiedMpdus - Copies, Row.Copied) << std::hex << (int)Row.Id;
    EXPECT_EQ (Record.PageTaken, 0);
  }
  IWL_RX_PACKET_RECORD  Record = Packet (0x2A, 8);
  EXPECT_EQ (gIwlOpModeProtocol.Rx (nullptr, &Record, nullptr, FALSE), -1);
  EXPECT_EQ (gIwlOpModeProtocol.Rx (Op, nullptr, nullptr, FALSE), -1);

  // The same through the chip: notifications of the ignored ids change nothing.
  unsigned  Other = Layers ().OtherPackets;
  Chip->InjectNotification (0x2A, std::vector<uint8_t> (20, 0x11));
  Chip->InjectNotification (0x80, std::vector<uint8_t> (20, 0x22));
  fw::Dxe ().AdvanceTime (30 * fw::kNsPerMs);
  EXPECT_EQ (Layers ().OtherPackets, Other);

  // Radio kill: reported while the INIT image runs it does not stop the device.
  EXPECT_FALSE (gIwlOpModeProtocol.HwRfKill (Op, TRUE));
  EXPECT_NE (Mvm ()->Status & IWL_MVM_STATUS_RADIO_KILLED, 0u);
  Mvm ()->CurrentImage = IWL_IMAGE_RUNTIME;
  EXPECT_TRUE (gIwlOpModeProtocol.HwRfKill (Op, TRUE));
  EXPECT_FALSE (gIwlOpModeProtocol.HwRfKill (Op, FALSE));
  EXPECT_EQ (Mvm ()->Status & IWL_MVM_STATUS_RADIO_KILLED, 0u);
  EXPECT_FALSE (gIwlOpModeProtocol.HwRfKill (nullptr, TRUE));
  Mvm ()->CurrentImage = IWL_IMAGE_INIT;

  // The hardware interface configuration: the file's word set the radio
  // type (1) at bits 10-11, family 16 leaves bit 9 clear; a zero word
  // leaves the register alone.
  EXPECT_EQ (Chip->Control.HwIfConfig & 0xFF0F, 0x0400u);
  Chip->Control.HwIfConfig = (Chip->Control.HwIfConfig & ~0xFF0Fu) | 0x5A05;
  UINT32  Word = gIwlFw.PhyConfig;
  gIwlFw.PhyConfig = 0;
  gIwlOpModeProtocol.NicConfig (Op);
  EXPECT_EQ (Chip->Control.HwIfConfig & 0xFF0F, 0x5A05u);
  gIwlFw.PhyConfig = 0x00330036;      // type 2, step 1, dash 3
  gIwlOpModeProtocol.NicConfig (Op);
  EXPECT_EQ (Chip->Control.HwIfConfig & 0xFF0F, (2u << 10) | (3u << 12) | (1u << 14));
  gIwlFw.PhyConfig = Word;

  // The link-quality ring takes 256 commands and refuses the 257th.
  UINT8  Lq[IWL_LQ_COMMAND_SIZE];
  for (unsigned Index = 0; Index < 256; Index++) {
    std::memset (Lq, (int)Index, sizeof (Lq));
    ASSERT_EQ (gIwlOpModeProtocol.QueueLqCommand (Lq, &Lq[Index % 8]), EFI_SUCCESS) << Index;
  }
  EXPECT_EQ (gIwlOpModeProtocol.QueueLqCommand (Lq, nullptr), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ (gIwlNic->LqCount, 256);
  EXPECT_EQ (gIwlNic->LqRing[1].Command[0], 0) << "the first command lands at index 1";
  EXPECT_EQ (gIwlNic->LqRing[0].Command[0], 255) << "the 256th wraps to index 0";
}

TEST_F (IntelWifiTest, AFamily15RunSetsItsInterfaceBits)
{
  MakeController (0x8086, 0x095A);
  Chip->Family       = 15;
  Chip->Firmware.Nvm = Family15 (0x0007);
  EFI_DRIVER_BINDING_PROTOCOL  *B = Binding ();
  EXPECT_EQ (B->Supported (B, Pci->Handle (), nullptr), EFI_UNSUPPORTED) << "the transport carries chip 8265";
  gIwlPciDeviceId = 0x095A;
  ASSERT_EQ (B->Start (B, Pci->Handle (), nullptr), EFI_SUCCESS);
  EXPECT_EQ (Chip->Loader.Booted, "INIT");
  EXPECT_EQ (Chip->Control.HwIfConfig & 0xFF0F, 0x0400u | 0x0200u) << "radio type and bit 9";
  EXPECT_NE (Chip->Periphery.Registers[0x300C] & 0x400000u, 0u);
  ASSERT_NE (Mvm ()->NvmData, nullptr);
  EXPECT_EQ (Mvm ()->NvmData->ChannelCount, 39u);
  EXPECT_EQ (gIwlNicOps.GetChannelCount (gUndi.Current), 39u);
  EXPECT_EQ (Mvm ()->AuxQueue, 15);
  EXPECT_EQ (Mvm ()->FirstAggQueue, 16);
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  ExpectAdapterGone ("family 15 stopped");
}

class IntelWifiFailureTest : public IntelWifiTest {
protected:
  void SetUp () override
  {
    IntelWifiTest::SetUp ();
    Layers ().RuntimeResult = -IWL_EOPNOTSUPP;
    EXPECT_EQ (Start (), EFI_DEVICE_ERROR);
    FreeAllMemPagePools ();
    Baseline = Holdings ();
    ASSERT_TRUE (HasOnController (gWifiMemoryProtocolGuid));
  }

  void Check (const std::string &What, EFI_STATUS Status)
  {
    EXPECT_TRUE (EFI_ERROR (Status)) << What;
    ExpectAdapterGone (What);
    FreeAllMemPagePools ();
    EXPECT_EQ (Holdings (), Baseline) << What;
    EXPECT_TRUE (HasOnController (gWifiMemoryProtocolGuid)) << What;
    Pci->ClearViolations ();
  }

  Held  Baseline {};
};

TEST_F (IntelWifiFailureTest, EveryAllocationOfTheStart)
{
  uint64_t  Before = fw::Dxe ().AllocationCount ();
  EXPECT_EQ (Start (), EFI_DEVICE_ERROR);
  uint64_t  Total = fw::Dxe ().AllocationCount () - Before;
  Check ("the runtime bring-up refused", EFI_DEVICE_ERROR);
  ASSERT_GT (Total, 50u);
  for (uint64_t N = 1; N <= Total; N++) {
    unsigned  Runtime = Layers ().RuntimeStarts;
    fw::Dxe ().FailNthAllocation (N);
    EFI_STATUS  Status = Start ();
    fw::Dxe ().FailNthAllocation (0);
    Check ("allocation " + std::to_string (N), Status);
    if (::testing::Test::HasFailure ()) {
      break;
    }
    (void)Runtime;
  }
}

TEST_F (IntelWifiFailureTest, ProtocolAndTransportFailures)
{
  struct {
    const char                    *What;
    fwemu::FakePciController::Op  Op;
    uint64_t                      Nth;
  } const  PciFaults[] = {
    { "attributes read", fwemu::FakePciController::Op::AttributesGet, 1 },
    { "attributes enable", fwemu::FakePciController::Op::AttributesChange, 1 },
    { "configuration read", fwemu::FakePciController::Op::ConfigRead, 2 },
    { "configuration write", fwemu::FakePciController::Op::ConfigWrite, 1 },
    { "first DMA mapping", fwemu::FakePciController::Op::Map, 1 },
    { "a receive-buffer mapping", fwemu::FakePciController::Op::Map, 40 },
    { "a firmware chunk mapping", fwemu::FakePciController::Op::Map, 300 },
  };
  for (const auto &Fault : PciFaults) {
    Pci->Config ()[0x0D] = 16;
    Pci->FailNth (Fault.Op, Fault.Nth);
    Check (Fault.What, Start ());
    Pci->FailNth (Fault.Op, 0);
  }

  // The chip never becomes ready: StartHardware fails, no INIT image.
  Chip->ReadyAfterPrepares = -1;
  uint64_t  Boots          = Chip->Loader.BootAttempts;
  Check ("NIC never ready", Start ());
  EXPECT_EQ (Chip->Loader.BootAttempts, Boots);
  Chip->ReadyAfterPrepares = 0;

  // The INIT image never boots (a section arrives damaged): every command
  // times out and there is no NVM data.
  auto  Images = Chip->Images;
  Chip->Images.clear ();
  Check ("INIT image never alive", Start ());
  Chip->Images = Images;

  // The INIT image runs but the NVM lacks a required section: no NVM data,
  // so the start ends before the runtime bring-up, whose stand-in would
  // have succeeded.
  Layers ().RuntimeResult = 0;
  unsigned  Runtime       = Layers ().RuntimeStarts;
  Chip->Firmware.Nvm.erase (12);
  EFI_STATUS  Status = Start ();
  EXPECT_EQ (Status, EFI_DEVICE_ERROR);
  Check ("no PHY SKU section in the NVM", Status);
  EXPECT_EQ (Layers ().RuntimeStarts, Runtime);
  Chip->Firmware.Nvm      = fwemu::BuildIwl8265Nvm ();
  Layers ().RuntimeResult = -IWL_EOPNOTSUPP;

  // A stuck command and a hardware error while the INIT image runs: the
  // transport reports the error, no restart follows.
  struct {
    const char                          *What;
    uint8_t                             Command;
    fwemu::IwlChipFirmware::Answer      Answer;
  } const  Scripts[] = {
    { "NVM access never answered", 0x88, fwemu::IwlChipFirmware::Answer::Never },
    { "hardware error on NVM access", 0x88, fwemu::IwlChipFirmware::Answer::HardwareError },
    { "PHY configuration never answered", 0x6A, fwemu::IwlChipFirmware::Answer::Never },
  };
  for (const auto &Script : Scripts) {
    Chip->Firmware.Scripts[Script.Command].Kind = Script.Answer;
    Check (Script.What, Start ());
    uint64_t  Attempts = Chip->Loader.BootAttempts;
    fw::Dxe ().AdvanceTime (3000 * fw::kNsPerMs);
    EXPECT_EQ (Chip->Loader.BootAttempts, Attempts) << Script.What << ": a restart followed";
    EXPECT_EQ (gIwlNic, nullptr) << Script.What;
    Chip->Firmware.Scripts.clear ();
  }

}

TEST_F (IntelWifiTest, AFatalErrorRestartsTheAdapterAfterTheFailingCallReturned)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  uint64_t  Boots    = Chip->Loader.BootAttempts;
  size_t    Requests = Chip->Firmware.NvmRequests.size ();
  uint64_t  Before   = fw::Dxe ().NowNs ();
  Chip->RaiseHardwareError ();
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  EXPECT_GE (fw::Dxe ().NowNs () - Before, 1000 * fw::kNsPerMs) << "stop, a second's pause, start";
  EXPECT_EQ (Chip->Loader.BootAttempts, Boots + 1) << "the INIT image ran again";
  EXPECT_EQ (Chip->Firmware.NvmRequests.size (), 2 * Requests);
  EXPECT_EQ (Layers ().RuntimeStarts, 2u);
  ASSERT_NE (gUndi.Current, nullptr);
  EXPECT_EQ (gUndi.Current->Adapter, gIwlNic);
  ASSERT_NE (Mvm (), nullptr);
  EXPECT_NE (Mvm ()->NvmData, nullptr);
  EXPECT_TRUE (HasOnController (gIwlOpModeProtocolGuid));
  EXPECT_EQ (gIwlOpModeProtocol.GetOpMode (), OpMode ());

  // A request pending when the adapter stops is dropped with it.
  EFI_TPL  Old = BS ()->RaiseTPL (TPL_CALLBACK);
  Chip->RaiseHardwareError ();
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  EXPECT_EQ (Unbind (), EFI_SUCCESS);
  BS ()->RestoreTPL (Old);
  Boots = Chip->Loader.BootAttempts;
  fw::Dxe ().AdvanceTime (2000 * fw::kNsPerMs);
  EXPECT_EQ (Chip->Loader.BootAttempts, Boots);
  ExpectAdapterGone ("stop with a restart pending");
}

TEST_F (IntelWifiTest, ExitBootServicesQuiescesWithoutFreeing)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  size_t  Mappings = Pci->Mappings ().size ();
  fw::Dxe ().SignalEventGroup (gUndiExitBootServicesGuid);
  EXPECT_EQ (Pci->Mappings ().size (), Mappings) << "nothing freed";
  EXPECT_NE (gIwlNic, nullptr);
  EXPECT_TRUE (Chip->Idle ());
  uint64_t  Dma = Pci->DmaAccesses;
  Chip->InjectNotification (0x9D, std::vector<uint8_t> (16, 0));
  fw::Dxe ().AdvanceTime (100 * fw::kNsPerMs);
  EXPECT_EQ (Pci->DmaAccesses, Dma) << "no DMA after the quiesce";
}

TEST_F (IntelWifiTest, UndiInitializeFillsIdsAddressesAndAreas)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  UNDI_DEVICE_RECORD  *Device = gUndi.Current;
  PXE_CPB_INITIALIZE  Cpb     = {};
  PXE_CDB             Cdb     = {};
  Cpb.MemoryAddr   = 0x12340000;
  Cpb.MemoryLength = 0x20000;
  Cdb.CPBaddr      = (UINT64)(uintptr_t)&Cpb;
  Wifi_Nic_Undi_Initialize (&Cdb, Device);
  const WIFI_NIC_DATA  &Nic = Device->NicData;
  EXPECT_EQ (Nic.VendorId, 0x8086);
  EXPECT_EQ (Nic.DeviceId, 0x24FD);
  EXPECT_EQ (Nic.HostMemoryLength, 0x20000u);
  EXPECT_EQ (Bytes (Nic.PermanentAddress, 6), Bytes (Mvm ()->NvmData->MacAddress, 6));
  EXPECT_EQ (Bytes (Nic.PermanentAddress + 6, 26), std::vector<uint8_t> (26, 0));
  EXPECT_EQ (Bytes (Nic.BroadcastAddress, 6), std::vector<uint8_t> (6, 0xFF));
  EXPECT_EQ (Nic.Filters, 0x02);
  EXPECT_EQ (gIwlNic->HostAreas[0], 0x12340000u);
  EXPECT_EQ (gIwlNic->HostAreas[1], 0x12340000u + 0xC280);
  EXPECT_EQ (gIwlNic->HostAreas[2], 0x12340000u + 0xE080);
}

}  // namespace
}  // namespace iwltest
