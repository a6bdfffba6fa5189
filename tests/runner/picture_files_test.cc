/*
 * Checks the encoding of images as BMP and JPEG and the writing of files into a run's folder. The
 * images hold blue, green, red bytes with the bottom row first. BMP output is compared byte for
 * byte, while JPEG, being lossy, is decoded and sampled. The folder tests share a fixture whose
 * state_ tells PictureFolder which folder to open, and they check that links are replaced or
 * deleted rather than followed.
 */
#include "runner/picture_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runner/runner_harness.h"
#include "tests/support/jpeg_decode.h"

namespace vx::runner {
namespace {

namespace fs = std::filesystem;

// An image whose top half is red and bottom half blue.
RgbImage RedOverBlue(std::int32_t width, std::int32_t height) {
  RgbImage image = RgbImage::Black(width, height);
  for (std::int32_t row = 0; row < height; ++row) {
    const bool top_half = row >= height / 2;  // row 0 is the bottom row
    for (std::int32_t x = 0; x < width; ++x) {
      // Three bytes a pixel; the green byte at index 1 keeps the zero of the black image.
      std::uint8_t* pixel = image.Row(row) + 3 * x;
      pixel[0] = top_half ? 0 : 255;  // blue
      pixel[2] = top_half ? 255 : 0;  // red
    }
  }
  return image;
}

// Takes the bytes from last to first, so the first ends up lowest: 46 00 00 00 in hex gives 70.
// The cast keeps a byte above 127 from spreading its sign over the higher bits. A size above 4
// would overflow the result.
std::uint32_t LittleEndian(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

TEST(EncodeBmpTest, WritesTheHeaderAndPaddedRowsFromTheBottomUp) {
  RgbImage image = RgbImage::Black(2, 2);
  image.Row(0)[0] = 1;  // bottom left, blue byte
  // Byte 5 is the third byte of the second pixel. Marks in opposite corners reveal swapped rows as
  // well as swapped colour bytes.
  image.Row(1)[5] = 9;  // top right, red byte
  const std::string bmp = EncodeBmp(image);
  // Two pixels take 6 bytes, padded to 8 as BMP rows fill multiples of four: 54 + 16 = 70.
  ASSERT_EQ(bmp.size(), 54u + 2 * 8);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  const std::pair<std::size_t, std::uint32_t> fields[] = {
      {2, 70},   // file size
      {6, 0},    // reserved
      {10, 54},  // offset of the pixels
      {14, 40},  // info header size
      {18, 2},   // width
      {22, 2},   // height, positive
      {30, 0},   // BI_RGB
      {34, 16},  // image size
      {46, 0},   // colours used
  };
  for (const auto& [at, value] : fields) EXPECT_EQ(LittleEndian(bmp, at, 4), value) << at;
  EXPECT_EQ(LittleEndian(bmp, 26, 2), 1u);   // planes
  EXPECT_EQ(LittleEndian(bmp, 28, 2), 24u);  // bits a pixel
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  const std::string bottom_row("\x01\0\0\0\0\0\0\0", 8);
  const std::string top_row("\0\0\0\0\0\x09\0\0", 8);
  EXPECT_EQ(bmp.substr(54, 8), bottom_row);
  EXPECT_EQ(bmp.substr(62, 8), top_row);
}

TEST(EncodeJpegTest, DecodesToTheImageTheRightWayUp) {
  std::string jpeg;
  ASSERT_TRUE(EncodeJpeg(RedOverBlue(32, 16), kJpegQuality, &jpeg));
  vx::testing::DecodedJpeg decoded;
  ASSERT_TRUE(vx::testing::DecodeJpeg(jpeg, &decoded));
  EXPECT_EQ(decoded.width, 32);
  EXPECT_EQ(decoded.height, 16);
  // The decoded rows run from the top down, red byte first. Rows 2 and 13 lie well away from the
  // colour change at row 8, where compression may mix the two.
  const std::uint8_t* top = &decoded.rgb[(2 * 32 + 16) * 3];
  const std::uint8_t* bottom = &decoded.rgb[(13 * 32 + 16) * 3];
  EXPECT_GT(top[0], 200);
  EXPECT_LT(top[2], 60);
  EXPECT_LT(bottom[0], 60);
  EXPECT_GT(bottom[2], 200);
}

TEST(EncodeJpegTest, RefusesAnEmptyOrInconsistentImage) {
  std::string jpeg;
  EXPECT_FALSE(EncodeJpeg(RgbImage{}, kJpegQuality, &jpeg));
  RgbImage short_pixels = RgbImage::Black(4, 4);
  // A 4 by 4 image needs at least 48 bytes, so an encoder trusting width and height would read
  // past these 10.
  short_pixels.bgr.resize(10);
  EXPECT_FALSE(EncodeJpeg(short_pixels, kJpegQuality, &jpeg));
}

class PictureFolderTest : public ::testing::Test {
 protected:
  // The record must be filled before a test builds its PictureFolder, which finds the run folder
  // through it.
  void SetUp() override { state_.record = folders_.SampleRecord("step"); }
  std::string RunFile(const std::string& name) const { return folders_.run_folder() + name; }

  vx::testing::RunFolders folders_;
  RunState state_;
};

TEST_F(PictureFolderTest, WritesThroughARenameAndNeverThroughALink) {
  const std::string outside = folders_.user_folder() + "outside.txt";
  std::ofstream(outside) << "untouched";
  // The link has the picture's own name, so opening that name for writing would overwrite the file
  // outside.
  fs::create_symlink(outside, RunFile("#1_1#2_x.jpg"));
  PictureFolder folder(state_);
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(WriteJpegFile(folder, "#1_1#2_x.jpg", RedOverBlue(8, 8)));
  EXPECT_EQ(vx::testing::ReadWholeFile(outside), "untouched");
  EXPECT_FALSE(fs::is_symlink(RunFile("#1_1#2_x.jpg")));
  ASSERT_TRUE(WriteBmpFile(folder, "#1_1#2_x.bmp", RedOverBlue(3, 2)));
  // Three pixels take 9 bytes, padded to 12 in each of the two rows, 78 bytes in all.
  EXPECT_EQ(fs::file_size(RunFile("#1_1#2_x.bmp")), 54u + 2 * 12);
  // Only a plain file name is taken: these are empty, name a directory or lead into another one.
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_FALSE(folder.WriteFile(name, "x"));
  // Nothing but the pictures is left behind.
  const auto entries =
      std::distance(fs::directory_iterator(folders_.run_folder()), fs::directory_iterator());
  // A temporary file left over from the renames would make this three.
  EXPECT_EQ(entries, 2);
}

TEST_F(PictureFolderTest, ALinkIsDeletedNotFollowed) {
  std::ofstream(RunFile("plain")) << "x";
  fs::create_symlink(RunFile("plain"), RunFile("link"));
  PictureFolder folder(state_);
  EXPECT_TRUE(folder.Delete("link"));
  EXPECT_TRUE(fs::exists(RunFile("plain")));
}

TEST_F(PictureFolderTest, AMissingRunFolderIsNotOpened) {
  // The folder depends on the task id, so the changed id points to one that does not exist.
  // Construction still completes; the failure shows in ok() and in each later write.
  state_.record.task_id = "nonexistent";
  PictureFolder folder(state_);
  EXPECT_FALSE(folder.ok());
  EXPECT_FALSE(folder.WriteFile("#a.jpg", "x"));
}

}  // namespace
}  // namespace vx::runner
