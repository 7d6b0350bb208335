/** @file
  Host commands and notifications of the Intel Wi-Fi firmware as the
  adapter's operation mode and the emulator's chip model both read them:
  command ids, the INIT image's commands (NVM access, antennas, PHY
  configuration, PHY database) and their answers, the alive notification,
  and the NVM section numbers.

  Every command travels behind the transport's 4-byte command header; every
  answer or notification starts with the 8-byte packet header of
  Protocol/IwlOpMode.h (IWL_RX_PACKET_HEADER), followed by the layouts here.
**/
#ifndef INDUSTRY_STANDARD_IWL_FIRMWARE_API_H_
#define INDUSTRY_STANDARD_IWL_FIRMWARE_API_H_

#include <Base.h>

//
// Command and notification ids.
//
#define IWL_CMD_ALIVE                    0x01
#define IWL_CMD_TX                       0x1C
#define IWL_CMD_TIME_EVENT               0x29
#define IWL_NOTIF_TIME_EVENT             0x2A
#define IWL_CMD_SCAN_OFFLOAD_REQUEST     0x51
#define IWL_CMD_PHY_CONFIGURATION        0x6A
#define IWL_NOTIF_CALIB_RESULT_PHY_DB    0x6B
#define IWL_CMD_PHY_DB                   0x6C
#define IWL_NOTIF_SCAN_OFFLOAD_COMPLETE  0x6D
#define IWL_CMD_SCAN_REQUEST             0x80
#define IWL_NOTIF_SCAN_COMPLETE          0x84
#define IWL_CMD_NVM_ACCESS               0x88
#define IWL_CMD_TX_ANT_CONFIGURATION     0x98
#define IWL_NOTIF_STATISTICS             0x9D
#define IWL_NOTIF_RX_PHY                 0xC0
#define IWL_NOTIF_RX_MPDU                0xC1

/// Entries of the command-name table the operation mode hands the transport.
#define IWL_COMMAND_NAME_COUNT  77

//
// Alive notification (id 0x01, not an answer): the image that booted.
//
typedef struct {
  UINT16  Status;           ///< IWL_ALIVE_STATUS_OK
  UINT8   ImageType;        ///< 0 runtime, 1 INIT
  UINT8   Reserved;
  UINT32  ErrorLogAddress;
  UINT32  LogEventAddress;
  UINT32  SchedulerAddress;
} IWL_ALIVE_NOTIFICATION;

#define IWL_ALIVE_STATUS_OK  0xFECA

//
// NVM_ACCESS_CMD (0x88): read a piece of one NVM section.
//
#define IWL_NVM_ACCESS_READ        0
#define IWL_NVM_ACCESS_TARGET      0
#define IWL_NVM_ACCESS_CHUNK_SIZE  2048

typedef struct {
  UINT8   Operation;        ///< 0 read
  UINT8   Target;           ///< 0
  UINT16  Section;
  UINT16  Offset;           ///< bytes into the section
  UINT16  Length;           ///< bytes asked
} IWL_NVM_ACCESS_COMMAND;

/// The answer's payload; Length data bytes follow it.
typedef struct {
  UINT16  Offset;
  UINT16  Length;           ///< data bytes the answer carries
  UINT16  Section;
  UINT16  Status;           ///< 0 ok; non-zero: no such section
} IWL_NVM_ACCESS_RESPONSE;

//
// NVM sections.
//
#define IWL_NVM_SECTION_HW           0    ///< family 15 hardware section
#define IWL_NVM_SECTION_SW           1
#define IWL_NVM_SECTION_REGULATORY   3
#define IWL_NVM_SECTION_CALIBRATION  4
#define IWL_NVM_SECTION_HW_FAMILY16  10
#define IWL_NVM_SECTION_MAC_OVERRIDE 11
#define IWL_NVM_SECTION_PHY_SKU      12
#define IWL_NVM_SECTION_COUNT        13

/// Byte offsets inside the sections the parser reads.
#define IWL_NVM_HW_MAC_OFFSET             42    ///< family 15 hardware section, 6 bytes
#define IWL_NVM_CALIBRATION_XTAL_OFFSET   188   ///< two UINT16
#define IWL_NVM_SW_CHANNELS_OFFSET        64    ///< family 15 channel flags
#define IWL_NVM_MAC_OVERRIDE_OFFSET       2     ///< family 16 MAC override, 6 bytes
#define IWL_NVM_LAR_OFFSET_OLD            0x98E ///< NVM version below 0xE39
#define IWL_NVM_LAR_OFFSET                0xA0E
#define IWL_NVM_LAR_VERSION               0xE39

/// The chip's own MAC address (periphery registers).
#define IWL_PRPH_MAC_ADDRESS_LOW   0xA03080
#define IWL_PRPH_MAC_ADDRESS_HIGH  0xA03084

//
// NVM channel flags, one UINT16 per channel of the family's table.
//
#define IWL_NVM_CHANNEL_VALID     BIT0
#define IWL_NVM_CHANNEL_IBSS      BIT1
#define IWL_NVM_CHANNEL_ACTIVE    BIT3
#define IWL_NVM_CHANNEL_RADAR     BIT4
#define IWL_NVM_CHANNEL_INDOOR    BIT5
#define IWL_NVM_CHANNEL_GO_CONCURRENT BIT6
#define IWL_NVM_CHANNEL_40MHZ     BIT9
#define IWL_NVM_CHANNEL_80MHZ     BIT10
#define IWL_NVM_CHANNEL_160MHZ    BIT11

//
// TX_ANT_CONFIGURATION_CMD (0x98).
//
typedef struct {
  UINT32  ValidAntennas;
} IWL_TX_ANT_CONFIGURATION_COMMAND;

//
// PHY_CONFIGURATION_CMD (0x6A).
//
typedef struct {
  UINT32  PhyConfig;
  UINT32  FlowTrigger;
  UINT32  EventTrigger;
} IWL_PHY_CONFIGURATION_COMMAND;

//
// Calibration result for the PHY database (notification 0x6B) and the
// PHY_DB_CMD (0x6C) that gives an entry back: {type, length, data}.  Types
// 4 and 5 carry their channel group in the data's first UINT16.
//
typedef struct {
  UINT16  Type;
  UINT16  Length;
} IWL_PHY_DB_ENTRY_HEADER;

#define IWL_PHY_DB_CONFIGURATION     1
#define IWL_PHY_DB_NON_CHANNEL       2
#define IWL_PHY_DB_CHANNEL_GROUP_PAPD 4
#define IWL_PHY_DB_CHANNEL_GROUP_TXP  5
#define IWL_PHY_DB_PAPD_GROUPS       7
#define IWL_PHY_DB_TXP_GROUPS        9

//
// Answer of a command sent with status: the UINT32 status after the header.
//
typedef struct {
  UINT32  Status;
} IWL_COMMAND_STATUS_RESPONSE;

STATIC_ASSERT (sizeof (IWL_ALIVE_NOTIFICATION) == 16, "alive notification");
STATIC_ASSERT (sizeof (IWL_NVM_ACCESS_COMMAND) == 8, "NVM access command");
STATIC_ASSERT (OFFSET_OF (IWL_NVM_ACCESS_COMMAND, Section) == 2, "NVM access section");
STATIC_ASSERT (OFFSET_OF (IWL_NVM_ACCESS_COMMAND, Offset) == 4, "NVM access offset");
STATIC_ASSERT (OFFSET_OF (IWL_NVM_ACCESS_COMMAND, Length) == 6, "NVM access length");
STATIC_ASSERT (sizeof (IWL_NVM_ACCESS_RESPONSE) == 8, "NVM access answer");
STATIC_ASSERT (OFFSET_OF (IWL_NVM_ACCESS_RESPONSE, Length) == 2, "NVM answer length");
STATIC_ASSERT (OFFSET_OF (IWL_NVM_ACCESS_RESPONSE, Section) == 4, "NVM answer section");
STATIC_ASSERT (OFFSET_OF (IWL_NVM_ACCESS_RESPONSE, Status) == 6, "NVM answer status");
STATIC_ASSERT (sizeof (IWL_PHY_CONFIGURATION_COMMAND) == 12, "PHY configuration command");
STATIC_ASSERT (OFFSET_OF (IWL_PHY_CONFIGURATION_COMMAND, EventTrigger) == 8, "event trigger");
STATIC_ASSERT (sizeof (IWL_PHY_DB_ENTRY_HEADER) == 4, "PHY database entry header");

#endif
