/*
 * Calls the NLS_ and NGP_ version getters and checks that each fills a caller-owned VersionRecord
 * completely and refuses a null one. One table drives both through the same checks: the numbers
 * first, then the text fields, then the notice.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lumi_sweep.h"
#include "mem_checks.h"

namespace {

// Every byte of the field behind the text's terminator is zero.
void ExpectTextField(const char (&field)[50], const std::string& text) {
  // Comes first because the next check reads text.size() bytes of the field; the strict comparison
  // leaves room for the terminator.
  ASSERT_LT(text.size(), sizeof field);
  EXPECT_EQ(std::string(field, text.size()), text);
  for (size_t i = text.size(); i < sizeof field; ++i) EXPECT_EQ(field[i], '\0') << "byte " << i;
}

TEST(SweepVersion, RecordsOfBothFamilies) {
  struct Case {
    int32_t (*call)(VersionRecord*);
    uint32_t major, minor, build, revision;
    const char* version;
    const char* date;
    const char* product;
    const char* year;
  };
  const Case cases[] = {
      {NLS_GetVersionInfo, 1, 1, 12011, 7, "Norvell_Lumisweep_1.1.12011.7", "04/11/2016", "Norvell_Lumisweep_", "2016"},
      {NGP_GetVersionInfo, 1, 1, 0, 5, "Norvell_Glidepose_1.1.0.5", "08/20/2015", "Norvell_Glidepose_", "2015"},
  };
  lumitest::HeapLeakCheck leaks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    VersionRecord v;
    // With every byte preset to 0xFF, a tail the call leaves unwritten shows up as a nonzero byte
    // in ExpectTextField.
    std::memset(&v, 0xFF, sizeof v);
    ASSERT_EQ(c.call(&v), 0);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.build, c.build);
    EXPECT_EQ(v.revision, c.revision);
    ExpectTextField(v.version, c.version);
    ExpectTextField(v.date, c.date);
    // The version text repeats the four numbers behind the product name.
    const std::string numbers = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                                std::to_string(v.build) + "." + std::to_string(v.revision);
    EXPECT_EQ(std::string(v.version), std::string(c.product) + numbers);
    // The notice fills its field exactly: 49 characters and the terminator.
    EXPECT_EQ(std::strlen(v.notice), 49u);
    EXPECT_EQ(v.notice[49], '\0');
    // The search pins only the year, so the rest of the notice's wording is free to change.
    EXPECT_NE(std::string(v.notice).find(c.year), std::string::npos);
  }
}

TEST(SweepVersion, NullRecordIsRefused) {
  EXPECT_EQ(NLS_GetVersionInfo(nullptr), 2);
  EXPECT_EQ(NGP_GetVersionInfo(nullptr), 2);
}

}  // namespace
