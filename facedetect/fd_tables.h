// The model tables the engine loads, each with its byte size, and the test seam that swaps them.
#ifndef FD_TABLES_H
#define FD_TABLES_H

#include <stdint.h>

#include "lumi_face.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FaceModelTable {
  const uint8_t* data;
  int32_t size;
} FaceModelTable;

/* The ten tables in the engine's load order: Haar frontal, yaw +60, yaw -60, roll +30,
   roll -30; sparse frontal scan, yaw +60, yaw -60, roll +30, roll -30. */
enum { FACE_MODEL_TABLES = 10 };
typedef struct FaceModelTableSet {
  FaceModelTable table[FACE_MODEL_TABLES];
} FaceModelTableSet;

/* Test only: the engine loads this set instead of the built-in one (null restores it). The
   set is copied; its tables must stay valid while engines use them. */
LUMI_API void NFD_TestSetModelTables(const FaceModelTableSet* set);
/* The set an engine would load now. */
LUMI_API void NFD_TestGetModelTables(FaceModelTableSet* out);

/* How the association takes new faces, read by each engine at its creation.
   FD_CONFIRM_VERIFY (the default): every new face is confirmed by the verification, roll views
   by the frontal cascade on the patch turned upright; a group of scan hits alone is not
   evidence enough with the scan tables trained here. FD_CONFIRM_GROUPS: a group of three or
   more scan hits is confirmed without verification, the final selection's faces are kept
   unverified and roll views use their own verification tables (for tables that earn it). */
enum { FD_CONFIRM_VERIFY = 0, FD_CONFIRM_GROUPS = 1 };
LUMI_API void NFD_TestSetConfirmation(int32_t rule);
LUMI_API int32_t NFD_TestGetConfirmation(void);

#ifdef __cplusplus
}

// The set an engine loads now.
const FaceModelTableSet* fd_ModelTables();
// Byte size of a known table (built-in, or in the installed test set); -1 for any other address.
int32_t fd_TableSize(const void* table);
// The confirmation rule a new engine takes.
int32_t fd_ConfirmationRule();
// Every exported table with its size.
const FaceModelTable* fd_KnownTables(int32_t* count);
extern const FaceModelTableSet kFaceBuiltInTables;

// Loaders over a table of known size, which they validate: the walk must consume exactly
// `size` bytes and every count, rectangle and granule must fit the format. Null for a table
// that does not, or when memory runs out (nothing is left allocated then).
LUTHaarClassifierCascade* fd_LoadHaarCascade(MemHandle mem, LUTHaarClassifierCascade* partner, const void* table,
                                             int32_t size, int32_t scaleCount);
LUTSparseClassifierCascade* fd_LoadSparseCascade(MemHandle mem, LUTSparseClassifierCascade* partner,
                                                 const void* table, int32_t size, int32_t scaleCount,
                                                 int32_t minStages);
#endif

#endif
