/** @file
  The PCH's I/O APIC: a 4 KB window at 0xFEC00000, moved by the P2SB's
  range select (configuration 0x64: with bit 8 set, the low byte selects
  0xFEC00000 | byte << 12), with an index register at +0x00 and a data
  window at +0x10.
    index 0  id: bits 24-31 read-write;
    index 1  version: bits 0-7 the version (0x20), bits 16-23 the last
             redirection entry (firmware sets the entry count: 0x17 for
             24, 0x77 for 120);
    index 0x10 + 2n, 0x11 + 2n  redirection entries, plain read-write.
  A reset puts the id and entry count back to their defaults.
**/
#ifndef EMU_DEVICES_PCH_IO_APIC_H_
#define EMU_DEVICES_PCH_IO_APIC_H_

#include <Machine/Machine.h>

#include <map>

namespace emu {

class PchIoApic : public Device {
public:
  static constexpr uint64_t kDefaultBase = 0xFEC00000ULL;

  PchIoApic () : Device ("io-apic") {}
  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  uint8_t  Id () const { return (uint8_t)(mId >> 24); }
  unsigned Entries () const { return ((mVersion >> 16) & 0xFF) + 1; }
  uint64_t Base () const { return mBase; }

private:
  void     Follow ();
  uint32_t ReadRegister () const;
  void     WriteRegister (uint32_t Value);

  PciFunction                  *mP2sb = nullptr;
  int                          mRegion = 0;
  uint64_t                     mBase = 0;
  uint32_t                     mIndex = 0;
  uint32_t                     mId = 0;
  uint32_t                     mVersion = 0x00170020;
  std::map<uint32_t, uint32_t> mRedirection;
};

}  // namespace emu

#endif
