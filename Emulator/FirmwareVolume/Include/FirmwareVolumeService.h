/** @file
  The firmware's volume services on the host: Firmware Volume 2 handles over
  volume images, and the DXE services ProcessFirmwareVolume and Dispatch.

  A dispatched driver file runs what the test or the runner registered for
  its GUID (typically loading and starting a module image in the emulator).
**/
#ifndef FW_FIRMWARE_VOLUME_SERVICE_H_
#define FW_FIRMWARE_VOLUME_SERVICE_H_

#include <Uefi.h>
#include <Guid/DxeServices.h>
#include <Protocol/FirmwareVolume2.h>
#include <FirmwareVolumeParser.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fw::fv {

struct ProcessedVolume {
  uint64_t    Address;   // where the caller's volume lay
  uint64_t    Length;
  EFI_HANDLE  Handle;    // NULL when the call failed
  EFI_STATUS  Status;
};

struct DispatchedDriver {
  GUID        Name;
  bool        Known;     // a runner was registered for it
  EFI_STATUS  Status;    // the runner's result
};

class FirmwareVolumeService {
public:
  // Installs the DXE services table in the system table's configuration
  // table.  One service per process at a time.
  explicit FirmwareVolumeService (EFI_SYSTEM_TABLE *SystemTable);
  ~FirmwareVolumeService ();

  FirmwareVolumeService (const FirmwareVolumeService &) = delete;
  FirmwareVolumeService &operator= (const FirmwareVolumeService &) = delete;

  // A volume of the platform's flash: a new handle with Firmware Volume 2
  // and a memory-mapped device path.  Its drivers are not dispatched.
  EFI_STATUS InstallVolume (const std::vector<uint8_t> &Image, EFI_HANDLE *Handle = nullptr);

  // What a dispatched driver file of this GUID runs.
  void RegisterDriver (const GUID &Name, std::function<EFI_STATUS ()> Run);

  // Makes the next ProcessFirmwareVolume / Dispatch return Status.
  void FailNextProcess (EFI_STATUS Status);
  void FailNextDispatch (EFI_STATUS Status);

  const std::vector<ProcessedVolume>  &Processed () const { return Processed_; }
  const std::vector<DispatchedDriver> &Dispatched () const { return Dispatched_; }
  unsigned                             DispatchCalls () const { return DispatchCalls_; }

  DXE_SERVICES *Table () { return &Table_; }

  struct Volume;

private:
  EFI_STATUS ProcessFirmwareVolume (const VOID *Header, UINTN Size, EFI_HANDLE *Handle);
  EFI_STATUS Dispatch ();
  EFI_STATUS AddVolume (const uint8_t *Data, size_t Size, bool FromDispatcher, EFI_HANDLE *Handle);

  static EFI_STATUS EFIAPI ThunkProcess (IN CONST VOID *Header, IN UINTN Size, OUT EFI_HANDLE *Handle);
  static EFI_STATUS EFIAPI ThunkDispatch (VOID);
  static EFI_STATUS EFIAPI ThunkSchedule (IN EFI_HANDLE Handle, IN CONST EFI_GUID *Name);

  EFI_SYSTEM_TABLE                                    *SystemTable_;
  DXE_SERVICES                                        Table_;
  std::vector<std::unique_ptr<Volume>>                Volumes_;
  std::vector<std::pair<GUID, std::function<EFI_STATUS ()>>> Drivers_;
  std::vector<ProcessedVolume>                        Processed_;
  std::vector<DispatchedDriver>                       Dispatched_;
  EFI_STATUS                                          FailProcess_  = EFI_SUCCESS;
  EFI_STATUS                                          FailDispatch_ = EFI_SUCCESS;
  unsigned                                            DispatchCalls_ = 0;
  bool                                                Dispatching_   = false;
};

}  // namespace fw::fv

#endif
