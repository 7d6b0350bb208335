/** @file
  Machine descriptions and the builder of a machine from one: the Kaby
  Lake-U laptop with a PCH-LP by default, and an H-class desktop variant.
**/
#include <Machine/Machine.h>

#include <cstring>

namespace emu {

std::shared_ptr<PciFunction> MakeP2sbFunction (Machine &M, uint16_t DeviceId);

MachineDescription MachineDescription::KabyLakeULaptop ()
{
  return MachineDescription{};
}

MachineDescription MachineDescription::KabyLakeHDesktop ()
{
  MachineDescription  D;

  D.Name               = "Kaby Lake-S desktop, PCH-H";
  D.CpuSignature       = 0x906E9;
  D.Cores              = 4;
  D.ThreadsPerCore     = 2;
  D.TscHz              = 3600000000ULL;
  D.MaxNonTurboRatio   = 36;
  D.HostBridgeDeviceId = 0x591F;
  D.HostBridgeRevision = 0x05;
  D.LpcDeviceId        = 0xA2C5;
  D.LpcRevision        = 0x00;
  D.P2sbDeviceId       = 0xA2A0;
  D.PmcDeviceId        = 0xA2A1;
  D.HsioLaneOwners[1]  = 0;
  D.HsioLaneOwners[2]  = 0x22222200;        // SATA on lanes 18-29
  D.HsioLaneOwners[3]  = 0x00222222;
  D.Deven              = 0x0019;            // PEG 0:1.0 as well
  return D;
}

namespace {

void SetBrandString (LogicalProcessor &Cpu, const char *Brand)
{
  char  Text[48] = {};

  std::strncpy (Text, Brand, sizeof (Text) - 1);
  for (uint32_t Leaf = 0; Leaf < 3; Leaf++) {
    CpuidRegs  R;
    std::memcpy (&R.Eax, Text + Leaf * 16 + 0, 4);
    std::memcpy (&R.Ebx, Text + Leaf * 16 + 4, 4);
    std::memcpy (&R.Ecx, Text + Leaf * 16 + 8, 4);
    std::memcpy (&R.Edx, Text + Leaf * 16 + 12, 4);
    Cpu.SetCpuid (0x80000002 + Leaf, R);
  }
}

void FillCpuid (Machine &M, const MachineDescription &D)
{
  unsigned  Logical = D.Cores * D.ThreadsPerCore;

  for (unsigned n = 0; n < M.CpuCount (); n++) {
    LogicalProcessor  &Cpu = M.Cpu (n);
    uint32_t          Id  = Cpu.ApicId ();

    Cpu.SetCpuid (0, { 0x16, 0x756E6547, 0x6C65746E, 0x49656E69 });       // "GenuineIntel"
    uint32_t  Ecx1 = 0x7FFAFBBF & ~(1u << 6);
    if (D.Smx) {
      Ecx1 |= 1u << 6;
    }
    Cpu.SetCpuid (1, { D.CpuSignature, (Id << 24) | (Logical << 16) | (8u << 8), Ecx1, 0xBFEBFBFF });
    uint32_t  Cores = (D.Cores - 1) << 26;
    Cpu.SetCpuid (4, 0, { 0x00004121 | Cores, 0x01C0003F, 63, 0 });        // L1 data 32 KB
    Cpu.SetCpuid (4, 1, { 0x00004122 | Cores, 0x01C0003F, 63, 0 });        // L1 code 32 KB
    Cpu.SetCpuid (4, 2, { 0x00004143 | Cores, 0x00C0003F, 1023, 0 });      // L2 256 KB
    Cpu.SetCpuid (4, 3, { 0x00000163 | Cores | ((Logical * 2 - 1) << 14), 0x02C0003F, 4095, 6 });  // L3
    Cpu.SetCpuid (4, 4, { 0, 0, 0, 0 });
    Cpu.SetCpuid (6, { 0x000027F7, 2, 9, 0 });
    uint32_t  Ebx7 = 0x029C67AF & ~(1u << 2);
    if (D.Sgx) {
      Ebx7 |= 1u << 2;
    }
    Cpu.SetCpuid (7, 0, { 0, Ebx7, 0, 0x9C000400 });
    if (D.TopologyLeaf) {
      Cpu.SetCpuid (0xB, 0, { 1, D.ThreadsPerCore, 0x100, Id });
      Cpu.SetCpuid (0xB, 1, { 4, Logical, 0x201, Id });
      Cpu.SetCpuid (0xB, 2, { 0, 0, 2, Id });
    }
    Cpu.SetCpuid (0x14, 0, { 1, 0x0F, 0x07, 0 });                           // trace: ToPA, multiple entries, single range
    Cpu.SetCpuid (0x12, 0, { D.Sgx ? 1u : 0u, 0, 0, D.Sgx ? 0x241Fu : 0u });
    Cpu.SetCpuid (0x16, { (uint32_t)(D.TscHz / 1000000), (uint32_t)(D.TscHz / 1000000) + 600, 100, 0 });
    Cpu.SetCpuid (0x80000000, { 0x80000008, 0, 0, 0 });
    Cpu.SetCpuid (0x80000001, { 0, 0, 0x121, 0x2C100800 });
    SetBrandString (Cpu, D.Cores > 2 ? "Intel(R) Core(TM) i7-7700 CPU @ 3.60GHz"
                                     : "Intel(R) Core(TM) i5-7200U CPU @ 2.50GHz");
    Cpu.SetCpuid (0x80000008, { 0x3027, 0, 0, 0 });
    Cpu.Apic[0x20 >> 2] = Id << 24;
    Cpu.Apic[0x30 >> 2] = 0x00060015;
    Cpu.Apic[0xF0 >> 2] = 0x000000FF;
  }
}

void DefineMsrs (Machine &M, const MachineDescription &D)
{
  auto  Plain = [&] (uint32_t Index, uint64_t Value, uint64_t Writable = ~0ULL, MsrScope Scope = MsrScope::Thread,
                     int LockBit = -1, uint32_t LockMsr = 0) {
    MsrDefinition  Def;
    Def.Index        = Index;
    Def.Value        = Value;
    Def.WritableMask = Writable;
    Def.Scope        = Scope;
    Def.LockBit      = LockBit;
    Def.LockMsr      = LockMsr;
    M.DefineMsr (Def);
  };

  MsrDefinition  Tsc;
  Tsc.Index  = 0x10;
  Tsc.OnRead = [&M] (unsigned) { return M.ReadTsc (); };
  M.DefineMsr (Tsc);
  Plain (0x17, 0x0010000000000000ULL, 0);                                     // platform id
  Plain (0x1B, 0xFEE00800, 0x7FFFFFF000ULL | 0xC00);                          // APIC base
  M.PokeMsr (0, 0x1B, 0xFEE00900);                                            // BSP flag on processor 0
  Plain (0x35, ((uint64_t)D.Cores << 16) | (D.Cores * D.ThreadsPerCore), 0, MsrScope::Package);
  Plain (0x3A, D.FeatureControl, 0x16FF07, MsrScope::Thread, 0);              // feature control, lock bit 0

  //
  // Microcode: a write of an update's data address to MSR 0x79 loads it on
  // the writing thread when the 0x30-byte header before the data is a
  // version-1 header for this processor's signature with the platform-id
  // bit (MSR 0x17 bits 50-52) in its flags.  MSR 0x8B takes the loaded
  // revision (high dword) when CPUID leaf 1 runs after a write of 0.
  //
  M.MicrocodeRevision.assign (M.CpuCount (), D.MicrocodeRevision);
  M.MicrocodeLoads.assign (M.CpuCount (), 0);
  Plain (0x8B, (uint64_t)D.MicrocodeRevision << 32);
  M.OnCpuid = [&M] (unsigned Cpu, uint32_t Leaf) {
    if (Leaf == 1 && Cpu < M.MicrocodeRevision.size ()) {
      M.PokeMsr (Cpu, 0x8B, (uint64_t)M.MicrocodeRevision[Cpu] << 32);
    }
  };
  MsrDefinition  Update;
  Update.Index   = 0x79;
  Update.OnWrite = [&M] (unsigned Cpu, uint64_t Address) {
    uint32_t  Header[12] = {};
    if (Address < sizeof (Header)) {
      M.Fail ("#GP: microcode update at address " + std::to_string (Address));
    }
    if (M.HostMemoryIsPhysical) {
      std::memcpy (Header, reinterpret_cast<const void *> ((uintptr_t)(Address - sizeof (Header))), sizeof (Header));
    } else {
      M.PhysRead (Address - sizeof (Header), Header, sizeof (Header));
    }
    uint32_t  PlatformBit = 1u << ((M.PeekMsr (Cpu, 0x17) >> 50) & 7);
    if (Header[0] == 1 && Header[3] == M.Cpu (Cpu).Cpuid (1, 0).Eax && (Header[6] & PlatformBit) != 0) {
      M.MicrocodeRevision[Cpu] = Header[1];
      M.MicrocodeLoads[Cpu]++;
    }
  };
  M.DefineMsr (Update);
  Plain (0x791, 0, ~0ULL, MsrScope::Package);                                 // PHY register port (PegPorts records it)
  Plain (0xCE, ((uint64_t)D.MaxNonTurboRatio << 8) | (1ULL << 28) | (8ULL << 40), 0, MsrScope::Package);
  Plain (0xE2, 0x1E008008, 0xFFFFFFFF, MsrScope::Core, 15);                   // package C-state config, lock 15
  Plain (0xE4, 0, 0xFFFFFFFF, MsrScope::Core);
  Plain (0xFE, (D.Prmrr ? 0x1D00 : 0x0D00) | (D.VariableMtrrs & 0xFF), 0, MsrScope::Thread);  // MTRRCAP: fixed, WC, SMRR, PRMRR
  Plain (0x1FB, D.PrmrrSizes, 0, MsrScope::Package);                          // PRMRR sizes supported
  Plain (0x139, 0);
  Plain (0x13A, 0, 0, MsrScope::Package);
  Plain (0x150, 0, ~0ULL, MsrScope::Package);                                 // overclocking mailbox
  Plain (0x194, 0, 0x1FFFFF, MsrScope::Package, 20);                          // flex ratio, lock 20
  Plain (0x1A0, 0x850089);
  Plain (0x198, (0x1CCCULL << 32) | ((uint64_t)D.MaxNonTurboRatio << 8), 0, MsrScope::Package);  // perf status: 0.9 V
  Plain (0x1A2, (uint64_t)100 << 16, 0xBF0000FF, MsrScope::Package);          // temperature target
  Plain (0x1F2, 0, 0xFFFFF0FF, MsrScope::Core);                               // SMRR base/mask
  Plain (0x1F3, 0, 0xFFFFF800, MsrScope::Core);
  Plain (0x1F4, 0, 0x7FFFFFF0FFULL, MsrScope::Core, 10, 0x1F5);               // PRMRR base, locked by mask bit 10
  Plain (0x1F5, 0, 0x7FFFFFFC00ULL | 0x800, MsrScope::Core, 10);
  Plain (0x2F4, 0, 0x7FFFFFF0FFULL, MsrScope::Core, 10, 0x2F5);               // PRMRR base as the pre-memory code names it
  Plain (0x2F5, 0, 0x7FFFFFFC00ULL | 0x800, MsrScope::Core, 10);              // PRMRR mask, lock bit 10
  Plain (0x80, 0);                                                            // trace-hub firmware BAR
  Plain (0x2E0, 0, 0x3);                                                      // no-eviction mode control
  Plain (0x2E6, 0, ~0ULL, MsrScope::Package);
  Plain (0x2E7, 0, ~0ULL, MsrScope::Package);
  Plain (0x2FF, 0, 0xCFF);                                                    // MTRR default type
  for (uint32_t n = 0; n < (D.VariableMtrrs & 0xFF); n++) {
    Plain (0x200 + 2 * n, 0, 0x7FFFFFF0FFULL);
    Plain (0x201 + 2 * n, 0, 0x7FFFFFF800ULL);
  }
  for (uint32_t Fixed : { 0x250u, 0x258u, 0x259u, 0x268u, 0x269u, 0x26Au, 0x26Bu, 0x26Cu, 0x26Du, 0x26Eu, 0x26Fu }) {
    Plain (Fixed, 0);
  }
  Plain (0x277, 0x0007040600070406ULL);
  for (uint32_t Bank = 0; Bank < 8; Bank++) {
    Plain (0x400 + 4 * Bank, 0);
    Plain (0x401 + 4 * Bank, 0);
    Plain (0x402 + 4 * Bank, 0);
  }
  Plain (0x601, 0x140, 0x80001FFF, MsrScope::Package, 31);                    // VR current config, lock 31
  Plain (0x1AD, 0x2021222324252627ULL, ~0ULL, MsrScope::Package);           // turbo ratio limits, 1-8 cores
  Plain (0x614, 0x78, 0, MsrScope::Package);                                  // package power SKU: 15 W in 1/8 W
  Plain (0x606, 0x000A0E03, 0, MsrScope::Package);                            // RAPL units
  Plain (0x607, 0, ~0ULL, MsrScope::Package);                                 // package mailbox command
  Plain (0x608, 0, ~0ULL, MsrScope::Package);                                 // package mailbox data
  Plain (0x610, 0x0000800000DD8078ULL, 0x80FFFFFF00FFFFFFULL, MsrScope::Package, 63);  // power limit, lock 63
  Plain (0x620, 0x0000000000000822ULL, 0x7F7F, MsrScope::Package);
  Plain (0xC80, 0x40000000, 0xC0000001, MsrScope::Package, 30);               // debug interface, lock 30

  // Processor features after memory.
  Plain (0x2E, 0x400, 0x400);                                                 // bit 10 cleared by firmware
  Plain (0x3E, 0, 0x1);
  Plain (0x121, 0);                                                           // ACPI-timer emulation
  Plain (0x13C, 0, 0x3, MsrScope::Core, 0);                                   // AES: bit 1 disable, lock bit 0
  Plain (0x179, 0x0C08, 0);                                                   // MCG_CAP: 8 banks
  Plain (0x199, (uint64_t)D.MaxNonTurboRatio << 8, 0x1FFFF);                  // PERF_CTL
  Plain (0x19B, 0, 0x01FFFF1F);                                               // thermal interrupt
  Plain (0x1A4, 0, 0x80F);                                                    // prefetcher control
  Plain (0x1AA, 0x400, ~0ULL, MsrScope::Package);                             // power-management misc
  Plain (0x1FC, 0x0004005D, 0xFFFFFFFF, MsrScope::Package);                   // POWER_CTL
  Plain (0x773, 0, 0x1);                                                      // HWP enable

  //
  // Processor Trace: the output MSRs refuse writes while tracing (RTIT_CTL
  // bit 0), and so does RTIT_CTL itself unless the write turns tracing off.
  //
  Plain (0x560, 0, 0x7FFFFFFF80ULL, MsrScope::Thread, 0, 0x570);              // output base
  Plain (0x561, 0x7F, ~0ULL, MsrScope::Thread, 0, 0x570);                    // output mask / pointers
  Plain (0x571, 0, 0x7FFFF0000002FULL, MsrScope::Thread, 0, 0x570);           // status
  MsrDefinition  Rtit;
  Rtit.Index        = 0x570;
  Rtit.WritableMask = 0x3FF2FEF;
  Rtit.OnWrite      = nullptr;
  M.DefineMsr (Rtit);

  //
  // SGX: owner epoch, security versions, and the activation MSR, which
  // the processor takes only with the PRMRR mask's bit 11 set.
  //
  Plain (0x300, 0, ~0ULL, MsrScope::Package);
  Plain (0x301, 0, ~0ULL, MsrScope::Package);
  Plain (0x302, 0, 0x0000FF00FFFF0000ULL, MsrScope::Package);                 // security versions
  MsrDefinition  Activate;
  Activate.Index        = 0x7A;
  Activate.Value        = D.Sgx ? 1 : 0;
  Activate.WritableMask = 0x1;
  Activate.OnWrite      = [&M] (unsigned Cpu, uint64_t Value) {
    if ((Value & 1) != 0) {
      if ((M.PeekMsr (Cpu, 0x1F5) & (1u << 11)) == 0) {
        M.Fail ("#GP: SGX activation (MSR 0x7A) with PRMRR mask bit 11 clear");
      }
      M.Note ("sgx activation on cpu " + std::to_string (Cpu));
    }
  };
  M.DefineMsr (Activate);

  // BIOS Guard: control (lock bit 0, enable bit 1) locks the digest MSRs.
  Plain (0x110, 0, 0x3, MsrScope::Package, 0);
  for (uint32_t Index = 0x111; Index <= 0x114; Index++) {
    Plain (Index, 0, ~0ULL, MsrScope::Package, 0, 0x110);
  }
  Plain (0x117, 0, 0xFFFFFFFF, MsrScope::Package);
  Plain (0x11F, 0, 0x1, MsrScope::Package);

  // Power limits and configurable TDP.
  Plain (0x615, 0, 0xFFFFFFFF, MsrScope::Package, 31);                        // PL3, lock 31
  Plain (0x618, 0, ~0ULL, MsrScope::Package, 63);                             // DDR power limit, lock 63
  Plain (0x648, D.MaxNonTurboRatio, 0, MsrScope::Package);                    // nominal ratio
  Plain (0x649, 0, 0, MsrScope::Package);                                     // cTDP level 1
  Plain (0x64A, 0, 0, MsrScope::Package);                                     // cTDP level 2
  Plain (0x64B, 0, 0x80000003, MsrScope::Package, 31);                        // cTDP control, lock 31
  Plain (0x64C, 0, 0x800000FF, MsrScope::Package, 31);                        // turbo activation ratio, lock 31
  Plain (0x65C, 0, ~0ULL, MsrScope::Package, 63);                             // platform power limit, lock 63
  for (uint32_t Latency : { 0x60Au, 0x60Bu, 0x60Cu, 0x633u, 0x634u, 0x635u }) {
    Plain (Latency, 0, 0x9FFF, MsrScope::Package);
  }

  //
  // x2APIC: MSR 0x800 + n is the xAPIC register at offset n << 4, usable
  // only while IA32_APIC_BASE has x2APIC mode (bit 10) on.
  //
  for (uint32_t Index = 0x802; Index <= 0x83F; Index++) {
    MsrDefinition  Def;
    Def.Index = Index;
    Def.OnRead = [&M, Index] (unsigned Cpu) -> uint64_t {
      if ((M.PeekMsr (Cpu, 0x1B) & (1u << 10)) == 0) {
        M.Fail ("#GP: read of x2APIC MSR with x2APIC mode off");
      }
      if (Index == 0x802) {
        return M.Cpu (Cpu).ApicId ();    // the full 32-bit id in x2APIC mode
      }
      uint64_t  Value = M.Cpu (Cpu).Apic[((Index - 0x800) << 4) >> 2];
      if (Index == 0x830) {
        Value |= (uint64_t)M.Cpu (Cpu).Apic[0x310 >> 2] << 32;
      }
      return Value;
    };
    Def.OnWrite = [&M, Index] (unsigned Cpu, uint64_t Value) {
      if ((M.PeekMsr (Cpu, 0x1B) & (1u << 10)) == 0) {
        M.Fail ("#GP: write of x2APIC MSR with x2APIC mode off");
      }
      LogicalProcessor  &P = M.Cpu (Cpu);
      if (Index == 0x802 || Index == 0x803) {
        return;   // read-only
      }
      if (Index == 0x830) {
        P.Apic[0x300 >> 2] = (uint32_t)Value & ~(1u << 12);
        P.Apic[0x310 >> 2] = (uint32_t)(Value >> 32);
        M.RecordIpi ({ Cpu, (uint32_t)Value, (uint32_t)(Value >> 32) });
        return;
      }
      P.Apic[((Index - 0x800) << 4) >> 2] = (uint32_t)Value;
    };
    M.DefineMsr (Def);
  }
}

class PmcFunction : public PciFunction {
public:
  PmcFunction (Machine &M, uint16_t DeviceId, uint16_t AcpiBase)
    : PciFunction ("pmc", 0x8086, DeviceId, 0x058000, 0x21), mMachine (M)
  {
    Set32 (0x40, AcpiBase | 1u);
    SetRwMask (0x40, 4, 0x0000FFFC);     // ACPI I/O base
    Set32 (0x44, 0x80);                  // ACPI decode enabled
    SetRwMask (0x44, 4, 0x000000FF);
    SetRwMask (0x48, 4, 0xFFFF0002);     // PWRM base and enable
    for (uint32_t Offset = 0xA0; Offset < 0x100; Offset += 4) {
      SetRwMask (Offset, 4, 0xFFFFFFFF);
    }
  }

  void ConfigWrite (uint32_t Offset, unsigned Width, uint32_t Value) override
  {
    PciFunction::ConfigWrite (Offset, Width, Value);
    if (Offset < 0x44 && Offset + Width > 0x40) {
      mMachine.SetAcpiIoBase ((uint16_t)(Get32 (0x40) & 0xFFFC));
    }
  }

private:
  Machine  &mMachine;
};

}  // namespace

std::unique_ptr<Machine> BuildMachine (const MachineDescription &D)
{
  auto  M = std::make_unique<Machine> ();

  M->mDescription = D;
  M->SetPcieBase (D.PcieBase);
  M->SetTscHz (D.TscHz);
  M->SetAcpiIoBase (D.AcpiIoBase);
  M->SetHpetBase (D.HpetBase);
  M->AddProcessors (1, D.Cores, D.ThreadsPerCore);
  FillCpuid (*M, D);
  DefineMsrs (*M, D);

  // Host bridge: MCHBAR, PCIEXBAR, DMIBAR and the rest as plain RW registers.
  auto  Host = std::make_shared<PciFunction> ("host-bridge", 0x8086, D.HostBridgeDeviceId, 0x060000, D.HostBridgeRevision);
  for (uint32_t Offset = 0x40; Offset < 0x100; Offset += 4) {
    Host->SetRwMask (Offset, 4, 0xFFFFFFFF);
  }
  Host->SetRwMask (0x2C, 4, 0xFFFFFFFF);                                      // subsystem ids
  Host->Set32 (0x60, (uint32_t)D.PcieBase | 1u);
  Host->Set32 (0x54, D.Deven);
  if (D.MchBar != 0) {
    Host->Set32 (0x48, (uint32_t)D.MchBar | 1u);
    Host->Set32 (0x4C, (uint32_t)(D.MchBar >> 32));
  }
  M->AddPciFunction (0, 0, 0, Host);

  // LPC / eSPI bridge: identifies the PCH.
  auto  Lpc = std::make_shared<PciFunction> ("lpc", 0x8086, D.LpcDeviceId, 0x060100, D.LpcRevision, 0x80);
  for (uint32_t Offset = 0x40; Offset < 0x100; Offset += 4) {
    Lpc->SetRwMask (Offset, 4, 0xFFFFFFFF);
  }
  M->AddPciFunction (0, 31, 0, Lpc);

  // P2SB with the sideband window at SbregBase, memory decode on.
  auto  P2sb = MakeP2sbFunction (*M, D.P2sbDeviceId);
  P2sb->Set32 (0x10, (uint32_t)D.SbregBase | 0x4);
  P2sb->Set32 (0x14, (uint32_t)(D.SbregBase >> 32));
  P2sb->Set16 (0x04, 0x0006);
  M->mP2sb = P2sb;
  M->AddPciFunction (0, 31, 1, P2sb);

  auto  Pmc = std::make_shared<PmcFunction> (*M, D.PmcDeviceId, D.AcpiIoBase);
  if (D.PwrmBase != 0) {
    Pmc->Set32 (0x48, D.PwrmBase & 0xFFFF0000U);
    Pmc->Set16 (0x44, (uint16_t)(Pmc->Get16 (0x44) | 0x100));   // PWRM decode enabled
  }
  M->AddPciFunction (0, 31, 2, Pmc);

  if (D.FlashBytes != 0) {
    M->AddRom (0x100000000ULL - D.FlashBytes, std::vector<uint8_t> (D.FlashBytes, 0xFF), "flash");
  }
  if (D.LowRamBytes != 0) {
    M->AddRam (0, D.LowRamBytes, "dram");
  }

  if (SidebandRegisterFile *Fia = M->SidebandFile (0xCF)) {
    for (uint32_t Index = 0; Index < 4; Index++) {
      Fia->Set32 (0x250 + 4 * Index, D.HsioLaneOwners[Index]);
    }
  }

  M->mCmos[0x0A] = 0x26;
  M->mCmos[0x0B] = 0x02;
  M->mCmos[0x32] = 0x20;
  M->SetRtcTime (D.RtcYear, D.RtcMonth, D.RtcDay, D.RtcHour, D.RtcMinute, D.RtcSecond);
  return M;
}

}  // namespace emu
