// The transport module's entry and its firmware file: both protocols on the
// image handle, the transport table's 30 slots, and the file read back by a
// reader of this test's own against the generator's sections.
#include <DxeTest.h>

#include <cstring>
#include <map>
#include <vector>

#include <IntelWifi/IwlFirmwareGenerator.h>
#include <Protocol/IwlFirmware.h>
#include <Protocol/IwlTransport.h>

namespace {

uint32_t Le32 (const std::vector<uint8_t> &Bytes, size_t At)
{
  uint32_t  Value;
  std::memcpy (&Value, Bytes.data () + At, 4);
  return Value;
}

struct Tlv {
  uint32_t  Type;
  size_t    Data;      // offset of the data in the file
  uint32_t  Length;
};

// Walks the TLVs from byte 88; false when the walk does not end exactly at
// the end of the file.
bool ReadTlvs (const std::vector<uint8_t> &File, std::vector<Tlv> *Tlvs)
{
  size_t  At = 88;
  while (File.size () - At >= 8) {
    Tlv  Item { Le32 (File, At), At + 8, Le32 (File, At + 4) };
    if (Item.Length > File.size () - Item.Data) {
      return false;
    }
    Tlvs->push_back (Item);
    At = (Item.Data + Item.Length + 3) & ~static_cast<size_t>(3);
  }
  return At == File.size ();
}

class IwlFirmwareImageTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    ASSERT_EQ (StartModule ("IntelWifiFirmwareDxe", &Image), EFI_SUCCESS);
    ASSERT_EQ (BS ()->HandleProtocol (Image, &gIwlFirmwareProtocolGuid, reinterpret_cast<VOID **>(&Firmware)), EFI_SUCCESS);
    ASSERT_EQ (BS ()->HandleProtocol (Image, &gIwlTransportProtocolGuid, reinterpret_cast<VOID **>(&Transport)), EFI_SUCCESS);
  }

  EFI_HANDLE              Image     = nullptr;
  IWL_FIRMWARE_PROTOCOL   *Firmware  = nullptr;
  IWL_TRANSPORT_PROTOCOL  *Transport = nullptr;
};

TEST_F (IwlFirmwareImageTest, TransportTableHasItsSlots)
{
  void  **Slots = reinterpret_cast<void **>(Transport);
  for (int Slot = 0; Slot < 28; Slot++) {
    EXPECT_NE (Slots[Slot], nullptr) << "slot " << Slot;
  }
  EXPECT_EQ (Slots[28], nullptr);
  EXPECT_EQ (Slots[29], nullptr);

  // Operations tolerate a missing link record.
  EXPECT_EQ (Transport->Initialize (nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Transport->StartHardware (nullptr), -1);
  EXPECT_EQ (Transport->SendCommand (nullptr, nullptr), -1);
  Transport->ServiceInterrupts (nullptr);
  Transport->StopDevice (nullptr);
  Transport->Free (nullptr);

  // Without any Wi-Fi driver there is no memory: Initialize fails.
  IWL_TRANS_LINK_RECORD  Link {};
  EXPECT_EQ (Transport->Initialize (&Link), EFI_DEVICE_ERROR);
  EXPECT_EQ (Link.Pcie, nullptr);

  // MapDma of an unknown kind clears the mapping.
  UINT64  Device  = 1;
  VOID    *Mapping = &Device;
  uint8_t Buffer[16];
  EXPECT_EQ (Transport->MapDma (nullptr, Buffer, 16, 3, &Device, &Mapping), -1);
  EXPECT_EQ (Device, 0u);
}

TEST_F (IwlFirmwareImageTest, NameIsFourCharactersWithoutTerminator)
{
  char  Name[6] = { 'x', 'x', 'x', 'x', 'x', 'x' };
  Firmware->GetName (Name);
  EXPECT_EQ (std::string (Name, 6), "8265xx");
  Firmware->GetName (Name);
  EXPECT_EQ (std::string (Name, 4), "8265");
  Firmware->GetName (nullptr);     // ignored
  Firmware->GetImage (nullptr);    // ignored
}

TEST_F (IwlFirmwareImageTest, FileHasTheHeaderAndTheTlvInventory)
{
  ASSERT_EQ (Firmware->GetSize (), 1208096u);
  std::vector<uint8_t>  File (Firmware->GetSize () + 1, 0xEE);
  Firmware->GetImage (File.data ());
  EXPECT_EQ (File.back (), 0xEE) << "GetImage wrote past the file";
  File.pop_back ();

  EXPECT_EQ (Le32 (File, 0), 0u);
  EXPECT_EQ (std::string (reinterpret_cast<const char *>(File.data () + 4), 4), "IWL\n");
  std::string  Name (reinterpret_cast<const char *>(File.data () + 8), 64);
  EXPECT_EQ (Name.find ('\0'), 30u);
  EXPECT_EQ (Le32 (File, 72), 22u);
  EXPECT_EQ (Le32 (File, 76), 361476u);

  std::vector<Tlv>  Tlvs;
  ASSERT_TRUE (ReadTlvs (File, &Tlvs));
  ASSERT_EQ (Tlvs.size (), 40u);
  std::map<uint32_t, int>  Count;
  for (const auto &Item : Tlvs) {
    Count[Item.Type]++;
  }
  std::map<uint32_t, int>  Expected { { 6, 1 }, { 7, 1 }, { 18, 1 }, { 19, 12 }, { 20, 13 }, { 22, 3 }, { 23, 1 },
                                      { 27, 1 }, { 28, 1 }, { 29, 1 }, { 30, 3 }, { 31, 1 }, { 36, 1 } };
  EXPECT_EQ (Count, Expected);

  // Type 7 before type 18 (18's flags are the ones that stay).
  size_t  Seven = 0, Eighteen = 0;
  for (size_t Index = 0; Index < Tlvs.size (); Index++) {
    Seven    = (Tlvs[Index].Type == 7) ? Index : Seven;
    Eighteen = (Tlvs[Index].Type == 18) ? Index : Eighteen;
  }
  EXPECT_LT (Seven, Eighteen);

  // Values the adapter reads: two antennas each way, scan-channel limit, two processors.
  for (const auto &Item : Tlvs) {
    if (Item.Type == 23) {
      EXPECT_EQ ((Le32 (File, Item.Data) >> 16) & 0xF, 3u);
      EXPECT_EQ ((Le32 (File, Item.Data) >> 20) & 0xF, 3u);
    }
    if (Item.Type == 31) {
      EXPECT_GE (Le32 (File, Item.Data), 51u);
    }
    if (Item.Type == 27) {
      EXPECT_EQ (Le32 (File, Item.Data), 2u);
    }
  }

  // Sections: load offset and bytes as the generator made them; separators
  // carry 4 bytes so a copy that stops at an empty section goes past them.
  fwemu::IwlFirmwareFile  Generated = fwemu::BuildIwl8265Firmware ();
  for (const auto &Image : Generated.Images) {
    size_t  Index = 0;
    for (const auto &Item : Tlvs) {
      if (Item.Type != Image.TlvType) {
        continue;
      }
      ASSERT_LT (Index, Image.Sections.size ());
      const auto  &Section = Image.Sections[Index++];
      EXPECT_EQ (Le32 (File, Item.Data), Section.Offset);
      ASSERT_EQ (Item.Length, Section.Bytes.size () + 4);
      EXPECT_EQ (0, std::memcmp (File.data () + Item.Data + 4, Section.Bytes.data (), Section.Bytes.size ()));
      EXPECT_GT (Section.Bytes.size (), 0u);
    }
    EXPECT_EQ (Index, Image.Sections.size ());
  }
  int  CpuSeparators = 0, PagingSeparators = 0;
  for (const auto &Item : Tlvs) {
    if ((Item.Type == 19) || (Item.Type == 20)) {
      CpuSeparators    += (Le32 (File, Item.Data) == 0xFFFFCCCC) ? 1 : 0;
      PagingSeparators += (Le32 (File, Item.Data) == 0xAAAABBBB) ? 1 : 0;
    }
  }
  EXPECT_EQ (CpuSeparators, 2);
  EXPECT_EQ (PagingSeparators, 1);
}

}  // namespace
