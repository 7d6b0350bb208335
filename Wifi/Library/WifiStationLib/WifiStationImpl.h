/** @file
  Private definitions of the Wi-Fi station layer.
**/
#ifndef WIFI_STATION_IMPL_H_
#define WIFI_STATION_IMPL_H_

#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/WifiStationLib.h>

#define POOL_HEAD_SIGNATURE  SIGNATURE_32 ('p', 'h', 'd', '0')
#define POOL_TAIL_SIGNATURE  SIGNATURE_32 ('p', 't', 'a', 'l')
#define POOL_HEAD_SIZE       24    ///< head: signature ... total size (last 8 bytes)
#define POOL_TAIL_SIZE       16    ///< tail: signature, reserved, total size

#define WIFI_PAGE_SIZE       0x1000

//
// Little-endian field access on frames.
//
static inline UINT16 WifiGet16 (CONST UINT8 *P) { return (UINT16) (P[0] | (P[1] << 8)); }
static inline UINT32 WifiGet32 (CONST UINT8 *P)
{
  return (UINT32) P[0] | ((UINT32) P[1] << 8) | ((UINT32) P[2] << 16) | ((UINT32) P[3] << 24);
}
static inline VOID WifiPut16 (UINT8 *P, UINT16 V) { P[0] = (UINT8) V; P[1] = (UINT8) (V >> 8); }
static inline VOID WifiPut32 (UINT8 *P, UINT32 V)
{
  P[0] = (UINT8) V; P[1] = (UINT8) (V >> 8); P[2] = (UINT8) (V >> 16); P[3] = (UINT8) (V >> 24);
}

/// Reads the station's own address through the adapter; FALSE without one.
BOOLEAN WifiGetOwnAddress (OUT UINT8 Mac[6]);

//
// RC4 of the WEP context.  These few calls are the only place that uses the
// OpenSSL RC4 routines; they are compiled as hosted code.
//
EXTERN_C UINTN WepArc4StateSize (VOID);
EXTERN_C VOID  WepArc4SetKey (VOID *State, CONST UINT8 *Key, UINTN Length);
EXTERN_C VOID  WepArc4Run (VOID *State, CONST UINT8 *In, UINT8 *Out, UINTN Length);

#endif
