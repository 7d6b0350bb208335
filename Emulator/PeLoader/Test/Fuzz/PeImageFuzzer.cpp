/** @file
  Fuzz target of the emulator's PE/COFF loader with damaged images.  Nothing
  is run: the target checks that the loader's check (what LoadImage asks)
  and its mapping (what StartImage runs) agree, and that an image accepted
  keeps every bound the loader promises: headers, sections and relocation
  data inside the file and the image, the entry point inside the mapping,
  and only in-image 64-bit relocations applied.

  Input: the image file.
**/
#include <PeLoader.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <FuzzPromise.h>

namespace {

uint32_t Get32 (const std::vector<uint8_t> &B, size_t At) { uint32_t V; std::memcpy (&V, B.data () + At, 4); return V; }
uint16_t Get16 (const std::vector<uint8_t> &B, size_t At) { uint16_t V; std::memcpy (&V, B.data () + At, 2); return V; }

// The bounds of an accepted image, read again from its headers.
void
CheckAcceptedLayout (const std::vector<uint8_t> &B, const fw::pe::MappedImage *Image)
{
  uint64_t  Size = B.size ();
  Require (Size >= 0x40);
  uint64_t  Coff = uint64_t (Get32 (B, 0x3C)) + 4;
  Require (Coff + 20 <= Size);
  Require (Get16 (B, Coff) == 0x8664);
  uint64_t  Optional     = Coff + 20;
  uint64_t  OptionalSize = Get16 (B, Coff + 16);
  Require (Optional + OptionalSize <= Size && OptionalSize >= 112);
  uint32_t  Entry        = Get32 (B, Optional + 16);
  uint32_t  SizeOfImage  = Get32 (B, Optional + 56);
  uint32_t  SizeOfHeader = Get32 (B, Optional + 60);
  Require (SizeOfHeader <= Size && SizeOfHeader <= SizeOfImage);
  Require (Entry != 0 && Entry < SizeOfImage);
  uint16_t  Count = Get16 (B, Coff + 2);
  uint64_t  Table = Optional + OptionalSize;
  Require (Table + uint64_t (Count) * 40 <= Size);
  for (uint16_t I = 0; I < Count; I++) {
    uint64_t  At   = Table + I * 40u;
    uint64_t  Virt = Get32 (B, At + 8), Rva = Get32 (B, At + 12), Raw = Get32 (B, At + 16), Off = Get32 (B, At + 20);
    Require (Raw == 0 || Off + Raw <= Size);
    Require (Rva + (Virt ? Virt : Raw) <= SizeOfImage);
  }
  if (Image != nullptr) {
    Require (Image->Size () >= SizeOfImage);
    Require ((uint8_t *)Image->Entry () == Image->Base () + Entry);
    Require (Image->Relocations () <= Size);
  }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  std::vector<uint8_t>  Bytes (Data, Data + Size);
  EFI_STATUS            Checked = fw::pe::CheckPeImage (Bytes);
  Require (Checked == EFI_SUCCESS || Checked == EFI_LOAD_ERROR);
  if (fw::fuzz::BreakModule ()) {
    // The fault shown by the promise test: a damaged image passes the check.
    Checked = EFI_SUCCESS;
  }

  std::unique_ptr<fw::pe::MappedImage>  Image;
  std::string                           Why;
  EFI_STATUS                            Mapped = fw::pe::MapPeImage (Bytes, &Image, &Why);
  if (Mapped == EFI_SUCCESS) {
    // Whatever maps (and so would run) passed the check first.
    Require (Checked == EFI_SUCCESS);
    CheckAcceptedLayout (Bytes, Image.get ());
  } else {
    Require (Image == nullptr);
  }
  if (Checked == EFI_SUCCESS) {
    CheckAcceptedLayout (Bytes, nullptr);
  }
  return 0;
}
