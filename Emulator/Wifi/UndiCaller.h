// The network stack's side of a software UNDI, for tests: finds the entry
// point through NII 3.1 and the !PXE structure and issues command
// descriptor blocks to it, as the firmware's Simple Network layer does.
#ifndef EMULATOR_WIFI_UNDI_CALLER_H_
#define EMULATOR_WIFI_UNDI_CALLER_H_

#include <cstdint>
#include <vector>

#include <Uefi.h>
#include <Protocol/NetworkInterfaceIdentifier.h>

namespace fwemu {

class UndiCaller {
public:
  explicit UndiCaller (const EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii);

  /// The !PXE structure the NII points to.
  const PXE_SW_UNDI *Pxe () const { return Structure; }

  /// Issues a CDB as given (StatCode and StatFlags included) and returns it
  /// as the UNDI left it.
  PXE_CDB Issue (PXE_CDB Cdb) const;
  /// Issues a fresh CDB for this interface.
  PXE_CDB Issue (uint16_t OpCode, uint16_t OpFlags = 0, void *Cpb = nullptr, uint16_t CpbSize = 0, void *Db = nullptr,
                 uint16_t DbSize = 0) const;

  /// START with a 3.1 start block, INITIALIZE with MemoryLength bytes of
  /// host memory (kept by the caller), SHUTDOWN, STOP.
  PXE_CDB Start () const;
  PXE_CDB Initialize (uint32_t MemoryLength = 0x20000);
  PXE_CDB Shutdown () const { return Issue (PXE_OPCODE_SHUTDOWN); }
  PXE_CDB Stop () const { return Issue (PXE_OPCODE_STOP); }
  uint16_t State () const;

  uint16_t IfNum;

private:
  const PXE_SW_UNDI     *Structure;
  std::vector<uint8_t>  HostMemory;
};

}  // namespace fwemu

#endif
