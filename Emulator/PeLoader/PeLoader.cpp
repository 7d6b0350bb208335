/** @file
  PE/COFF loader for boot loaders (see PeLoader.h).  Structures follow the
  PE/COFF format: DOS header with the offset of the PE signature at 0x3C,
  COFF file header, PE32+ optional header with its data directories, section
  table, and base relocation blocks of 16-bit entries (kind in the top four
  bits, offset in the low twelve).
**/
#include "PeLoader.h"

#include <DxeEmulator.h>

#include <sys/mman.h>

#include <cstring>

namespace fw::pe {

namespace {

// Turns the bytes of a PE32+ file into a relocated, executable mapping and calls its entry point.
// Parse checks the headers and fills a Layout; CopySections and Relocate then rely on those checks
// and do not repeat them. CheckPeImage runs the same steps on a scratch buffer without changing
// any word, while MapPeImage runs them on mapped pages. RunPeImage keeps the mapping for the
// length of the call, and InstallPeLoader connects checking and running to the emulator.
constexpr uint16_t kMachineX64            = 0x8664;
constexpr uint16_t kPe32PlusMagic         = 0x20B;
constexpr uint16_t kSubsystemEfiApp       = 10;
constexpr uint16_t kCharExecutable        = 0x0002;
constexpr uint16_t kCharRelocsStripped    = 0x0001;
constexpr uint32_t kDirectoryBaseReloc    = 5;
constexpr uint16_t kRelocAbsolute         = 0;
constexpr uint16_t kRelocDir64            = 10;
// 256 MiB. The size comes from a 32-bit field in the file, so this limits what an image can make
// the loader allocate.
constexpr size_t   kMaxImageSize          = 256u << 20;
constexpr size_t   kCoffHeaderSize        = 20;
constexpr size_t   kSectionHeaderSize     = 40;
constexpr size_t   kOptionalFixedSize     = 112;   // PE32+ fields before the data directories

// Raw fields locate the section in the file, virtual ones in the mapped image.
struct Section {
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t RawSize;
  uint32_t RawOffset;
};

// What the later steps need from the headers. The ranges have been checked only if Parse returned
// success. Addresses ending in Rva are offsets from the start of the image.
struct Layout {
  uint64_t              ImageBase;
  uint32_t              SizeOfImage;
  uint32_t              SizeOfHeaders;
  uint32_t              EntryRva;
  uint32_t              RelocRva;
  uint32_t              RelocSize;
  bool                  RelocsStripped;
  std::vector<Section>  Sections;
};

// Does no range check, so the caller must have established that the bytes exist. The copy allows
// offsets that are not aligned for T.
template <typename T>
T Read (const std::vector<uint8_t> &Bytes, size_t Offset)
{
  T  Value;
  std::memcpy (&Value, Bytes.data () + Offset, sizeof (T));
  return Value;
}

// Compares by subtraction so the sum cannot wrap. With Offset 0xFFFFFFFFFFFFFFF0 and Size 0x20, an
// addition would give 0x10 and seem to fit. A size of 0 at Offset == Limit fits.
bool Fits (uint64_t Offset, uint64_t Size, uint64_t Limit)
{
  return (Offset <= Limit) && (Size <= Limit - Offset);
}

EFI_STATUS Refuse (std::string *Why, const std::string &Reason)
{
  if (Why != nullptr) {
    *Why = Reason;
  }
  return EFI_LOAD_ERROR;
}

EFI_STATUS Parse (const std::vector<uint8_t> &Bytes, Layout *L, std::string *Why)
{
  size_t  Size = Bytes.size ();

  // 0x40 bytes are just enough for the four-byte field read at 0x3C.
  if ((Size < 0x40) || (Bytes[0] != 'M') || (Bytes[1] != 'Z')) {
    return Refuse (Why, "no DOS header");
  }
  uint32_t  Pe = Read<uint32_t> (Bytes, 0x3C);
  if (!Fits (Pe, 4 + kCoffHeaderSize, Size) || (std::memcmp (Bytes.data () + Pe, "PE\0\0", 4) != 0)) {
    return Refuse (Why, "no PE signature");
  }
  size_t    Coff            = Pe + 4;
  uint16_t  Machine         = Read<uint16_t> (Bytes, Coff);
  uint16_t  SectionCount    = Read<uint16_t> (Bytes, Coff + 2);
  uint16_t  OptionalSize    = Read<uint16_t> (Bytes, Coff + 16);
  uint16_t  Characteristics = Read<uint16_t> (Bytes, Coff + 18);
  if (Machine != kMachineX64) {
    return Refuse (Why, "not an x86-64 image");
  }
  if ((Characteristics & kCharExecutable) == 0) {
    return Refuse (Why, "not an executable image");
  }
  size_t  Optional = Coff + kCoffHeaderSize;
  // With at least 112 bytes present, the fixed fields can be read without further checks; the last
  // one, at offset 108, ends exactly at 112.
  if ((OptionalSize < kOptionalFixedSize) || !Fits (Optional, OptionalSize, Size)) {
    return Refuse (Why, "optional header outside the file");
  }
  if (Read<uint16_t> (Bytes, Optional) != kPe32PlusMagic) {
    return Refuse (Why, "not PE32+");
  }
  if (Read<uint16_t> (Bytes, Optional + 68) != kSubsystemEfiApp) {
    return Refuse (Why, "not an EFI application");
  }
  L->EntryRva       = Read<uint32_t> (Bytes, Optional + 16);
  L->ImageBase      = Read<uint64_t> (Bytes, Optional + 24);
  L->SizeOfImage    = Read<uint32_t> (Bytes, Optional + 56);
  L->SizeOfHeaders  = Read<uint32_t> (Bytes, Optional + 60);
  L->RelocsStripped = (Characteristics & kCharRelocsStripped) != 0;
  uint32_t  DirectoryCount = Read<uint32_t> (Bytes, Optional + 108);
  if ((L->SizeOfImage == 0) || (L->SizeOfImage > kMaxImageSize)) {
    return Refuse (Why, "image size out of range");
  }
  // Both limits are needed because CopySections copies this many bytes from the file into the
  // image.
  if ((L->SizeOfHeaders > Size) || (L->SizeOfHeaders > L->SizeOfImage)) {
    return Refuse (Why, "headers outside the file");
  }
  // The sum is done in 64 bits. Sixteen directories need 112 + 16 * 8 = 240 bytes of optional
  // header.
  if ((DirectoryCount > 16) || (kOptionalFixedSize + (uint64_t)DirectoryCount * 8 > OptionalSize)) {
    return Refuse (Why, "data directories outside the optional header");
  }
  L->RelocRva  = 0;
  L->RelocSize = 0;
  // With five directories or fewer there is no relocation entry, and the zeros above mean no
  // relocations. The entry lies at 112 + 5 * 8 = 152, its size at 156.
  if (DirectoryCount > kDirectoryBaseReloc) {
    L->RelocRva  = Read<uint32_t> (Bytes, Optional + kOptionalFixedSize + kDirectoryBaseReloc * 8);
    L->RelocSize = Read<uint32_t> (Bytes, Optional + kOptionalFixedSize + kDirectoryBaseReloc * 8 + 4);
  }

  // The table follows the optional header by its stated size, which may be larger than the fields
  // read here.
  size_t  Table = Optional + OptionalSize;
  if ((SectionCount == 0) || !Fits (Table, (uint64_t)SectionCount * kSectionHeaderSize, Size)) {
    return Refuse (Why, "section table outside the file");
  }
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    size_t   At = Table + Index * kSectionHeaderSize;
    Section  S;
    S.VirtualSize    = Read<uint32_t> (Bytes, At + 8);
    S.VirtualAddress = Read<uint32_t> (Bytes, At + 12);
    S.RawSize        = Read<uint32_t> (Bytes, At + 16);
    S.RawOffset      = Read<uint32_t> (Bytes, At + 20);
    // A section without file data, such as zero-initialized storage, may carry any offset, since
    // CopySections does not read it.
    if ((S.RawSize != 0) && !Fits (S.RawOffset, S.RawSize, Size)) {
      return Refuse (Why, "section data outside the file");
    }
    // A virtual size of 0 means the raw size counts, the same rule CopySections uses, so what it
    // writes stays within the span checked here. Starting at or after SizeOfHeaders keeps sections
    // from overwriting the headers.
    uint32_t  Span = (S.VirtualSize != 0) ? S.VirtualSize : S.RawSize;
    if ((S.VirtualAddress < L->SizeOfHeaders) || !Fits (S.VirtualAddress, Span, L->SizeOfImage)) {
      return Refuse (Why, "section outside the image");
    }
    L->Sections.push_back (S);
  }
  // Offset 0 is the DOS header, so it cannot be an entry point.
  if ((L->EntryRva == 0) || (L->EntryRva >= L->SizeOfImage)) {
    return Refuse (Why, "entry point outside the image");
  }
  if ((L->RelocSize != 0) && !Fits (L->RelocRva, L->RelocSize, L->SizeOfImage)) {
    return Refuse (Why, "relocations outside the image");
  }
  return EFI_SUCCESS;
}

// Walks the relocation blocks in the mapped image; applies them when
// Delta is given, else only checks them.
EFI_STATUS Relocate (uint8_t *Image, const Layout &L, const uint64_t *Delta, size_t *Applied, std::string *Why)
{
  uint32_t  At  = L.RelocRva;
  // Cannot wrap: Parse has kept the whole range inside SizeOfImage, which is at most 256 MiB.
  uint32_t  End = L.RelocRva + L.RelocSize;

  while (At < End) {
    if (End - At < 8) {
      return Refuse (Why, "truncated relocation block");
    }
    uint32_t  Page;
    uint32_t  BlockSize;
    std::memcpy (&Page, Image + At, 4);
    std::memcpy (&BlockSize, Image + At + 4, 4);
    // A size below 8 would not cover the block's own header, and 0 would keep the walk on the same
    // block forever. An odd size would make the last two-byte entry reach past the block. A valid
    // 12-byte block has two entries.
    if ((BlockSize < 8) || (BlockSize > End - At) || ((BlockSize & 1) != 0)) {
      return Refuse (Why, "relocation block outside the relocation data");
    }
    for (uint32_t Entry = 8; Entry < BlockSize; Entry += 2) {
      uint16_t  Value;
      std::memcpy (&Value, Image + At + Entry, 2);
      uint16_t  Kind   = Value >> 12;
      // Widened to 64 bits so a high page cannot wrap to a low target. With Page 0x2000, the value
      // 0xA123 is kind 10 at target 0x2123.
      uint64_t  Target = (uint64_t)Page + (Value & 0xFFF);
      // These entries pad a block and change nothing, so their target is not checked either.
      if (Kind == kRelocAbsolute) {
        continue;
      }
      if (Kind != kRelocDir64) {
        return Refuse (Why, "relocation kind " + std::to_string (Kind) + " not supported");
      }
      if (!Fits (Target, 8, L.SizeOfImage)) {
        return Refuse (Why, "relocation outside the image");
      }
      if (Delta != nullptr) {
        uint64_t  Word;
        std::memcpy (&Word, Image + Target, 8);
        // Unsigned wrap-around makes this work for an image placed below its preferred base too.
        // Applied must be non-null whenever Delta is.
        Word += *Delta;
        std::memcpy (Image + Target, &Word, 8);
        ++*Applied;
      }
    }
    At += BlockSize;
  }
  return EFI_SUCCESS;
}

// Expects a zero-filled Image of SizeOfImage bytes and a Layout accepted by Parse. Bytes beyond a
// section's file data are not written and so stay zero.
void CopySections (uint8_t *Image, const std::vector<uint8_t> &Bytes, const Layout &L)
{
  std::memcpy (Image, Bytes.data (), L.SizeOfHeaders);
  for (const Section &S : L.Sections) {
    uint32_t  Copy = S.RawSize;
    // File data is often padded past the section's real size: with raw size 0x200 and virtual size
    // 0x1A0, just 0x1A0 bytes are copied.
    if ((S.VirtualSize != 0) && (Copy > S.VirtualSize)) {
      Copy = S.VirtualSize;
    }
    if (Copy != 0) {
      std::memcpy (Image + S.VirtualAddress, Bytes.data () + S.RawOffset, Copy);
    }
  }
}

}  // namespace

MappedImage::~MappedImage ()
{
  // Null when the mapping failed, in which case there is nothing to unmap.
  if (Base_ != nullptr) {
    munmap (Base_, Size_);
  }
}

EFI_STATUS MapPeImage (const std::vector<uint8_t> &Bytes, std::unique_ptr<MappedImage> *Out, std::string *Why)
{
  Layout      L;
  EFI_STATUS  Status = Parse (Bytes, &L, Why);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  std::unique_ptr<MappedImage>  Image (new MappedImage ());
  // Rounded up to whole 4 KiB pages, so 0x2345 becomes 0x3000.
  Image->Size_ = ((size_t)L.SizeOfImage + 0xFFF) & ~(size_t)0xFFF;
  // Anonymous pages start out zeroed, as CopySections requires. They are writable but not yet
  // executable while the image is filled and relocated.
  VOID  *Map   = mmap (nullptr, Image->Size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Map == MAP_FAILED) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Stored before any later step can fail, so each early return below unmaps the pages through the
  // destructor.
  Image->Base_ = (uint8_t *)Map;
  CopySections (Image->Base_, Bytes, L);

  // How far the image lies from its preferred base, modulo 2^64. Without relocations the absolute
  // addresses in it would still refer to ImageBase, so a moved image marked as stripped is
  // refused.
  uint64_t  Delta = (uint64_t)(uintptr_t)Image->Base_ - L.ImageBase;
  if ((Delta != 0) && L.RelocsStripped) {
    return Refuse (Why, "image cannot be moved (relocations stripped)");
  }
  if (L.RelocSize != 0) {
    Status = Relocate (Image->Base_, L, &Delta, &Image->Relocations_, Why);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  // One protection covers the whole image, since code and writable data are not told apart by
  // section. It is changed after relocation, which needs just write access.
  if (mprotect (Image->Base_, Image->Size_, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
    return Refuse (Why, "image pages cannot be made executable");
  }
  Image->Entry_ = (EFI_IMAGE_ENTRY_POINT)(Image->Base_ + L.EntryRva);
  *Out          = std::move (Image);
  return EFI_SUCCESS;
}

EFI_STATUS CheckPeImage (const std::vector<uint8_t> &Bytes, std::string *Why)
{
  Layout      L;
  EFI_STATUS  Status = Parse (Bytes, &L, Why);
  // With no relocation data there is nothing left to check, and Status is already the answer.
  if (EFI_ERROR (Status) || (L.RelocSize == 0)) {
    return Status;
  }
  //
  // The relocation blocks are checked where the loader will read them: in
  // the image as mapped.
  //
  std::vector<uint8_t>  Image (L.SizeOfImage, 0);
  CopySections (Image.data (), Bytes, L);
  // A null Delta means check only: no word is changed and the null counter is not touched.
  return Relocate (Image.data (), L, nullptr, nullptr, Why);
}

EFI_STATUS RunPeImage (const std::vector<uint8_t> &Bytes, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  std::unique_ptr<MappedImage>  Image;
  EFI_STATUS                    Status = MapPeImage (Bytes, &Image);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Image goes out of scope after the entry point returns, which unmaps its pages. Nothing may
  // call or read into the image after that.
  return Image->Entry () (ImageHandle, SystemTable);
}

void InstallPeLoader ()
{
  // The reason for a refusal is dropped here; the emulator gets just the status.
  Dxe ().SetForeignImageChecker ([] (const std::vector<uint8_t> &Bytes) { return CheckPeImage (Bytes); });
  Dxe ().SetForeignImageStarter ([] (const DxeForeignImage &Image) {
    // The bytes are parsed and mapped anew for each start, and the system table is fetched at that
    // moment rather than when the hook is installed.
    return RunPeImage (Image.Bytes, Image.Handle, Dxe ().SystemTable ());
  });
}

}  // namespace fw::pe
