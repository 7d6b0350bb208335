/** @file
  Bus-side parts shared by the PCH device models: a PCI function with a
  4 KB configuration space and write masks, and an endpoint of the PCH
  sideband fabric (PCR window accesses and P2SB sideband messages).
**/
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace EmuDevices {

/// A PCI function on bus 0: configuration space with per-byte write masks.
class PciFunctionModel {
public:
  PciFunctionModel (uint8_t Device, uint8_t Function, uint16_t VendorId, uint16_t DeviceId, uint8_t Revision = 0);
  virtual ~PciFunctionModel () = default;

  uint8_t Device () const { return mDevice; }
  uint8_t Function () const { return mFunction; }

  /// Configuration read/write as the bus delivers them (Width 1, 2 or 4).
  virtual uint32_t ConfigRead (uint32_t Offset, uint32_t Width);
  virtual void     ConfigWrite (uint32_t Offset, uint32_t Width, uint32_t Value);

  /// A hidden function answers all ones and takes no writes.
  virtual bool Hidden () const { return false; }

  // Raw access for set-up and assertions (ignores masks and hiding).
  uint32_t Raw (uint32_t Offset, uint32_t Width = 4) const;
  void     SetRaw (uint32_t Offset, uint32_t Width, uint32_t Value);
  void     SetWritable (uint32_t Offset, uint32_t Width, uint32_t Mask);

protected:
  uint8_t  mDevice;
  uint8_t  mFunction;
  uint8_t  mConfig[4096];
  uint8_t  mWriteMask[4096];
};

/// One port of the PCH sideband fabric.
class SidebandPortModel {
public:
  explicit SidebandPortModel (uint8_t Port) : mPort (Port) {}
  virtual ~SidebandPortModel () = default;

  uint8_t Port () const { return mPort; }

  /// Accesses through the PCR window (0xFD000000 | Port << 16 | Offset).
  virtual uint32_t PcrRead (uint32_t Offset, uint32_t Width) = 0;
  virtual void     PcrWrite (uint32_t Offset, uint32_t Width, uint32_t Value) = 0;

  /// A sideband message delivered by the P2SB engine; returns the 2-bit
  /// response status (0 success, 1 unsupported).  Private-register read and
  /// write (6, 7) reach the PCR registers by default.
  virtual uint8_t Message (uint8_t Opcode, uint32_t Offset, uint16_t RoutingId, uint32_t &Data);

protected:
  uint8_t  mPort;
};

/// A sideband port that is a plain register file (fabric segments, DMI,
/// FIA, serial-I/O configuration, the fence register's port).
class RegisterFilePortModel : public SidebandPortModel {
public:
  struct Write {
    uint32_t  Offset;
    uint32_t  Width;
    uint32_t  Value;
  };

  explicit RegisterFilePortModel (uint8_t Port) : SidebandPortModel (Port) {}

  uint32_t PcrRead (uint32_t Offset, uint32_t Width) override;
  void     PcrWrite (uint32_t Offset, uint32_t Width, uint32_t Value) override;

  uint32_t Reg (uint32_t Offset) const;
  void     SetReg (uint32_t Offset, uint32_t Value) { mRegs[Offset & ~3U] = Value; }

  std::vector<Write>  Writes;  ///< every PCR write, in order

protected:
  std::map<uint32_t, uint32_t>  mRegs;
};

}  // namespace EmuDevices
