/** @file
  The integrated sensor hub (bus 0, device 19, function 0), on LP and H.
  Its command register is writable.  Whether it exists is the PMC's
  business: the function-disable latch (PchPmcWindows) hides it after a
  global reset.
**/
#ifndef EMU_DEVICES_PCH_ISH_H_
#define EMU_DEVICES_PCH_ISH_H_

#include <Machine/Machine.h>

#include <memory>

namespace emu {

class PchIsh : public Device {
public:
  PchIsh () : Device ("ish") {}
  void Attach (Machine &M) override;
  PciFunction *Function () const { return mFunction.get (); }

private:
  std::shared_ptr<PciFunction>  mFunction;
};

}  // namespace emu

#endif
