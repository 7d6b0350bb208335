/** @file
  The integrated sensor hub.
**/
#include <Devices/PchIsh.h>

namespace emu {

void
PchIsh::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("ish", 0x8086, 0x9D35, 0x118000, 0x21);
  mFunction->SetRwMask (0x04, 2, 0x0006);
  M.AddPciFunction (0, 19, 0, mFunction);
}

}  // namespace emu
