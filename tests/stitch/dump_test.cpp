/*
 * Tests the diagnostic files of the stitcher: the per-frame dump made while RSE_AddImage takes a
 * frame, and the standalone raw writers. Both depend on the global g_bDumpImage, and the frame
 * dump also on a global folder name, so the fixture resets these around each test. A typical test
 * initialises the engine, turns the switch on, offers frames and compares the files byte for byte
 * with rows taken from the source image. Everything is written below a temporary folder that is
 * removed at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "lumi_stitch.h"
#include "lumi_sweep.h"
#include "mem_checks.h"
#include "plat_log.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::RowPtr;
using lumitest::TestImage;

namespace {

// The expected file names spell out 256x200, so they must change together with these values.
constexpr int32_t kW = 256, kH = 200;

// Gives each test its own root folder and a context that starts null. The leak check is declared
// first, so it is destroyed last, after the strings have freed their memory.
class StitchDump : public testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/stitchdump.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    root_ = buf.data();
    // Only the name is set here. The folder is left uncreated so that tests can check whether the
    // dump makes it and with which mode.
    folder_ = root_ + "/frames";
    g_bDumpImage = 0;
  }
  // Runs for the raw writer tests too, which never call Init and therefore release a null context.
  void TearDown() override {
    g_bDumpImage = 0;
    SetCurrTimeStamp_db(nullptr);
    RSE_Unit(&ctx_);
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  // Both angles are exact in binary floating point, so the info file can be compared as text with
  // six decimals.
  void Init(uint32_t format = PIXFMT_NV21) {
    ASSERT_EQ(RSE_Init(&ctx_, nullptr, 0, 0, 62.5f, 47.25f, kW, kH, format, 0, 10), 0);
    SetCurrTimeStamp_db(folder_.c_str());  // after init: the host names the folder per sweep
  }
  static bool Exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  }
  // A missing file gives -1, which matches no real mode, so a mode check also proves existence.
  static int Mode(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  static std::string Read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  HeapLeakCheck leaks_;
  std::string root_, folder_;
  RseContext* ctx_ = nullptr;
};

TEST_F(StitchDump, NothingIsWrittenWhileTheSwitchIsOff) {
  Init();
  TestImage img(PIXFMT_NV21, kW, kH);
  img.FillRandom(1);
  EXPECT_EQ(RSE_AddImage(ctx_, img.get(), 0, 0), 0);
  EXPECT_EQ(RSE_AddImage(ctx_, img.get(), 12, 3), 0);
  // A negative value must not count as on, although it is nonzero. The offsets differ between
  // calls because later frames without motion are ignored.
  g_bDumpImage = -1;
  EXPECT_EQ(RSE_AddImage(ctx_, img.get(), 24, 3), 0);
  EXPECT_FALSE(Exists(folder_));
}

// Each offered frame: an info file and the frame with packed rows, in a private folder.
TEST_F(StitchDump, InfoFileAndFrameAppearInAPrivateFolder) {
  Init();
  g_bDumpImage = 1;
  TestImage img(PIXFMT_NV21, kW, kH, 20);  // padded rows: the file holds packed rows
  img.FillRandom(2);
  EXPECT_EQ(RSE_AddImage(ctx_, img.get(), 0, 0), 0);
  EXPECT_EQ(RSE_AddImage(ctx_, img.get(), -17, 5), 0);
  EXPECT_EQ(Mode(folder_), 0700);
  const std::string frame1 = folder_ + "/1_256x200.NV21", frame2 = folder_ + "/2_256x200.NV21";
  EXPECT_EQ(Mode(folder_ + "/1_info.txt"), 0600);
  EXPECT_EQ(Mode(frame1), 0600);
  EXPECT_EQ(Read(folder_ + "/2_info.txt"),
            "OFFSETX: -17\nOFFSETY: 5\nCAMERA_ANGLE_HORZ: 62.500000\nCAMERA_ANGLE_VERT: 47.250000\n");
  const std::string bytes = Read(frame2);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kW * kH * 3 / 2));
  std::string expect;
  // Only kW bytes are taken from each row, which skips the padding. NV21 adds kH / 2 rows of
  // interleaved chroma of the same width, for 76800 bytes in all.
  for (int y = 0; y < kH; ++y) expect.append(reinterpret_cast<const char*>(RowPtr(*img, 0, y)), kW);
  for (int y = 0; y < kH / 2; ++y) expect.append(reinterpret_cast<const char*>(RowPtr(*img, 1, y)), kW);
  EXPECT_TRUE(bytes == expect);
  EXPECT_EQ(Read(frame1), bytes);
}

TEST_F(StitchDump, I420FramesGetOnlyTheInfoFileAndTheIndexStillGrows) {
  Init(PIXFMT_I420);
  g_bDumpImage = 1;
  TestImage img(PIXFMT_I420, kW, kH);
  img.FillRandom(3);
  EXPECT_EQ(RSE_AddImage(ctx_, img.get(), 0, 0), 0);
  // The second info file must be number 2 even though no frame file was written for the first.
  EXPECT_EQ(RSE_AddImage(ctx_, img.get(), 9, 0), 0);
  EXPECT_TRUE(Exists(folder_ + "/1_info.txt"));
  EXPECT_TRUE(Exists(folder_ + "/2_info.txt"));
  EXPECT_FALSE(Exists(folder_ + "/1_256x200.NV21"));
  EXPECT_FALSE(Exists(folder_ + "/2_256x200.NV21"));
}

// A folder whose file names would not fit the path buffer, or that climbs out with "..", is
// refused before anything is created; the frame itself is still taken.
TEST_F(StitchDump, FoldersThatDoNotFitOrClimbOutAreRefused) {
  lumitest::LogCapture log;
  Init();
  g_bDumpImage = 1;
  TestImage img(PIXFMT_NV21, kW, kH);
  // The folder comes to 251 characters, which fits by itself, but "/1_256x200.NV21" adds 15 and
  // takes the path to 266. The root must be shorter than 250 characters for the subtraction to
  // hold.
  const std::string longFolder = root_ + "/" + std::string(250 - root_.size(), 'd');
  ASSERT_LT(longFolder.size(), 256u);
  SetCurrTimeStamp_db(longFolder.c_str());
  EXPECT_EQ(RSE_AddImage(ctx_, img.get(), 0, 0), 0);
  EXPECT_FALSE(Exists(longFolder));
  const std::string climbing = root_ + "/sub/../../escaped";
  SetCurrTimeStamp_db(climbing.c_str());
  // With "sub" present the climbing path really resolves to the root's parent, so the missing
  // folder shows a refusal rather than a broken path.
  ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0700), 0);
  EXPECT_EQ(RSE_AddImage(ctx_, img.get(), 4, 0), 0);
  EXPECT_FALSE(Exists(root_ + "/../escaped"));
  EXPECT_EQ(lumitest::CountLogLines("RSE_: can't open "), 2);
  // A name of dots that is not a parent reference is fine.
  SetCurrTimeStamp_db((root_ + "/a..b").c_str());
  EXPECT_EQ(RSE_AddImage(ctx_, img.get(), 8, 0), 0);
  // This is the third frame taken but the first dumped, so the file number does not follow the
  // image count.
  EXPECT_TRUE(Exists(root_ + "/a..b/1_info.txt"));
}

// The raw writers put their files under "d:/temp/", relative to the working folder.
class StitchRawWriters : public StitchDump {
 protected:
  // On a POSIX system "d:" is an ordinary folder name, so the writers' fixed prefix lands inside
  // the temporary root. The old working folder is saved before the change.
  void SetUp() override {
    StitchDump::SetUp();
    ASSERT_NE(getcwd(cwd_, sizeof(cwd_)), nullptr);
    ASSERT_EQ(chdir(root_.c_str()), 0);
    ASSERT_EQ(mkdir("d:", 0700), 0);
    ASSERT_EQ(mkdir("d:/temp", 0700), 0);
  }
  // The working folder is restored before the base class deletes the root it points into.
  void TearDown() override {
    EXPECT_EQ(chdir(cwd_), 0);
    StitchDump::TearDown();
  }
  char cwd_[1024];
};

TEST_F(StitchRawWriters, WriteNothingWhileTheSwitchIsOff) {
  TestImage img(PIXFMT_NV21, 16, 8);
  const ImageRect r{1, 2, 3, 4};
  EXPECT_EQ(SaveRawData(img.get(), 1, "off"), 0);
  EXPECT_EQ(SaveNVxxPanoramaData(img.get(), "off"), 0);
  PrintRectToFile(&r, 1, "off");
  SaveRawImageWidthRectMarker(img.get(), 1, 1, 4, 4, "off", 1);
  // This passes for an absent file and for an empty one, whereas the next two checks demand
  // absence.
  EXPECT_EQ(Read("d:/temp/off_1_16x8.NV21"), "");
  EXPECT_FALSE(Exists("d:/temp/off_16x8.NV21"));
  EXPECT_FALSE(Exists("d:/temp/off_1.txt"));
}

TEST_F(StitchRawWriters, RawDataHasPackedRowsPerFormat) {
  g_bDumpImage = 1;
  struct Case {
    uint32_t format;
    const char* file;
  } cases[] = {{PIXFMT_NV21, "d:/temp/img_3_20x10.NV21"},
               {PIXFMT_I420, "d:/temp/img_3_20x10.I420"},
               {PIXFMT_GRAY, "d:/temp/img_3_20x10.grey"},
               {PIXFMT_YUYV, "d:/temp/img_3_20x10.YUYV"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TestImage img(c.format, 20, 10, c.format == PIXFMT_YUYV ? 0 : 6);
    img.FillRandom(c.format);
    ASSERT_EQ(SaveRawData(img.get(), 3, "img"), 0);
    std::string expect;
    // The planes follow each other in order, each row cut to its visible bytes, so the padding of
    // 6 must not reach the file.
    for (int k = 0; k < img.planes(); ++k)
      for (int y = 0; y < img.shape(k).rows; ++y)
        expect.append(reinterpret_cast<const char*>(RowPtr(*img, k, y)), img.shape(k).bytes);
    EXPECT_TRUE(Read(c.file) == expect);
    EXPECT_EQ(Mode(c.file), 0600);
  }
  TestImage nv12(PIXFMT_NV12, 20, 10);
  EXPECT_EQ(SaveRawData(nv12.get(), 4, nullptr), 0);
  // NV12 shares the NV21 extension, and a null name drops the prefix together with its underscore.
  EXPECT_TRUE(Exists("d:/temp/4_20x10.NV21"));
  TestImage rgb(PIXFMT_RGB888, 20, 10);
  EXPECT_EQ(SaveRawData(rgb.get(), 1, "x"), 3);
  EXPECT_EQ(SaveNVxxPanoramaData(rgb.get(), "x"), 2);
  TestImage gray(PIXFMT_GRAY, 20, 10);
  // Neither name may lead out of the target folder or into a subfolder; each call has its own
  // expected code.
  EXPECT_EQ(SaveRawData(gray.get(), 1, "../up"), 4103);
  EXPECT_EQ(SaveRawData(nv12.get(), 1, "a/b"), 4104);
}

TEST_F(StitchRawWriters, PanoramaAppendsAndTextWritersFormatTheirValues) {
  g_bDumpImage = 1;
  TestImage img(PIXFMT_NV21, 8, 4);
  img.FillRandom(5);
  ASSERT_EQ(SaveNVxxPanoramaData(img.get(), "pano"), 0);
  ASSERT_EQ(SaveNVxxPanoramaData(img.get(), "pano"), 0);
  // One 8x4 frame takes 48 bytes, so the second save must bring the file to 96 instead of
  // replacing it.
  EXPECT_EQ(Read("d:/temp/pano_8x4.NV21").size(), 2u * 8 * 4 * 3 / 2);
  const ImageRect r{1, 2, 30, 40};
  PrintRectToFile(&r, 7, "rect");
  // The text lists left, right, top, bottom, while the struct is filled as left, top, right,
  // bottom.
  EXPECT_EQ(Read("d:/temp/rect_7.txt"), "RECT: 1, 30, 2, 40\n");
  EXPECT_EQ(GetRectFromFile("d:/temp/rect_7.txt"), 0);
  const uint8_t grey[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(SaveGreyImage(grey, 3, 2, 9, 8), 0);
  EXPECT_EQ(Read("d:/temp/3x2_9_8.grey"), std::string(reinterpret_cast<const char*>(grey), 6));
  const int16_t lum[4] = {-3, 300, -32768, 7};
  SaveLum16("d:/temp/lum", lum, 2, 2);
  // Each value becomes the low byte of its magnitude: -3 gives 3, 300 is 0x12c and gives 0x2c, and
  // -32768 gives 0. The explicit length keeps the zero byte from ending the string.
  EXPECT_EQ(Read("d:/temp/lum"), std::string("\x03\x2c\x00\x07", 4));
}

TEST_F(StitchRawWriters, MaskWriterExpandsEachBitToAByte) {
  g_bDumpImage = 1;
  // 10 x 3 mask: stride 4 bytes; set the diagonal and the last column.
  uint8_t bits[12] = {};
  MMMask mask{10, 3, 4, 12, bits};
  // Bits run from the lowest upwards, so x = 9 is bit 1 of the row's second byte.
  auto set = [&](int x, int y) { bits[y * 4 + (x >> 3)] |= static_cast<uint8_t>(1u << (x & 7)); };
  for (int y = 0; y < 3; ++y) set(y, y), set(9, y);
  SaveMMMask(&mask, 2, "mask");
  const std::string bytes = Read("d:/temp/mask_2_10x3.grey");
  ASSERT_EQ(bytes.size(), 30u);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 10; ++x)
      EXPECT_EQ(static_cast<uint8_t>(bytes[y * 10 + x]), (x == y || x == 9) ? 255 : 0) << x << "," << y;
  // Forty pixels need five bytes per row and the stride has four, so no file may appear.
  MMMask narrow{40, 2, 4, 8, bits};  // a stride too small for the width
  SaveMMMask(&narrow, 3, "mask");
  EXPECT_FALSE(Exists("d:/temp/mask_3_40x2.grey"));
  g_bDumpImage = 0;
  SaveMMMask(&mask, 4, "mask");
  EXPECT_FALSE(Exists("d:/temp/mask_4_10x3.grey"));
}

TEST_F(StitchRawWriters, MarkersDrawClippedLumaAndLeaveTheRest) {
  g_bDumpImage = 1;
  TestImage img(PIXFMT_NV21, 16, 8, 3);
  img.FillConstant(10);
  // The rectangle spans x 2 to 20 and y -3 to 5 in a 16x8 image, leaving only its left and bottom
  // sides visible.
  SaveRawImageWidthRectMarker(img.get(), 2, -3, 20, 5, "rect", 1);
  const std::string bytes = Read("d:/temp/rect_1_16x8.NV21");
  ASSERT_EQ(bytes.size(), 16u * 8 * 3 / 2);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      const bool side = (x == 2 && y <= 5) || (y == 5 && x >= 2);  // top and right lie outside
      EXPECT_EQ(static_cast<uint8_t>(bytes[y * 16 + x]), side ? 255 : 10) << x << "," << y;
    }
  // The chroma bytes must keep their fill value, since markers touch luma only.
  for (size_t k = 16 * 8; k < bytes.size(); ++k) EXPECT_EQ(static_cast<uint8_t>(bytes[k]), 10);
  // These are x, y pairs: (0, 0) and (15, 7) lie inside, (40, 2) and (-1, 3) outside.
  const int32_t pts[] = {0, 0, 15, 7, 40, 2, -1, 3};
  SaveRawImageWidthPointMarker(img.get(), pts, 4, "pts", 2);
  const std::string p = Read("d:/temp/pts_2_16x8.NV21");
  ASSERT_EQ(p.size(), bytes.size());
  int marked = 0;
  for (int k = 0; k < 16 * 8; ++k) marked += static_cast<uint8_t>(p[k]) == 255;
  // Exactly two also shows that the earlier rectangle was not drawn into the source image, as its
  // 19 pixels would be counted here.
  EXPECT_EQ(marked, 2);
  EXPECT_EQ(static_cast<uint8_t>(p[7 * 16 + 15]), 255);
}

}  // namespace
