/** @file
  The generic EFI Service Binding protocol.  Each network service publishes
  it under its own GUID (for example the Supplicant service binding) to
  create and destroy child handles that carry the service's protocol.
**/
#ifndef PROTOCOL_SERVICE_BINDING_H_
#define PROTOCOL_SERVICE_BINDING_H_

#include <Uefi.h>

typedef struct _EFI_SERVICE_BINDING_PROTOCOL EFI_SERVICE_BINDING_PROTOCOL;

/// Creates a child handle (a new one when *ChildHandle is NULL, else on the
/// given handle) and installs the service's protocol on it.
typedef EFI_STATUS (EFIAPI *EFI_SERVICE_BINDING_CREATE_CHILD)(
  IN     EFI_SERVICE_BINDING_PROTOCOL  *This,
  IN OUT EFI_HANDLE                    *ChildHandle
  );

/// Uninstalls the service's protocol from a child handle made by CreateChild.
typedef EFI_STATUS (EFIAPI *EFI_SERVICE_BINDING_DESTROY_CHILD)(
  IN EFI_SERVICE_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                    ChildHandle
  );

struct _EFI_SERVICE_BINDING_PROTOCOL {
  EFI_SERVICE_BINDING_CREATE_CHILD   CreateChild;
  EFI_SERVICE_BINDING_DESTROY_CHILD  DestroyChild;
};

#if defined (MDE_CPU_X64)
STATIC_ASSERT (sizeof (EFI_SERVICE_BINDING_PROTOCOL) == 16, "service binding size");
STATIC_ASSERT (OFFSET_OF (EFI_SERVICE_BINDING_PROTOCOL, DestroyChild) == 8, "service binding DestroyChild");
#endif

#endif
