// Version records of the burst panorama library.
#include "burst_internal.h"
#include "mmem.h"

namespace {

constexpr uint32_t kVersion[4] = {3, 5, 12021, 247};
constexpr char kVersionText[] = "Norvell_Panorama_Streamlap_3.5.12021.247";
constexpr char kDateText[] = "04/15/2016";
constexpr char kNoticeText[] = "(C) 2016 Norvell Imaging Ltd. All rights reserved";
static_assert(sizeof kNoticeText <= 50 && sizeof kVersionText <= 50, "texts must fit their fields");

// Clears the field, then copies the text with its terminator.
template <size_t N, size_t M>
void PutText(char (&field)[N], const char (&text)[M]) {
  static_assert(M <= N, "text must fit its field");
  MMemSet(field, 0, N);
  MMemCpy(field, text, M);
}

template <typename Record>
void PutNumbers(Record* out) {
  out->major = kVersion[0];
  out->minor = kVersion[1];
  out->build = kVersion[2];
  out->revision = kVersion[3];
}

}  // namespace

extern "C" {

LUMI_API int32_t NPSL_GetVersionInfo(VersionRecord* out) {
  if (!out) return RES_INVALID_ARG;
  PutNumbers(out);
  PutText(out->version, kVersionText);
  PutText(out->date, kDateText);
  PutText(out->notice, kNoticeText);
  return RES_OK;
}

LUMI_API int32_t NPSL_GetVersion(VersionRecord* out) { return NPSL_GetVersionInfo(out); }

LUMI_API int32_t NPSL_GetVersion_V2(VersionRecordV2* out) {
  if (!out) return RES_INVALID_ARG;
  PutNumbers(out);
  // The version field is full: its 20 characters run up to the date field.
  MMemCpy(out->version, kVersionText, sizeof out->version);
  PutText(out->date, kDateText);
  PutText(out->notice, kNoticeText);
  return RES_OK;
}

}  // extern "C"
