/** @file
  Private definitions of the network recovery application: the recovery run
  context, module state and the prototypes shared by its source files.
**/
#ifndef OS_RECOVERY_DXE_IMPL_H_
#define OS_RECOVERY_DXE_IMPL_H_

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/HttpDownload.h>
#include <Protocol/JsonParser.h>
#include <Protocol/NetworkConnect.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/PlatformPolicy.h>
#include <Protocol/RecoveryMenu.h>
#include <Protocol/RecoveryUi.h>
#include <Protocol/SettingsToken.h>

#include "RecoveryCrypto.h"

//
// Build settings of the recovery-information service (CMake cache variables).
//
#ifndef RECOVERY_SERVICE_HOST
#define RECOVERY_SERVICE_HOST  "recovery-service.example"
#endif
#ifndef RECOVERY_SERVICE_API_KEY
#define RECOVERY_SERVICE_API_KEY  "00000000-0000-0000-0000-000000000000"
#endif

#define ARCHIVE_EXTRACT_PROTOCOL_GUID \
  { 0x0AD355E1, 0x7AC6, 0x4F28, { 0xBA, 0x68, 0x81, 0x3C, 0x13, 0xC5, 0x97, 0x95 } }
#define RECOVERY_SIGNING_KEY_FILE_GUID \
  { 0x3988CBA2, 0x7CE3, 0x4ACD, { 0xA3, 0x96, 0x75, 0x8E, 0x8B, 0x98, 0xE2, 0x64 } }
#define SERVICE_REPLY_KEY_FILE_GUID \
  { 0x2FFE1DDC, 0xBD4A, 0x4700, { 0xAB, 0xDB, 0xDF, 0x88, 0x29, 0xAA, 0x5E, 0xA3 } }
#define OVERRIDE_URL_VARIABLE_GUID \
  { 0x65CBD9D9, 0xAB77, 0x4A61, { 0xB2, 0x88, 0x27, 0x63, 0x40, 0x5D, 0x58, 0x8A } }

// Being inline variables, these GUIDs can be defined in a header that several source files include
// and still be one object each. They are not const because LocateProtocol and ReadPublicKey take a
// plain EFI_GUID pointer.
inline EFI_GUID gRecoveryArchiveExtractProtocolGuid = ARCHIVE_EXTRACT_PROTOCOL_GUID;
inline EFI_GUID gRecoverySigningKeyFileGuid = RECOVERY_SIGNING_KEY_FILE_GUID;
inline EFI_GUID gServiceReplyKeyFileGuid = SERVICE_REPLY_KEY_FILE_GUID;
inline EFI_GUID gOverrideUrlVariableGuid = OVERRIDE_URL_VARIABLE_GUID;

#define OVERRIDE_URL_VARIABLE_NAME  u"cfmobaseurl"

// Zeroing the context already selects this value; RunNetworkRecovery still sets it explicitly.
#define RECOVERY_SOURCE_SERVICE   0
#define RECOVERY_SOURCE_MANIFEST  1

// Counts characters without the terminator, so buffers need one byte more. ReadSerialTag offers
// GetToken only these 32 bytes of a zeroed 33-byte array, which keeps a full-length tag
// terminated.
#define SERIAL_TAG_LENGTH      32
// Upper limit, not the usual length: "%04X" pads to at least four digits, so 0x9A3 becomes "09A3",
// and ReadSystemId refuses a text longer than 8.
#define SYSTEM_ID_LENGTH       8
// Unlike the two lengths above, this size includes the terminator, so a path may have at most 255
// characters.
#define BOOT_PATH_SIZE         256
#define DEFAULT_BOOT_PATH      "/EFI/Boot/bootx64.efi"

//
// One recovery run; zeroed at its start.
//
typedef struct {
  UINT32                    SourceMode;
  RAM_DISK_REQUEST          DownloadDisk;
  RAM_DISK_REQUEST          ImageDisk;
  // Stays an empty string when ReadSerialTag fails, because the run ignores that status and the
  // buffer is written only on success. SystemId behaves the same way.
  CHAR8                     SerialTag[SERIAL_TAG_LENGTH + 1];
  CHAR8                     SystemId[SYSTEM_ID_LENGTH + 1];
  // The interface pointers from here to ArchiveExtract are looked up through boot services and are
  // not freed by the run. The first failed lookup skips the later ones and ends the run before any
  // download.
  RECOVERY_STORAGE_RECORD   *StorageRecord;
  RECOVERY_UI_PROTOCOL      *Ui;
  HTTP_DOWNLOAD_PROTOCOL    *Http;
  NETWORK_CONNECT_PROTOCOL  *NetworkConnect;
  JSON_PARSER_PROTOCOL      *Json;
  VOID                      *ArchiveExtract;
  // Pool memory owned by the run. RunNetworkRecovery frees it after DownloadAndLoadImage on
  // success and failure alike, so code that frees it earlier must also set it to NULL.
  CHAR8                     *RequestUrl;
  CHAR8                     BootPath[BOOT_PATH_SIZE];
  RAM_DISK_REQUEST          ScratchDisk;
} RECOVERY_CONTEXT;

//
// The fields of the first "netvaneInfo" element of a recovery-information
// reply.  Texts and nodes belong to the JSON service's document.
//
typedef struct {
  CHAR8      *ProductCode;
  CHAR8      *Lob;
  JSON_NODE  BiosId;
  CHAR8      *Phid;
  CHAR8      *SystemImagePath;
  BOOLEAN    IsKestrineCapable;
  BOOLEAN    IsStreamable;
  JSON_NODE  ShippedOsLang;
  JSON_NODE  BaseOs;
  JSON_NODE  Parts;
  JSON_NODE  Config;
  UINT64     Reserved[2];
} RECOVERY_INFO_RECORD;

// With 8-byte pointers and nodes, the first five fields take 40 bytes, the two BOOLEANs plus 6
// bytes of padding bring that to 48, four nodes to 80 and Reserved to 96. A changed field or
// pointer size stops the build here.
STATIC_ASSERT (sizeof (RECOVERY_INFO_RECORD) == 96, "");

//
// Module state that outlives one run.
//
extern RECOVERY_UI_PROTOCOL     *mRecoveryUi;
extern RECOVERY_STORAGE_RECORD  *mStorageRecord;
// Starts as EFI_SUCCESS, so success alone does not show that an image is loaded; the start action
// also checks mLoadedImage.
extern EFI_STATUS               mKeptStatus;
extern EFI_HANDLE               mLoadedImage;
extern UINT32                   mImageDiskSizeMb;
extern UINT32                   mDownloadDiskSizeMb;

//
// Entry and menu action.
//
EXTERN_C EFI_STATUS EFIAPI OsRecoveryEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
// Needs EFIAPI because the menu protocol calls it through a pointer. A start request without a
// loaded image, or an unknown action, returns mKeptStatus and changes nothing.
EFI_STATUS EFIAPI RecoveryActionCallback (IN UINT8 Action);
EFI_STATUS RunNetworkRecovery (VOID);
EFI_STATUS ReadSerialTag (OUT CHAR8 *Buffer);
EFI_STATUS ReadSystemId (OUT CHAR8 *Buffer);
EFI_STATUS DownloadAndLoadImage (IN OUT RECOVERY_CONTEXT *Context);

//
// Recovery-information request and signed reply.
//
EFI_STATUS ChooseRecoveryInfoUrl (IN OUT RECOVERY_CONTEXT *Context, OUT CHAR8 **Url);
EFI_STATUS ReadOverrideUrlVariable (OUT CHAR8 *Buffer OPTIONAL, OUT UINTN *Size);
EFI_STATUS DeleteVariableWithItsAttributes (IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid);
CHAR8     *VerifySignedUrl (IN RECOVERY_CONTEXT *Context, IN CONST CHAR8 *Text);
EFI_STATUS BuildRecoveryInfoUrl (IN CONST CHAR8 *SerialTag, OUT CHAR8 **Url);
EFI_STATUS ParseRecoveryInfoReply (IN RECOVERY_CONTEXT *Context, IN CONST CHAR8 *Body, OUT RECOVERY_INFO_RECORD **Record);
VOID       ReadRecoveryInfoFields (IN JSON_PARSER_PROTOCOL *Json, IN JSON_NODE Element, OUT RECOVERY_INFO_RECORD *Record);
EFI_STATUS VerifyRecoveryInfoReply (IN RECOVERY_CONTEXT *Context, IN CONST DOWNLOAD_RESULT *Reply);
EFI_STATUS ReadPublicKey (IN RECOVERY_CONTEXT *Context, IN EFI_GUID *KeyFile, OUT CHAR8 **Pem, OUT UINTN *PemLength);

UINT8     *Base64Decode (IN CONST CHAR8 *Text, IN UINTN Length, OUT UINTN *DecodedLength);
CHAR8     *Base64Encode (IN CONST UINT8 *Digest, IN UINTN Length);

//
// Download engine and file digests.
//
typedef struct {
  // Valid, not a zero value, tells whether this reading can be used.
  UINT64   Last;      // last reading of the clock, in seconds
  BOOLEAN  Valid;     // Last holds a reading
  UINT64   Elapsed;   // seconds counted since the window started
} RETRY_WINDOW;

EFI_STATUS DownloadFileWithRetry (IN CONST CHAR8 *Url, IN CONST CHAR8 *FileName, IN CONST CHAR8 *TargetPath, IN UINT32 Flag);
EFI_STATUS DownloadToMemoryWithRetry (IN CONST CHAR8 *Url, OUT DOWNLOAD_RESULT *Result);
EFI_STATUS WaitForLink (VOID);
BOOLEAN    CalendarSeconds (IN CONST EFI_TIME *Time, OUT UINT64 *Seconds);
VOID       StartRetryWindow (OUT RETRY_WINDOW *Window);
// Takes the window as IN OUT, so StartRetryWindow must have filled it first.
UINT64     RetryWindowElapsed (IN OUT RETRY_WINDOW *Window);
// A SHA-256 digest is 32 bytes, written as 64 hexadecimal digits, so Digest needs room for 32
// bytes.
BOOLEAN    ReadSha256Hex (IN CONST CHAR8 *HexDigest, OUT UINT8 *Digest);
EFI_STATUS VerifyFileSha256 (IN CONST CHAR8 *Path, IN CONST CHAR8 *HexDigest);
EFI_STATUS VerifyBufferSha256 (IN CONST VOID *Data, IN UINTN Size, IN CONST CHAR8 *HexDigest);
EFI_STATUS LocateRecoveryUi (VOID);

#endif
