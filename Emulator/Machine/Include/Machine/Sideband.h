/** @file
  The PCH sideband fabric: per-port register files reached through the
  sideband MMIO window (SBREG, P2SB BAR 0x10, 0xFD000000 | port << 16 |
  offset) and through the P2SB sideband message engine (P2SB configuration
  0xD0-0xDC).

  Every port is a SidebandTarget.  Ports nobody attached get a default
  SidebandRegisterFile on first use, so firmware writes land somewhere a
  test can read back.  A device model that owns a port (GPIO community,
  PMC, ...) attaches its own target with Machine::AttachSidebandPort.
**/
#ifndef EMU_MACHINE_SIDEBAND_H_
#define EMU_MACHINE_SIDEBAND_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emu {

// Opcodes of the P2SB sideband message engine.
enum SidebandOpcode : uint8_t {
  kSbMemRead     = 0x00,
  kSbMemWrite    = 0x01,
  kSbCfgRead     = 0x04,
  kSbCfgWrite    = 0x05,
  kSbPrivRead    = 0x06,
  kSbPrivWrite   = 0x07,
  kSbGpioLockUnlock = 0x13,
};

struct SidebandMessage {
  uint8_t   Port;
  uint32_t  Offset;       // address bits 0-15 plus the extended address << 16
  uint8_t   Opcode;
  uint8_t   FunctionId;   // routing id bits 0-7
  uint8_t   Bar;          // routing id bits 8-10
  uint32_t  Data;         // write data in, read data out
};

class SidebandTarget {
public:
  virtual ~SidebandTarget () = default;
  // Register access through the MMIO window (private configuration space).
  virtual uint32_t Read (uint32_t Offset, unsigned Width) = 0;
  virtual void     Write (uint32_t Offset, unsigned Width, uint32_t Value) = 0;
  // A message from the P2SB engine.  Returns the response status (0 =
  // success, 1 = unsuccessful, 2 = powered down, 3 = multicast mixed).
  // The default: private and memory opcodes and GPIO lock go to
  // Read/Write (32 bits), configuration opcodes to a per-function space.
  virtual uint8_t  Message (SidebandMessage &Msg);

private:
  std::map<uint32_t, uint32_t>  mCfg;   // (fid << 16 | offset) -> value
};

// Plain register file: 64 KB of little-endian bytes, all zero at power-on
// unless preset, with an optional read-only mask per dword.
class SidebandRegisterFile : public SidebandTarget {
public:
  uint32_t Read (uint32_t Offset, unsigned Width) override;
  void     Write (uint32_t Offset, unsigned Width, uint32_t Value) override;

  uint32_t Get32 (uint32_t Offset) const;
  void     Set32 (uint32_t Offset, uint32_t Value);
  void     SetReadOnly (uint32_t Offset, uint32_t Mask) { mReadOnly[Offset & ~3u] = Mask; }

private:
  std::map<uint32_t, uint32_t>  mDwords;
  std::map<uint32_t, uint32_t>  mReadOnly;
};

}  // namespace emu

#endif
