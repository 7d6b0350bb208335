/** @file
  Test fixture of the silicon library on the machine model.
**/
#include "SiliconTestMachine.h"

#include <Base.h>
#include <VirtualClock.h>

// Wraps an emulated machine for tests of the library: the constructor picks the laptop or desktop
// description from the LPC device id, adds the PCH device models, makes views over their PCI
// functions and installs the host operations, which the destructor removes. The views read and
// change device state directly, while the access queries filter the machine's log. The library's
// cached globals declared here outlive a machine, so the constructor resets them to keep one
// test's PCH from leaking into the next.
extern UINT32  mPchSeries;
extern UINT32  mPchGeneration;
extern UINT32  mPchStepping;
extern UINT8   mPchSupported;
extern UINT32  mHpetBase;

namespace SiliconTest {

void
ResetSiliconCaches ()
{
  mPchSeries     = 3;
  mPchGeneration = 3;
  mPchStepping   = 0x41;
  mPchSupported  = 0xFF;
  mHpetBase      = 0;
}

uint32_t
FunctionView::Raw (uint32_t Offset, uint32_t Width) const
{
  switch (Width) {
    case 1:  return mFunction->Get8 (Offset);
    case 2:  return mFunction->Get16 (Offset);
    default: return mFunction->Get32 (Offset);
  }
}

void
FunctionView::SetRaw (uint32_t Offset, uint32_t Width, uint32_t Value)
{
  switch (Width) {
    case 1:  mFunction->Set8 (Offset, static_cast<uint8_t>(Value)); break;
    case 2:  mFunction->Set16 (Offset, static_cast<uint16_t>(Value)); break;
    default: mFunction->Set32 (Offset, Value); break;
  }
}

void
FunctionView::SetHidden (bool Hide)
{
  // For 31:1 the hide state is held both in register 0xE1 and in the function's own flag, so both
  // must change together or Raw (0xE1) and Hidden () would disagree.
  if (mFunction->Bus () == 0 && mFunction->Dev () == 31 && mFunction->Fn () == 1) {
    mFunction->Set8 (0xE1, Hide ? 1 : 0);   // the P2SB's own hide switch
  }

  mFunction->SetHidden (Hide);
}

void
FunctionView::SetIds (uint16_t DeviceId, uint8_t Revision)
{
  mFunction->Set16 (0x02, DeviceId);
  mFunction->Set8 (0x08, Revision);
}

uint16_t
PmcView::AcpiIoBase () const
{
  // The base counts only while bit 7 of 0x44 is set. The mask drops the two low bits, so a
  // register value of 0x1801 gives 0x1800.
  return ((Raw (0x44, 1) & 0x80) != 0) ? static_cast<uint16_t>(Raw (0x40, 2) & 0xFFFC) : 0;
}

namespace {

emu::MachineDescription
DescriptionFor (uint16_t LpcDeviceId, uint8_t LpcRevision)
{
  // The high byte of the id alone decides: 0x9D48 builds the laptop, 0xA152 the desktop.
  bool  Lp = (LpcDeviceId & 0xFF00) == 0x9D00;
  auto  D  = Lp ? emu::MachineDescription::KabyLakeULaptop () : emu::MachineDescription::KabyLakeHDesktop ();
  D.LpcDeviceId = LpcDeviceId;
  D.LpcRevision = LpcRevision;
  D.FlashBytes  = 0;
  return D;
}

}  // namespace

// The id test is repeated in the initializers because members are initialized in declaration
// order: mLp is declared after GpioDevice and has no value yet when the GPIO model is created.
SiliconTestMachine::SiliconTestMachine (uint16_t LpcDeviceId, uint8_t LpcRevision)
  : M (emu::BuildMachine (DescriptionFor (LpcDeviceId, LpcRevision))),
    GpioDevice (&M->Add<emu::PchGpio> (((LpcDeviceId & 0xFF00) == 0x9D00) ? emu::PchSeries::Lp : emu::PchSeries::H)),
    Gpio (GpioDevice->Communities ()),
    mLp ((LpcDeviceId & 0xFF00) == 0x9D00)
{
  fw::VirtualClock::Instance ().Reset ();
  fw::VirtualClock::Instance ().SetReadStepNs (100000);   // 100 us per time-source read

  // The PWRM window at 0xFE000000, as the pre-memory code leaves it.
  emu::PciFunction  *PmcFunction = M->FindPciFunction (0, 31, 2);
  PmcFunction->Set32 (0x48, 0xFE000000U);

  Controllers = &M->Add<emu::PchPcieControllers> ();
  PmcWindows  = &M->Add<emu::PchPmcWindows> ();
  Spi         = &M->Add<emu::PchSpiFlash> (mLp);
  M->Add<emu::PchSata> (mLp);
  M->Add<emu::PchXhci> (mLp);

  Lpc  = std::make_unique<FunctionView> (*M, M->FindPciFunction (0, 31, 0));
  P2sb = std::make_unique<FunctionView> (*M, M->FindPciFunction (0, 31, 1));
  Pmc  = std::make_unique<PmcView> (*M, PmcFunction, PmcWindows);

  emu::MachineInstallHostOps (*M);
  ResetSiliconCaches ();
}

SiliconTestMachine::~SiliconTestMachine ()
{
  // Runs before the members are destroyed, so the host operations are gone while M still exists.
  emu::MachineUninstallHostOps ();
}

PortView *
SiliconTestMachine::RegisterPort (uint8_t Port)
{
  auto  &View = mPorts[Port];
  // The view is created on first use and kept, so later calls return the same pointer, which the
  // fixture owns. The port must be a register file: for another kind the cast gives null, and
  // PortView does not check for it.
  if (!View) {
    auto  *File = dynamic_cast<emu::SidebandRegisterFile *>(&M->SidebandPort (Port));
    View = std::make_unique<PortView> (File);
  }

  return View.get ();
}

void
SiliconTestMachine::SetCpuid (uint32_t Leaf, uint32_t SubLeaf, std::array<uint32_t, 4> Regs)
{
  M->Cpu (0).SetCpuid (Leaf, SubLeaf, { Regs[0], Regs[1], Regs[2], Regs[3] });
}

void
SiliconTestMachine::SetMsr (uint32_t Index, uint64_t Value)
{
  if (!M->HasMsr (Index)) {
    emu::MsrDefinition  Def;
    Def.Index = Index;
    M->DefineMsr (Def);
  }

  M->PokeMsr (0, Index, Value);
}

uint64_t
SiliconTestMachine::GetMsr (uint32_t Index)
{
  // An undefined MSR reads as 0, the same as a defined one that holds 0.
  return M->HasMsr (Index) ? M->PeekMsr (0, Index) : 0;
}

void
SiliconTestMachine::SetHostBridgeId (uint16_t DeviceId)
{
  M->FindPciFunction (0, 0, 0)->Set16 (0x02, DeviceId);
}

emu::RegisterBlock &
SiliconTestMachine::MapScratch (uint64_t Base, uint64_t Size)
{
  // Each block is allocated on its own, so the pointer given to the machine and the returned
  // reference stay valid when mScratch grows.
  mScratch.push_back (std::make_unique<emu::RegisterBlock> (Size));
  M->MapMmio (Base, Size, mScratch.back ().get (), "scratch");
  return *mScratch.back ();
}

emu::SerialIoI2c *
SiliconTestMachine::AddI2cController (uint32_t Bar)
{
  auto  &Controller = M->Add<emu::SerialIoI2c> (25, 2, mLp ? 0x9D64 : 0xA2E9);
  // The 0x4 marks a 64-bit memory BAR, which makes 0x14 its upper half, zero here. Command value
  // 0x0006 then enables memory decoding and bus mastering.
  Controller.Function ()->Set32 (0x10, Bar | 0x4);
  Controller.Function ()->Set32 (0x14, 0);
  Controller.Function ()->Set16 (0x04, 0x0006);
  return &Controller;
}

emu::PciFunction *
SiliconTestMachine::AddFunction (uint8_t Dev, uint8_t Fn, uint16_t DeviceId)
{
  auto  Function = std::make_shared<emu::PciFunction> ("test-function", 0x8086, DeviceId);
  return &M->AddPciFunction (0, Dev, Fn, Function);
}

std::vector<BusAccess>
SiliconTestMachine::Sideband () const
{
  std::vector<BusAccess>  Out;
  for (const auto &A : M->Log ()) {
    // The upper bound is exclusive because the PWRM window starts at 0xFE000000.
    if ((A.Kind == emu::Space::Mmio) && (A.Address >= 0xFD000000ULL) && (A.Address < 0xFE000000ULL)) {
      Out.push_back ({ A.IsWrite, A.Address, A.Width, A.Value });
    }
  }

  return Out;
}

std::vector<BusAccess>
SiliconTestMachine::IoAccesses () const
{
  std::vector<BusAccess>  Out;
  for (const auto &A : M->Log ()) {
    if (A.Kind == emu::Space::Io) {
      Out.push_back ({ A.IsWrite, A.Address, A.Width, A.Value });
    }
  }

  return Out;
}

size_t
SiliconTestMachine::P2sbAccesses () const
{
  size_t  Count = 0;
  for (const auto &A : M->Log ()) {
    // The page is the memory-mapped configuration space of 0:31.1: 0xE0000000 + (31 << 15) + (1 <<
    // 12) = 0xE00F9000. Configuration cycles through I/O ports are not counted.
    Count += (A.Kind == emu::Space::Mmio) && ((A.Address & ~0xFFFULL) == 0xE00F9000ULL);
  }

  return Count;
}

}  // namespace SiliconTest
