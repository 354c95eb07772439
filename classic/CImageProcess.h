// The classic driver's software image pipeline.
//
// The scanner model builds a stage list for a job (ids and parameter
// records, in the order the stages run).  A `CImageProcess` made from that
// list runs the stages over one packet of whole lines after another: each
// stage reads the previous stage's output and writes its own buffer, which
// the stage keeps and reuses from packet to packet.  One pipeline serves one
// side of one job and is used by one thread at a time; it takes no locks.
//
// Stages are small functions over (input lines, output buffer, context) and
// do no I/O, so they are tested and measured without a scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IPStageParams.h"
#include "PX480n.h"  // result codes: HX_ERR_PARAMETER, HX_ERR_MEMORY

// Stage ids of the stage lists.  Ids 1-3, 7-11, 24, 25 and 27 have names
// for the dump but no stage; a list naming one of them cannot be built.
enum IPStageId : uint32_t {
  IP_COLOR48_TO_COLOR24 = 1,
  IP_COLOR48_TO_GRAY16 = 2,
  IP_COLOR48_TO_GRAY8 = 3,
  IP_COLOR24_TO_COLOR48 = 4,
  IP_COLOR24_TO_GRAY16 = 5,
  IP_COLOR24_TO_GRAY8 = 6,
  IP_GRAY16_TO_COLOR48 = 7,
  IP_GRAY16_TO_COLOR24 = 8,
  IP_GRAY16_TO_GRAY8 = 9,
  IP_GRAY8_TO_COLOR48 = 10,
  IP_GRAY8_TO_COLOR24 = 11,
  IP_GRAY8_TO_GRAY16 = 12,
  IP_GRAY8_TO_LINEART = 13,
  IP_GRAY8_TO_HALFTONE = 14,
  IP_GRAY8_TO_ERROR_DIFFUSION = 15,
  IP_Q5YCC_TO_COLOR24 = 16,
  IP_COLOR24_TO_Q5YCC = 17,
  IP_KP350_COLOR_PACK = 18,
  IP_BILINEAR_SCALE = 19,
  IP_NEAREST_SCALE = 20,
  IP_HIGH_QUALITY_SCALE_UP = 21,
  IP_CUT_IMAGE = 22,
  IP_LINE_DIFFERENCE = 23,
  IP_MR706_DUPLEX_TO_FACE_DOWN = 24,
  IP_MR706_DUPLEX_TO_FACE_UP = 25,
  IP_BACKGROUND_COLOR_UNPACK = 26,
  IP_Q5_SHIFT_BUG = 27,
  IP_SOFTWARE_GAMMA = 28,
  IP_ORLET_YCC422_TO_C24 = 29,
  IP_ORLET_YCC422_TO_TRUEGRAY = 30,
  IP_ORLET_CIS_PACK = 31,
  IP_LD8200_RGB_CIS_PACK = 32,
  IP_HORIZONTAL_MIRROR = 33,
  IP_LEFT_RIGHT_PADDING = 34,
  IP_MODIFY_WIDTH = 35,
  IP_NO_PROCESSING = 0xFFFE,
  IP_END_OF_TABLE = 0xFFFF,
};

// Processor features, read once per pipeline.  Only the stages with fast
// paths look at them; a stage given no flags runs its plain per-pixel path.
inline constexpr uint32_t IP_CPU_MMX = 0x01;
inline constexpr uint32_t IP_CPU_3DNOW = 0x02;
inline constexpr uint32_t IP_CPU_SSE = 0x04;
inline constexpr uint32_t IP_CPU_SSE2 = 0x08;
inline constexpr uint32_t IP_CPU_SSE3 = 0x10;
inline constexpr uint32_t IP_CPU_SSSE3 = 0x20;
inline constexpr uint32_t IP_CPU_SSE41 = 0x40;
inline constexpr uint32_t IP_CPU_SSE42 = 0x80;
// AVX2 with the system saving the wide registers.
inline constexpr uint32_t IP_CPU_AVX2 = 0x100;

// The features of the processor this runs on.
uint32_t ReadProcessorFlags();

// One stage of a stage list.
struct IPStageItem {
  uint32_t id;
  const void* param;  // the builder's record; the pipeline copies it
};

// A stage's private state, created by its init and deleted by the pipeline
// after the stage's free operation.
struct IPStageState {
  virtual ~IPStageState() = default;
};

// Gives an output buffer back to the aligned allocator it came from.
struct IPOutputFree {
  void operator()(uint8_t* buffer) const;
};

// What a stage operation sees.
struct IPStageContext {
  void* param = nullptr;  // the pipeline's copy of the stage's record
  std::unique_ptr<IPStageState> state;
  size_t inLen = 0;
  const uint8_t* in = nullptr;
  size_t outCapacity = 0;
  size_t outLen = 0;
  uint8_t* out = nullptr;  // 16-byte aligned, 32 spare bytes after outCapacity - 32
  std::unique_ptr<uint8_t, IPOutputFree> outBuffer;  // the allocation behind out
  int error = 0;           // once set it stays set
  uint32_t cpuFlags = 0;
};

// Makes room for `len` output bytes and 32 spare ones, keeping the buffer
// while it is large enough.  On failure the context holds no buffer, its
// error is HX_ERR_MEMORY and the result is false.
bool EnsureOutput(IPStageContext* ctx, size_t len);

// One row of the stage table.  A null operation does nothing.
struct IPStageRow {
  uint32_t id;
  const char* name;
  uint32_t paramSize;
  void (*init)(IPStageContext*);
  void (*reset)(IPStageContext*);
  void (*process)(IPStageContext*);
  void (*free)(IPStageContext*);
};

// The stage table, ending with the row of id IP_END_OF_TABLE.
extern const IPStageRow g_IPStageTable[];

// The row of a stage id, or null when the table has none.
const IPStageRow* FindStageRow(uint32_t id);

// The name the dump gives a stage id, or null.
const char* StageName(uint32_t id);

class CImageProcess {
 public:
  CImageProcess() = default;
  ~CImageProcess();
  CImageProcess(const CImageProcess&) = delete;
  CImageProcess& operator=(const CImageProcess&) = delete;

  // Builds the pipeline from a stage list with this processor's features.
  bool Create(uint32_t count, const IPStageItem* items);
  // The same with the features given: tests use it to reach each path.
  bool CreateWithFlags(uint32_t count, const IPStageItem* items, uint32_t cpuFlags);

  // Starts a page: every stage forgets the lines of the previous one.
  bool ResetAll();

  // Runs one packet through every stage.  The output stays valid until the
  // next call.  A pipeline without stages hands back its input.
  bool Process(const uint8_t* in, size_t inLen, const uint8_t** out, size_t* outLen);

  // The output of stage `index` from the last Process call.
  bool GetStageOutput(uint32_t index, size_t* len, const uint8_t** data) const;

  int GetError() const { return error_; }
  uint32_t GetCount() const { return count_; }
  uint32_t GetCpuFlags() const { return cpuFlags_; }

 private:
  void Destroy();

  uint32_t cpuFlags_ = 0;
  uint32_t count_ = 0;
  // One context, row and parameter record per stage, in stage order; the
  // contexts point into params_.
  std::vector<IPStageContext> contexts_;
  std::vector<const IPStageRow*> rows_;
  std::vector<uint8_t> params_;
  uint32_t started_ = 0;  // stages whose init ran
  int error_ = 0;
};

// The lines of the stage-list dump, one string per line.
std::vector<std::string> FormatImageProcessStages(uint32_t count, const IPStageItem* items);

// Writes the stage-list dump to the debug log at `level`.
void DumpImageProcessStages(int level, uint32_t count, const IPStageItem* items);
