/** @file
  A Super-I/O chip on the LPC bus behind the PCH.

  The chip answers I/O cycles in its windows (each a run of plain byte
  registers: a UART's scratch register at +7, the parallel port's data
  register at +0, the configuration index/data pair, a hardware-monitor
  block).  A cycle reaches it only when the PCH forwards it to the LPC bus,
  which takes two decoders that agree:
    - the LPC bridge (0:31.0): I/O decode ranges 0x80 (bits 2:0 COM A,
      6:4 COM B: 0x3F8, 0x2F8, 0x220, 0x228, 0x238, 0x2E8, 0x338, 0x3E8;
      bits 9:8 LPT: 0x378, 0x278, 0x3BC; bit 12 FDD: 0x3F0, 0x370), the
      enables 0x82 (bit 0 COM A, 1 COM B, 2 LPT, 3 FDD, 8 0x200-0x207,
      9 0x208-0x20F, 10 0x60/0x64, 11 0x62/0x66, 12 0x2E/0x2F, 13 0x4E/0x4F)
      and the generic ranges 0x84-0x90 (bit 0 enable, bits 15:2 base,
      bits 23:18 the address bits 7:2 to ignore);
    - their mirror on the DMI side (sideband port 0xEF: 0x2770 decode,
      0x2774 enables, 0x2730-0x273C generic ranges), read through whatever
      owns the port (the DMI link model, or the plain register file).
  Elsewhere reads float to all ones and writes are lost (counted).
**/
#ifndef EMU_DEVICES_SUPER_IO_H_
#define EMU_DEVICES_SUPER_IO_H_

#include <Machine/Machine.h>

#include <map>
#include <string>
#include <vector>

namespace emu {

class SuperIo : public Device {
public:
  struct Window {
    std::string  Name;
    uint16_t     Base;
    uint16_t     Length;
  };

  /// The fixed decode registers and generic ranges of one decoder.
  struct Decoder {
    uint16_t  Decode = 0;
    uint16_t  Enables = 0;
    uint32_t  Generic[4] = {};
  };

  explicit SuperIo (std::vector<Window> Windows);
  void Attach (Machine &M) override;

  /// Whether a decoder with these registers claims the I/O port.
  static bool Decodes (const Decoder &D, uint16_t Port);
  /// The LPC bridge's decoder and its DMI mirror as they stand.
  Decoder LpcDecoder () const;
  Decoder DmiDecoder () const;
  /// Whether the PCH forwards a cycle at Port to the chip now.
  bool    Forwarded (uint16_t Port) const;

  /// The byte register at Port (test access, no decoding).
  uint8_t  Peek (uint16_t Port) const;
  unsigned LostCycles () const { return mLost; }

private:
  uint64_t Access (uint16_t Port, unsigned Width, bool IsWrite, uint64_t Value);

  std::vector<Window>          mWindows;
  std::map<uint16_t, uint8_t>  mBytes;
  unsigned                     mLost = 0;
};

}  // namespace emu

#endif
