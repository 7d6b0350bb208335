/** @file
  DIMM power weights and the thermal and power options of the memory
  controller: each DIMM in use is looked up in built-in power tables (by
  DRAM type, voltage, module type, geometry and data rate) and its energy
  weights, scale and thermal value go to the per-channel weight registers
  and the global scale and thermal registers; the policy's thermal and
  power options go to the global and per-channel power-management
  registers.
**/
#include "MemoryInit.h"

#pragma pack(push, 1)
/// A power-table entry: key, scale, weights W1-W5, thermal value.
typedef struct {
  // The packing fixes the layout that FindDimmPower relies on when it walks the tables as bytes.
  // Keys are compared for equality, so a field that a level ignores has to be 0 in that level's
  // entries.
  UINT32  Key;
  UINT8   Scale;
  UINT8   Weight[5];
  UINT8   Thermal;
} DIMM_POWER_ENTRY;

/// LPDDR3 entries carry a thermal value for one and for two channels.
typedef struct {
  // Key, scale and weights sit at the same offsets as in DIMM_POWER_ENTRY, and Thermal[0] falls
  // where the other type has Thermal. FindDimmPower reads both layouts through the common type, so
  // a field added before Thermal must be added to both.
  UINT32  Key;
  UINT8   Scale;
  UINT8   Weight[5];
  UINT8   Thermal[2];
} LPDDR3_POWER_ENTRY;
#pragma pack(pop)

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (DIMM_POWER_ENTRY) == 11, "DIMM_POWER_ENTRY size");
STATIC_ASSERT (sizeof (LPDDR3_POWER_ENTRY) == 12, "LPDDR3_POWER_ENTRY size");
#endif

// Key fields.
#define POWER_KEY_VOLTAGE_1200    1
// The voltage code fills bits 0-3. As an example of the whole key, 0x669262 reads as 1350 mV, no
// ECC, module type 3, width code 1, one rank, one DIMM in the channel, rate code 3 (1067) and
// density code 3.
#define POWER_KEY_VOLTAGE_1350    2
#define POWER_KEY_VOLTAGE_1500    3
#define POWER_KEY_VOLTAGE_OTHER   4
#define POWER_KEY_ECC_SHIFT       4
#define POWER_KEY_TYPE_SHIFT      5
#define POWER_KEY_WIDTH_SHIFT     9
#define POWER_KEY_RANKS_SHIFT     12
#define POWER_KEY_DIMMS_SHIFT     15
#define POWER_KEY_RATE_SHIFT      17
#define POWER_KEY_DENSITY_SHIFT   21
// Covers device width, ranks, DIMM count, data rate and density together. Clearing it leaves
// voltage, ECC and module type, which is the level 1 key for DDR3.
#define POWER_KEY_GEOMETRY_RATE   0x00FFFE00U   // bits 9-23
#define POWER_KEY_DIMMS           0x00018000U   // bits 15-16
#define POWER_KEY_ECC_TYPE        0x000001F0U   // bits 4-8

// The levels run from the most specific key to a catch-all: 0 is the full key, 1 a reduced key and
// 2 a key of 0. LevelKey has a rule for each of them, so another level needs a rule there and an
// element in the three level arrays.
#define POWER_LEVELS              3

// Power registers (+ 0x400 x channel for the weights and 0x4040).
#define MC_POWER_W5               0x4260
#define MC_POWER_W4               0x4264
#define MC_POWER_W3               0x4268
// The addresses do not follow the weight numbers: W1 and W2 lie above W3. That is why
// ProgramDimmPowerWeights pairs registers and weights in a table instead of computing the address
// from the index.
#define MC_POWER_W1               0x426C
#define MC_POWER_W2               0x4270
#define MC_POWER_CHANNEL_OPTIONS  0x4040
#define MC_POWER_SCALE            0x5884
// One byte per channel, channel 0 in the low byte. Like the scale register it is global, so it is
// written once and not per channel.
#define MC_POWER_THERMAL          0x5888
#define MC_POWER_BUDGET_A         0x5890
#define MC_POWER_BUDGET_B         0x58D0
#define MC_POWER_LIMIT_A          0x58E0
#define MC_POWER_LIMIT_B          0x58E4
#define MC_POWER_COMMAND          0x5060
#define MC_POWER_CONTROL          0x5880
#define MC_CHANNEL_STRIDE         0x400

/// DDR3, level 0: the full key.
STATIC CONST DIMM_POWER_ENTRY  mDdr3Level0[] = {
  { 0x669262, 4, {  86, 163, 105,  7, 13 },  7 }, { 0x66A262, 4, {  84, 221, 103,  7, 11 },  9 },
  { 0x869262, 4, {  97, 173, 108,  9, 16 },  8 }, { 0x869263, 4, { 116, 168,  69,  4,  5 }, 11 },
  { 0x869272, 4, { 111, 168,  69,  3,  5 }, 11 }, { 0x869442, 4, { 114, 174,  69,  4,  7 }, 13 },
  { 0x869452, 4, { 119, 174,  69,  4,  7 }, 13 }, { 0x869462, 4, { 114, 174,  69,  4,  7 }, 13 },
  { 0x869472, 4, { 119, 174,  69,  4,  7 }, 13 }, { 0x86A042, 4, {  98, 187,  89,  4,  6 }, 12 },
  { 0x86A052, 4, { 103, 187,  89,  4,  6 }, 12 }, { 0x86A062, 4, {  98, 187,  89,  4,  6 }, 12 },
  { 0x86A072, 4, { 103, 187,  89,  4,  6 }, 12 }, { 0x86A242, 4, { 106, 193,  89,  5,  8 }, 14 },
  { 0x86A252, 4, { 111, 193,  89,  5,  8 }, 14 }, { 0x86A262, 4, { 106, 193,  89,  5,  8 }, 14 },
  { 0x86A272, 4, { 111, 193,  89,  5,  8 }, 14 }, { 0x86A442, 4, { 114, 199,  89,  6, 10 }, 16 },
  { 0x86A452, 4, { 119, 199,  89,  6, 10 }, 16 }, { 0x86A462, 4, { 114, 199,  89,  6, 10 }, 16 },
  { 0x86A472, 4, { 119, 199,  89,  6, 10 }, 16 }, { 0x871042, 4, {  98, 162,  79,  2,  3 }, 13 },
  { 0x871052, 4, { 103, 162,  79,  2,  3 }, 13 }, { 0x871062, 4, {  98, 162,  79,  2,  3 }, 13 },
  { 0x871072, 4, { 103, 162,  79,  2,  3 }, 13 }, { 0x871073, 4, { 113, 162,  79,  3,  3 }, 13 },
  { 0x871243, 4, { 116, 168,  79,  4,  5 }, 15 }, { 0x871253, 4, { 121, 168,  79,  4,  5 }, 15 },
  { 0x871263, 4, { 116, 168,  79,  4,  5 }, 15 }, { 0x871273, 4, { 121, 168,  79,  4,  5 }, 15 },
  { 0x871443, 4, { 124, 174,  79,  5,  7 }, 17 }, { 0x871453, 4, { 129, 174,  79,  5,  7 }, 17 },
  { 0x871463, 4, { 124, 174,  79,  5,  7 }, 17 }, { 0x871473, 4, { 129, 174,  79,  5,  7 }, 17 },
  { 0x872043, 4, { 108, 187,  99,  5,  6 }, 16 }, { 0x872053, 4, { 113, 187,  99,  5,  6 }, 16 },
  { 0x872063, 4, { 108, 187,  99,  5,  6 }, 16 }, { 0x872073, 4, { 113, 187,  99,  5,  6 }, 16 },
  { 0x872243, 4, { 116, 193,  99,  6,  8 }, 18 }, { 0x872253, 4, { 121, 193,  99,  6,  8 }, 18 },
  { 0x872263, 4, { 116, 193,  99,  6,  8 }, 18 }, { 0x872273, 4, { 121, 193,  99,  6,  8 }, 18 },
  { 0x872443, 4, { 124, 199,  99,  7, 10 }, 20 }, { 0x872453, 4, { 129, 199,  99,  7, 10 }, 20 },
  { 0x872463, 4, { 124, 199,  99,  7, 10 }, 20 }, { 0x872473, 4, { 129, 199,  99,  7, 10 }, 20 },
  { 0x8A9042, 4, { 110, 170,  75,  2,  3 }, 11 }, { 0x8A9052, 4, { 115, 170,  75,  2,  3 }, 11 },
  { 0x8A9062, 4, { 110, 170,  75,  2,  3 }, 11 }, { 0x8A9072, 4, { 115, 170,  75,  2,  3 }, 11 },
  { 0x8A9242, 4, { 118, 176,  75,  3,  5 }, 13 }, { 0x8A9252, 4, { 123, 176,  75,  3,  5 }, 13 },
  { 0x8A9262, 4, { 118, 176,  75,  3,  5 }, 13 }, { 0x8A9272, 4, { 123, 176,  75,  3,  5 }, 13 },
  { 0x8A9442, 4, { 126, 182,  75,  4,  7 }, 15 }, { 0x8A9452, 4, { 131, 182,  75,  4,  7 }, 15 },
  { 0x8A9462, 4, { 126, 182,  75,  4,  7 }, 15 }, { 0x8A9472, 4, { 131, 182,  75,  4,  7 }, 15 },
  { 0x8AA042, 4, { 110, 195,  95,  4,  6 }, 14 }, { 0x8AA052, 4, { 115, 195,  95,  4,  6 }, 14 },
  { 0x8AA062, 4, { 110, 195,  95,  4,  6 }, 14 }, { 0x8AA072, 4, { 115, 195,  95,  4,  6 }, 14 },
  { 0x8AA242, 4, { 118, 201,  95,  5,  8 }, 16 }, { 0x8AA252, 4, { 123, 201,  95,  5,  8 }, 16 },
  { 0x8AA262, 4, { 118, 201,  95,  5,  8 }, 16 }, { 0x8AA272, 4, { 123, 201,  95,  5,  8 }, 16 },
  { 0x8AA442, 4, { 126, 207,  95,  6, 10 }, 18 }, { 0x8AA452, 4, { 131, 207,  95,  6, 10 }, 18 },
  { 0x8AA453, 4, { 141, 207,  95,  7, 10 }, 18 }, { 0x8AA463, 4, { 136, 207,  95,  7, 10 }, 18 },
  { 0x8AA473, 4, { 141, 207,  95,  7, 10 }, 18 }, { 0x8B1043, 4, { 120, 170,  85,  3,  3 }, 15 },
  { 0x8B1053, 4, { 125, 170,  85,  3,  3 }, 15 }, { 0x8B1063, 4, { 120, 170,  85,  3,  3 }, 15 },
  { 0x8B1073, 4, { 125, 170,  85,  3,  3 }, 15 }, { 0x8B1243, 4, { 128, 176,  85,  4,  5 }, 17 },
  { 0x8B1253, 4, { 133, 176,  85,  4,  5 }, 17 }, { 0x8B1263, 4, { 128, 176,  85,  4,  5 }, 17 },
  { 0x8B1273, 4, { 133, 176,  85,  4,  5 }, 17 }, { 0x8B1443, 4, { 136, 182,  85,  5,  7 }, 19 },
  { 0x8B1453, 4, { 141, 182,  85,  5,  7 }, 19 }, { 0x8B1463, 4, { 136, 182,  85,  5,  7 }, 19 },
  { 0x8B1473, 4, { 141, 182,  85,  5,  7 }, 19 }, { 0x8B2043, 4, { 120, 195, 105,  5,  6 }, 18 },
  { 0x8B2053, 4, { 125, 195, 105,  5,  6 }, 18 }, { 0x8B2063, 4, { 120, 195, 105,  5,  6 }, 18 },
  { 0x8B2073, 4, { 125, 195, 105,  5,  6 }, 18 }, { 0x8B2243, 4, { 128, 201, 105,  6,  8 }, 20 },
  { 0x8B2253, 4, { 133, 201, 105,  6,  8 }, 20 }, { 0x8B2262, 4, { 118, 201, 105,  5,  8 }, 20 },
  { 0x8B2272, 4, { 123, 201, 105,  5,  8 }, 20 }, { 0x8B2442, 4, { 126, 207, 105,  6, 10 }, 22 },
  { 0x8B2452, 4, { 131, 207, 105,  6, 10 }, 22 }, { 0x8B2462, 4, { 126, 207, 105,  6, 10 }, 22 },
  { 0x8B2472, 4, { 131, 207, 105,  6, 10 }, 22 }, { 0x8E9042, 3, { 122, 178,  81,  2,  3 }, 13 },
  { 0x8E9052, 3, { 127, 178,  81,  2,  3 }, 13 }, { 0x8E9062, 3, { 122, 178,  81,  2,  3 }, 13 },
  { 0x8E9072, 3, { 127, 178,  81,  2,  3 }, 13 }, { 0x8E9242, 3, { 130, 184,  81,  3,  5 }, 15 },
  { 0x8E9252, 3, { 135, 184,  81,  3,  5 }, 15 }, { 0x8E9262, 3, { 130, 184,  81,  3,  5 }, 15 },
  { 0x8E9272, 3, { 135, 184,  81,  3,  5 }, 15 }, { 0x8E9442, 3, { 138, 190,  81,  4,  7 }, 17 },
  { 0x8E9452, 3, { 143, 190,  81,  4,  7 }, 17 }, { 0x8E9462, 3, { 138, 190,  81,  4,  7 }, 17 },
  { 0x8E9472, 3, { 143, 190,  81,  4,  7 }, 17 }, { 0x8EA042, 3, { 122, 203, 101,  4,  6 }, 16 },
  { 0x8EA052, 3, { 127, 203, 101,  4,  6 }, 16 }, { 0x8EA062, 3, { 122, 203, 101,  4,  6 }, 16 },
  { 0x8EA072, 3, { 127, 203, 101,  4,  6 }, 16 }, { 0x8EA073, 3, { 137, 203, 101,  5,  6 }, 16 },
  { 0x8EA243, 3, { 140, 209, 101,  6,  8 }, 18 }, { 0x8EA253, 3, { 145, 209, 101,  6,  8 }, 18 },
  { 0x8EA263, 3, { 140, 209, 101,  6,  8 }, 18 }, { 0x8EA273, 3, { 145, 209, 101,  6,  8 }, 18 },
  { 0x8EA443, 3, { 148, 215, 101,  7, 10 }, 20 }, { 0x8EA453, 3, { 153, 215, 101,  7, 10 }, 20 },
  { 0x8EA463, 3, { 148, 215, 101,  7, 10 }, 20 }, { 0x8EA473, 3, { 153, 215, 101,  7, 10 }, 20 },
  { 0x8F1043, 3, { 132, 178,  91,  3,  3 }, 17 }, { 0x8F1053, 3, { 137, 178,  91,  3,  3 }, 17 },
  { 0x8F1063, 3, { 132, 178,  91,  3,  3 }, 17 }, { 0x8F1073, 3, { 137, 178,  91,  3,  3 }, 17 },
  { 0x8F1243, 3, { 140, 184,  91,  4,  5 }, 19 }, { 0x8F1253, 3, { 145, 184,  91,  4,  5 }, 19 },
  { 0x8F1263, 3, { 140, 184,  91,  4,  5 }, 19 }, { 0x8F1273, 3, { 145, 184,  91,  4,  5 }, 19 },
  { 0x8F1443, 3, { 148, 190,  91,  5,  7 }, 21 }, { 0x8F1453, 3, { 153, 190,  91,  5,  7 }, 21 },
  { 0x8F1463, 3, { 148, 190,  91,  5,  7 }, 21 }, { 0x8F1473, 3, { 153, 190,  91,  5,  7 }, 21 },
  { 0x8F2042, 3, { 122, 203, 111,  4,  6 }, 20 }, { 0x8F2052, 3, { 127, 203, 111,  4,  6 }, 20 },
  { 0x8F2062, 3, { 122, 203, 111,  4,  6 }, 20 }, { 0x8F2072, 3, { 127, 203, 111,  4,  6 }, 20 },
  { 0x8F2242, 3, { 130, 209, 111,  5,  8 }, 22 }, { 0x8F2252, 3, { 135, 209, 111,  5,  8 }, 22 },
  { 0x8F2262, 3, { 130, 209, 111,  5,  8 }, 22 }, { 0x8F2272, 3, { 135, 209, 111,  5,  8 }, 22 },
  { 0x8F2442, 3, { 138, 215, 111,  6, 10 }, 24 }, { 0x8F2452, 3, { 143, 215, 111,  6, 10 }, 24 },
  { 0x8F2462, 3, { 138, 215, 111,  6, 10 }, 24 }, { 0x8F2472, 3, { 143, 215, 111,  6, 10 }, 24 },
  { 0x929042, 3, { 134, 186,  87,  2,  3 }, 15 }, { 0x929052, 3, { 139, 186,  87,  2,  3 }, 15 },
  { 0x929062, 3, { 134, 186,  87,  2,  3 }, 15 }, { 0x929072, 3, { 139, 186,  87,  2,  3 }, 15 },
  { 0x929242, 3, { 142, 192,  87,  3,  5 }, 17 }, { 0x929252, 3, { 147, 192,  87,  3,  5 }, 17 },
  { 0x929262, 3, { 142, 192,  87,  3,  5 }, 17 }, { 0x929272, 3, { 147, 192,  87,  3,  5 }, 17 },
  { 0x929442, 3, { 150, 198,  87,  4,  7 }, 19 }, { 0x929452, 3, { 155, 198,  87,  4,  7 }, 19 },
  { 0x929453, 3, { 165, 198,  87,  5,  7 }, 19 }, { 0x929463, 3, { 160, 198,  87,  5,  7 }, 19 },
  { 0x929473, 3, { 165, 198,  87,  5,  7 }, 19 }, { 0x92A043, 3, { 144, 211, 107,  5,  6 }, 18 },
  { 0x92A053, 3, { 149, 211, 107,  5,  6 }, 18 }, { 0x92A063, 3, { 144, 211, 107,  5,  6 }, 18 },
  { 0x92A073, 3, { 149, 211, 107,  5,  6 }, 18 }, { 0x92A243, 3, { 152, 217, 107,  6,  8 }, 20 },
  { 0x92A253, 3, { 157, 217, 107,  6,  8 }, 20 }, { 0x92A263, 3, { 152, 217, 107,  6,  8 }, 20 },
  { 0x92A273, 3, { 157, 217, 107,  6,  8 }, 20 }, { 0x92A443, 3, { 160, 223, 107,  7, 10 }, 22 },
  { 0x92A453, 3, { 165, 223, 107,  7, 10 }, 22 }, { 0x92A463, 3, { 160, 223, 107,  7, 10 }, 22 },
  { 0x92A473, 3, { 165, 223, 107,  7, 10 }, 22 }, { 0x931043, 3, { 144, 186,  97,  3,  3 }, 19 },
  { 0x931053, 3, { 149, 186,  97,  3,  3 }, 19 }, { 0x931063, 3, { 144, 186,  97,  3,  3 }, 19 },
  { 0x931073, 3, { 149, 186,  97,  3,  3 }, 19 }, { 0x931243, 3, { 152, 192,  97,  4,  5 }, 21 },
  { 0x931253, 3, { 157, 192,  97,  4,  5 }, 21 }, { 0x931262, 3, { 142, 192,  97,  3,  5 }, 21 },
  { 0x931272, 3, { 147, 192,  97,  3,  5 }, 21 }, { 0x931442, 3, { 150, 198,  97,  4,  7 }, 23 },
  { 0x931452, 3, { 155, 198,  97,  4,  7 }, 23 }, { 0x931462, 3, { 150, 198,  97,  4,  7 }, 23 },
  { 0x931472, 3, { 155, 198,  97,  4,  7 }, 23 }, { 0x932042, 3, { 134, 211, 117,  4,  6 }, 22 },
  { 0x932052, 3, { 139, 211, 117,  4,  6 }, 22 }, { 0x932062, 3, { 134, 211, 117,  4,  6 }, 22 },
  { 0x932072, 3, { 139, 211, 117,  4,  6 }, 22 }, { 0x932242, 3, { 142, 217, 117,  5,  8 }, 24 },
  { 0x932252, 3, { 147, 217, 117,  5,  8 }, 24 }, { 0x932262, 3, { 142, 217, 117,  5,  8 }, 24 },
  { 0x932272, 3, { 147, 217, 117,  5,  8 }, 24 }, { 0x932442, 3, { 150, 223, 117,  6, 10 }, 26 },
  { 0x932452, 3, { 155, 223, 117,  6, 10 }, 26 }, { 0x932462, 3, { 150, 223, 117,  6, 10 }, 26 },
  { 0x932472, 3, { 155, 223, 117,  6, 10 }, 26 }, { 0x969042, 3, { 146, 194,  93,  2,  3 }, 17 },
  { 0x969052, 3, { 151, 194,  93,  2,  3 }, 17 }, { 0x969062, 3, { 146, 194,  93,  2,  3 }, 17 },
  { 0x969072, 3, { 151, 194,  93,  2,  3 }, 17 }, { 0x969073, 3, { 161, 194,  93,  3,  3 }, 17 },
  { 0x969243, 3, { 164, 200,  93,  4,  5 }, 19 }, { 0x969253, 3, { 169, 200,  93,  4,  5 }, 19 },
  { 0x969263, 3, { 164, 200,  93,  4,  5 }, 19 }, { 0x969273, 3, { 169, 200,  93,  4,  5 }, 19 },
  { 0x969443, 3, { 172, 206,  93,  5,  7 }, 21 }, { 0x969453, 3, { 177, 206,  93,  5,  7 }, 21 },
  { 0x969463, 3, { 172, 206,  93,  5,  7 }, 21 }, { 0x969473, 3, { 177, 206,  93,  5,  7 }, 21 },
  { 0x96A043, 3, { 156, 219, 113,  5,  6 }, 20 }, { 0x96A053, 3, { 161, 219, 113,  5,  6 }, 20 },
  { 0x96A063, 3, { 156, 219, 113,  5,  6 }, 20 }, { 0x96A073, 3, { 161, 219, 113,  5,  6 }, 20 },
  { 0x96A243, 3, { 164, 225, 113,  6,  8 }, 22 }, { 0x96A253, 3, { 169, 225, 113,  6,  8 }, 22 },
  { 0x96A263, 3, { 164, 225, 113,  6,  8 }, 22 }, { 0x96A273, 3, { 169, 225, 113,  6,  8 }, 22 },
  { 0x96A443, 3, { 172, 231, 113,  7, 10 }, 24 }, { 0x96A453, 3, { 177, 231, 113,  7, 10 }, 24 },
  { 0x96A463, 3, { 172, 231, 113,  7, 10 }, 24 }, { 0x96A473, 3, { 177, 231, 113,  7, 10 }, 24 },
  { 0x971042, 3, { 146, 194, 103,  2,  3 }, 21 }, { 0x971052, 3, { 151, 194, 103,  2,  3 }, 21 },
  { 0x971062, 3, { 146, 194, 103,  2,  3 }, 21 }, { 0x971072, 3, { 151, 194, 103,  2,  3 }, 21 },
  { 0x971242, 3, { 154, 200, 103,  3,  5 }, 23 }, { 0x971252, 3, { 159, 200, 103,  3,  5 }, 23 },
  { 0x971262, 3, { 154, 200, 103,  3,  5 }, 23 }, { 0x971272, 3, { 159, 200, 103,  3,  5 }, 23 },
  { 0x971442, 3, { 162, 206, 103,  4,  7 }, 25 }, { 0x971452, 3, { 167, 206, 103,  4,  7 }, 25 },
  { 0x971462, 3, { 162, 206, 103,  4,  7 }, 25 }, { 0x971472, 3, { 167, 206, 103,  4,  7 }, 25 },
  { 0x972042, 3, { 146, 219, 123,  4,  6 }, 24 }, { 0x972052, 3, { 151, 219, 123,  4,  6 }, 24 },
  { 0x972062, 3, { 146, 219, 123,  4,  6 }, 24 }, { 0x972072, 3, { 151, 219, 123,  4,  6 }, 24 },
  { 0x972242, 3, { 154, 225, 123,  5,  8 }, 26 }, { 0x972252, 3, { 159, 225, 123,  5,  8 }, 26 },
  { 0x972262, 3, { 154, 225, 123,  5,  8 }, 26 }, { 0x972272, 3, { 159, 225, 123,  5,  8 }, 26 },
  { 0x972442, 3, { 162, 231, 123,  6, 10 }, 28 }, { 0x972452, 3, { 149, 160,  69,  2,  3 }, 22 },
};

/// DDR3, level 1: voltage, ECC and module type.
STATIC CONST DIMM_POWER_ENTRY  mDdr3Level1[] = {
  { 0x62, 3, { 135, 171, 68, 5, 8 }, 34 },
  { 0x42, 3, { 159, 193, 68, 5, 8 }, 32 },
  { 0x52, 3, { 218, 242, 77, 5, 9 }, 30 },
};

// The key 0 equals what LevelKey returns for level 2, so this entry matches any DDR3 DIMM that the
// finer levels did not hold.
STATIC CONST DIMM_POWER_ENTRY  mDdr3Level2[] = {
  { 0, 2, { 152, 163, 115, 5, 9 }, 52 },
};

/// LPDDR3, level 1: voltage and geometry, rate and density.
STATIC CONST LPDDR3_POWER_ENTRY  mLpddr3Level1[] = {
  { 0x8A2601, 5, { 169, 132, 238, 2, 4 }, { 6, 3 } },
  { 0x8A1601, 5, { 145, 76,  238, 2, 4 }, { 5, 3 } },
  { 0x8E2601, 5, { 163, 121, 233, 2, 3 }, { 7, 4 } },
  { 0x8E1601, 5, { 139, 74,  233, 2, 3 }, { 6, 3 } },
  { 0x8A2401, 4, { 107, 86,  224, 2, 3 }, { 9, 5 } },
  { 0x8A1401, 4, { 95,  61,  224, 2, 3 }, { 8, 4 } },
  { 0x8E2401, 4, { 103, 79,  219, 2, 3 }, { 10, 6 } },
  { 0x8E1401, 4, { 91,  56,  219, 2, 3 }, { 9, 5 } },
};

// Catch-all for LPDDR3, used for instance when the data rate has no code. It keeps the two thermal
// values, 10 for one populated channel and 6 otherwise.
STATIC CONST LPDDR3_POWER_ENTRY  mLpddr3Level2[] = {
  { 0, 4, { 107, 86, 224, 2, 3 }, { 10, 6 } },
};

// DDR4 has this one entry, so its DIMMs share the same scale and weights whatever their geometry,
// voltage or rate. The thermal value is 0 and leads to 0 in the thermal register.
STATIC CONST DIMM_POWER_ENTRY  mDdr4Level2[] = {
  { 0, 5, { 200, 150, 143, 7, 11 }, 0 },
};

/// One search level: its entries (any of the two layouts) and their count.
typedef struct {
  // Held as bytes because the two layouts differ in size. An entry is reached by index times
  // Stride and not by pointer arithmetic on a type.
  CONST UINT8  *Entries;
  UINT32       Count;
  UINT32       Stride;
} POWER_LEVEL;

// Takes the sizes from the array itself, so the argument must be the table's name; a pointer would
// give a wrong count.
#define POWER_TABLE(Table)  { (CONST UINT8 *)(Table), sizeof (Table) / sizeof ((Table)[0]), sizeof ((Table)[0]) }
// A count of 0 keeps the search loop from running, so the NULL pointer is not followed.
#define POWER_NONE          { NULL, 0, 0 }

// The array index is the search level. FindDimmPower starts at 0 for DDR3, 1 for LPDDR3 and 2 for
// DDR4, which matches the empty levels of the two arrays below.
STATIC CONST POWER_LEVEL  mDdr3Levels[POWER_LEVELS]   = { POWER_TABLE (mDdr3Level0), POWER_TABLE (mDdr3Level1), POWER_TABLE (mDdr3Level2) };
STATIC CONST POWER_LEVEL  mLpddr3Levels[POWER_LEVELS] = { POWER_NONE, POWER_TABLE (mLpddr3Level1), POWER_TABLE (mLpddr3Level2) };
STATIC CONST POWER_LEVEL  mDdr4Levels[POWER_LEVELS]   = { POWER_NONE, POWER_NONE, POWER_TABLE (mDdr4Level2) };

/// What a DIMM takes from its entry.
typedef struct {
  // Scale works as an exponent: ProgramDimmPowerWeights shifts the weights right by its distance
  // from the smallest scale in use. 0xFF marks a slot for which nothing was looked up.
  UINT8  Scale;
  UINT8  Weight[5];
  UINT8  Thermal;
} DIMM_POWER;

// Matches exact values, so 1250 mV, for example, yields the code for other voltages. The DDR3 and
// LPDDR3 entries with a nonzero key do not use that code, and FindDimmPower then goes straight to
// the catch-all.
STATIC
UINT32
VoltageCode (
  IN UINT32  Millivolts
  )
{
  switch (Millivolts) {
    case 1200: return POWER_KEY_VOLTAGE_1200;
    case 1350: return POWER_KEY_VOLTAGE_1350;
    case 1500: return POWER_KEY_VOLTAGE_1500;
    default:   return POWER_KEY_VOLTAGE_OTHER;
  }
}

// The codes fit the 4-bit rate field of the key. 0 is reserved for a rate without a code, and
// FindDimmPower takes it as a sign to skip the levels whose key contains the rate.
STATIC
UINT32
RateCode (
  IN UINT32  DataRate
  )
{
  switch (DataRate) {
    case 1067: return 0x3;
    case 1333: return 0x5;
    case 1600: return 0x7;
    case 1867: return 0x9;
    case 2133: return 0xB;
    default:   return 0;
  }
}

/// The key a level compares with its entries.
STATIC
UINT32
LevelKey (
  IN UINT32  DramType,
  IN UINT32  Level,
  IN UINT32  Key
  )
{
  if (Level == 2) {
    return 0;
  }

  if (Level == 1) {
    // DDR3 gives up geometry and rate in one step: 0x869262 becomes 0x62, which is the first entry
    // of mDdr3Level1.
    if (DramType == DRAM_TYPE_DDR3) {
      return Key & ~POWER_KEY_GEOMETRY_RATE;
    }

    // LPDDR3 keeps geometry and rate but drops the DIMM count, ECC and module type: 0x8AA661
    // becomes 0x8A2661 and then 0x8A2601, the first entry of mLpddr3Level1.
    Key &= ~POWER_KEY_DIMMS;
    return (DramType == DRAM_TYPE_LPDDR3) ? (Key & ~POWER_KEY_ECC_TYPE) : Key;
  }

  return Key;
}

/// Looks one DIMM up; FALSE when no level holds its key.
STATIC
BOOLEAN
FindDimmPower (
  IN  MEMORY_INIT_DATA   *Data,
  IN  CONST DIMM_OUTPUT  *Dimm,
  IN  UINT32             DimmsInChannel,
  OUT DIMM_POWER         *Power
  )
{
  UINT32             DramType = Data->Outputs.DramType;
  CONST POWER_LEVEL  *Levels;
  UINT32             First;
  // First is the finest level for which the type has a table. The two checks that follow can only
  // raise it, and it stays at 2 or below, so the catch-all is still searched.
  switch (DramType) {
    case DRAM_TYPE_DDR3:   Levels = mDdr3Levels;   First = 0; break;
    case DRAM_TYPE_LPDDR3: Levels = mLpddr3Levels; First = 1; break;
    case DRAM_TYPE_DDR4:   Levels = mDdr4Levels;   First = 2; break;
    default:               return FALSE;
  }

  UINT32  Voltage = VoltageCode (Data->Outputs.Vdd[Data->Inputs.Config.MemoryProfile % MAX_PROFILE]);
  if ((Voltage == POWER_KEY_VOLTAGE_OTHER) && (First < 2)) {
    First = 2;
  }

  UINT32  Rate = RateCode (Data->Outputs.DataRate);
  if (Rate == 0) {
    // DDR3 can still use level 1 with an unknown rate, because its reduced key has no rate in it.
    // The LPDDR3 level 1 key does contain the rate, so there only the catch-all remains.
    UINT32  Floor = (DramType == DRAM_TYPE_DDR3) ? 1 : 2;
    First = (First < Floor) ? Floor : First;
  }

  // Module types 8 and 9 count as small-outline modules (type 3).
  UINT32  Type = Dimm->ModuleType & 0xF;
  if ((Type == 8) || (Type == 9)) {
    Type = 3;
  }

  // The masks keep an oversized value from spilling into the next field, and any nonzero ECC
  // support counts as 1. Two DIMMs in a channel set bit 16, one sets bit 15.
  UINT32  Key = Voltage | ((UINT32)(Dimm->EccSupport != 0) << POWER_KEY_ECC_SHIFT) | (Type << POWER_KEY_TYPE_SHIFT) |
                ((Dimm->DeviceWidthCode & 7U) << POWER_KEY_WIDTH_SHIFT) | ((Dimm->RankCount & 7U) << POWER_KEY_RANKS_SHIFT) |
                ((DimmsInChannel & 3U) << POWER_KEY_DIMMS_SHIFT) | (Rate << POWER_KEY_RATE_SHIFT) |
                ((Dimm->DensityCode & 7U) << POWER_KEY_DENSITY_SHIFT);

  // Searches from the finest allowed level downwards and stops at the first hit, so a specific
  // entry wins over a general one, and within a table the earlier of two equal keys wins.
  for (UINT32 Level = First; Level < POWER_LEVELS; Level++) {
    UINT32  Wanted = LevelKey (DramType, Level, Key);
    for (UINT32 i = 0; i < Levels[Level].Count; i++) {
      CONST UINT8             *Entry  = Levels[Level].Entries + i * Levels[Level].Stride;
      // Reading an LPDDR3 entry through this type works for the key, scale and weights, which have
      // the same offsets. The thermal value is the one part that is corrected afterwards.
      CONST DIMM_POWER_ENTRY  *Common = (CONST DIMM_POWER_ENTRY *)Entry;
      if (Common->Key != Wanted) {
        continue;
      }

      Power->Scale = Common->Scale;
      for (UINT32 w = 0; w < 5; w++) {
        Power->Weight[w] = Common->Weight[w];
      }

      Power->Thermal = Common->Thermal;
      if (DramType == DRAM_TYPE_LPDDR3) {
        // The first value holds for a controller with one populated channel.
        CONST LPDDR3_POWER_ENTRY  *Lp = (CONST LPDDR3_POWER_ENTRY *)Entry;
        Power->Thermal = Lp->Thermal[(Data->Outputs.Controller.ChannelCount == 1) ? 0 : 1];
      }

      return TRUE;
    }
  }

  // The three DRAM types end in a level whose key 0 matches, so this point is not reached for
  // them; an unknown type has already returned FALSE above.
  return FALSE;
}

// Works in three passes: set defaults for the DIMM slots, look the DIMMs up and find the smallest
// scale, then bring the weights to that scale and write them. The second pass must finish over
// both channels before the third starts, because there is a single scale register for them. Memory
// profile 1 returns at once and leaves the registers as they are.
UINT32
EFIAPI
ProgramDimmPowerWeights (
  IN MEMORY_INIT_DATA  *Data
  )
{
  if (Data->Inputs.Config.MemoryProfile == 1) {
    return 0;
  }

  DIMM_POWER  Power[MAX_CHANNEL][MAX_DIMM];
  UINT8       MinimumScale = 0xFF;
  UINT8       Thermal[MAX_CHANNEL] = { 0, 0 };
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      DIMM_POWER  *P = &Power[Channel][Dimm];
      // An empty slot keeps these defaults. Its zero weights fill its byte of the weight
      // registers, and its zero thermal value drops out of the maximum taken later.
      P->Scale   = 0xFF;
      P->Thermal = 0;
      for (UINT32 w = 0; w < 5; w++) {
        P->Weight[w] = 0;
      }
    }
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    CHANNEL_OUTPUT  *Ch = &Data->Outputs.Controller.Channel[Channel];
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      // The order of the conditions matters: FindDimmPower fills the slot's scale, which the last
      // condition then compares.
      if ((Ch->Dimm[Dimm].Status == DIMM_STATUS_PRESENT) &&
          FindDimmPower (Data, &Ch->Dimm[Dimm], Ch->DimmCount, &Power[Channel][Dimm]) &&
          (Power[Channel][Dimm].Scale < MinimumScale)) {
        MinimumScale = Power[Channel][Dimm].Scale;
      }
    }
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    // A DIMM of a larger scale counts half as much per step of difference.
    CHANNEL_OUTPUT  *Ch   = &Data->Outputs.Controller.Channel[Channel];
    UINT32          InUse = 0;
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      if (Ch->Dimm[Dimm].Status != DIMM_STATUS_PRESENT) {
        continue;
      }

      InUse++;
      DIMM_POWER  *P    = &Power[Channel][Dimm];
      // MinimumScale is the smallest scale found, so the difference is not negative. A DIMM
      // already at that scale keeps its weights unchanged.
      UINT32      Shift = (UINT32)(P->Scale - MinimumScale);
      if (Shift == 0) {
        continue;
      }

      for (UINT32 w = 0; w < 5; w++) {
        // Adding 1 first rounds a halving upwards: a weight of 163 with a scale one above the
        // minimum becomes 164 >> 1 = 82. From a difference of 16 on, a weight of one byte has
        // nothing left and is set to 0.
        P->Weight[w] = (UINT8)((Shift < 16) ? ((P->Weight[w] + 1U) >> Shift) : 0);
      }
    }

    UINT32  A = Power[Channel][0].Thermal;
    UINT32  B = Power[Channel][1].Thermal;
    // Two DIMMs with different values use their average, rounded up: 7 and 10 give 18 / 2 = 9.
    // Otherwise the larger value is taken, which for a single DIMM is its own because the empty
    // slot holds 0.
    UINT32  T = ((InUse == 2) && (A != B)) ? (A + B + 1) / 2 : ((A > B) ? A : B);
    // Rounds up to a multiple of 8: 13 becomes 16, while 8 and 0 stay as they are. The cap of 0xF8
    // is the largest such multiple that fits the channel's byte.
    T = (T + 7) & ~7U;
    Thermal[Channel] = (UINT8)((T > 0xF8) ? 0xF8 : T);

    STATIC CONST struct {
      UINT32  Register;
      UINT8   Weight;
    } Order[] = {
      { MC_POWER_W1, 0 }, { MC_POWER_W2, 1 }, { MC_POWER_W3, 2 }, { MC_POWER_W4, 3 }, { MC_POWER_W5, 4 },
    };
    UINT32  Base = MC_CHANNEL_STRIDE * Channel;
    for (UINT32 i = 0; i < ARRAY_SIZE (Order); i++) {
      // DIMM 0 goes to bits 0-7 and DIMM 1 to bits 8-15. Weights of 82 and 163, for example, are
      // written as 0x52 | 0xA300 = 0xA352.
      McWrite32 (Data, Base + Order[i].Register,
                 Power[Channel][0].Weight[Order[i].Weight] | ((UINT32)Power[Channel][1].Weight[Order[i].Weight] << 8));
    }
  }

  // An absent channel contributes the 0 its element was initialised with. The write stands after
  // the loop because both channels share the register.
  McWrite32 (Data, MC_POWER_THERMAL, Thermal[0] | ((UINT32)Thermal[1] << 8));
  McWrite32 (Data, MC_POWER_SCALE, MinimumScale);
  return 0;
}

/// A byte of the inputs' copy of MEMORY_BLOCK.
STATIC
UINT32
ConfigByte (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Offset
  )
{
  // The offsets used by the callers are tied to the layout of MEMORY_BLOCK. Moving a field there
  // makes these reads pick up other data without a compile error.
  return ((CONST UINT8 *)&Data->Inputs.Config)[Offset];
}

/// A UINT16 of the inputs' copy of MEMORY_BLOCK.
STATIC
UINT32
ConfigWord (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Offset
  )
{
  // Puts the word together from two bytes, low byte first, so the offset need not be aligned.
  return ConfigByte (Data, Offset) | (ConfigByte (Data, Offset + 1) << 8);
}

/// Bit n of the option flags (MEMORY_BLOCK +0x40) as 0 or 1.
#define OPTION_FLAG(Data, n)  (((Data)->Inputs.Config.Flags >> (n)) & 1U)

// Copies the policy's options into the registers, mostly by overwriting them whole; the channel
// option and control registers are read first to keep their other bits. With option flag 20 set it
// writes the same scale, thermal and weight registers as ProgramDimmPowerWeights, so whichever of
// the two runs later decides their content.
VOID
EFIAPI
ApplyThermalPowerOptions (
  IN MEMORY_INIT_DATA  *Data
  )
{
  BOOLEAN  Lpddr3  = (Data->Outputs.DramType == DRAM_TYPE_LPDDR3);
  BOOLEAN  Ddr4    = (Data->Outputs.DramType == DRAM_TYPE_DDR4);
  BOOLEAN  Weights = (OPTION_FLAG (Data, 20) != 0);

  if (Weights) {
    McWrite32 (Data, MC_POWER_SCALE, ConfigByte (Data, 0x89) & 7);
    // The byte at 0x8B goes to the low half and the one at 0x8A above it, the reverse of their
    // order in the block.
    McWrite32 (Data, MC_POWER_THERMAL, ConfigByte (Data, 0x8B) | (ConfigByte (Data, 0x8A) << 8));
  }

  // Bits 0-14 take the word, bit 15 option flag 23, bits 17-21 the byte at 0x5B and bits 22-23 the
  // byte at 0x5A. The masks stop an oversized option from changing its neighbours, and bit 16 is
  // written as 0.
  McWrite32 (Data, MC_POWER_LIMIT_A, (ConfigWord (Data, 0x5E) & 0x7FFF) | (OPTION_FLAG (Data, 23) << 15) |
                                     ((ConfigByte (Data, 0x5B) & 0x1F) << 17) | ((ConfigByte (Data, 0x5A) & 3) << 22));
  // Same layout as the register before, with flag 22 in bit 15, and in addition flag 21 in bit 31.
  McWrite32 (Data, MC_POWER_LIMIT_B, (ConfigWord (Data, 0x5C) & 0x7FFF) | (OPTION_FLAG (Data, 22) << 15) |
                                     ((ConfigByte (Data, 0x59) & 0x1F) << 17) | ((ConfigByte (Data, 0x58) & 3) << 22) |
                                     (OPTION_FLAG (Data, 21) << 31));
  // Registers advance by 4 and the options by 2: the words at 0x60, 0x62, 0x64 and 0x66 go to
  // 0x5890, 0x5894, 0x5898 and 0x589C. The next loop does the same from 0x68 to 0x58D0.
  for (UINT32 i = 0; i < 4; i++) {
    McWrite32 (Data, MC_POWER_BUDGET_A + 4 * i, ConfigWord (Data, 0x60 + 2 * i));
  }

  for (UINT32 i = 0; i < 4; i++) {
    McWrite32 (Data, MC_POWER_BUDGET_B + 4 * i, ConfigWord (Data, 0x68 + 2 * i));
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    UINT32  Base = MC_CHANNEL_STRIDE * Channel;
    if (Weights) {
      // Each channel has two adjacent bytes, one per DIMM, so channel 1 reads 0x72 and 0x73. W5
      // and W4 are limited to 6 bits a DIMM; the weights after them use the full byte and are
      // copied as one word.
      McWrite32 (Data, Base + MC_POWER_W5, (ConfigByte (Data, 0x70 + 2 * Channel) & 0x3F) |
                                           ((ConfigByte (Data, 0x71 + 2 * Channel) & 0x3F) << 8));
      McWrite32 (Data, Base + MC_POWER_W4, (ConfigByte (Data, 0x74 + 2 * Channel) & 0x3F) |
                                           ((ConfigByte (Data, 0x75 + 2 * Channel) & 0x3F) << 8));
      McWrite32 (Data, Base + MC_POWER_W3, ConfigWord (Data, 0x78 + 2 * Channel));
      McWrite32 (Data, Base + MC_POWER_W1, ConfigWord (Data, 0x7C + 2 * Channel));
      McWrite32 (Data, Base + MC_POWER_W2, ConfigWord (Data, 0x80 + 2 * Channel));
    }

    // Clears bits 16-24, exactly those filled below, since OR alone would leave old bits set.
    // LPDDR3 has its own source byte and flag, 0x88 and 25, in place of 0x87 and 26.
    UINT32  Options = McRead32 (Data, Base + MC_POWER_CHANNEL_OPTIONS) & ~0x01FF0000U;
    Options |= ConfigByte (Data, Lpddr3 ? 0x88 : 0x87) << 16;
    Options |= OPTION_FLAG (Data, Lpddr3 ? 25 : 26) << 24;
    McWrite32 (Data, Base + MC_POWER_CHANNEL_OPTIONS, Options);
  }

  // Bits 0-15 take the word and bit 16 takes flag 24; the remaining bits are written as 0.
  McWrite32 (Data, MC_POWER_COMMAND, ConfigWord (Data, 0x84) | (OPTION_FLAG (Data, 24) << 16));

  // The mask names the bits the next statement sets. Bit 5 is not among them and keeps its value,
  // as do the bits from 7 up unless the DRAM type changes them below.
  UINT32  Control = McRead32 (Data, MC_POWER_CONTROL) & ~(BIT0 | BIT1 | BIT2 | BIT3 | BIT4 | BIT6);
  Control |= OPTION_FLAG (Data, 16) | (OPTION_FLAG (Data, 15) << 1) | ((ConfigByte (Data, 0xDD) & 3) << 2) |
             (OPTION_FLAG (Data, 14) << 4) | (OPTION_FLAG (Data, Lpddr3 ? 18 : 17) << 6);
  if (Ddr4 || Lpddr3) {
    // The sense is inverted: bit 7 is set while bit 5 of Flags2 is clear. For DDR3 bit 7 stays as
    // it was read.
    Control = (Control & ~BIT7) | (((Data->Inputs.Config.Flags2 & BIT5) == 0) ? BIT7 : 0);
  }

  if (Ddr4) {
    BOOLEAN  Quirk = (Data->Outputs.VendorQuirkA != 0) || (Data->Outputs.VendorQuirkB != 0);
    // Bit 8 is set for DDR4 unless one of the two vendor quirks is nonzero, in which case it is
    // cleared even if it was set before.
    Control = (Control & ~BIT8) | (Quirk ? 0 : BIT8);
  }

  McWrite32 (Data, MC_POWER_CONTROL, Control);
}
