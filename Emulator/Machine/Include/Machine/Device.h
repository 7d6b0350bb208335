/** @file
  The device plug-in API of the machine model.

  A device model is a C++ object derived from emu::Device.  It is added to a
  machine with Machine::AddDevice, which calls its Attach once; Attach is
  where the device claims what it decodes:

    - port I/O ranges and MMIO ranges with Machine::MapIo / Machine::MapMmio
      (a RegionHandler, or a pair of lambdas, answers the accesses; offsets
      are relative to the range base; widths are 1, 2, 4 or 8 bytes);
    - PCI functions with Machine::AddPciFunction (an emu::PciFunction or a
      subclass; its BARs decode MMIO/I/O wherever firmware programs them,
      while the function's command register enables decoding);
    - PCH sideband (private configuration) ports with
      Machine::AttachSidebandPort (an emu::SidebandTarget; both the MMIO
      sideband window and the P2SB sideband message engine reach it);
    - CPU state through Machine::Cpu (CPUID leaves, MSRs with write masks,
      lock bits and write hooks).

  Rules of the house:
    - A device enforces its hardware's rules (busy bits that clear after a
      while, write-1-to-clear status, doorbells, locks) and keeps the state
      a test wants to assert on (flash contents, link state, messages it
      received) behind accessors of its own.  Tests assert on that state,
      not on the module's write sequence.
    - Time: a device that needs time reads fw::VirtualClock::Instance ()
      (NowNs) and, for work due later, registers a fw::ClockListener.  A
      register read that is itself a time source (a counter) should call
      Machine::TimeSourceRead () so polling loops on it make progress.
    - Failures of firmware that a real machine would punish (a #GP, a bus
      hang) are reported with Machine::Fail (message naming the address),
      which ends the test with that message.
    - Machine::Log () records every access with the name of the region or
      device that claimed it (time-source reads excepted), so a test can
      check, for example, that nothing touched a device at all.
**/
#ifndef EMU_MACHINE_DEVICE_H_
#define EMU_MACHINE_DEVICE_H_

#include <cstdint>
#include <functional>
#include <string>

namespace emu {

class Machine;

enum class ResetKind {
  Cold,       // power cycle: every device back to its power-on state
  Warm,       // platform reset keeping the always-on state
  CpuOnly,    // processor reset (0xCF9 bit 2 without bits 1 and 3)
  Global,     // PCH global reset (cold, also resets the ME)
  Shutdown
};

const char *ResetKindName (ResetKind Kind);

//
// Answers the accesses to one mapped range.
//
class RegionHandler {
public:
  virtual ~RegionHandler () = default;
  virtual uint64_t Read (uint64_t Offset, unsigned Width) = 0;
  virtual void     Write (uint64_t Offset, unsigned Width, uint64_t Value) = 0;
};

using ReadFn  = std::function<uint64_t (uint64_t Offset, unsigned Width)>;
using WriteFn = std::function<void (uint64_t Offset, unsigned Width, uint64_t Value)>;

//
// A RegionHandler made of two lambdas (either may be empty: reads then
// return all ones, writes are dropped).
//
class LambdaRegion : public RegionHandler {
public:
  LambdaRegion (ReadFn Read, WriteFn Write) : mRead (std::move (Read)), mWrite (std::move (Write)) {}
  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

private:
  ReadFn   mRead;
  WriteFn  mWrite;
};

//
// Plain little-endian register storage, handy as a device's register file.
//
class RegisterBlock : public RegionHandler {
public:
  explicit RegisterBlock (size_t Size);
  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;
  uint8_t *Bytes () { return mBytes.data (); }
  size_t   Size () const { return mBytes.size (); }
  uint32_t Get32 (uint64_t Offset) const;
  void     Set32 (uint64_t Offset, uint32_t Value);

private:
  std::basic_string<uint8_t>  mBytes;
};

class Device {
public:
  explicit Device (std::string Name) : mName (std::move (Name)) {}
  virtual ~Device () = default;
  Device (const Device &)            = delete;
  Device &operator= (const Device &) = delete;

  const std::string &Name () const { return mName; }

  // Called once by Machine::AddDevice: claim ranges, functions, ports.
  virtual void Attach (Machine &M) { mMachine = &M; }
  // Called on every platform reset the firmware triggers, after it is
  // recorded: return to the state that reset leaves.
  virtual void Reset (ResetKind Kind) {}

  Machine *GetMachine () const { return mMachine; }

protected:
  Machine  *mMachine = nullptr;

private:
  std::string  mName;
};

}  // namespace emu

#endif
