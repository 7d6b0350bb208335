/** @file
  The handle database: LocateHandle's buffer rules, protocol notifications,
  the open-protocol attributes, multiple installs and LocateDevicePath.
**/
#include <DxeTest.h>

#include <Protocol/DevicePath.h>

#include <algorithm>
#include <string>
#include <vector>

#if defined(FW_SANITIZE) && defined(__x86_64__)
// The sanitizer runtime's allocation hooks (its allocator_interface.h).
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*Malloc)(const volatile void *, size_t),
                                                         void (*Free)(const volatile void *));
#endif

namespace {

// Exercises the emulator's handle database: finding handles, notifying about installs, recording
// opens, grouped installs and device path lookup. Most tests put gGuidA or gGuidB on new handles
// through NewHandleWith and use elements of gIfaceA and gIfaceB as interfaces, so a returned
// pointer shows which install it came from. Notifications go through OnInstall, which collects the
// new handles in a NotifyRecord. The last tests read the trace of service calls and, in sanitizer
// builds, count heap allocations while calls repeat.
EFI_GUID  gGuidA = { 0x0a1b2c3d, 0x1111, 0x4222, { 0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01 } };
EFI_GUID  gGuidB = { 0x0a1b2c3d, 0x1111, 0x4222, { 0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02 } };

// Only the addresses are used. Each element stands for a different interface.
int  gIfaceA[8];
int  gIfaceB[8];

class DxeHandleTest : public fw::DxeTest {
protected:
  // The null handle asks for a new one. A failed install is reported with EXPECT, since ASSERT
  // cannot be used in a function that returns a value.
  EFI_HANDLE NewHandleWith (EFI_GUID *Guid, VOID *Interface)
  {
    EFI_HANDLE  Handle = nullptr;
    EXPECT_EQ (BS ()->InstallProtocolInterface (&Handle, Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return Handle;
  }
};

// Device path from (type, subtype, payload) nodes, with the end node.
std::vector<uint8_t> Path (std::initializer_list<std::vector<uint8_t>> Nodes)
{
  std::vector<uint8_t>  Out;
  for (const auto &Node : Nodes) {
    Out.insert (Out.end (), Node.begin (), Node.end ());
  }
  // The end node is four bytes: type, subtype and its own length, 4, as a little-endian 16-bit
  // number.
  Out.insert (Out.end (), { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0 });
  return Out;
}

std::vector<uint8_t> Pci (uint8_t Device, uint8_t Function)
{
  // A PCI node is six bytes, with the length in bytes 2 and 3. The function comes before the
  // device, the reverse of this helper's parameters.
  return { HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, Function, Device };
}

TEST_F (DxeHandleTest, LocateHandleBufferSizeRules)
{
  EFI_HANDLE  Handles[3];
  for (int Index = 0; Index < 3; Index++) {
    Handles[Index] = NewHandleWith (&gGuidA, &gIfaceA[Index]);
  }
  // With 8-byte handles this is 24.
  const UINTN  Needed = 3 * sizeof (EFI_HANDLE);

  struct Case {
    UINTN       InSize;
    bool        NullBuffer;
    EFI_STATUS  Status;
    UINTN       OutSize;
  };
  // The size is judged before the buffer pointer. A null buffer with size 0 gives
  // EFI_BUFFER_TOO_SMALL, while a null buffer with enough size gives EFI_INVALID_PARAMETER. The
  // last row offers 24 + 40 = 64 bytes, the whole of Buffer, and gets the used size of 24 back.
  const Case  Cases[] = {
    { 0,               true,  EFI_BUFFER_TOO_SMALL,  Needed },
    { Needed - 1,      false, EFI_BUFFER_TOO_SMALL,  Needed },
    { Needed,          true,  EFI_INVALID_PARAMETER, Needed },
    { Needed,          false, EFI_SUCCESS,           Needed },
    { Needed + 5 * 8,  false, EFI_SUCCESS,           Needed },
  };
  for (const Case &C : Cases) {
    EFI_HANDLE  Buffer[8] = {};
    UINTN       Size      = C.InSize;
    EXPECT_EQ (BS ()->LocateHandle (ByProtocol, &gGuidA, nullptr, &Size, C.NullBuffer ? nullptr : Buffer), C.Status)
      << "size in " << C.InSize;
    EXPECT_EQ (Size, C.OutSize) << "size in " << C.InSize;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ (Buffer[0], Handles[0]);
      EXPECT_EQ (Buffer[1], Handles[1]);
      EXPECT_EQ (Buffer[2], Handles[2]);
      // The slot after the last handle is still null, so no more than the reported size was
      // written.
      EXPECT_EQ (Buffer[3], nullptr);
    }
  }

  UINTN  Size = 64;
  EFI_HANDLE  Buffer[8];
  EXPECT_EQ (BS ()->LocateHandle (ByProtocol, &gGuidB, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  // No match is reported as size zero, not as the 64 bytes passed in.
  EXPECT_EQ (Size, 0u);
  EXPECT_EQ (BS ()->LocateHandle (ByProtocol, nullptr, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (BS ()->LocateHandle (ByProtocol, &gGuidA, nullptr, nullptr, Buffer), EFI_INVALID_PARAMETER);
  Size = 0;
  EXPECT_EQ (BS ()->LocateHandle (AllHandles, nullptr, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  // AllHandles ignores the protocol and also counts handles that the emulator made itself, so the
  // expected size comes from the emulator's list and not from the three handles above.
  EXPECT_EQ (Size, fw::Dxe ().Handles ().size () * sizeof (EFI_HANDLE));

  UINTN       Count  = 0;
  EFI_HANDLE  *Found = nullptr;
  ASSERT_EQ (BS ()->LocateHandleBuffer (ByProtocol, &gGuidA, nullptr, &Count, &Found), EFI_SUCCESS);
  ASSERT_EQ (Count, 3u);
  EXPECT_EQ (Found[2], Handles[2]);
  // LocateHandleBuffer allocates the array from pool, and the caller frees it.
  EXPECT_EQ (BS ()->FreePool (Found), EFI_SUCCESS);
  EXPECT_EQ (BS ()->LocateHandleBuffer (ByProtocol, &gGuidB, nullptr, &Count, &Found), EFI_NOT_FOUND);
  EXPECT_EQ (Count, 0u);
  // Found still held the freed address before the call, so this shows that a failed search clears
  // it.
  EXPECT_EQ (Found, nullptr);
}

// Context of OnInstall. Registration has to be filled in by RegisterProtocolNotify before the
// first install, because OnInstall searches with it.
struct NotifyRecord {
  VOID                     *Registration = nullptr;
  int                      Calls         = 0;
  std::vector<EFI_HANDLE>  Seen;
};

// One call may stand for several installs, so it keeps asking until the registration has nothing
// new. Each successful LocateHandle returns the next handle not yet handed out for this key.
VOID EFIAPI OnInstall (IN EFI_EVENT Event, IN VOID *Context)
{
  auto  *Record = (NotifyRecord *)Context;
  Record->Calls++;
  for (;;) {
    EFI_HANDLE  Handle;
    // Room for one handle. It is set again on every turn because LocateHandle writes the size
    // back.
    UINTN       Size = sizeof (Handle);
    if (fw::Dxe ().BootServices ()->LocateHandle (ByRegisterNotify, nullptr, Record->Registration, &Size, &Handle) !=
        EFI_SUCCESS)
    {
      break;
    }
    Record->Seen.push_back (Handle);
  }
}

TEST_F (DxeHandleTest, ProtocolNotifyFiresOncePerInstall)
{
  NotifyRecord  Record;
  EFI_EVENT     Event;
  ASSERT_EQ (BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnInstall, &Record, &Event), EFI_SUCCESS);
  ASSERT_EQ (BS ()->RegisterProtocolNotify (&gGuidA, Event, &Record.Registration), EFI_SUCCESS);

  NewHandleWith (&gGuidB, &gIfaceB[0]);
  EXPECT_EQ (Record.Calls, 0) << "another protocol's install does not notify";

  EFI_HANDLE  H1 = NewHandleWith (&gGuidA, &gIfaceA[1]);
  EXPECT_EQ (Record.Calls, 1);
  EFI_HANDLE  H2 = NewHandleWith (&gGuidA, &gIfaceA[2]);
  EXPECT_EQ (Record.Calls, 2);
  EXPECT_EQ (Record.Seen, (std::vector<EFI_HANDLE>{ H1, H2 }));

  // H1 now carries gIfaceA[3]. To the registration this is a new install, so OnInstall finds H1 a
  // second time.
  ASSERT_EQ (BS ()->ReinstallProtocolInterface (H1, &gGuidA, &gIfaceA[1], &gIfaceA[3]), EFI_SUCCESS);
  EXPECT_EQ (Record.Calls, 3) << "a reinstall notifies too";

  //
  // Installs while the TPL is raised: one notification that finds both.
  //
  EFI_TPL  Old = BS ()->RaiseTPL (TPL_NOTIFY);
  EFI_HANDLE  H3 = NewHandleWith (&gGuidA, &gIfaceA[4]);
  EFI_HANDLE  H4 = NewHandleWith (&gGuidA, &gIfaceA[5]);
  EXPECT_EQ (Record.Calls, 3);
  BS ()->RestoreTPL (Old);
  EXPECT_EQ (Record.Calls, 4);
  // Five handles from four calls: H1, H2, H1 again from the reinstall, then H3 and H4 together.
  EXPECT_EQ (Record.Seen, (std::vector<EFI_HANDLE>{ H1, H2, H1, H3, H4 }));

  VOID  *Interface;
  EXPECT_EQ (BS ()->LocateProtocol (&gGuidA, Record.Registration, &Interface), EFI_NOT_FOUND)
    << "every install was handed out already";
  EXPECT_EQ (Interface, nullptr);

  //
  // LocateProtocol with the key hands out the next new interface, once.
  //
  EFI_EVENT  Quiet;
  VOID       *Key;
  // An event of type 0 has no notification. It is needed only to get a second registration key
  // that OnInstall does not empty.
  ASSERT_EQ (BS ()->CreateEvent (0, 0, nullptr, nullptr, &Quiet), EFI_SUCCESS);
  ASSERT_EQ (BS ()->RegisterProtocolNotify (&gGuidA, Quiet, &Key), EFI_SUCCESS);
  NewHandleWith (&gGuidA, &gIfaceA[6]);
  // Both registrations see the install independently: OnInstall runs for the first, while the
  // second keeps it for the key below.
  EXPECT_EQ (Record.Calls, 5);
  EXPECT_EQ (BS ()->LocateProtocol (&gGuidA, Key, &Interface), EFI_SUCCESS);
  EXPECT_EQ (Interface, &gIfaceA[6]);
  EXPECT_EQ (BS ()->LocateProtocol (&gGuidA, Key, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ (BS ()->LocateProtocol (&gGuidA, nullptr, &Interface), EFI_SUCCESS);
  // The reinstall moved H1 behind the others, which leaves gIfaceA[2] on H2 in front.
  EXPECT_EQ (Interface, &gIfaceA[2]) << "without a key: the oldest install (H1 was reinstalled)";

  //
  // Closing the event ends the registration.
  //
  ASSERT_EQ (BS ()->CloseEvent (Event), EFI_SUCCESS);
  NewHandleWith (&gGuidA, &gIfaceA[7]);
  EXPECT_EQ (Record.Calls, 5);
  EFI_HANDLE  Handle;
  UINTN       Size = sizeof (Handle);
  // The key died with its event, so it is an invalid argument now and not just an empty search.
  EXPECT_EQ (BS ()->LocateHandle (ByRegisterNotify, nullptr, Record.Registration, &Size, &Handle), EFI_INVALID_PARAMETER);
}

// Works through the opens on one protocol in order, and the later checks depend on the records
// left by the earlier ones.
TEST_F (DxeHandleTest, OpenProtocolAttributes)
{
  EFI_HANDLE  Handle = NewHandleWith (&gGuidA, &gIfaceA[0]);
  // The agents and the child only need to be valid handles. They carry gGuidB so that their
  // installs leave gGuidA alone.
  EFI_HANDLE  Agent1 = NewHandleWith (&gGuidB, &gIfaceB[1]);
  EFI_HANDLE  Agent2 = NewHandleWith (&gGuidB, &gIfaceB[2]);
  EFI_HANDLE  Child  = NewHandleWith (&gGuidB, &gIfaceB[3]);
  VOID        *Interface;

  EXPECT_EQ (BS ()->OpenProtocol (Handle, &gGuidA, &Interface, Agent1, Handle, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  EXPECT_EQ (Interface, &gIfaceA[0]);
  // Cleared so that the next check can tell a returned pointer from the one left by the first
  // open.
  Interface = nullptr;
  EXPECT_EQ (BS ()->OpenProtocol (Handle, &gGuidA, &Interface, Agent1, Handle, EFI_OPEN_PROTOCOL_BY_DRIVER),
             EFI_ALREADY_STARTED);
  EXPECT_EQ (Interface, &gIfaceA[0]) << "ALREADY_STARTED still returns the interface";
  EXPECT_EQ (BS ()->OpenProtocol (Handle, &gGuidA, &Interface, Agent2, Handle, EFI_OPEN_PROTOCOL_BY_DRIVER),
             EFI_ACCESS_DENIED);
  // A refused open hands out no interface, unlike EFI_ALREADY_STARTED above.
  EXPECT_EQ (Interface, nullptr);
  EXPECT_EQ (BS ()->OpenProtocol (Handle, &gGuidA, &Interface, Agent2, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  // The same agent, controller and attributes again: no new record, but a higher OpenCount on the
  // existing one.
  EXPECT_EQ (BS ()->OpenProtocol (Handle, &gGuidA, &Interface, Agent2, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ (BS ()->OpenProtocol (Handle, &gGuidA, &Interface, Agent1, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
             EFI_SUCCESS);
  EXPECT_EQ (BS ()->OpenProtocol (Handle, &gGuidA, &Interface, Agent1, Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
             EFI_INVALID_PARAMETER) << "a handle cannot be its own child";
  //
  // Agent1 is no driver (no Driver Binding), so it cannot be asked to let go.
  //
  EXPECT_EQ (BS ()->OpenProtocol (Handle, &gGuidA, &Interface, Agent2, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
             EFI_ACCESS_DENIED);
  EXPECT_EQ (BS ()->OpenProtocol (Handle, &gGuidA, &Interface, Agent2, Handle, 0), EFI_INVALID_PARAMETER);
  // An open BY_DRIVER needs an agent, since the record has to name who holds the protocol.
  EXPECT_EQ (BS ()->OpenProtocol (Handle, &gGuidA, &Interface, nullptr, Handle, EFI_OPEN_PROTOCOL_BY_DRIVER),
             EFI_INVALID_PARAMETER);
  // TEST_PROTOCOL only asks whether the protocol is there, so it needs neither an interface
  // pointer nor an agent.
  EXPECT_EQ (BS ()->OpenProtocol (Handle, &gGuidA, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ (BS ()->OpenProtocol (Handle, &gGuidB, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
             EFI_UNSUPPORTED);
  EXPECT_EQ (BS ()->OpenProtocol (Handle, &gGuidA, nullptr, Agent2, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
             EFI_INVALID_PARAMETER);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  *Entries;
  UINTN                                Count;
  ASSERT_EQ (BS ()->OpenProtocolInformation (Handle, &gGuidA, &Entries, &Count), EFI_SUCCESS);
  // Refused opens leave no record. What remains is Agent1 BY_DRIVER, Agent2's two GET_PROTOCOL
  // opens as one entry, and Agent1 for Child.
  ASSERT_EQ (Count, 3u);
  EXPECT_EQ (Entries[0].AgentHandle, Agent1);
  EXPECT_EQ (Entries[0].Attributes, (UINT32)EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ (Entries[1].AgentHandle, Agent2);
  EXPECT_EQ (Entries[1].OpenCount, 2u);
  EXPECT_EQ (Entries[2].ControllerHandle, Child);
  EXPECT_EQ (Entries[2].Attributes, (UINT32)EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  BS ()->FreePool (Entries);

  //
  // A protocol open BY_DRIVER by an agent that cannot be stopped stays.
  //
  EXPECT_EQ (BS ()->UninstallProtocolInterface (Handle, &gGuidA, &gIfaceA[0]), EFI_ACCESS_DENIED);
  EXPECT_EQ (BS ()->HandleProtocol (Handle, &gGuidA, &Interface), EFI_SUCCESS);

  EXPECT_EQ (BS ()->CloseProtocol (Handle, &gGuidA, Agent1, Handle), EFI_SUCCESS);
  // Closing matches the agent and the controller together. Agent1's open for Child is still there
  // but does not match Handle, so a second close finds nothing.
  EXPECT_EQ (BS ()->CloseProtocol (Handle, &gGuidA, Agent1, Handle), EFI_NOT_FOUND);
  EXPECT_EQ (BS ()->CloseProtocol (Handle, &gGuidA, Agent1, Child), EFI_SUCCESS);
  //
  // GET_PROTOCOL opens do not keep a protocol from going.
  //
  EXPECT_EQ (BS ()->UninstallProtocolInterface (Handle, &gGuidA, &gIfaceB[0]), EFI_NOT_FOUND) << "wrong interface";
  // Agent2's GET_PROTOCOL record is still in place at this point.
  EXPECT_EQ (BS ()->UninstallProtocolInterface (Handle, &gGuidA, &gIfaceA[0]), EFI_SUCCESS);
  EXPECT_EQ (BS ()->HandleProtocol (Handle, &gGuidA, &Interface), EFI_INVALID_PARAMETER)
    << "the handle went with its last protocol";
}

TEST_F (DxeHandleTest, InstallMultipleIsAllOrNothing)
{
  auto        Dp     = Path ({ Pci (0x1C, 0) });
  // Equal bytes at another address, so the duplicate below can be found only by comparing the
  // paths' contents.
  auto        DpCopy = Dp;
  EFI_HANDLE  Handle = nullptr;
  ASSERT_EQ (BS ()->InstallMultipleProtocolInterfaces (&Handle, &gEfiDevicePathProtocolGuid, Dp.data (), &gGuidA,
                                                       &gIfaceA[0], nullptr),
             EFI_SUCCESS);
  ASSERT_NE (Handle, nullptr);

  EFI_HANDLE  Other = nullptr;
  // gGuidB goes in first and the device path fails after it, so there is an install to undo.
  EXPECT_EQ (BS ()->InstallMultipleProtocolInterfaces (&Other, &gGuidB, &gIfaceB[0], &gEfiDevicePathProtocolGuid,
                                                       DpCopy.data (), nullptr),
             EFI_ALREADY_STARTED) << "the same device path twice";
  // Undoing the only install also removes the new handle, and the caller's variable is null again.
  EXPECT_EQ (Other, nullptr);
  VOID  *Interface;
  EXPECT_EQ (BS ()->LocateProtocol (&gGuidB, nullptr, &Interface), EFI_NOT_FOUND) << "the first install was undone";

  // gGuidA is already on Handle, so the second pair fails and gGuidB has to come off again.
  EXPECT_EQ (BS ()->InstallMultipleProtocolInterfaces (&Handle, &gGuidB, &gIfaceB[1], &gGuidA, &gIfaceA[1], nullptr),
             EFI_INVALID_PARAMETER);
  // EFI_UNSUPPORTED means the handle lives but lacks the protocol; a handle that is gone gives
  // EFI_INVALID_PARAMETER.
  EXPECT_EQ (BS ()->HandleProtocol (Handle, &gGuidB, &Interface), EFI_UNSUPPORTED);

  // gGuidB is not on the handle, so gGuidA, removed first, has to be put back with its old
  // interface.
  EXPECT_EQ (BS ()->UninstallMultipleProtocolInterfaces (Handle, &gGuidA, &gIfaceA[0], &gGuidB, &gIfaceB[1], nullptr),
             EFI_INVALID_PARAMETER);
  EXPECT_EQ (BS ()->HandleProtocol (Handle, &gGuidA, &Interface), EFI_SUCCESS) << "the uninstall was undone";
  EXPECT_EQ (Interface, &gIfaceA[0]);
  EXPECT_EQ (BS ()->UninstallMultipleProtocolInterfaces (Handle, &gGuidA, &gIfaceA[0], &gEfiDevicePathProtocolGuid,
                                                         Dp.data (), nullptr),
             EFI_SUCCESS);
}

TEST_F (DxeHandleTest, LocateDevicePathTakesTheLongestMatch)
{
  auto        RootDp   = Path ({ Pci (0x1C, 0) });
  auto        ChildDp  = Path ({ Pci (0x1C, 0), Pci (0, 0) });
  EFI_HANDLE  Root     = nullptr;
  EFI_HANDLE  Child    = nullptr;
  ASSERT_EQ (BS ()->InstallMultipleProtocolInterfaces (&Root, &gEfiDevicePathProtocolGuid, RootDp.data (), &gGuidA,
                                                       &gIfaceA[0], &gGuidB, &gIfaceB[0], nullptr),
             EFI_SUCCESS);
  ASSERT_EQ (BS ()->InstallMultipleProtocolInterfaces (&Child, &gEfiDevicePathProtocolGuid, ChildDp.data (), &gGuidA,
                                                       &gIfaceA[1], nullptr),
             EFI_SUCCESS);

  // A MAC address node is 37 bytes: a 4-byte header, 32 bytes of address and one byte of interface
  // type. The resize fills what follows the header with zeros.
  std::vector<uint8_t>  Mac = { MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, 0 };
  Mac.resize (37, 0);
  struct Case {
    std::vector<uint8_t>  Query;
    EFI_GUID              *Guid;
    EFI_STATUS            Status;
    EFI_HANDLE            Device;
    size_t                Consumed;
  };
  // PCI nodes take 6 bytes, so 12 means both were matched and the Mac node is left over. In the
  // second row function 2 is not the child's, so the match falls back to Root after 6 bytes. In
  // the third the whole path is Child's, but Child lacks gGuidB, so Root wins. In the last even
  // the first node differs.
  const Case  Cases[] = {
    { Path ({ Pci (0x1C, 0), Pci (0, 0), Mac }), &gGuidA, EFI_SUCCESS,   Child, 12 },
    { Path ({ Pci (0x1C, 0), Pci (0, 2) }),      &gGuidA, EFI_SUCCESS,   Root,  6 },
    { Path ({ Pci (0x1C, 0), Pci (0, 0) }),      &gGuidB, EFI_SUCCESS,   Root,  6 },
    { Path ({ Pci (0x1C, 1) }),                  &gGuidA, EFI_NOT_FOUND, nullptr, 0 },
  };
  for (const Case &C : Cases) {
    auto                      *Start = (EFI_DEVICE_PATH_PROTOCOL *)C.Query.data ();
    // Goes in as the whole path and comes back moved past the matched part, so its distance from
    // Start is the number of bytes consumed.
    EFI_DEVICE_PATH_PROTOCOL  *Remaining = Start;
    EFI_HANDLE                Device     = nullptr;
    EXPECT_EQ (BS ()->LocateDevicePath (C.Guid, &Remaining, &Device), C.Status);
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ (Device, C.Device);
      EXPECT_EQ ((size_t)((uint8_t *)Remaining - (uint8_t *)Start), C.Consumed);
    }
  }
}

TEST_F (DxeHandleTest, ProtocolsPerHandleAndTrace)
{
  EFI_HANDLE  Handle = NewHandleWith (&gGuidA, &gIfaceA[0]);
  ASSERT_EQ (BS ()->InstallProtocolInterface (&Handle, &gGuidB, EFI_NATIVE_INTERFACE, &gIfaceB[0]), EFI_SUCCESS);
  // A handle holds at most one interface per GUID, even if the interface pointers differ.
  EXPECT_EQ (BS ()->InstallProtocolInterface (&Handle, &gGuidB, EFI_NATIVE_INTERFACE, &gIfaceB[1]), EFI_INVALID_PARAMETER);

  EFI_GUID  **Guids;
  UINTN     Count;
  ASSERT_EQ (BS ()->ProtocolsPerHandle (Handle, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ (Count, 2u);
  EXPECT_TRUE (fw::GuidEqual (*Guids[0], gGuidA));
  EXPECT_TRUE (fw::GuidEqual (*Guids[1], gGuidB));
  // Frees the array of pointers only.
  BS ()->FreePool (Guids);

  // Gives the trace a readable name for the GUID, which the Detail check below looks for.
  fw::Dxe ().NameGuid (gGuidB, "GuidB");
  VOID  *Interface;
  // Has to be the last traced call before Trace.back () is read; another service call in between
  // would become the last entry.
  BS ()->LocateProtocol (&gGuidB, nullptr, &Interface);
  const auto  &Trace = fw::Dxe ().Trace ();
  ASSERT_FALSE (Trace.empty ());
  EXPECT_EQ (Trace.back ().Action, "LocateProtocol");
  // Calls made by the test itself, not by a loaded module, are traced as "host".
  EXPECT_EQ (Trace.back ().Caller, "host");
  EXPECT_NE (Trace.back ().Detail.find ("GuidB -> " + fw::Dxe ().HandleName (Handle)), std::string::npos)
    << Trace.back ().Detail;
}

#if defined(FW_SANITIZE) && defined(__x86_64__)
size_t  gHeapCalls;
// Limits the count to the measured loops, since GoogleTest and the setup code allocate too.
bool    gCountHeap;

void CountMalloc (const volatile void *, size_t)
{
  gHeapCalls += gCountHeap ? 1 : 0;
}

// Frees are not counted; the function fills the second place in the hook pair.
void CountFree (const volatile void *)
{
}
#endif

TEST_F (DxeHandleTest, TraceKeepsTheNewestWindowAndCallsCostNoHeap)
{
  EFI_EVENT  Timer;
  ASSERT_EQ (BS ()->CreateEvent (EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  // Used by the heap checks, which need the sanitizer's hooks.
  [[maybe_unused]] EFI_HANDLE  Handle = NewHandleWith (&gGuidA, &gIfaceA[0]);
  [[maybe_unused]] size_t      HandlesBefore = fw::Dxe ().Handles ().size ();
  // Drops the entries of the setup calls, so that Total below counts nothing but the SetTimer
  // calls.
  fw::Dxe ().ClearTrace ();

  //
  // Ten calls more than the window holds: the first ten go, the order stays.
  //
  const size_t  Window = fw::DxeTraceLog::kWindow;
  // Every call arms a different delay, from 1 ms up in steps of 10000 units of 100 ns, so the
  // delay in an entry tells which call it was.
  for (size_t Index = 0; Index < Window + 10; Index++) {
    ASSERT_EQ (BS ()->SetTimer (Timer, TimerRelative, (Index + 1) * 10000), EFI_SUCCESS);
  }
  const auto  &Trace = fw::Dxe ().Trace ();
  ASSERT_EQ (Trace.size (), Window);
  // Total also counts entries that have left the window. The delays of 1 to 10 ms are gone, so the
  // oldest entry left shows 11 ms.
  EXPECT_EQ (Trace.Total (), Window + 10);
  EXPECT_NE (Trace.front ().Detail.find (" relative 11 ms"), std::string::npos) << Trace.front ().Detail;
  EXPECT_NE (Trace.back ().Detail.find (" relative " + std::to_string (Window + 10) + " ms"), std::string::npos)
    << Trace.back ().Detail;
  size_t  Seen = 0;
  for (const fw::DxeTraceEntry &Entry : Trace) {
    // Entry 0 is the call with 11 ms, entry 1 the one with 12 ms, and so on to the end of the
    // window.
    EXPECT_NE (Entry.Detail.find (" relative " + std::to_string (Seen + 11) + " ms"), std::string::npos)
      << Seen << ": " << Entry.Detail;
    Seen++;
    // One gap would shift every later entry, so the loop stops at the first mismatch.
    if (HasFailure ()) {
      break;
    }
  }
  EXPECT_EQ (Seen, Window);
  EXPECT_EQ (size_t (std::count_if (Trace.begin (), Trace.end (),
                                    [] (const fw::DxeTraceEntry &Entry) { return Entry.Action == "SetTimer"; })),
             Window);

  //
  // Once the window is full, a traced call and an untraced open take
  // nothing from the host's heap: a long wait's polls leave nothing behind.
  //
#if defined(FW_SANITIZE) && defined(__x86_64__)
  __sanitizer_install_malloc_and_free_hooks (CountMalloc, CountFree);
  VOID  *Interface = nullptr;
  // The first open is recorded; the same open again counts on that record.
  ASSERT_EQ (BS ()->OpenProtocol (Handle, &gGuidA, &Interface, fw::Dxe ().CoreImageHandle (), nullptr,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  // Cleared so that the check after the loop shows that the repeated opens still return the
  // interface.
  Interface = nullptr;
  gHeapCalls = 0;
  gCountHeap = true;
  for (size_t Index = 0; Index < 1000; Index++) {
    BS ()->SetTimer (Timer, TimerRelative, 10000);
    // Arming and cancelling both write a trace entry, so this also covers replacing old entries in
    // a full window.
    BS ()->SetTimer (Timer, TimerCancel, 0);
    BS ()->OpenProtocol (Handle, &gGuidA, &Interface, fw::Dxe ().CoreImageHandle (), nullptr,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  }
  gCountHeap = false;
  // Three thousand service calls without a single allocation.
  EXPECT_EQ (gHeapCalls, 0u);
  EXPECT_EQ (Interface, &gIfaceA[0]);

  //
  // A child made and ended on every poll (installed, opening its parent,
  // opened, closed, uninstalled) and a pool block taken and given back cost
  // the handle's own record and the block, nothing more: the interface and
  // open records are reused.
  //
  EFI_HANDLE  Agent = fw::Dxe ().CoreImageHandle ();
  // One full child life cycle. The child's own GET_PROTOCOL open is not closed, because such an
  // open does not block the uninstall, and the child handle goes with its only protocol.
  auto        Poll  = [&] () {
    EFI_HANDLE  Child = nullptr;
    VOID        *Parent = nullptr;
    VOID        *Own = nullptr;
    VOID        *Block = nullptr;
    EXPECT_EQ (BS ()->InstallProtocolInterface (&Child, &gGuidB, EFI_NATIVE_INTERFACE, &gIfaceB[0]), EFI_SUCCESS);
    EXPECT_EQ (BS ()->OpenProtocol (Handle, &gGuidA, &Parent, Agent, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
               EFI_SUCCESS);
    EXPECT_EQ (BS ()->OpenProtocol (Child, &gGuidB, &Own, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
    EXPECT_EQ (BS ()->AllocatePool (EfiBootServicesData, 100, &Block), EFI_SUCCESS);
    EXPECT_EQ (BS ()->FreePool (Block), EFI_SUCCESS);
    EXPECT_EQ (BS ()->CloseProtocol (Handle, &gGuidA, Agent, Child), EFI_SUCCESS);
    EXPECT_EQ (BS ()->UninstallProtocolInterface (Child, &gGuidB, &gIfaceB[0]), EFI_SUCCESS);
  };
  // A first round outside the count lets the emulator make the records that later rounds reuse.
  Poll ();
  gHeapCalls = 0;
  gCountHeap = true;
  for (size_t Index = 0; Index < 1000; Index++) {
    Poll ();
  }
  gCountHeap = false;
  // At most three allocations for each of the 1000 rounds.
  EXPECT_LE (gHeapCalls, 3000u);
  // HandlesBefore was taken with Handle already installed, so equal numbers mean that no child
  // handle stayed behind.
  EXPECT_EQ (fw::Dxe ().Handles ().size (), HandlesBefore);
#endif
  BS ()->CloseEvent (Timer);
}

}  // namespace
