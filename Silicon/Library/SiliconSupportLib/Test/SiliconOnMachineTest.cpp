/** @file
  The silicon library on the emulator's machine model with the PCH device
  models plugged in: identification on the two machine descriptions, a pad
  table on the GPIO communities with locks through sideband messages, GPE
  routing through the PWRM window the library itself sets up, the sideband
  fence, P2SB hiding, the TCO watchdog and an I2C transfer to the device
  at address 0x22.
**/
#include <gtest/gtest.h>

#include <Devices/PchFunctions.h>
#include <Devices/PchSpiFlash.h>
#include <Devices/PchGpio.h>
#include <Devices/PchPcieControllers.h>
#include <Devices/PchPmcWindows.h>
#include <Devices/SerialIoI2c.h>
#include <Machine/Machine.h>
#include <VirtualClock.h>

#include <Library/GpioPadLib.h>
#include <Library/SiliconSupportLib.h>

#include <algorithm>

// Runs the silicon library on a complete emulated machine, so one call passes through PCI,
// sideband, PWRM and TCO models together. A SiliconOnMachine object builds the machine, plugs in
// the PCH devices, routes the library's hardware accesses to it and resets the library's global
// state declared here. The tests then call the library and compare its results with model
// registers, sideband messages and the access log. Several tests hide a function first, to check
// that the library either restores the hiding or leaves the registers alone. The globals and host
// hooks are shared by the process, so only one such object may exist at a time.
extern UINT32  mPchSeries;
extern UINT32  mPchGeneration;
extern UINT32  mPchStepping;
extern UINT8   mPchSupported;
extern UINT32  mHpetBase;

namespace {

// Owns the machine; the raw pointers refer to devices inside it and are valid only as long as it
// lives.
class SiliconOnMachine {
public:
  explicit SiliconOnMachine (bool Lp = true)
  {
    // The clock is a singleton, so time left over from an earlier test has to be dropped.
    fw::VirtualClock::Instance ().Reset ();
    // Time advances when it is read, so a polling loop reaches its timeout after a bounded number
    // of reads and without real waiting.
    fw::VirtualClock::Instance ().SetReadStepNs (100000);   // 100 us per time-source read
    Machine = emu::BuildMachine (Lp ? emu::MachineDescription::KabyLakeULaptop ()
                                    : emu::MachineDescription::KabyLakeHDesktop ());
    Gpio  = &Machine->Add<emu::PchGpio> (Lp ? emu::PchSeries::Lp : emu::PchSeries::H);
    Pmc   = &Machine->Add<emu::PchPmcWindows> ();
    Ports = &Machine->Add<emu::PchPcieControllers> ();
    Spi   = &Machine->Add<emu::PchSpiFlash> (Lp);
    Machine->Add<emu::PchSata> (Lp);
    Machine->Add<emu::PchXhci> (Lp);
    I2c4  = &Machine->Add<emu::SerialIoI2c> (25, 2, Lp ? 0x9D64 : 0xA2E9);
    I2c4->AttachTarget (&Expander);
    // The hooks go in after the devices have been added, so library accesses find the complete
    // machine.
    emu::MachineInstallHostOps (*Machine);
    // Neither machine description yields series 3, generation 3 or stepping 0x41. A correct answer
    // therefore has to come from the hardware, not from values cached by an earlier test.
    mPchSeries     = 3;
    mPchGeneration = 3;
    mPchStepping   = 0x41;
    mPchSupported  = 0xFF;
    mHpetBase      = 0;
  }

  // The destructor body runs before the members are destroyed, so the hooks are gone before the
  // machine is.
  ~SiliconOnMachine () { emu::MachineUninstallHostOps (); }

  // Picks the accesses to the 16 MB PCR window out of the machine's log, in log order. Messages
  // sent through the P2SB configuration registers do not show up here.
  std::vector<emu::Access> SidebandAccesses () const
  {
    std::vector<emu::Access>  Out;
    for (const auto &A : Machine->Log ()) {
      if ((A.Kind == emu::Space::Mmio) && (A.Address >= 0xFD000000ULL) && (A.Address < 0xFE000000ULL)) {
        Out.push_back (A);
      }
    }

    return Out;
  }

  std::unique_ptr<emu::Machine>  Machine;
  emu::PchGpio                   *Gpio;
  emu::PchPmcWindows             *Pmc;
  emu::PchPcieControllers        *Ports;
  emu::PchSpiFlash                    *Spi;
  emu::SerialIoI2c               *I2c4;
  emu::I2cRegisterDevice         Expander{ 0x22 };
};

}  // namespace

TEST (SiliconOnMachine, IdentificationOfBothDescriptions)
{
  {
    // The block ends this machine before the next one is built, as both use the same hooks and
    // globals.
    SiliconOnMachine  S (true);
    EXPECT_EQ (QueryPchSeries (), 2u);
    EXPECT_EQ (QueryPchGeneration (), 1u);
    EXPECT_EQ (QueryPchStepping (), 0x26u);
    EXPECT_TRUE (IsPchSupported ());
    // The uncached read has to agree with the cached query above.
    EXPECT_EQ (ReadPchSeriesUncached (), 2u);
    EXPECT_EQ (ClassifyCpuSku (), CPU_SKU_CLASS_U);
    EXPECT_EQ (CountPchRootPorts (), 12);
  }
  {
    SiliconOnMachine  S (false);
    EXPECT_EQ (QueryPchSeries (), 1u);
    EXPECT_EQ (QueryPchGeneration (), 2u);
    EXPECT_EQ (QueryPchStepping (), 0x40u);
    EXPECT_EQ (ClassifyCpuSku (), CPU_SKU_CLASS_DESKTOP);
    EXPECT_EQ (CountPchRootPorts (), 24);
  }
}

TEST (SiliconOnMachine, PadTableWithLocksOnTheCommunities)
{
  for (bool Lp : { true, false }) {
    SiliconOnMachine  S (Lp);
    const uint32_t    Chipset = Lp ? 2 : 1;
    // Packs series, group and pad number: group 2, pad 9 on the LP part is 0x02020009.
    auto  Pad = [&] (uint32_t Group, uint32_t Number) { return (Chipset << 24) | (Group << 16) | Number; };

    const GPIO_PAD_TABLE_ENTRY  Table[] = {
      { Pad (0, 3), { 0x3U | BIT5 | BIT6, BIT10 } },              // native 1, host owned, config lock
      { Pad (2, 9), { BIT13 | BIT14 | BIT15 | BIT18, BIT11 } },   // output high, GPE route, TX lock
      { Pad (3, 1), { 0, 0 } },
    };
    // Starting with a hidden P2SB makes the library unhide it to send the lock messages and hide
    // it again afterwards.
    S.Machine->P2sb ()->Set8 (0xE1, 1);
    S.Machine->P2sb ()->SetHidden (true);
    ASSERT_EQ (GpioApplyPadTable (ARRAY_SIZE (Table), Table), EFI_SUCCESS);

    const emu::GpioGroupLayout  *G0;
    const emu::GpioGroupLayout  *G2;
    const emu::GpioGroupLayout  *G3;
    auto  *C0 = S.Gpio->CommunityOfGroup (0, &G0);
    auto  *C2 = S.Gpio->CommunityOfGroup (2, &G2);
    auto  *C3 = S.Gpio->CommunityOfGroup (3, &G3);
    // Each pad takes 8 bytes of configuration, so pad 3 is at PadCfg + 24; its mode is in bits 10
    // to 12.
    EXPECT_EQ ((C0->Reg (G0->PadCfg + 8 * 3) >> 10) & 7, 1u);
    EXPECT_EQ (C0->Reg (G0->HostSwOwn) & (1U << 3), 1U << 3);
    // The whole register is compared, so a lock on any other pad of the group would fail too.
    EXPECT_EQ (C0->Reg (G0->CfgLock), 1U << 3);
    EXPECT_EQ (C2->Reg (G2->PadCfg + 8 * 9) & 1, 1u);
    // The routing field starts at bit 17, so the value 4 means that only bit 19 is set, the GPE
    // route.
    EXPECT_EQ ((C2->Reg (G2->PadCfg + 8 * 9) >> 17) & 0xF, 4u);
    // The GPE enable register of a group lies 0x60 above its interrupt status.
    EXPECT_EQ (C2->Reg (G2->IntStatus + 0x60) & (1U << 9), 1U << 9);
    EXPECT_EQ (C2->Reg (G2->CfgLock + 4), 1U << 9);
    EXPECT_EQ (C3->Reg (G3->PadCfg + 8), 0u);

    // The locks arrived as GPIO-lock messages, and the P2SB was hidden again.
    size_t  Locks = std::count_if (S.Machine->SidebandMessages ().begin (), S.Machine->SidebandMessages ().end (),
                                   [] (const emu::SidebandMessage &M) { return M.Opcode == emu::kSbGpioLockUnlock; });
    // One message for the configuration lock of pad 3 and one for the TX lock of pad 9; the
    // all-zero entry sends none.
    EXPECT_EQ (Locks, 2u);
    EXPECT_TRUE (S.Machine->P2sb ()->Hidden ());

    // The configuration-locked pad keeps its mode; a plain lock write changes nothing.
    EXPECT_EQ (GpioWritePadMode (Pad (0, 3), 0x5), EFI_SUCCESS);
    // The mode write returned success although the lock kept the old mode, so callers can't take
    // the status as proof of a change.
    EXPECT_EQ ((C0->Reg (G0->PadCfg + 8 * 3) >> 10) & 7, 1u);
    EXPECT_EQ (WritePchSidebandReg (C0->Port (), (UINT16)G0->CfgLock, 4, 0), EFI_SUCCESS);
    EXPECT_EQ (C0->Reg (G0->CfgLock), 1U << 3);
  }
}

TEST (SiliconOnMachine, GpeRoutingThroughThePwrmWindowTheLibrarySetsUp)
{
  SiliconOnMachine  S (true);
  // The PWRM window must have its base before the GPE routing can be written through it.
  ASSERT_EQ (SetPwrmBase (), EFI_SUCCESS);
  UINT32  Pwrm = 0;
  ASSERT_EQ (ReadPwrmBase (&Pwrm), EFI_SUCCESS);
  EXPECT_EQ (Pwrm, 0xFE000000u);

  ASSERT_EQ (GpioMapGroupsToGpe (0x202, 0x201, 0x207), EFI_SUCCESS);
  // The first group lands in the lowest nibble: groups 2, 1 and 7 give 0x712.
  EXPECT_EQ (S.Pmc->Pwrm ().Get32 (0x120) & 0xFFF, 0x712u);
  // Every community has to carry the same routing as the PMC, here in bits 8 to 19.
  for (uint8_t Port : { 0xAF, 0xAE, 0xAD, 0xAC }) {
    EXPECT_EQ ((S.Gpio->Community (Port)->Reg (0x10) >> 8) & 0xFFF, 0x712u);
  }

  UINT32  Gpe = 0;
  ASSERT_EQ (GpioPadToGpeNumber (0x02070004, &Gpe), EFI_SUCCESS);
  // Group 7 was mapped third, so its pads start at 2 * 32 = 64, and pad 4 gives 68, which is 0x44.
  EXPECT_EQ (Gpe, 0x44u);

  // A hidden PMC: nothing reaches the PWRM window.
  S.Machine->FindPciFunction (0, 31, 2)->SetHidden (true);
  S.Machine->ClearLog ();
  EXPECT_EQ (GpioMapGroupsToGpe (0x200, 0x201, 0x202), EFI_UNSUPPORTED);
  EXPECT_TRUE (S.Machine->LogOf ("pwrm").empty ());
  // The routing from the first call stays; the rejected one would have given 0x210.
  EXPECT_EQ (S.Pmc->Pwrm ().Get32 (0x120) & 0xFFF, 0x712u);
}

TEST (SiliconOnMachine, SidebandFenceAndMisalignedOffsets)
{
  SiliconOnMachine  S (true);
  S.Machine->ClearLog ();
  UINT32  Value = 0;
  // 0x2232 is not a multiple of 4, so a 4-byte access is refused before it reaches the bus.
  EXPECT_EQ (ReadPchSidebandReg (0xEF, 0x2232, 4, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ (WritePchSidebandReg (0xEF, 0x2232, 4, 1), EFI_INVALID_PARAMETER);
  EXPECT_TRUE (S.SidebandAccesses ().empty ());

  ASSERT_EQ (ModifyPchSidebandReg32 (0xEF, 0x2238, 0, 0x55), EFI_SUCCESS);
  auto  Accesses = S.SidebandAccesses ();
  // The modify is a read and a write, followed by the fence read.
  ASSERT_EQ (Accesses.size (), 3u);
  EXPECT_TRUE (Accesses[1].IsWrite);
  EXPECT_FALSE (Accesses[2].IsWrite);
  // The fence reads port 0xC7 at offset 0x3418, not the port that was just written.
  EXPECT_EQ (Accesses[2].Address, 0xFDC73418ULL);
  EXPECT_EQ (S.Machine->SidebandFile (0xEF)->Get32 (0x2238), 0x55u);

  S.Machine->ClearLog ();
  EXPECT_EQ (GpioModifyGroupRegister (GPIO_REG_GPE_EN, 0x200, 0, 0, 1), EFI_SUCCESS);
  Accesses = S.SidebandAccesses ();
  // This path has no fence: the write is the last access.
  ASSERT_EQ (Accesses.size (), 2u);
  EXPECT_TRUE (Accesses[1].IsWrite);
}

TEST (SiliconOnMachine, P2sbMessagesRestoreHiding)
{
  // The library must leave the P2SB as it found it, so both starting states are tried.
  for (bool Hidden : { false, true }) {
    SiliconOnMachine  S (true);
    S.Machine->SidebandFile (0xEF)->Set32 (0x120, 0xCAFE);
    if (Hidden) {
      S.Machine->P2sb ()->Set8 (0xE1, 1);
      S.Machine->P2sb ()->SetHidden (true);
    }

    UINT32  Data = 0;
    UINT8   Response = 0xFF;
    ASSERT_EQ (PchSbiExecute (0xEF, 0x120, P2SB_OPCODE_PRIVATE_READ, 0, 0, &Data, &Response), EFI_SUCCESS);
    EXPECT_EQ (Data, 0xCAFEu);
    EXPECT_EQ (S.Machine->P2sb ()->Hidden (), Hidden);

    // Makes the engine answer with status 1, to check that the error path restores the hiding as
    // well.
    S.Machine->InjectSidebandResponse (1);
    EXPECT_EQ (SendP2sbSidebandMessage (P2SB_OPCODE_PRIVATE_WRITE, 0xEF, 0x124, 0, 0, &Data, &Response),
               EFI_DEVICE_ERROR);
    EXPECT_EQ (Response, 1);
    EXPECT_EQ (S.Machine->P2sb ()->Hidden (), Hidden);
  }
}

TEST (SiliconOnMachine, WatchdogThroughTheTcoRegisters)
{
  SiliconOnMachine  S (true);
  S.Pmc->SetTco32 (0x54, 0xFFFFFFFFU);
  EXPECT_EQ (GetWatchdogControlPort (), 0x1854);
  DisableWatchdog ();
  // Bits 14, 15 and 22 are cleared and the others kept: 0xFFFFFFFF without 0x0040C000 is
  // 0xFFBF3FFF.
  EXPECT_EQ (S.Pmc->Tco32 (0x54), 0xFFBF3FFFu);

  // Bit 22 is one that a working call would clear, so finding it still set proves that nothing was
  // written.
  S.Pmc->SetTco32 (0x54, 0x00400000U);
  S.Machine->FindPciFunction (0, 31, 2)->SetHidden (true);
  S.Machine->ClearLog ();
  DisableWatchdog ();
  EXPECT_TRUE (S.Machine->LogOf ("tco").empty ());
  EXPECT_EQ (S.Pmc->Tco32 (0x54), 0x00400000u);
}

TEST (SiliconOnMachine, I2cTransferToTheDeviceAt0x22)
{
  SiliconOnMachine  S (true);
  // Enabling comes first, since the transfer needs a decoded BAR.
  EnableSerialIoController (4);
  UINT32  Bar = GetSerialIoBar (4);
  ASSERT_EQ (Bar, 0xFE028000u);

  S.Expander.Regs[0x04] = 0x5A;
  const UINT8  Register = 0x04;
  UINT8        Read     = 0;
  ASSERT_EQ (I2cWriteRead (Bar, &Register, 1, 1, &Read), EFI_SUCCESS);
  EXPECT_EQ (Read, 0x5A);

  S.I2c4->StuckActive = true;
  EXPECT_EQ (I2cWriteRead (Bar, &Register, 1, 1, &Read), EFI_TIMEOUT);
  // Released again so that the next failure can only come from the missing device.
  S.I2c4->StuckActive = false;

  // Nobody at 0x22 any more: the first byte is not acknowledged.
  S.I2c4->DetachTarget (0x22);
  EXPECT_EQ (I2cWriteRead (Bar, &Register, 1, 1, &Read), EFI_DEVICE_ERROR);
  // The earlier timeout did not count as an abort.
  EXPECT_EQ (S.I2c4->Aborts, 1u);
}

TEST (SiliconOnMachine, GbeNeedsStrapRegionAndNoDisable)
{
  SiliconOnMachine  S (true);
  // The disable register at 0x644 is in the PWRM window, so the window is set up first.
  ASSERT_EQ (SetPwrmBase (), EFI_SUCCESS);
  S.Machine->SidebandFile (0xCF)->Set32 (0x200, 0x80000000U | (2U << 28));
  EXPECT_EQ (ReadGbeLaneStrap (), 5u);
  EXPECT_FALSE (GbeIsEnabled ());   // no GbE region
  S.Spi->SetRegion (3, 0x00020001);
  EXPECT_TRUE (GbeIsEnabled ());
  // The strap and the region are still in place, so this bit alone turns the result to false.
  S.Pmc->Pwrm ().Set32 (0x644, 1);
  EXPECT_FALSE (GbeIsEnabled ());
}

TEST (SiliconOnMachine, RootPortFunctionsAndControllerConfig)
{
  SiliconOnMachine  S (true);
  // Each nibble holds the function number of one port, lowest port first: 0x0123 gives port 1
  // function 2 and port 3 function 0.
  S.Ports->Controller (0xE0)->Set32 (0, 0x0123);
  UINT32  Device = 0, Function = 0, Port = 0;
  ASSERT_EQ (LookupRootPortDevFun (1, &Device, &Function), EFI_SUCCESS);
  EXPECT_EQ (Device, 0x1Cu);
  EXPECT_EQ (Function, 2u);
  ASSERT_EQ (LookupRootPortIndex (28, 0, &Port), EFI_SUCCESS);
  EXPECT_EQ (Port, 3u);

  S.Ports->Controller (0xE2)->PortConfig (0, 0xFC) = 0x4000;
  EXPECT_EQ (ReadControllerLaneConfig (2), 1u);
  UINT32  Value = 0;
  // With four ports to a controller, port 8 is the first port of controller 2, the one set at 0xE2
  // above.
  ASSERT_EQ (ReadRootPortControllerConfig (8, &Value), EFI_SUCCESS);
  EXPECT_EQ (Value, 0x4000u);
}
