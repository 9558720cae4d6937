// Helpers shared by the detection driver, the grouping and the API.
#ifndef FD_GROUP_H
#define FD_GROUP_H

#include "lumi_face.h"

// Flat copy of a candidate sequence (null when empty or out of memory); free with fd_FreeArray.
FDCandidate* fd_SeqToArray(fpnfSeq* q, MemHandle mem);
void fd_FreeArray(void* a, MemHandle mem);
// Clears the skin cells under a face square (x, y, side w) in working-image coordinates.
void fd_ClearSkin(fpnfImageHeader* map, int32_t x, int32_t y, int32_t w);
// Working-image coordinates of a face list into the input's, by the input factor.
void fd_ScaleToInput(FaceResult* faces, const FaceEngineRecord* e);

// Drops the entries the verification rejected, so that they do not hold places of the face
// limit that later levels' faces need.
void fd_CompactFaces(DetectedFaceList* list, const FaceEngineRecord* e);

// Verifying every face: the final selection's faces are verified too, and the dropped ones
// leave the list. Nothing when a group of hits confirms a face on its own.
void fd_VerifyFinalFaces(MemHandle mem, DetectedFaceList* list, FaceEngineRecord* e);

#endif
