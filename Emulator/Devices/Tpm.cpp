/** @file
  The TPM's locality-0 registers of the ME handshake.
**/
#include <Devices/Tpm.h>

#include <climits>

namespace emu {

// Maps a register page whose handshakes advance with the number of reads, not with time. A write
// starts an access request or a busy period, later reads of the matching register count it down,
// and values written to 0x80 are collected in order.
void
Tpm::Attach (Machine &M)
{
  Device::Attach (M);
  M.MapMmio (kBase, 0x1000, this, "tpm");
}

uint64_t
Tpm::Read (uint64_t Offset, unsigned Width)
{
  mAccesses++;
  switch (Offset) {
    case 0x00:
      // With mGrantLeft at 2 the second read grants; 0 and 1 both grant on the first.
      if (mRequested && !NeverGrants && (mGrantLeft == 0 || --mGrantLeft == 0)) {
        Access     = (Access | 0x82) & ~0x1Cu;
        mRequested = false;
      }
      return Access;
    case 0x40:
      if (mRequestBusy > 0 && !StuckBusy) {
        mRequestBusy--;
      }
      return mRequestBusy > 0 ? 1 : 0;
    case 0x44:
      return ControlStatus;
    case 0x4C:
      if (mStartBusy > 0 && !StuckBusy) {
        mStartBusy--;
      }
      return mStartBusy > 0 ? 1 : 0;
    default:
      return 0;
  }
}

void
Tpm::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  mAccesses++;
  switch (Offset) {
    case 0x08:
      if ((Value & 1) != 0) {
        mRequested = true;
        mGrantLeft = GrantReads;
      }
      break;
    case 0x40:
      if ((Value & 1) != 0) {
        // One is added because a read decrements before it reports: BusyReads of 2 gives two busy
        // reads, then 0.
        mRequestBusy = BusyReads + 1;
      }
      break;
    case 0x4C:
      if ((Value & 3) == 3) {
        mStartBusy = BusyReads + 1;
      }
      break;
    case 0x80:
      mData.push_back ((uint32_t)Value);
      break;
    default:
      break;
  }
}

}  // namespace emu
