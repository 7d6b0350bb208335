/** @file
  ApplyBoardClockRequests: the board's clock-request wiring in the
  post-memory policy.  Root ports 5, 3, 9 and 1 (counted from 1) use clock
  requests 0, 1, 3 and 5; the LAN controller uses clock request 1.
**/
#include <Library/PlatformPolicyLib.h>

#include <Guid/PostMemPolicyBlocks.h>
#include <Library/BaseLib.h>

namespace {

// Rewrites clock-request bits inside blocks already present in the policy table, first for the
// listed root ports and then for the LAN controller. A block that FindPolicyBlock does not find is
// skipped and the result is still success. PeiServices and BoardId do not affect the outcome.
constexpr UINT32  kClockRequestValid = BIT11;
constexpr UINT32  kClockRequestShift = 12;
constexpr UINT32  kClockRequestMask  = 0xF000;

struct ROOT_PORT_CLOCK {
  UINT8  Port;          ///< counted from 1
  UINT8  ClockRequest;
};

constexpr ROOT_PORT_CLOCK  kRootPortClocks[] = { { 5, 0 }, { 3, 1 }, { 9, 3 }, { 1, 5 } };

}  // namespace

EFI_STATUS
EFIAPI
ApplyBoardClockRequests (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN POLICY_BLOCK_TABLE      *Table,
  IN UINT16                  BoardId
  )
{
  PCH_PCIE_RP_BLOCK  *RootPorts = nullptr;
  VOID               *Lan       = nullptr;

  if (!EFI_ERROR (FindPolicyBlock (Table, &gPchPcieRpBlockGuid, (VOID **)&RootPorts))) {
    for (CONST ROOT_PORT_CLOCK &Clock : kRootPortClocks) {
      // Ports count from 1 and the array from 0, so port 5 is element 4.
      UINT32  *Options = &RootPorts->Port[Clock.Port - 1].Options;
      UINT32  Value    = ReadUnaligned32 (Options);
      // The old request number is cleared first, or its bits would mix with the new one. Port 9
      // with request 3 gets 0x3000 | 0x800 = 0x3800.
      Value = (Value & ~kClockRequestMask) | kClockRequestValid | ((UINT32)Clock.ClockRequest << kClockRequestShift);
      WriteUnaligned32 (Options, Value);
    }
  }

  if (!EFI_ERROR (FindPolicyBlock (Table, &gPchLanBlockGuid, &Lan))) {
    UINT32  *Options = (UINT32 *)((UINT8 *)Lan + 0x1C);
    WriteUnaligned32 (Options, (ReadUnaligned32 (Options) & ~(UINT32)(BIT8 | BIT10 | BIT11)) | BIT7 | BIT9);
  }

  return EFI_SUCCESS;
}
