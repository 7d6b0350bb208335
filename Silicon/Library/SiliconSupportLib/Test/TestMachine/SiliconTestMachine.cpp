/** @file
  Test machine for the silicon library.
**/
#include "SiliconTestMachine.h"

extern UINT32  mPchSeries;
extern UINT32  mPchGeneration;
extern UINT32  mPchStepping;
extern UINT8   mPchSupported;
extern UINT32  mHpetBase;

namespace SiliconTest {

namespace {

SiliconTestMachine  *gMachine = nullptr;

bool
IsLpId (uint16_t Id)
{
  return (Id & 0xFF00) == 0x9D00;
}

uint64_t
AllOnes (uint32_t Width)
{
  return (Width >= 8) ? ~0ULL : ((1ULL << (8 * Width)) - 1);
}

}  // namespace

void
ResetSiliconCaches ()
{
  mPchSeries     = 3;
  mPchGeneration = 3;
  mPchStepping   = 0x41;
  mPchSupported  = 0xFF;
  mHpetBase      = 0;
}

SiliconTestMachine::SiliconTestMachine (uint16_t LpcDeviceId, uint8_t LpcRevision)
  : mLp (IsLpId (LpcDeviceId))
{
  Lpc  = static_cast<PchLpcModel *>(AddFunction (std::make_unique<PchLpcModel> (LpcDeviceId, LpcRevision)));
  P2sb = static_cast<PchP2sbModel *>(AddFunction (std::make_unique<PchP2sbModel> (
           mLp, [this] (uint8_t Port) { return PortAt (Port); })));
  Pmc  = static_cast<PchPmcModel *>(AddFunction (std::make_unique<PchPmcModel> (mLp)));
  Spi  = static_cast<PchSpiModel *>(AddFunction (std::make_unique<PchSpiModel> (mLp)));
  AddFunction (std::make_unique<PchSataModel> (mLp));
  AddFunction (std::make_unique<PchXhciModel> (mLp));
  AddFunction (std::make_unique<PciFunctionModel> (0, 0, 0x8086, 0x5904, 0x02));   // host bridge

  Gpio = CreateGpioCommunities (mLp ? PchSeries::Lp : PchSeries::H);

  static const struct { uint8_t Port, Device; }  kRootPortControllers[] = {
    { 0xE0, 0x1C }, { 0xE1, 0x1C }, { 0xE2, 0x1D }, { 0xE3, 0x1D }, { 0xE4, 0x1B }, { 0xC9, 0x1B },
  };
  for (const auto &C : kRootPortControllers) {
    Ports[C.Port] = std::make_unique<PchPcieControllerModel> (C.Port, C.Device);
  }

  // PMC decodes: ACPI I/O at 0x1800, PWRM at 0xFE000000.
  Pmc->SetRaw (0x40, 2, 0x1801);
  Pmc->SetRaw (0x44, 2, 0x0180);
  Pmc->SetRaw (0x48, 4, 0xFE000000U);

  Cpuid[{ 1, 0 }] = { 0x000806E9, 0x00100800, 0, 0 };

  mOps.IoRead    = [] (UINT32 Port, UINT32 Width) -> UINT64 { return gMachine->IoRead (Port, Width); };
  mOps.IoWrite   = [] (UINT32 Port, UINT32 Width, UINT64 Value) { gMachine->IoWrite (Port, Width, Value); };
  mOps.MmioRead  = [] (UINT64 Address, UINT32 Width) -> UINT64 { return gMachine->MmioRead (Address, Width); };
  mOps.MmioWrite = [] (UINT64 Address, UINT32 Width, UINT64 Value) { gMachine->MmioWrite (Address, Width, Value); };
  mOps.Cpuid     = [] (UINT32 Leaf, UINT32 SubLeaf, UINT32 *Regs) {
    auto  It = gMachine->Cpuid.find ({ Leaf, SubLeaf });
    for (int Index = 0; Index < 4; Index++) {
      Regs[Index] = (It == gMachine->Cpuid.end ()) ? 0 : It->second[Index];
    }
  };
  mOps.ReadMsr  = [] (UINT32 Index) -> UINT64 { return gMachine->Msr[Index]; };
  mOps.WriteMsr = [] (UINT32 Index, UINT64 Value) { gMachine->Msr[Index] = Value; };
  mOps.ReadTsc  = [] () -> UINT64 { return gMachine->Tsc += gMachine->TscStep; };
  mOps.MicroSecondDelay = [] (UINT64 Us) { gMachine->DelayedUs += Us; };
  mOps.Pause    = [] () {};

  gMachine = this;
  FwHostSetOps (&mOps);
  ResetSiliconCaches ();
}

SiliconTestMachine::~SiliconTestMachine ()
{
  FwHostSetOps (nullptr);
  gMachine = nullptr;
}

PciFunctionModel *
SiliconTestMachine::AddFunction (std::unique_ptr<PciFunctionModel> Function)
{
  uint32_t  Key = (static_cast<uint32_t>(Function->Device ()) << 3) | Function->Function ();
  auto      *Raw = Function.get ();
  Functions[Key] = std::move (Function);
  return Raw;
}

void
SiliconTestMachine::RemoveFunction (uint8_t Device, uint8_t Function)
{
  Functions.erase ((static_cast<uint32_t>(Device) << 3) | Function);
}

SerialIoI2cModel *
SiliconTestMachine::AddI2cController (uint32_t Bar)
{
  auto  Controller = std::make_unique<SerialIoI2cModel> ();
  auto  *Raw       = Controller.get ();
  I2cControllers[Bar] = std::move (Controller);
  I2cByBar[Bar]       = Raw;
  return Raw;
}

PciFunctionModel *
SiliconTestMachine::FunctionAt (uint32_t Device, uint32_t Function)
{
  auto  It = Functions.find ((Device << 3) | Function);
  return (It == Functions.end ()) ? nullptr : It->second.get ();
}

GpioCommunityModel *
SiliconTestMachine::Community (uint8_t Port)
{
  for (auto &C : Gpio) {
    if (C->Port () == Port) {
      return C.get ();
    }
  }

  return nullptr;
}

RegisterFilePortModel *
SiliconTestMachine::RegisterPort (uint8_t Port)
{
  auto  It = Ports.find (Port);
  if (It == Ports.end ()) {
    It = Ports.emplace (Port, std::make_unique<RegisterFilePortModel> (Port)).first;
  }

  return static_cast<RegisterFilePortModel *>(It->second.get ());
}

SidebandPortModel *
SiliconTestMachine::PortAt (uint8_t Port)
{
  if (auto *C = Community (Port)) {
    return C;
  }

  return RegisterPort (Port);
}

uint64_t
SiliconTestMachine::IoRead (uint32_t Port, uint32_t Width)
{
  IoAccesses.push_back ({ false, Port, Width, 0 });
  if ((Port == 0xCF8) && (Width == 4)) {
    return mCf8;
  }

  if ((Port >= 0xCFC) && (Port < 0xD00) && ((mCf8 & 0x80000000U) != 0) && (((mCf8 >> 16) & 0xFF) == 0)) {
    PciFunctionModel  *F = FunctionAt ((mCf8 >> 11) & 0x1F, (mCf8 >> 8) & 7);
    return (F == nullptr) ? AllOnes (Width) : F->ConfigRead ((mCf8 & 0xFC) + (Port - 0xCFC), Width);
  }

  uint16_t  AcpiBase = Pmc->AcpiIoBase ();
  if ((AcpiBase != 0) && !Pmc->Hidden () && (Port >= AcpiBase) && (Port < AcpiBase + PchPmcModel::kAcpiBlockSize)) {
    return Pmc->AcpiIoRead (Port - AcpiBase, Width);
  }

  return AllOnes (Width);
}

void
SiliconTestMachine::IoWrite (uint32_t Port, uint32_t Width, uint64_t Value)
{
  IoAccesses.push_back ({ true, Port, Width, Value });
  if ((Port == 0xCF8) && (Width == 4)) {
    mCf8 = static_cast<uint32_t>(Value);
    return;
  }

  if ((Port >= 0xCFC) && (Port < 0xD00) && ((mCf8 & 0x80000000U) != 0) && (((mCf8 >> 16) & 0xFF) == 0)) {
    if (PciFunctionModel *F = FunctionAt ((mCf8 >> 11) & 0x1F, (mCf8 >> 8) & 7)) {
      F->ConfigWrite ((mCf8 & 0xFC) + (Port - 0xCFC), Width, static_cast<uint32_t>(Value));
    }

    return;
  }

  uint16_t  AcpiBase = Pmc->AcpiIoBase ();
  if ((AcpiBase != 0) && (Port >= AcpiBase) && (Port < AcpiBase + PchPmcModel::kAcpiBlockSize)) {
    Pmc->AcpiIoWrite (Port - AcpiBase, Width, static_cast<uint32_t>(Value));
  }
}

uint64_t
SiliconTestMachine::MmioRead (uint64_t Address, uint32_t Width)
{
  if ((Address >= 0xE0000000ULL) && (Address < 0xF0000000ULL)) {
    ConfigAccesses++;
    uint32_t  Offset = static_cast<uint32_t>(Address - 0xE0000000ULL);
    if ((Offset >> 20) != 0) {
      return AllOnes (Width);
    }

    PciFunctionModel  *F = FunctionAt ((Offset >> 15) & 0x1F, (Offset >> 12) & 7);
    return (F == nullptr) ? AllOnes (Width) : F->ConfigRead (Offset & 0xFFF, Width);
  }

  if ((Address >= 0xFD000000ULL) && (Address < 0xFE000000ULL)) {
    uint8_t   Port   = static_cast<uint8_t>(Address >> 16);
    uint32_t  Offset = static_cast<uint32_t>(Address & 0xFFFF);
    uint64_t  Value  = PortAt (Port)->PcrRead (Offset, Width);
    Sideband.push_back ({ false, Address, Width, Value });
    return Value;
  }

  uint32_t  Pwrm = Pmc->PwrmBase ();
  if ((Pwrm != 0) && (Address >= Pwrm) && (Address < Pwrm + PchPmcModel::kPwrmSize)) {
    return Pmc->PwrmRead (static_cast<uint32_t>(Address - Pwrm));
  }

  if ((Address >= Spi->Bar0 ()) && (Address < Spi->Bar0 () + 0x1000)) {
    return Spi->MmioRead (static_cast<uint32_t>(Address - Spi->Bar0 ()));
  }

  for (auto &[Bar, I2c] : I2cByBar) {
    if ((Address >= Bar) && (Address < Bar + 0x1000)) {
      return I2c->MmioRead (static_cast<uint32_t>(Address - Bar));
    }
  }

  auto  It = Mmio.find (Address & ~3ULL);
  return (It == Mmio.end ()) ? 0 : It->second;
}

void
SiliconTestMachine::MmioWrite (uint64_t Address, uint32_t Width, uint64_t Value)
{
  if ((Address >= 0xE0000000ULL) && (Address < 0xF0000000ULL)) {
    ConfigAccesses++;
    uint32_t  Offset = static_cast<uint32_t>(Address - 0xE0000000ULL);
    if ((Offset >> 20) != 0) {
      return;
    }

    if (PciFunctionModel *F = FunctionAt ((Offset >> 15) & 0x1F, (Offset >> 12) & 7)) {
      F->ConfigWrite (Offset & 0xFFF, Width, static_cast<uint32_t>(Value));
    }

    return;
  }

  if ((Address >= 0xFD000000ULL) && (Address < 0xFE000000ULL)) {
    Sideband.push_back ({ true, Address, Width, Value });
    PortAt (static_cast<uint8_t>(Address >> 16))->PcrWrite (static_cast<uint32_t>(Address & 0xFFFF), Width,
                                                           static_cast<uint32_t>(Value));
    return;
  }

  uint32_t  Pwrm = Pmc->PwrmBase ();
  if ((Pwrm != 0) && (Address >= Pwrm) && (Address < Pwrm + PchPmcModel::kPwrmSize)) {
    Pmc->PwrmWrite (static_cast<uint32_t>(Address - Pwrm), static_cast<uint32_t>(Value));
    return;
  }

  for (auto &[Bar, I2c] : I2cByBar) {
    if ((Address >= Bar) && (Address < Bar + 0x1000)) {
      I2c->MmioWrite (static_cast<uint32_t>(Address - Bar), static_cast<uint32_t>(Value));
      return;
    }
  }

  Mmio[Address & ~3ULL] = static_cast<uint32_t>(Value);
}

}  // namespace SiliconTest
