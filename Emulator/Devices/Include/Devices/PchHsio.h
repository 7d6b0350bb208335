/** @file
  The PCH's high-speed I/O (HSIO) lanes: the flexible I/O adapter's lane
  owners and the lane PHYs.

  Lane owners: sideband port 0xCF, registers 0x250, 0x254, 0x258, 0x25C,
  eight 4-bit owner codes each (lane 8k + n in nibble n of register k;
  0 PCI Express, 2 SATA).  The machine description presets them; SetOwner
  changes one lane.

  PHYs: sideband ports 0xEA, 0xE9, 0xA9, 0xA8 and (generation 2 only)
  0xB0, each a plain register file.  A PHY port serves a group of lanes,
  one 0x200-byte register block a lane from offset 0, and holds the
  registers common to the group from 0x8000 up:
    LP:            0xEA lanes 0-5, 0xE9 lanes 6-9, 0xA9 lanes 10-15
    H:             0xEA lanes 0-5, 0xE9 lanes 6-13, 0xA9 lanes 14-21,
                   0xA8 lanes 22-29, 0xB0 lanes 30-33 (generation 2)
  Lane(l, Offset) names a lane's register by that map, so a test can ask
  what a lane holds without knowing which PHY serves it.
**/
#ifndef EMU_DEVICES_PCH_HSIO_H_
#define EMU_DEVICES_PCH_HSIO_H_

#include <Machine/Machine.h>

#include <map>
#include <memory>

namespace emu {

class PchHsio : public Device {
public:
  static constexpr uint8_t  kFiaPort = 0xCF;
  static constexpr uint8_t  kOwnerPcie = 0;
  static constexpr uint8_t  kOwnerSata = 2;

  /// Lp: the LP lane map (else H); Generation2: the H PHY 0xB0 is there.
  PchHsio (bool Lp, bool Generation2);
  void Attach (Machine &M) override;

  /// The register file of a PHY port (0xEA, 0xE9, 0xA9, 0xA8, 0xB0).
  SidebandRegisterFile &Phy (uint8_t Port);
  bool HasPhy (uint8_t Port) const { return mPhys.count (Port) != 0; }

  /// A lane's register (offset inside its 0x200-byte block).
  uint32_t Lane (unsigned Lane, uint32_t Offset);
  void     SetLane (unsigned Lane, uint32_t Offset, uint32_t Value);
  /// The PHY port and block base of a lane; false for a lane the PCH lacks.
  bool LaneBlock (unsigned Lane, uint8_t *Port, uint32_t *Base) const;

  uint8_t Owner (unsigned Lane);
  void    SetOwner (unsigned Lane, uint8_t Code);

private:
  bool  mLp;
  bool  mGeneration2;
  std::map<uint8_t, std::unique_ptr<SidebandRegisterFile>>  mPhys;
};

}  // namespace emu

#endif
