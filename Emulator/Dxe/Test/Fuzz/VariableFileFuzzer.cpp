/** @file
  Fuzz target of the boot-service emulator's file of non-volatile
  variables.  A file the emulator loads gives exactly the variables it
  holds (saving them again writes the same bytes, and each one reads back
  through GetVariable with its data and attributes); a file it refuses
  changes nothing.

  Input: the variable file.
**/
#include <DxeEmulator.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <FuzzPromise.h>

namespace {

const EFI_GUID  kVendor = { 0x1C5E7B20, 0x9A41, 0x4D6E, { 0x8F, 0x02, 0x55, 0x3B, 0x71, 0xC4, 0xA9, 0x0D } };

std::string
ReadAll (const std::string &Path)
{
  std::ifstream  In (Path, std::ios::binary);
  return std::string ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  // In the temporary folder, and gone before any promise is checked: a
  // broken promise ends the program.
  static const char         *Temp = std::getenv ("TMPDIR");
  static const std::string  Path  = std::string (((Temp != nullptr) && (*Temp != '\0')) ? Temp : "/tmp") +
                                    "/fw-variable-fuzz-" + std::to_string (getpid ());
  static const std::string  Again = Path + "-saved";
  fw::Dxe ().Reset ();
  EFI_RUNTIME_SERVICES  *Rt = fw::Dxe ().RuntimeServices ();
  CHAR16                LiveName[] = u"Live";
  Require (Rt->SetVariable (LiveName, const_cast<EFI_GUID *> (&kVendor),
                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 3, (VOID *)"now") == EFI_SUCCESS);

  {
    std::ofstream  Out (Path, std::ios::binary | std::ios::trunc);
    Out.write (reinterpret_cast<const char *> (Data), std::streamsize (Size));
  }
  std::string  Error;
  bool         Loaded = fw::Dxe ().LoadVariables (Path, &Error);
  std::remove (Path.c_str ());
  if (!Loaded) {
    if (fw::fuzz::BreakModule ()) {
      // The fault shown by the promise test: a refused file leaves a variable behind.
      CHAR16  Stray[] = u"Stray";
      Rt->SetVariable (Stray, const_cast<EFI_GUID *> (&kVendor), EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, (VOID *)"x");
    }
    // Refused: the variables held before are all still there.
    Require (fw::Dxe ().Variables ().size () == 1);
    Require (fw::Dxe ().FindVariable (u"Live", kVendor, nullptr));
  } else {
    bool         Saved = fw::Dxe ().SaveVariables (Again, &Error);
    std::string  Bytes = ReadAll (Again);
    std::remove (Again.c_str ());
    Require (Saved);
    Require (Bytes == std::string (reinterpret_cast<const char *> (Data), Size));
    for (const fw::DxeVariable &Var : fw::Dxe ().Variables ()) {
      std::u16string        Name = Var.Name;
      EFI_GUID              Guid = Var.Guid;
      UINT32                Attributes = 0;
      std::vector<uint8_t>  Buffer (Var.Data.size () + 1);
      UINTN                 BufferSize = Buffer.size ();
      Require (Rt->GetVariable (Name.data (), &Guid, &Attributes, &BufferSize, Buffer.data ()) == EFI_SUCCESS);
      Require (Attributes == Var.Attributes);
      Require (BufferSize == Var.Data.size () && std::equal (Var.Data.begin (), Var.Data.end (), Buffer.begin ()));
    }
    // Walk the names the way firmware does.
    CHAR16    Name[2048] = { 0 };
    EFI_GUID  Guid {};
    size_t    Seen = 0;
    for (;;) {
      UINTN       NameSize = sizeof (Name);
      EFI_STATUS  Status   = Rt->GetNextVariableName (&NameSize, Name, &Guid);
      if (Status != EFI_SUCCESS) {
        Require (Status == EFI_NOT_FOUND);
        break;
      }
      Require (++Seen <= fw::Dxe ().Variables ().size ());
    }
    Require (Seen == fw::Dxe ().Variables ().size ());
  }
  fw::Dxe ().Reset ();
  return 0;
}
