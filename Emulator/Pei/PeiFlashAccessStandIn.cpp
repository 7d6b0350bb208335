/** @file
  FLASH_ACCESS_PPI over a flash image with a descriptor: region bounds from
  the descriptor's region section, PCH soft straps from its strap section.
  The other operations are not served here.
**/
#include <PeiStandIns.h>

#include <cstring>

namespace emu {

namespace {

// Answers region and soft-strap queries by decoding the descriptor of a flash image held in
// memory. The callbacks ignore their PPI argument and reach the image through gFlash, which
// Install sets, so installing another object redirects PPIs handed out before. The descriptor is
// decoded again at each call, so changes to Image show at once.
FlashAccessStandIn  *gFlash;

// A read past the end gives all ones, like erased flash. The 64-bit sum keeps an offset near 4 GiB
// from wrapping.
uint32_t Dword (const std::vector<uint8_t> &Image, uint32_t Offset)
{
  uint32_t  Value = 0xFFFFFFFF;
  if ((uint64_t)Offset + 4 <= Image.size ()) {
    std::memcpy (&Value, &Image[Offset], 4);
  }
  return Value;
}

bool HasDescriptor (const std::vector<uint8_t> &Image)
{
  return Dword (Image, 0x10) == 0x0FF0A55A;
}

EFI_STATUS EFIAPI GetFlashRegion (FLASH_ACCESS_PPI *, UINT32 Region, UINT32 *Base, UINT32 *Size)
{
  if (gFlash == nullptr || Base == nullptr || Size == nullptr || Region > FLASH_REGION_ALL) {
    return EFI_INVALID_PARAMETER;
  }
  gFlash->RegionCalls.push_back (Region);
  const std::vector<uint8_t>  &Image = gFlash->Image;
  if (gFlash->Fails || !HasDescriptor (Image)) {
    return EFI_DEVICE_ERROR;
  }
  if (Region == FLASH_REGION_ALL) {
    *Base = 0;
    *Size = (UINT32)Image.size ();
    return EFI_SUCCESS;
  }
  // The map byte counts 16-byte units: 0x04 means offset 0x40.
  uint32_t  Section = ((Dword (Image, 0x14) >> 16) & 0xFF) << 4;
  uint32_t  Entry   = Dword (Image, Section + 4 * Region);
  // Both ends count 4 KiB blocks, the last one inclusive: entry 0x07FF0003 gives 0x3000 to
  // 0x7FFFFF, a size of 0x7FD000.
  uint32_t  First   = (Entry & 0x7FFF) << 12;
  uint32_t  Last    = (((Entry >> 16) & 0x7FFF) << 12) | 0xFFF;
  if (First > Last) {
    return EFI_NOT_FOUND;                     // an unused region
  }
  *Base = First;
  *Size = Last - First + 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadPchStrap (FLASH_ACCESS_PPI *, UINT32 Offset, UINT32 Length, VOID *Buffer)
{
  if (gFlash == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const std::vector<uint8_t>  &Image = gFlash->Image;
  if (gFlash->Fails || !HasDescriptor (Image)) {
    return EFI_DEVICE_ERROR;
  }
  uint32_t  Map     = Dword (Image, 0x18);
  uint32_t  Section = ((Map >> 16) & 0xFF) << 4;
  uint16_t  Bytes   = (uint16_t)(((Map >> 24) & 0xFF) * 4);
  // A zero length asks for the size of the strap section, returned as 16 bits.
  if (Length == 0) {
    std::memcpy (Buffer, &Bytes, sizeof (Bytes));
    return EFI_SUCCESS;
  }
  if ((uint64_t)Offset + Length > Bytes || (uint64_t)Section + Offset + Length > Image.size ()) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy (Buffer, &Image[Section + Offset], Length);
  return EFI_SUCCESS;
}

}  // namespace

FlashAccessStandIn::~FlashAccessStandIn ()
{
  // A newer object may have taken over and must stay in place.
  if (gFlash == this) {
    gFlash = nullptr;
  }
}

void FlashAccessStandIn::Install (PeiCore &Core)
{
  gFlash             = this;
  Ppi                = {};
  Ppi.Revision       = FLASH_ACCESS_PPI_REVISION;
  Ppi.GetFlashRegion = GetFlashRegion;
  Ppi.ReadPchStrap   = ReadPchStrap;
  mDescriptor        = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gFlashAccessPpiGuid, &Ppi };
  Core.InstallPpi (&mDescriptor);
}

}  // namespace emu
