// Firmware services around the emulated network that the connection
// manager uses: HII Config Routing with the older IPv4 configuration
// driver's per-interface blocks, the CPU architectural protocol's timer, the
// firmware's wireless connection manager, and presence-only interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Protocol/Cpu.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/WlanConnectManager.h>

#include "EmuNet/Network.h"

namespace EmuNet {

// The older IPv4 configuration driver's block, as it crosses HII (264 bytes).
inline constexpr size_t kNicIp4BlockSize = 0x108;
inline constexpr size_t kNicIp4RoutesOffset = 72;

// HII Config Routing over the older IPv4 configuration driver: one block per
// interface that offers the older configuration (NicConfig::OlderConfig),
// reached by the request string GUID=..&NAME=EfiNicIp4ConfigVariable&PATH=
// <the owner's device path>&OFFSET=0&WIDTH=108.  Each such interface gets
// an owner handle with HII Config Access and a device path ending in the
// driver's vendor node, which has the interface's Managed Network service
// binding open as a child controller.  Writing a block whose source is 0
// starts DHCP on the interface; reading one gives the interface's current
// address and routes.
class NicIp4ConfigHii {
 public:
  // With Decoys, each interface first gets a handle that is an owner in
  // every way but one: its device path ends in a vendor node of another
  // GUID.
  explicit NicIp4ConfigHii(Network &Net, bool Decoys = false);
  ~NicIp4ConfigHii();

  // The request string that reaches the block of Nic, built here
  // independently of the firmware (lower-case hex throughout).
  std::u16string RequestFor(const Nic &N) const;
  EFI_HANDLE OwnerOf(const Nic &N) const;

  // What the firmware asked and wrote.
  std::vector<std::u16string> ExtractRequests;
  std::vector<std::vector<uint8_t>> WrittenBlocks;

  // Fault injection: the route count written into extracted blocks.
  std::optional<uint32_t> ForcedRouteCount;
  bool FailExtract = false;

  // Used by the table functions.
  EFI_STATUS Extract(const CHAR16 *Request, CHAR16 **Progress, CHAR16 **Results);
  EFI_STATUS Route(const CHAR16 *Configuration, CHAR16 **Progress);
  EFI_STATUS ToBlock(const CHAR16 *Response, UINT8 *Block, UINTN *BlockSize, CHAR16 **Progress);
  EFI_STATUS ToConfig(const CHAR16 *Request, const UINT8 *Block, UINTN BlockSize, CHAR16 **Config, CHAR16 **Progress);
  struct Table;

 private:
  struct Owner {
    Nic *Interface;
    EFI_HANDLE NicHandle = nullptr;
    EFI_HANDLE Handle = nullptr;
    Bytes DevicePath;
    uint32_t Source = 1;
    bool Permanent = false;
    bool Decoy = false;
  };
  Owner *FindByHeader(const std::u16string &Header);
  std::vector<uint8_t> BlockOf(const Owner &O) const;
  CHAR16 *PoolString(const std::u16string &Text) const;

  Network &Net_;
  EFI_BOOT_SERVICES *Bs_;
  std::unique_ptr<Table> Table_;
  EFI_HANDLE RoutingHandle_ = nullptr;
  EFI_HANDLE DriverHandle_ = nullptr;
  std::vector<std::unique_ptr<Owner>> Owners_;
};

// The CPU architectural protocol: timer 0 counts virtual time in ticks of
// PeriodFs femtoseconds.
class CpuArch {
 public:
  CpuArch(EFI_BOOT_SERVICES *Bs, std::function<uint64_t()> ReadClockNs);
  ~CpuArch();
  uint64_t PeriodFs = 1000000;  // 1 ns ticks
  bool FailPeriod = false;      // a read that asks for the period fails
  bool FailReads = false;       // every read fails
  unsigned Reads = 0;
  EFI_STATUS GetTimerValue(UINT32 Index, UINT64 *Value, UINT64 *Period);
  struct Table;

 private:
  std::unique_ptr<Table> Table_;
  EFI_BOOT_SERVICES *Bs_;
  std::function<uint64_t()> ReadClockNs_;
  EFI_HANDLE Handle_ = nullptr;
};

// The firmware's wireless connection manager, scripted: ConnectWireless
// answers ConnectResult and, on success, turns the wireless NIC's link on.
class WlanConnectManager {
 public:
  WlanConnectManager(EFI_BOOT_SERVICES *Bs, Nic *WirelessNic);
  ~WlanConnectManager();
  EFI_STATUS InitializeResult = EFI_SUCCESS;
  EFI_STATUS ConnectResult = EFI_SUCCESS;
  EFI_STATUS FinishResult = EFI_SUCCESS;

  unsigned Initializes = 0, Connects = 0, Finishes = 0;
  VOID *ConnectUi = nullptr;
  UINTN ConnectArgs[3] = {};
  std::vector<std::pair<UINT32, bool>> Options;  // option 9997 and its BOOLEAN
  std::vector<std::string> Calls;                // in order

  // Used by the table functions.
  EFI_STATUS Initialize();
  EFI_STATUS Connect(VOID *Ui, UINTN A1, UINTN A2, UINTN A3);
  EFI_STATUS Finish();
  EFI_STATUS SetOption(UINT32 Option, VOID *Value);
  struct Table;

 private:
  std::unique_ptr<Table> Table_;
  EFI_BOOT_SERVICES *Bs_;
  Nic *Wireless_;
  EFI_HANDLE Handle_ = nullptr;
};

// Installs an interface only for its presence (a zero-filled table) on a
// new handle; uninstalled when destroyed.
class PresenceProtocol {
 public:
  PresenceProtocol(EFI_BOOT_SERVICES *Bs, const EFI_GUID &Guid, EFI_HANDLE Handle = nullptr);
  ~PresenceProtocol();
  EFI_HANDLE Handle() const { return Handle_; }

 private:
  EFI_BOOT_SERVICES *Bs_;
  EFI_GUID Guid_;
  EFI_HANDLE Handle_;
  std::vector<uint64_t> Table_;
};

}  // namespace EmuNet
