/** @file
  Test-only pre-EFI module: reads a few one-byte settings through
  SETTINGS_TOKEN_PPI and leaves what it got in a result HOB.
**/
#include "TokenReaderPei.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/SettingsToken.h>

// Builds one HOB with a record per token, zeroes it, then finds the settings PPI and fills record
// Index from Tokens[Index]. The HOB comes first, so a failed lookup still leaves all-zero records.
// A failed read only marks its own record, and the loop goes on.
extern "C" EFI_STATUS EFIAPI TokenReaderPeiEntry (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices)
{
  static CONST UINT32  Tokens[TOKEN_READER_COUNT] = TOKEN_READER_TOKENS;
  SETTINGS_TOKEN_PPI   *Settings = NULL;
  TOKEN_READER_RESULT  *Results;

  Results = (TOKEN_READER_RESULT *)BuildGuidHob (&gTokenReaderResultHobGuid, sizeof (TOKEN_READER_RESULT) * TOKEN_READER_COUNT);
  if (Results == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroMem (Results, sizeof (TOKEN_READER_RESULT) * TOKEN_READER_COUNT);
  EFI_STATUS  Status = PeiServicesLocatePpi (&gSettingsTokenPpiGuid, 0, NULL, (VOID **)&Settings);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < TOKEN_READER_COUNT; Index++) {
    // The 0xEE shows up in the record when a read leaves the buffer untouched.
    UINT8  Value = 0xEE;
    UINTN  Size  = sizeof (Value);
    // The cast keeps the low 32 bits: a 64-bit EFI_NOT_FOUND is stored as 0xE.
    Results[Index].Status = (UINT32)Settings->SettingsGetToken ((EFI_PEI_SERVICES **)PeiServices, Tokens[Index],
                                                                &gMainSettingsNamespaceGuid, &Size, &Value);
    Results[Index].Size  = (UINT32)Size;
    Results[Index].Value = Value;
  }
  return EFI_SUCCESS;
}
