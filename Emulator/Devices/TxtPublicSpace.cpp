/** @file
  The trusted-execution public register space.
**/
#include <Devices/TxtPublicSpace.h>

namespace emu {

void
TxtPublicSpace::Attach (Machine &M)
{
  Device::Attach (M);
  M.MapMmio (kBase, 0x10000, this, "txt-public");
}

}  // namespace emu
