/** @file
  HTTP_DOWNLOAD_PROTOCOL: the firmware service that fetches HTTP and HTTPS
  URLs over the network stack.  Operations are called without a This
  pointer; URLs and paths are ASCII.
**/
#ifndef PROTOCOL_HTTP_DOWNLOAD_H_
#define PROTOCOL_HTTP_DOWNLOAD_H_

#include <Uefi.h>
#include <Protocol/NetworkConnect.h>

#define HTTP_DOWNLOAD_PROTOCOL_GUID \
  { 0xBE039D61, 0xA39B, 0x4A0E, { 0xA0, 0xE6, 0x19, 0xA5, 0x14, 0xA1, 0x3E, 0x99 } }
inline EFI_GUID gHttpDownloadProtocolGuid = HTTP_DOWNLOAD_PROTOCOL_GUID;

//
// DownloadToFile flag: 1 for the configuration package, 0 otherwise.
//
#define HTTP_DOWNLOAD_FLAG_CONFIG_PACKAGE  1

//
// Filled by DownloadToMemory; the buffers stay the service's.
//
typedef struct {
  UINTN  BodyLength;
  UINTN  SignatureLength;
  CHAR8  *Body;
  CHAR8  *Signature;
} DOWNLOAD_RESULT;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (sizeof (DOWNLOAD_RESULT) == 32, "DOWNLOAD_RESULT is 32 bytes");
#endif

typedef EFI_STATUS (EFIAPI *HTTP_DOWNLOAD_SET_IP_CONFIG)(IN IP_CONFIG_RECORD *Config);
typedef EFI_STATUS (EFIAPI *HTTP_DOWNLOAD_TO_FILE)(IN CONST CHAR8 *Url, IN CONST CHAR8 *TargetPath, IN UINT32 Flag);
typedef EFI_STATUS (EFIAPI *HTTP_DOWNLOAD_TO_MEMORY)(IN CONST CHAR8 *Url, OUT DOWNLOAD_RESULT *Result);
typedef EFI_STATUS (EFIAPI *HTTP_DOWNLOAD_RUN)(VOID);

//
// Slots not listed are not used by this firmware.
//
typedef struct {
  HTTP_DOWNLOAD_SET_IP_CONFIG  SetIpConfig;       // 0x00
  VOID                         *Reserved08;
  VOID                         *Reserved10;
  HTTP_DOWNLOAD_TO_FILE        DownloadToFile;    // 0x18
  HTTP_DOWNLOAD_TO_MEMORY      DownloadToMemory;  // 0x20
  VOID                         *Reserved28;
  HTTP_DOWNLOAD_RUN            RunDownload;       // 0x30
} HTTP_DOWNLOAD_PROTOCOL;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (HTTP_DOWNLOAD_PROTOCOL, DownloadToFile) == 0x18, "");
STATIC_ASSERT (OFFSET_OF (HTTP_DOWNLOAD_PROTOCOL, DownloadToMemory) == 0x20, "");
STATIC_ASSERT (OFFSET_OF (HTTP_DOWNLOAD_PROTOCOL, RunDownload) == 0x30, "");
#endif

#endif
