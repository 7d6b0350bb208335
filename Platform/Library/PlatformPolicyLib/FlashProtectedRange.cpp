/** @file
  GetFlashProtectedRangePages: the 4 KB pages a flash range descriptor of
  the post-memory policy protects.
**/
#include <Library/PlatformPolicyLib.h>

namespace {

// Turns a flash range descriptor into the numbers of its first and last 4 KB pages, both
// inclusive. Kind 0 takes Offset as an absolute address and kind 2 counts it from the BIOS
// region's base. The other accepted kinds cover a whole region and ignore Offset and Length. The
// outputs are written only on success.
constexpr UINT8   kKindAbsolute   = 0;
constexpr UINT8   kKindBiosOffset = 2;
constexpr UINT8   kKindLastRegion = 5;
constexpr UINT32  kPageShift      = 12;

}  // namespace

EFI_STATUS
EFIAPI
GetFlashProtectedRangePages (
  IN FLASH_ACCESS_PPI  *Flash,
  IN UINT8             Kind,
  IN UINT32            Offset,
  IN UINT32            Length,
  OUT UINT16           *BasePage,
  OUT UINT16           *LimitPage
  )
{
  if ((BasePage == nullptr) || (LimitPage == nullptr) || (Kind > kKindLastRegion)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT64  First;
  UINT64  Last;
  if (Kind == kKindAbsolute) {
    if (Length == 0) {
      return EFI_INVALID_PARAMETER;
    }

    First = Offset;
    // The 64-bit sum cannot wrap, and the -1 gives the last byte: 0x3000 + 0x2000 ends at 0x4FFF,
    // page 4 rather than 5.
    Last  = (UINT64)Offset + Length - 1;
  } else {
    UINT32  RegionBase = 0;
    UINT32  RegionSize = 0;
    if (Flash == nullptr) {
      return EFI_NOT_FOUND;
    }

    // Region numbers are one below the kind, so kind 2 asks for region 1.
    EFI_STATUS  Status = Flash->GetFlashRegion (Flash, (UINT32)Kind - 1, &RegionBase, &RegionSize);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    if (Kind == kKindBiosOffset) {
      if (Length == 0) {
        return EFI_INVALID_PARAMETER;
      }

      First = (UINT64)RegionBase + Offset;
      Last  = (UINT64)RegionBase + Offset + Length - 1;
    } else {
      //
      // The whole region, up to and including its last page.
      //
      if (RegionSize == 0) {
        return EFI_NOT_FOUND;
      }

      First = RegionBase;
      Last  = (UINT64)RegionBase + RegionSize - 1;
    }
  }

  *BasePage  = (UINT16)(First >> kPageShift);
  *LimitPage = (UINT16)(Last >> kPageShift);
  return EFI_SUCCESS;
}
