/** @file
  SPD EEPROMs of the memory modules on the PCH SMBus.

  Each EEPROM holds 512 bytes in two 256-byte pages and answers byte reads
  at its own 7-bit address (0x50-0x57): the command byte is the offset in
  the selected page.  The page is chosen for the whole bus by a write to
  one of the two page-select addresses (8-bit 0x6C selects page 0, 0x6E
  page 1; 7-bit 0x36 and 0x37), which every EEPROM on the bus obeys; page 0
  is selected at power-on.  The EEPROMs are write-protected:
  writes to them are acknowledged and change nothing.  Absent addresses do
  not acknowledge (the host model raises its device error).

  Faults a test can inject: a byte that is not acknowledged (FailOffset),
  and an EEPROM that stops answering part way through (StopAfterReads:
  after that many byte reads none is acknowledged, as a module that lost
  contact in its slot), and a byte that is acknowledged but reads back
  with bits flipped (GarbleOffset, GarbleBits: noise on the bus).
  A CRC error under PEC and a host left busy or in use are the host's
  (PchSmbus::CrcErrorNext, LeaveBusy, LeaveInUse).
**/
#ifndef EMU_DEVICES_SPD_EEPROM_H_
#define EMU_DEVICES_SPD_EEPROM_H_

#include <Devices/PchSmbus.h>

#include <cstdint>
#include <vector>

namespace emu {

/// The bus-wide page-select addresses.
class SpdPageSelect : public SmbusTarget {
public:
  static constexpr uint8_t kPage0Address = 0x36;   ///< 8-bit 0x6C
  static constexpr uint8_t kPage1Address = 0x37;   ///< 8-bit 0x6E

  explicit SpdPageSelect (unsigned Page) : mPage (Page) {}
  bool Write (uint8_t Command, const uint8_t *Data, unsigned Count) override;
  bool Read (uint8_t Command, uint8_t *Data, unsigned Count) override { return false; }

  /// The page state both addresses share.
  struct Bus {
    unsigned               Page = 0;
    std::vector<unsigned>  Switches;    ///< pages selected, in order
  };
  Bus  *Shared = nullptr;

private:
  unsigned  mPage;
};

class SpdEeprom : public SmbusTarget {
public:
  static constexpr unsigned kSize = 512;

  SpdEeprom (SpdPageSelect::Bus &Pages, std::vector<uint8_t> Image);
  bool Write (uint8_t Command, const uint8_t *Data, unsigned Count) override { return true; }
  bool Read (uint8_t Command, uint8_t *Data, unsigned Count) override;

  std::vector<uint8_t>   Image;          ///< 512 bytes
  std::vector<uint16_t>  Reads;          ///< offsets read (acknowledged or not), in order
  int                    FailOffset = -1;  ///< this offset is not acknowledged
  int                    StopAfterReads = -1;  ///< reads after this many are not acknowledged
  int                    GarbleOffset = -1;  ///< this offset reads back with GarbleBits flipped (acknowledged)
  uint8_t                GarbleBits = 0;

private:
  SpdPageSelect::Bus  &mPages;
};

/// Creates an SPD EEPROM at a 7-bit address on Host (the page-select
/// addresses come with the first one) and returns it.
SpdEeprom &AttachSpdEeprom (PchSmbus &Host, uint8_t Address, std::vector<uint8_t> Image);
/// The page-select state of Host's bus (null before the first EEPROM).
SpdPageSelect::Bus *SpdPages (PchSmbus &Host);

}  // namespace emu

#endif
