/** @file
  The Intel Wi-Fi chip as its PCIe transport sees it: registers of memory
  BAR 0, periphery addresses, the transmit frame descriptor (TFD) and the
  scheduler's byte-count table.  Read by the transport module and by the
  emulator's chip model.
**/
#ifndef INDUSTRY_STANDARD_IWL_PCIE_H_
#define INDUSTRY_STANDARD_IWL_PCIE_H_

#include <Base.h>

//
// Registers (offsets in BAR 0).
//
#define IWL_CSR_HW_IF_CONFIG        0x000
#define   IWL_HW_IF_CONFIG_WAKE           BIT19
#define   IWL_HW_IF_CONFIG_NIC_READY      BIT22
#define   IWL_HW_IF_CONFIG_PREPARE        BIT27
#define   IWL_HW_IF_CONFIG_PERSIST        0x18000000u
#define IWL_CSR_INT_COALESCING      0x004
#define IWL_CSR_INT                 0x008
#define IWL_CSR_INT_MASK            0x00C
#define IWL_CSR_FH_INT_STATUS       0x010
#define IWL_CSR_RESET               0x020
#define   IWL_RESET_PROCESSOR             BIT0
#define   IWL_RESET_FORCE_NMI             BIT1
#define   IWL_RESET_SOFTWARE              BIT7
#define   IWL_RESET_MASTER_DISABLED       BIT8
#define   IWL_RESET_STOP_MASTER           BIT9
#define IWL_CSR_GP_CNTRL            0x024
#define   IWL_GP_CNTRL_MAC_CLOCK_READY    BIT0
#define   IWL_GP_CNTRL_INIT_DONE          BIT2
#define   IWL_GP_CNTRL_MAC_ACCESS_REQ     BIT3
#define   IWL_GP_CNTRL_GOING_TO_SLEEP     BIT4
#define   IWL_GP_CNTRL_RADIO_ENABLED      BIT27
#define IWL_CSR_DRIVER_STATUS       0x054
#define IWL_CSR_DRIVER_STATUS_CLEAR 0x05C
#define IWL_CSR_MBOX_SET            0x088
#define   IWL_MBOX_DRIVER_ALIVE           BIT5
#define IWL_CSR_CHICKEN_BITS        0x100
#define IWL_CSR_DEBUG_TIMER         0x240
#define IWL_CSR_LINK_POWER          0x250
#define IWL_CSR_PERIPHERY_WADDR     0x444
#define IWL_CSR_PERIPHERY_RADDR     0x448
#define IWL_CSR_PERIPHERY_WDATA     0x44C
#define IWL_CSR_PERIPHERY_RDATA     0x450
#define   IWL_PERIPHERY_ADDRESS_MASK      0xFFFFFu
#define   IWL_PERIPHERY_ACCESS_DWORD      0x3000000u
#define IWL_CSR_MEMORY_RADDR        0x40C
#define IWL_CSR_MEMORY_WADDR        0x410
#define IWL_CSR_MEMORY_WDATA        0x418
#define IWL_CSR_MEMORY_RDATA        0x41C
#define IWL_CSR_TX_WRITE_POINTER    0x460   ///< (queue shl 8) OR index

/// Registers from here up answer only while the MAC clock runs.
#define IWL_CSR_CLOCKED_BASE        0x400
/// What the chip answers for an unclocked register.
#define IWL_CSR_UNCLOCKED_VALUE     0xA5A5A5A5u

#define IWL_FH_KEEP_WARM_BASE       0x197C
#define IWL_FH_SERVICE_HOST_LOW     0x1948
#define IWL_FH_SERVICE_LENGTH       0x194C
#define IWL_FH_SERVICE_DEVICE_ADDR  0x19C8
#define IWL_FH_TFD_RING_BASE(Q)     (((Q) < 16) ? (0x19D0 + 4 * (Q)) : (0x1BB0 + 4 * (Q)))
#define IWL_FH_RX_STATUS_BASE       0x1BC0   ///< status page address shr 4
#define IWL_FH_RX_RING_BASE         0x1BC4   ///< ring address shr 8
#define IWL_FH_RX_WRITE_POINTER     0x1BC8
#define IWL_FH_RX_RING_SIZE_REG     0x1BCC
#define IWL_FH_RX_CONFIG            0x1C00
#define   IWL_RX_CONFIG_ENABLE_VALUE      0x80801114u
#define IWL_FH_RX_RB_WPTR_REG       0x1C08
#define IWL_FH_RX_RB_RPTR_REG       0x1C10
#define IWL_FH_RX_STATUS            0x1C44
#define   IWL_RX_STATUS_IDLE              BIT24
#define IWL_FH_TX_CHANNEL_CONFIG(C) (0x1D00 + 0x20 * (C))
#define IWL_FH_SERVICE_CONFIG       0x1E20
#define   IWL_SERVICE_CONFIG_ENABLE       0x80100000u
#define IWL_FH_SERVICE_BUFFER_STATUS 0x1E28
#define IWL_FH_TX_CHICKEN           0x1E98
#define IWL_FH_TX_STATUS            0x1EB0   ///< bit 16 + channel: channel idle
#define IWL_CSR_LOAD_STATUS         0x1AF0

/// The service DMA channel that loads firmware chunks.
#define IWL_SERVICE_CHANNEL         9
#define IWL_FIRMWARE_CHUNK_SIZE     4096

//
// Interrupt causes (register 0x08).
//
#define IWL_INT_ALIVE               BIT0
#define IWL_INT_WAKEUP              BIT1
#define IWL_INT_RX_SW               BIT3
#define IWL_INT_CT_KILL             BIT6
#define IWL_INT_RF_KILL             BIT7
#define IWL_INT_FH_TX               BIT27
#define IWL_INT_RX_PERIODIC         BIT28
#define IWL_INT_HW_ERROR            BIT29
#define IWL_INT_FH_RX               BIT31
#define IWL_INT_MASK_ALL            0xBA00008Bu

//
// Periphery addresses (through the 20-bit window).
//
#define IWL_PRPH_CLOCK_ENABLE       0x3004
#define IWL_PRPH_CLOCK_DISABLE      0x3008
#define IWL_PRPH_POWER_CONTROL      0x300C
#define   IWL_POWER_RELEASE_CPU           0x1000000u
#define IWL_PRPH_BUS_STATUS         0x3010
#define IWL_PRPH_RFKILL_STATUS      0x301C
#define IWL_PRPH_SECURE_CPU1_HDR    0x1E38
#define IWL_PRPH_SECURE_CPU1_LOAD   0x1E3C
#define IWL_PRPH_SECURE_CPU2_HDR    0x1E78
#define IWL_PRPH_SECURE_CPU2_LOAD   0x1E7C
#define IWL_PRPH_SECURE_STATUS      0x1E70
#define IWL_PRPH_SECURE_DONE        0x1E30
#define IWL_PRPH_OSCILLATOR         0xA04068
#define IWL_PRPH_FORCE_NMI_PREPARE  0xA01C24
#define IWL_PRPH_FORCE_NMI          0xA01C30
#define IWL_PRPH_SCD_SRAM_BASE      0xA02C00
#define IWL_PRPH_SCD_BC_TABLE_BASE  0xA02C08
#define IWL_PRPH_SCD_TXFIFO_ACTIVE  0xA02C10
#define IWL_PRPH_SCD_READ_POINTER(Q) (0xA02C68 + 4 * (Q))
#define IWL_PRPH_SCD_QUEUE_STATUS(Q) (0xA02D0C + 4 * (Q))
#define   IWL_SCD_QUEUE_INACTIVE          0x80000u
#define   IWL_SCD_QUEUE_ACTIVE_BITS       0x17F0018u
#define   IWL_SCD_QUEUE_ACTIVE            BIT3
#define IWL_PRPH_SCD_QUEUE_CHAIN    0xA02CE8
#define IWL_PRPH_SCD_INTERRUPT_MASK 0xA02E44
#define IWL_PRPH_SCD_AGGREGATION    0xA02E48

//
// Scheduler memory (device memory at the scheduler base).
//
#define IWL_SCD_CONTEXT_OFFSET      0x600     ///< 8 bytes per queue
#define IWL_SCD_CONTEXT_DWORDS      120
#define IWL_SCD_STATUS_OFFSET       0x6A0     ///< 16 bytes per queue
#define IWL_SCD_TRANSLATE_OFFSET    0x7E0     ///< RA/TID map, a UINT16 per queue

//
// Transmit frame descriptors.
//
#define IWL_TFD_MAX_TBS         20
#define IWL_TFD_QUEUE_SIZE      256
#define IWL_TB_MAX_LENGTH       4095          ///< 12 bits
#define IWL_DMA_ADDRESS_LIMIT   (1ULL << 36)

#pragma pack(1)
/// One transfer buffer: address bits 0-31, then (bits 32-35) OR (length shl 4).
typedef struct {
  UINT32  AddressLow;
  UINT16  HighAndLength;
} IWL_TFD_TB;

typedef struct {
  UINT8       Reserved[3];
  UINT8       TbCount;                    ///< low 5 bits
  IWL_TFD_TB  Tbs[IWL_TFD_MAX_TBS];
  UINT32      Pad;
} IWL_TFD;
#pragma pack()

/// Byte-count table of one queue: entries 256-319 repeat 0-63.
#define IWL_BC_TABLE_ENTRIES    320
#define IWL_BC_TABLE_DUPLICATES 64
typedef struct {
  UINT16  Entries[IWL_BC_TABLE_ENTRIES];   ///< count OR station id shl 12
} IWL_BC_TABLE;

/// First bytes of every command and frame, in the entry's scratch slot.
#define IWL_FIRST_TB_SIZE       16

STATIC_ASSERT (sizeof (IWL_TFD_TB) == 6, "transfer buffer");
STATIC_ASSERT (sizeof (IWL_TFD) == 128, "TFD");
STATIC_ASSERT (OFFSET_OF (IWL_TFD, TbCount) == 3, "TB count");
STATIC_ASSERT (OFFSET_OF (IWL_TFD, Tbs) == 4, "TBs");
STATIC_ASSERT (OFFSET_OF (IWL_TFD, Pad) == 124, "TFD pad");
STATIC_ASSERT (sizeof (IWL_BC_TABLE) == 640, "byte-count table");

#endif
