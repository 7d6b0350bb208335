/** @file
  A PE/COFF loader for boot loaders in the boot-service emulator: maps an
  x86-64 PE32+ EFI application, applies its base relocations and runs its
  entry point natively with the EFI calling convention, handing it the
  emulator's system table.

  Refused, with EFI_LOAD_ERROR and nothing run: images that are not PE32+,
  not for x86-64 or not EFI applications; headers, section tables or section
  data outside the file; sections or the entry point outside the image;
  relocation blocks or targets outside the image and relocation kinds other
  than 64-bit absolute ones.

  InstallPeLoader () makes the emulator's LoadImage check boot loaders with
  CheckPeImage and its StartImage run them (after every Dxe ().Reset ()).
**/
#ifndef FW_PE_LOADER_H_
#define FW_PE_LOADER_H_

#include <Uefi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fw::pe {

class MappedImage {
public:
  ~MappedImage ();
  MappedImage (const MappedImage &) = delete;
  MappedImage &operator= (const MappedImage &) = delete;

  uint8_t  *Base () const { return Base_; }
  size_t   Size () const { return Size_; }
  EFI_IMAGE_ENTRY_POINT Entry () const { return Entry_; }
  // Relocation entries applied when the image was mapped.
  size_t   Relocations () const { return Relocations_; }

private:
  friend EFI_STATUS MapPeImage (const std::vector<uint8_t> &, std::unique_ptr<MappedImage> *, std::string *);
  MappedImage () = default;
  uint8_t               *Base_ = nullptr;
  size_t                Size_ = 0;
  EFI_IMAGE_ENTRY_POINT Entry_ = nullptr;
  size_t                Relocations_ = 0;
};

// Checks an image without mapping it; EFI_LOAD_ERROR and a reason when refused.
EFI_STATUS CheckPeImage (const std::vector<uint8_t> &Bytes, std::string *Why = nullptr);
// Checks and maps an image at a base of its own, relocated.
EFI_STATUS MapPeImage (const std::vector<uint8_t> &Bytes, std::unique_ptr<MappedImage> *Image,
                       std::string *Why = nullptr);
// Maps and runs an image: entry (ImageHandle, SystemTable); its status.
EFI_STATUS RunPeImage (const std::vector<uint8_t> &Bytes, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Hooks the loader into the boot-service emulator's LoadImage and StartImage.
void InstallPeLoader ();

}  // namespace fw::pe

#endif
