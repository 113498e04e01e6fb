/*
 * Tests loadPlace, savePlace, setPetOn and petAllowed against a pet.json in a fresh temporary
 * folder for each test. The fixture points the app's paths there and records the screen size, so
 * expected corners follow loadPlace's own arithmetic. Each case checks either the loaded fields or
 * the JSON written to the file.
 */
#include "companion/place.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "core/crypto.h"
#include "core/state.h"
#include "platform/screen.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

class PetPlace : public ::testing::Test {
 protected:
  fs::path root;
  paths P;
  // The screen, when this process knows one; else the corner stays 0, 0.
  std::optional<std::pair<int, int>> screen;
  // Same formula as loadPlace: on a 1920x1080 screen at size 140 the corner is 1740, 850.
  int cornerX(int size) { return screen ? screen->first - size - 40 : 0; }
  int cornerY(int size) { return screen ? screen->second - size - 90 : 0; }

  void SetUp() override {
    // Random bytes written as decimal numbers give this test its own folder name.
    auto r = randomBytes(6);
    std::string name = "heron-pet-";
    for (auto c : r) name += std::to_string(uint8_t(c));
    root = fs::temp_directory_path() / name;
    P.local = root / "HeronVPN";
    P.pet = P.local / "pet.json";
    resetApp(P);
    screen = screenSize();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void put(const std::string& text) {
    fs::create_directories(P.local);
    std::ofstream(P.pet, std::ios::binary | std::ios::trunc) << text;
  }
  json fileJson() {
    std::ifstream in(P.pet, std::ios::binary);
    return parseJson(std::string(std::istreambuf_iterator<char>(in), {}));
  }
};

TEST_F(PetPlace, LoadAppliesDefaultsSizeAndCornerRules) {
  // Marks a case whose expected position is the corner for its size; no real position in the cases
  // uses this value.
  constexpr int C = std::numeric_limits<int>::min();
  // "only X zero" and "too large for int" keep X at 0 but have a nonzero Y, so the corner rule,
  // which needs both zero, does not apply.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    int x, y, size;  // C: the corner for that size
    bool on;
  } cases[] = {
      {"no file", std::nullopt, C, C, 140, false},
      {"garbage", "{not json", C, C, 140, false},
      {"array", "[1,2]", C, C, 140, false},
      {"empty object", "{}", C, C, 140, false},
      {"origin", R"({"X":0,"Y":0,"Size":140,"On":true})", C, C, 140, true},
      {"placed", R"({"X":300,"Y":200,"Size":200,"On":true})", 300, 200, 200, true},
      {"only X zero", R"({"X":0,"Y":50})", 0, 50, 140, false},
      {"size 80", R"({"X":10,"Y":10,"Size":80})", 10, 10, 140, false},
      {"size 400", R"({"X":10,"Y":10,"Size":400})", 10, 10, 140, false},
      {"size 90", R"({"X":10,"Y":10,"Size":90})", 10, 10, 90, false},
      {"size 360", R"({"X":10,"Y":10,"Size":360})", 10, 10, 360, false},
      {"corner uses size", R"({"Size":200})", C, C, 200, false},
      {"negative position", R"({"X":-50,"Y":-20})", -50, -20, 140, false},
      {"wrong types", R"({"X":"5","Y":true,"Size":"big","On":1})", C, C, 140, false},
      {"lower-case keys", R"({"x":5,"y":5,"size":200,"on":true})", C, C, 140, false},
      {"too large for int", R"({"X":99999999999,"Y":7})", 0, 7, 140, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the previous case's file; the error_code keeps a missing file from throwing.
    fs::remove(P.pet, ec);
    if (c.file) put(*c.file);
    petPlace p = loadPlace();
    EXPECT_EQ(p.X, c.x == C ? cornerX(c.size) : c.x);
    EXPECT_EQ(p.Y, c.y == C ? cornerY(c.size) : c.y);
    EXPECT_EQ(p.Size, c.size);
    EXPECT_EQ(p.On, c.on);
  }
}

TEST_F(PetPlace, SetPetOnWritesTheCornerAndKeepsPlacement) {
  setPetOn(true);
  json j = fileJson();
  // With no file, setPetOn loads the corner default and then writes it out.
  EXPECT_EQ(j, json({{"X", cornerX(140)}, {"Y", cornerY(140)}, {"Size", 140}, {"On", true}}));

  savePlace({321, 123, 250, true});
  setPetOn(false);
  EXPECT_EQ(fileJson(), json({{"X", 321}, {"Y", 123}, {"Size", 250}, {"On", false}}));
  // No temporary file from savePlace's rename is left next to pet.json.
  for (auto& e : fs::directory_iterator(P.local)) EXPECT_EQ(e.path().filename(), "pet.json");
}

TEST_F(PetPlace, AllowedOnlyWhenSignedInAndOn) {
  for (bool on : {false, true}) {
    setPetOn(on);
    A().sv.Token.clear();
    EXPECT_FALSE(petAllowed()) << on;
    A().sv.Token = "t";
    // With a token, the result follows the saved On flag.
    EXPECT_EQ(petAllowed(), on);
  }
}

}  // namespace
}  // namespace heron
