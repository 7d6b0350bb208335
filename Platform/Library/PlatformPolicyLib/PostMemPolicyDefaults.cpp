/** @file
  Default loaders of the post-memory table's system-agent list that the
  platform library holds: SA_MISC_BLOCK (subsystem ids and options) and
  PCIE_PEG_BLOCK (per-port bytes of the three PEG ports).
**/
#include <Library/PlatformPolicyLib.h>

#include <Guid/PostMemPolicyBlocks.h>
#include <Library/BaseLib.h>

namespace {

constexpr UINTN  kSaMiscOptions          = 0x1C;
constexpr UINTN  kSaMiscSubsystemVendor  = 0x20;
constexpr UINTN  kSaMiscSubsystemId      = 0x22;
constexpr UINTN  kPegPortEnable          = 0x21;    ///< one byte per PEG port
constexpr UINTN  kPegPortOption24        = 0x24;
constexpr UINTN  kPegPortOption27        = 0x27;
constexpr UINTN  kPegPortNumber          = 0x2E;    ///< UINT16 per PEG port
constexpr UINT32 kPegPorts               = 3;

}  // namespace

VOID
EFIAPI
LoadSaMiscDefaults (
  IN VOID  *Block
  )
{
  UINT8  *Bytes = (UINT8 *)Block;

  WriteUnaligned16 ((UINT16 *)(Bytes + kSaMiscSubsystemVendor), 0x8086);
  WriteUnaligned16 ((UINT16 *)(Bytes + kSaMiscSubsystemId), 0x2015);
  UINT32  Options = ReadUnaligned32 ((UINT32 *)(Bytes + kSaMiscOptions));
  WriteUnaligned32 ((UINT32 *)(Bytes + kSaMiscOptions), (Options & ~(UINT32)BIT4) | BIT5);
}

VOID
EFIAPI
LoadPciePegDefaults (
  IN VOID  *Block
  )
{
  UINT8  *Bytes = (UINT8 *)Block;

  for (UINT32 Port = 0; Port < kPegPorts; Port++) {
    Bytes[kPegPortEnable + Port]   = 1;
    Bytes[kPegPortOption24 + Port] = 0xFF;
    Bytes[kPegPortOption27 + Port] = 0x4B;
    WriteUnaligned16 ((UINT16 *)(Bytes + kPegPortNumber + 2 * Port), (UINT16)(Port + 1));
  }
}
