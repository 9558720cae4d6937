// Version records of the sweep panorama API and of its variant entry points.
#include "lumi_sweep.h"

namespace {

struct VersionText {
  uint32_t major, minor, build, revision;
  const char* version;
  const char* date;
  const char* notice;  // 49 characters: the field holds it with its terminator exactly
};

constexpr VersionText kLumisweep = {1, 1, 12011, 7, "Norvell_Lumisweep_1.1.12011.7", "04/11/2016",
                                    "(C) 2016 Norvell Imaging Ltd. All rights reserved"};
constexpr VersionText kGlidepose = {1, 1, 0, 5, "Norvell_Glidepose_1.1.0.5", "08/20/2015",
                                    "(C) 2015 Norvell Imaging Ltd. All rights reserved"};

constexpr size_t Length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
static_assert(Length(kLumisweep.notice) == 49 && Length(kGlidepose.notice) == 49, "notice must fill the field");

// Clears the whole field, then copies the text with its terminator.
void PutText(char (&field)[50], const char* text) {
  MMemSet(field, 0, sizeof field);
  size_t n = Length(text) + 1;
  if (n > sizeof field) n = sizeof field;
  MMemCpy(field, text, n);
  field[sizeof field - 1] = '\0';
}

int32_t Fill(VersionRecord* out, const VersionText& v) {
  if (!out) return RES_INVALID_ARG;
  out->major = v.major;
  out->minor = v.minor;
  out->build = v.build;
  out->revision = v.revision;
  PutText(out->version, v.version);
  PutText(out->date, v.date);
  PutText(out->notice, v.notice);
  return RES_OK;
}

}  // namespace

extern "C" {

LUMI_API int32_t NLS_GetVersionInfo(VersionRecord* out) { return Fill(out, kLumisweep); }

LUMI_API int32_t NGP_GetVersionInfo(VersionRecord* out) { return Fill(out, kGlidepose); }

}  // extern "C"
