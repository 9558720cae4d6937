/*
 * Turns the XML text of a 20x20 boosted stump cascade into a little-endian binary table.
 * ParseCascade reads the text into an element tree with XmlReader and fills a Cascade.
 * ConvertCascade and ConvertMirror both run convert, which has convert_stage translate the stumps
 * of one stage at a time and then writes the header, the stumps grouped by kind, and their LUTs.
 * ClassifyFeature supplies the rectangle pattern and sign, on which BinThreshold and the choice of
 * leaves depend. No state is shared between calls; failures come back as false with a message in
 * the caller's error string.
 */
#include "haar_convert.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace haar2table {
namespace {

constexpr int kWindow = 20;
// Bins >= 24 of x1 = 8192 hold iv * f >= t + kBinOffset (a = (8192 - t + iv f) >> 14 >= 6016).
constexpr int64_t kBinOffset = 98557952;
// Written into each converted stump and already counted in kBinOffset: 6016 * 16384 - 8192 =
// 98557952. Changing one without the other moves the boundary between bins 23 and 24.
constexpr int32_t kX1 = 8192;
constexpr double kUnit = 268435456.0;  // 2^28: the runtime's z = iv * f / 2^28

// ---- a small XML reader: elements, text, comments and declarations ----

struct Element {
  std::string name;
  std::string text;
  std::string attrs;
  std::vector<std::unique_ptr<Element>> children;
  // Returns the first child of that name, or null. The pointer belongs to the tree, so it is valid
  // only while the parent lives.
  const Element* child(const char* n) const {
    for (const auto& c : children)
      if (c->name == n) return c.get();
    return nullptr;
  }
};

struct XmlReader {
  // Held by reference, so the string must outlive the reader. `at` never passes s.size(), which
  // the compare calls rely on, since std::string::compare throws beyond the end.
  const std::string& s;
  size_t at = 0;
  std::string error;

  // Leaves `at` on the first character that is neither white space nor part of a comment or
  // declaration, or at the end of the text, which also counts as success. The extra test of s[at]
  // is needed because strchr also finds the terminating zero of its own list, so a NUL byte would
  // pass as white space.
  bool skip_misc() {
    for (;;) {
      while (at < s.size() && strchr(" \t\r\n", s[at]) && s[at]) ++at;
      // Must be tested before the shorter "<!": a declaration ends at the first '>', which may
      // well stand inside a comment.
      if (s.compare(at, 4, "<!--") == 0) {
        const size_t e = s.find("-->", at + 4);
        if (e == std::string::npos) return fail("unterminated comment");
        at = e + 3;
      } else if (s.compare(at, 2, "<?") == 0 || s.compare(at, 2, "<!") == 0) {
        const size_t e = s.find('>', at);
        if (e == std::string::npos) return fail("unterminated declaration");
        at = e + 1;
      } else {
        return true;
      }
    }
  }
  // Keeps the first reason only, so the innermost failure survives while the recursion unwinds.
  bool fail(const std::string& why) {
    if (error.empty()) error = why;
    return false;
  }
  // At '<' of a start tag.
  bool element(Element* e, int depth) {
    // The root has depth 0. The limit bounds the recursion, and so the stack, on deeply nested
    // input.
    if (depth > 64) return fail("elements nested too deep");
    size_t p = at + 1;
    while (p < s.size() && !strchr(" \t\r\n/>", s[p])) ++p;
    e->name = s.substr(at + 1, p - at - 1);
    if (e->name.empty()) return fail("empty element name");
    // The first '>' ends the tag, even inside a quoted attribute value. Attributes stay one raw
    // string, which ParseCascade merely searches.
    const size_t close = s.find('>', p);
    if (close == std::string::npos) return fail("unterminated tag <" + e->name + ">");
    e->attrs = s.substr(p, close - p);
    at = close + 1;
    // For "<a/>" the name scan stops at '/', so attrs is "/" and the element is complete without
    // an end tag. `at` is already past the '>'.
    if (!e->attrs.empty() && e->attrs.back() == '/') return true;
    for (;;) {
      const size_t lt = s.find('<', at);
      if (lt == std::string::npos) return fail("element <" + e->name + "> not closed");
      e->text.append(s, at, lt - at);
      at = lt;
      if (!skip_misc()) return false;
      // skip_misc started on a '<', so it moves only when a comment or declaration was there. The
      // text after it still belongs to this element, so the search for the next '<' starts over.
      if (at != lt) continue;
      // Must come before the child case, which would take "</" for a start tag. The name has to
      // fill the end tag exactly, so "</a >" does not close <a>.
      if (s.compare(at, 2, "</") == 0) {
        const size_t gt = s.find('>', at);
        if (gt == std::string::npos || s.compare(at + 2, gt - at - 2, e->name) != 0)
          return fail("element <" + e->name + "> closed by another tag");
        at = gt + 1;
        return true;
      }
      // The child is added before it is parsed. Growth of the vector moves the unique_ptrs but not
      // the elements, so the pointer handed to the recursion stays valid.
      e->children.emplace_back(new Element);
      if (!element(e->children.back().get(), depth + 1)) return false;
    }
  }
};

// Reads numbers separated by white space. Empty text succeeds with an empty list, so callers must
// check the count as well. On failure the list may hold the values read before the bad one.
bool numbers(const std::string& text, std::vector<double>* out) {
  out->clear();
  const char* p = text.c_str();
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (!*p) return true;
    char* end = nullptr;
    const double v = strtod(p, &end);
    // end == p means strtod found no number. The isfinite test turns away "nan", "inf" and values
    // that overflow, such as 1e999.
    if (end == p || !isfinite(v)) return false;
    out->push_back(v);
    p = end;
  }
}

bool integer_field(const Element* e, const char* name, int* v) {
  const Element* c = e->child(name);
  std::vector<double> n;
  // The size test has to precede n[0]. The 1e6 limit keeps the cast to int in range; on failure *v
  // is left as it was.
  if (!c || !numbers(c->text, &n) || n.size() != 1 || n[0] != floor(n[0]) || fabs(n[0]) > 1e6) return false;
  *v = static_cast<int>(n[0]);
  return true;
}

std::string trimmed(const std::string& t) {
  const size_t a = t.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return t.substr(a, t.find_last_not_of(" \t\r\n") - a + 1);
}

// Packs x into the lowest byte and h into the highest: (2, 3, 8, 4) gives 0x04080302. Each value
// must lie in 0..255 or it would spill into its neighbour; ClassifyFeature checks the bounds
// before it packs.
uint32_t rect_word(int x, int y, int w, int h) {
  return static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 8 | static_cast<uint32_t>(w) << 16 |
         static_cast<uint32_t>(h) << 24;
}

// Low byte first by shifting, so the table is the same whatever the byte order of the host.
void put(std::vector<uint8_t>* t, uint32_t v) {
  for (int i = 0; i < 4; ++i) t->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>* t, int16_t v) {
  // Going through uint16_t makes the shift well defined for negative leaves: -2 becomes 0xFFFE and
  // is stored as FE FF.
  const uint16_t u = static_cast<uint16_t>(v);
  t->push_back(static_cast<uint8_t>(u));
  t->push_back(static_cast<uint8_t>(u >> 8));
}

// A converted weak classifier.
struct Weak {
  KindForm form;
  int32_t t;
  int16_t lut[48];
};

// Appends to byKind, so the caller passes empty lists. Within a kind the stumps keep their order
// from the stage, which lets convert compare a mirror with its partner index by index.
bool convert_stage(const Cascade& c, size_t si, std::vector<Weak> byKind[5], int32_t* threshold,
                   std::string* error) {
  const Stage& st = c.stages[si];
  // With leaves scaled to at most 32767 in size, 32768 stumps sum to about 1.074e9. A threshold
  // below 1e9 then keeps the difference between sum and threshold under 2^31. The negated
  // comparison also turns away NaN.
  const int32_t K = StageScale(st);
  // The runtime adds the stage's LUT entries in 32 bits.
  if (st.stumps.size() > 32768 || !(fabs(K * (st.threshold - 1e-5)) < 1e9)) {
    *error = "stages/_[" + std::to_string(si) + "]: too many weak classifiers or a threshold beyond the LUT range";
    return false;
  }
  for (size_t i = 0; i < st.stumps.size(); ++i) {
    const Stump& s = st.stumps[i];
    const std::string where = "stages/_[" + std::to_string(si) + "]/weakClassifiers/_[" + std::to_string(i) + "]";
    if (s.feature < 0 || static_cast<size_t>(s.feature) >= c.features.size()) {
      *error = where + ": feature index out of range";
      return false;
    }
    Weak w;
    std::string why;
    if (!ClassifyFeature(c.features[s.feature], &w.form, &why)) {
      *error = "features/_[" + std::to_string(s.feature) + "]: " + why;
      return false;
    }
    // The limit lets the bin threshold fit in 32 bits: 7 * 2^28 is 1879048192, and even
    // -1879048192 - 98557952 stays above -2^31. A threshold of 8 would already reach 2^31.
    if (!(fabs(s.threshold) < 7.0)) {
      *error = where + ": threshold outside the runtime's range (|thr| < 7)";
      return false;
    }
    const int64_t t = BinThreshold(s.threshold, w.form.sign);
    w.t = static_cast<int32_t>(t);
    // Bins >= 24 take the right leaf for the plain form (v >= thr), the left one when negated.
    const double low = w.form.sign > 0 ? s.left : s.right, high = w.form.sign > 0 ? s.right : s.left;
    // With leaves -0.5 and 0.8 as the largest of the stage, K is 40958, so the entries are -20479
    // and 32766. For a negated form the two leaves have changed places by now.
    const int16_t lo = static_cast<int16_t>(lround(K * low)), hi = static_cast<int16_t>(lround(K * high));
    // A stump has two outcomes, so the 48 entries form a single step at bin 24, the bin to which
    // kBinOffset ties the threshold.
    for (int b = 0; b < 48; ++b) w.lut[b] = b < 24 ? lo : hi;
    byKind[w.form.kind].push_back(w);
  }
  *threshold = StageThreshold(st.threshold, K);
  return true;
}

// Takes 16 bytes, or 20 for kind 4 with its third rectangle. LUTs are not written here; convert
// puts them after all the records of the stage.
void put_weak(std::vector<uint8_t>* table, const Weak& w) {
  for (int r = 0; r < w.form.rects; ++r) put(table, w.form.word[r]);
  put(table, static_cast<uint32_t>(w.t));
  put(table, kX1);
}

// Lays out a whole table; `lutKinds` says whose LUTs are stored (all, or kinds 0 and 4).
bool convert(const Cascade& c, uint32_t tag, bool mirror, const Cascade* partner, std::vector<uint8_t>* table,
             std::string* error) {
  if (c.width != kWindow || c.height != kWindow) {
    *error = "cascade: window is not 20x20";
    return false;
  }
  if (c.stages.empty()) {
    *error = "stages: no stage";
    return false;
  }
  table->clear();
  put(table, tag);
  put(table, static_cast<uint32_t>(c.stages.size()));
  put(table, kWindow);
  put(table, kWindow);
  for (size_t si = 0; si < c.stages.size(); ++si) {
    if (c.stages[si].stumps.empty()) {
      *error = "stages/_[" + std::to_string(si) + "]: no weak classifier";
      return false;
    }
    std::vector<Weak> kinds[5];
    int32_t thr;
    if (!convert_stage(c, si, kinds, &thr, error)) return false;
    // Mirroring swaps left and right halves and the two diagonals, which flips the sign of kinds 0
    // and 4 and so changes their t and LUT. Top and bottom halves and middle thirds keep their
    // sign, so kinds 1 to 3 must agree in t and LUT. Rectangles are not compared, since their x
    // may differ. The partner needs at least as many stages as c.
    if (partner) {
      std::vector<Weak> pk[5];
      int32_t pthr;
      if (!convert_stage(*partner, si, pk, &pthr, error)) return false;
      bool same = pthr == thr;
      for (int k = 0; k < 5 && same; ++k) {
        same = pk[k].size() == kinds[k].size();
        for (size_t i = 0; same && i < pk[k].size() && k >= 1 && k <= 3; ++i)
          same = pk[k][i].t == kinds[k][i].t && memcmp(pk[k][i].lut, kinds[k][i].lut, sizeof(pk[k][i].lut)) == 0;
      }
      if (!same) {
        *error = "stages/_[" + std::to_string(si) + "]: the mirror does not share the partner's kinds 1-3";
        return false;
      }
    }
    // Each stage starts with 13 words: the stump count, eleven counts by kind of which the last
    // six are zero, and the threshold. The records follow in kind order 0 to 4.
    put(table, static_cast<uint32_t>(c.stages[si].stumps.size()));
    for (int k = 0; k < 11; ++k) put(table, k < 5 ? static_cast<uint32_t>(kinds[k].size()) : 0u);
    put(table, static_cast<uint32_t>(thr));
    for (int k = 0; k < 5; ++k)
      for (const Weak& w : kinds[k]) put_weak(table, w);
    // LUTs: kinds 0 and 4 first, then 1, 2, 3 (a mirror takes those from its partner).
    const int order[5] = {0, 4, 1, 2, 3};
    // A mirror stops after kinds 0 and 4, so `order` must keep those two in front.
    for (int o = 0; o < (mirror ? 2 : 5); ++o)
      for (const Weak& w : kinds[order[o]])
        for (int b = 0; b < 48; ++b) put16(table, w.lut[b]);
  }
  return true;
}

}  // namespace

// Clears *out first and fills it along the way, so after a failure it may hold part of a cascade
// and must not be used. Only the first root element is read; text after it is not looked at.
bool ParseCascade(const std::string& xml, Cascade* out, std::string* error) {
  XmlReader rd{xml, 0, std::string()};
  Element root;
  *out = Cascade();
  if (!rd.skip_misc() || rd.at >= xml.size() || xml[rd.at] != '<' || !rd.element(&root, 0)) {
    *error = "xml: " + (rd.error.empty() ? std::string("no root element") : rd.error);
    return false;
  }
  // The cascade may be the root itself or a direct child of a wrapping root element.
  const Element* cas = root.name == "cascade" ? &root : root.child("cascade");
  if (!cas) {
    *error = "cascade: missing (not an opencv-cascade-classifier file)";
    return false;
  }
  if (cas->attrs.find("opencv-cascade-classifier") == std::string::npos) {
    *error = "cascade: type_id is not opencv-cascade-classifier";
    return false;
  }
  const Element* e = cas->child("stageType");
  if (!e || trimmed(e->text) != "BOOST") {
    *error = "stageType: not BOOST";
    return false;
  }
  e = cas->child("featureType");
  if (!e || trimmed(e->text) != "HAAR") {
    *error = "featureType: not HAAR";
    return false;
  }
  if (!integer_field(cas, "width", &out->width) || !integer_field(cas, "height", &out->height)) {
    *error = "width/height: missing or not an integer";
    return false;
  }
  if (out->width != kWindow || out->height != kWindow) {
    *error = "width/height: window is " + std::to_string(out->width) + "x" + std::to_string(out->height) +
             ", not 20x20";
    return false;
  }
  const Element* stages = cas->child("stages");
  const Element* features = cas->child("features");
  if (!stages || !features) {
    *error = std::string(stages ? "features" : "stages") + ": missing";
    return false;
  }
  std::vector<double> n;
  for (size_t si = 0; si < stages->children.size(); ++si) {
    const Element* s = stages->children[si].get();
    const std::string where = "stages/_[" + std::to_string(si) + "]";
    Stage st;
    const Element* thr = s->child("stageThreshold");
    if (!thr || !numbers(thr->text, &n) || n.size() != 1) {
      *error = where + "/stageThreshold: missing or not a number";
      return false;
    }
    st.threshold = n[0];
    const Element* weak = s->child("weakClassifiers");
    if (!weak) {
      *error = where + "/weakClassifiers: missing";
      return false;
    }
    for (size_t wi = 0; wi < weak->children.size(); ++wi) {
      const Element* w = weak->children[wi].get();
      const std::string ww = where + "/weakClassifiers/_[" + std::to_string(wi) + "]";
      const Element* nodes = w->child("internalNodes");
      const Element* leaves = w->child("leafValues");
      if (!nodes || !leaves) {
        *error = ww + ": internalNodes or leafValues missing";
        return false;
      }
      // The links "0 -1" describe a single node whose two outcomes are leaves 0 and 1. A deeper
      // tree has more than four numbers and fails on the count.
      if (!numbers(nodes->text, &n) || n.size() != 4 || n[0] != 0 || n[1] != -1 || n[2] != floor(n[2])) {
        *error = ww + "/internalNodes: not a stump (\"0 -1 idx thr\"); trees are not converted";
        return false;
      }
      Stump sp;
      // An index outside the range of the cast becomes -1, so the conversion to int is well
      // defined. The loop at the end of the function reports it, once the number of features is
      // known.
      sp.feature = n[2] >= 0 && n[2] < 1e7 ? static_cast<int>(n[2]) : -1;
      sp.threshold = n[3];
      if (!numbers(leaves->text, &n) || n.size() != 2) {
        *error = ww + "/leafValues: not two leaves";
        return false;
      }
      sp.left = n[0];
      sp.right = n[1];
      st.stumps.push_back(sp);
    }
    out->stages.push_back(st);
  }
  for (size_t fi = 0; fi < features->children.size(); ++fi) {
    const Element* f = features->children[fi].get();
    const std::string where = "features/_[" + std::to_string(fi) + "]";
    const Element* tilted = f->child("tilted");
    // A missing `tilted` element counts as upright.
    if (tilted && (!numbers(tilted->text, &n) || n.size() != 1 || n[0] != 0)) {
      *error = where + "/tilted: tilted features are not converted";
      return false;
    }
    const Element* rects = f->child("rects");
    if (!rects) {
      *error = where + "/rects: missing";
      return false;
    }
    std::vector<WeightedRect> rs;
    for (size_t ri = 0; ri < rects->children.size(); ++ri) {
      if (!numbers(rects->children[ri]->text, &n) || n.size() != 5) {
        *error = where + "/rects/_[" + std::to_string(ri) + "]: not \"x y w h weight\"";
        return false;
      }
      // Checks each number alone; x = 15 with w = 10 passes here. ClassifyFeature tests the sums
      // and refuses empty rectangles, but convert_stage asks it only about features that a stump
      // uses.
      for (int k = 0; k < 4; ++k)
        if (n[k] != floor(n[k]) || n[k] < 0 || n[k] > kWindow) {
          *error = where + "/rects/_[" + std::to_string(ri) + "]: not a rectangle inside the window";
          return false;
        }
      rs.push_back(WeightedRect{static_cast<int>(n[0]), static_cast<int>(n[1]), static_cast<int>(n[2]),
                                static_cast<int>(n[3]), n[4]});
    }
    out->features.push_back(rs);
  }
  for (size_t si = 0; si < out->stages.size(); ++si)
    for (const Stump& s : out->stages[si].stumps)
      if (s.feature < 0 || static_cast<size_t>(s.feature) >= out->features.size()) {
        *error = "stages/_[" + std::to_string(si) + "]: feature index out of range";
        return false;
      }
  return true;
}

bool ClassifyFeature(const std::vector<WeightedRect>& rects, KindForm* out, std::string* error) {
  for (const WeightedRect& r : rects)
    if (r.w < 1 || r.h < 1 || r.x < 0 || r.y < 0 || r.x + r.w > kWindow || r.y + r.h > kWindow) {
      *error = "a rectangle is empty or outside the window";
      return false;
    }
  // The whole rectangle weighs -1; the parts lie inside it.
  int whole = -1;
  // Ends with the index of the only rectangle of weight -1, with -1 if there is none, or with -2
  // if there are several. Both negative results are refused below.
  for (size_t i = 0; i < rects.size(); ++i)
    if (rects[i].weight == -1.0) {
      if (whole >= 0) {
        whole = -2;
        break;
      }
      whole = static_cast<int>(i);
    }
  if (rects.size() < 2 || rects.size() > 3 || whole < 0) {
    *error = "not a whole rectangle (weight -1) with one or two parts";
    return false;
  }
  const WeightedRect& a = rects[whole];
  std::vector<WeightedRect> parts;
  for (size_t i = 0; i < rects.size(); ++i)
    if (static_cast<int>(i) != whole) parts.push_back(rects[i]);
  out->word[0] = rect_word(a.x, a.y, a.w, a.h);
  out->word[2] = 0;
  // Weights are compared exactly, because the runtime's kinds imply fixed weights and a near match
  // would change decisions.
  auto is = [](const WeightedRect& r, int x, int y, int w, int h, double weight) {
    return r.x == x && r.y == y && r.w == w && r.h == h && r.weight == weight;
  };
  if (parts.size() == 1) {
    const WeightedRect& b = parts[0];
    out->rects = 2;
    // These round down, so each pattern below first checks that the side divides evenly.
    const int hw = a.w / 2, hh = a.h / 2, tw = a.w / 3, th = a.h / 3;
    if (a.w % 2 == 0 && (is(b, a.x, a.y, hw, a.h, 2) || is(b, a.x + hw, a.y, hw, a.h, 2))) {
      out->kind = 0;  // f = left - right
      // The stored part is the left half in both cases. For the whole (2, 3, 8, 4) with a part (6,
      // 3, 4, 4) of weight 2, the cascade's value is right - left = -f, so the sign is -1 and
      // word[1] holds (2, 3, 4, 4).
      out->sign = b.x == a.x ? 1 : -1;
      out->word[1] = rect_word(a.x, a.y, hw, a.h);
      return true;
    }
    if (a.h % 2 == 0 && (is(b, a.x, a.y, a.w, hh, 2) || is(b, a.x, a.y + hh, a.w, hh, 2))) {
      out->kind = 1;  // f = top - bottom
      out->sign = b.y == a.y ? 1 : -1;
      out->word[1] = rect_word(a.x, a.y, a.w, hh);
      return true;
    }
    // Only the middle third is accepted, so there is no opposite case and the sign is always 1.
    if (a.w % 3 == 0 && is(b, a.x + tw, a.y, tw, a.h, 3)) {
      out->kind = 2;  // f = 3 middle - whole
      out->sign = 1;
      out->word[1] = rect_word(b.x, b.y, b.w, b.h);
      return true;
    }
    if (a.h % 3 == 0 && is(b, a.x, a.y + th, a.w, th, 3)) {
      out->kind = 3;
      out->sign = 1;
      out->word[1] = rect_word(b.x, b.y, b.w, b.h);
      return true;
    }
  } else if (a.w % 2 == 0 && a.h % 2 == 0) {
    const int hw = a.w / 2, hh = a.h / 2;
    auto quarter = [&](const WeightedRect& r, int qx, int qy) { return is(r, a.x + qx * hw, a.y + qy * hh, hw, hh, 2); };
    // The XML may list the two quarters in either order, so both assignments are tried.
    auto pair = [&](int q0x, int q0y, int q1x, int q1y) {
      return (quarter(parts[0], q0x, q0y) && quarter(parts[1], q1x, q1y)) ||
             (quarter(parts[1], q0x, q0y) && quarter(parts[0], q1x, q1y));
    };
    const bool main_diagonal = pair(0, 0, 1, 1), other_diagonal = pair(1, 0, 0, 1);
    if (main_diagonal || other_diagonal) {
      out->kind = 4;  // f = TL - TR - BL + BR = 2 (TL + BR) - whole
      // For the other diagonal the cascade computes 2 (TR + BL) - whole, which is -f. The top left
      // and bottom right quarters are stored either way.
      out->sign = main_diagonal ? 1 : -1;
      out->rects = 3;
      out->word[1] = rect_word(a.x, a.y, hw, hh);
      out->word[2] = rect_word(a.x + hw, a.y + hh, hw, hh);
      return true;
    }
  }
  *error = "rectangle pattern has no exact kind (halves +2, middle third +3, diagonal quarters +2)";
  return false;
}

Cascade MirrorCascade(const Cascade& c) {
  Cascade m = c;
  // The right edge becomes the new left edge: in a window of 20, x = 2 with w = 8 moves to x = 10.
  // Weights, thresholds and leaves stay as they are; the change of sign emerges later in
  // ClassifyFeature.
  for (auto& f : m.features)
    for (auto& r : f) r.x = c.width - r.x - r.w;
  return m;
}

int64_t BinThreshold(double threshold, int sign) {
  // Plain: bins >= 24 <=> iv f >= ceil(thr 2^28) <=> v >= thr. Negated (f = -v): bins >= 24
  // <=> iv f > -thr 2^28 <=> v < thr.
  const double B = sign > 0 ? ceil(threshold * kUnit) : floor(-threshold * kUnit) + 1.0;
  // For threshold 0.5 and sign 1, B is 134217728 and t is 35659776; iv f = 134217728 then gives
  // exactly 6016 << 14, the start of bin 24. With sign -1, B is -134217727, one above the exact
  // bound, because v < thr excludes equality.
  return static_cast<int64_t>(B) - kBinOffset;
}

// The largest whole factor that keeps the biggest leaf within 32767: for 0.9 it is 36407, and the
// leaf becomes 32766. A stage without leaves, or with only zero leaves, gets 1, which avoids a
// division by zero. The cap of 1e9 keeps tiny leaves from overflowing the int32_t.
int32_t StageScale(const Stage& s) {
  double m = 0;
  for (const Stump& p : s.stumps) m = std::max(m, std::max(fabs(p.left), fabs(p.right)));
  if (!(m > 0)) return 1;
  const double k = floor(32767.0 / m);
  return k < 1 ? 1 : static_cast<int32_t>(std::min(k, 1e9));
}

// LUT sums are whole numbers, so reaching the scaled bound is the same as reaching its ceiling.
// Scale 1000 and threshold 0.5 give 499.99, rounded up to 500 and stored as 499: a sum of 500
// passes and 499 does not.
int32_t StageThreshold(double threshold, int32_t scale) {
  // A stage passes when sum >= thr - 1e-5; the runtime passes when sum - stored >= 1.
  return static_cast<int32_t>(ceil(scale * (threshold - 1e-5))) - 1;
}

bool ConvertCascade(const Cascade& c, uint32_t tag, std::vector<uint8_t>* table, std::string* error) {
  return convert(c, tag, false, nullptr, table, error);
}

// The original serves as partner, so both cascades have the same stages and stumps in the same
// order, as the comparison in convert requires.
bool ConvertMirror(const Cascade& original, uint32_t tag, std::vector<uint8_t>* table, std::string* error) {
  const Cascade m = MirrorCascade(original);
  return convert(m, tag, true, &original, table, error);
}

// Writes by hand the layout that convert produces, 180 bytes in all, so a change of format has to
// be made in both places.
std::vector<uint8_t> RejectAllTable() {
  std::vector<uint8_t> t;
  put(&t, 0);
  put(&t, 1);
  put(&t, kWindow);
  put(&t, kWindow);
  put(&t, 1);  // one weak classifier of kind 0
  put(&t, 1);
  for (int k = 1; k < 11; ++k) put(&t, 0);
  put(&t, 0);  // stage threshold: margin 0 < 1
  put(&t, rect_word(0, 0, 2, 2));
  put(&t, rect_word(0, 0, 1, 2));
  put(&t, 0);
  put(&t, 0);
  // With every entry zero the sum is 0 whichever bin a window falls into, so the rectangles and
  // threshold words above do not affect the result.
  for (int b = 0; b < 48; ++b) put16(&t, 0);
  return t;
}

// Bitwise CRC-32 in its reflected form, as used by zlib; empty input gives 0.
uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  // The unsigned type matters: a negative char would be sign-extended and disturb the upper bits
  // of crc.
  for (unsigned char ch : bytes) {
    crc ^= ch;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  // For an empty file this sets the fail bit on s, not on in, so the function still returns true
  // with an empty string.
  s << in.rdbuf();
  *out = s.str();
  return static_cast<bool>(in) || in.eof();
}

}  // namespace haar2table
