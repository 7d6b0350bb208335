// The EFI Supplicant protocol of the emulated network stack: a PSK
// supplicant for WPA (vendor element, descriptor 254) and WPA2 (RSN,
// descriptor 2) networks.  It answers the 4-way handshake and the group-key
// handshake with real key derivation (PBKDF2, the 802.11 PRF), checks every
// message's MIC and replay counter, unwraps the group key (AES key wrap or
// RC4), hands out the temporal keys with GetData, holds a static WEP key, and
// encrypts CCMP frames for a station whose keys are not in its chip yet.
#ifndef EMULATOR_WIFI_PSK_SUPPLICANT_H_
#define EMULATOR_WIFI_PSK_SUPPLICANT_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Protocol/ServiceBinding.h>
#include <Protocol/Supplicant.h>

namespace fwemu {

class PskSupplicant {
public:
  PskSupplicant ();

  EFI_SUPPLICANT_PROTOCOL *Protocol () { return &Proto.Protocol; }

  /// The Supplicant service binding on a handle of its own; CreateChild
  /// installs this Supplicant on the child handle it is given.
  EFI_STATUS InstallServiceBinding (EFI_BOOT_SERVICES *Bs);
  EFI_STATUS UninstallServiceBinding ();

  /// Settings a connection manager gives with SetData (tests may set them
  /// directly): the pass phrase, or a static WEP key (5 or 13 octets).
  void SetPassphrase (const std::string &Passphrase) { Passphrase_ = Passphrase; }
  void SetWepKey (const std::vector<uint8_t> &Key) { WepKey = Key; }

  /// Faults: GetData of the pairwise key or of the group-key list fails
  /// with this status (EFI_SUCCESS: no fault), or hands out this many
  /// octets of key (cut short, or zeros after the key; 0: the key as it is).
  EFI_STATUS  PtkStatus = EFI_SUCCESS;
  EFI_STATUS  GtkStatus = EFI_SUCCESS;
  size_t      PtkLength = 0;
  size_t      GtkLength = 0;

  /// What happened, for tests.
  std::vector<uint8_t>  LinkStates;
  int                   RefusedMessages = 0;   ///< bad MIC, replay, unexpected message
  bool                  PairwiseReady   = false;
  bool                  GroupReady      = false;

private:
  struct Instance {
    EFI_SUPPLICANT_PROTOCOL  Protocol;
    PskSupplicant            *Owner;
  } Proto;
  struct SbInstance {
    EFI_SERVICE_BINDING_PROTOCOL  Protocol;
    PskSupplicant                 *Owner;
  } Sb;
  EFI_BOOT_SERVICES  *BootServices = nullptr;
  EFI_HANDLE         SbHandle      = nullptr;

  // Settings
  std::string              Passphrase_;
  std::vector<uint8_t>     Pmk;                 ///< given directly, else from the pass phrase
  std::vector<uint8_t>     Ssid;
  std::array<uint8_t, 6>   StationMac {};
  std::array<uint8_t, 6>   ApMac {};
  uint8_t                  AkmType      = 0;
  uint8_t                  GroupType    = 0;
  uint8_t                  PairwiseType = 0;
  std::vector<uint8_t>     WepKey;

  // Handshake state
  std::vector<uint8_t>     ANonce;
  std::vector<uint8_t>     SNonce;
  std::vector<uint8_t>     TPtk;                ///< derived from message 1, in use after message 3
  std::vector<uint8_t>     Ptk;                 ///< KCK | KEK | TK
  bool                     HavePtk          = false;
  bool                     HaveReplay       = false;
  uint64_t                 LastReplay       = 0;
  std::vector<uint8_t>     Gtk;
  uint8_t                  GtkId            = 0;
  uint64_t                 TxPn             = 0;

  std::vector<uint8_t> Kck () const { return std::vector<uint8_t> (Ptk.begin (), Ptk.begin () + 16); }
  std::vector<uint8_t> Kek () const { return std::vector<uint8_t> (Ptk.begin () + 16, Ptk.begin () + 32); }
  std::vector<uint8_t> Tk () const { return std::vector<uint8_t> (Ptk.begin () + 32, Ptk.end ()); }
  std::vector<uint8_t> OwnElement (bool Rsn) const;
  std::vector<uint8_t> ThePmk () const;

  EFI_STATUS Respond (const uint8_t *Request, size_t Size, std::vector<uint8_t> &Response);
  EFI_STATUS Encrypt (uint8_t *Frame, UINT32 &Length);

  static EFI_STATUS EFIAPI CreateChild (EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
  static EFI_STATUS EFIAPI DestroyChild (EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);
  static EFI_STATUS EFIAPI BuildResponsePacket (EFI_SUPPLICANT_PROTOCOL *This, UINT8 *Request, UINTN RequestSize, UINT8 *Buffer, UINTN *BufferSize);
  static EFI_STATUS EFIAPI ProcessPacket (EFI_SUPPLICANT_PROTOCOL *This, EFI_SUPPLICANT_FRAGMENT_DATA **Table, UINT32 *Count, EFI_SUPPLICANT_CRYPT_MODE Mode);
  static EFI_STATUS EFIAPI SetData (EFI_SUPPLICANT_PROTOCOL *This, EFI_SUPPLICANT_DATA_TYPE Type, VOID *Data, UINTN Size);
  static EFI_STATUS EFIAPI GetData (EFI_SUPPLICANT_PROTOCOL *This, EFI_SUPPLICANT_DATA_TYPE Type, UINT8 *Data, UINTN *Size);
};

}  // namespace fwemu

#endif
