// Conversion of 20x20 stump cascades (opencv-cascade-classifier XML, BOOST/HAAR) into the
// detector's verification table format, exactly: every weak classifier keeps its decision,
// leaves become 16-bit LUT entries scaled per stage.
#ifndef HAAR2TABLE_HAAR_CONVERT_H
#define HAAR2TABLE_HAAR_CONVERT_H

#include <stdint.h>

#include <string>
#include <vector>

namespace haar2table {

struct WeightedRect {
  int x, y, w, h;
  double weight;
};

struct Stump {
  int feature;
  double threshold;  // value < threshold takes `left`, else `right`
  double left, right;
};

struct Stage {
  double threshold;
  std::vector<Stump> stumps;
};

struct Cascade {
  int width = 0, height = 0;
  std::vector<Stage> stages;
  std::vector<std::vector<WeightedRect>> features;
};

// Reads the XML; on failure names the element and the reason in `error`.
bool ParseCascade(const std::string& xml, Cascade* out, std::string* error);

// One feature in the runtime's terms: its kind (0-4), the sign with which the runtime's kind
// value gives the cascade's weighted sum (v = sign * f), and the stored rectangle words.
struct KindForm {
  int kind;
  int sign;
  int rects;  // 2, or 3 for kind 4
  uint32_t word[3];
};
bool ClassifyFeature(const std::vector<WeightedRect>& rects, KindForm* out, std::string* error);

// The cascade with every rectangle mirrored left to right inside its window.
Cascade MirrorCascade(const Cascade& c);

// The table of a cascade; with `partner` set, the mirror table of `partner`'s mirror (only the
// LUTs of kinds 0 and 4 are stored; kinds 1-3 must come out equal to the partner's).
bool ConvertCascade(const Cascade& c, uint32_t tag, std::vector<uint8_t>* table, std::string* error);
bool ConvertMirror(const Cascade& original, uint32_t tag, std::vector<uint8_t>* table, std::string* error);

// The table that rejects every window (one stage whose one stump never reaches its threshold).
std::vector<uint8_t> RejectAllTable();

uint32_t Crc32(const std::string& bytes);

// The whole file; false when it cannot be read.
bool ReadFile(const std::string& path, std::string* out);

// Bin threshold word `t` of a stump compared with sign `sign` (see the source).
int64_t BinThreshold(double threshold, int sign);
// Per-stage LUT scale and the stage threshold in LUT units.
int32_t StageScale(const Stage& s);
int32_t StageThreshold(double threshold, int32_t scale);

}  // namespace haar2table

#endif
