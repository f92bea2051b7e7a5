// boatsim's command line.
#include "options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// args is a copy, so the program name put where main has argv[0] never reaches the caller's list.
// Unlike main's argv, no null pointer follows the last argument: the count alone bounds the list.
bool parse(std::vector<const char*> args, Options& options, std::string& error) {
  args.insert(args.begin(), "boatsim");
  return parse_options(static_cast<int>(args.size()), args.data(), options, error);
}

// One Options goes through all four calls, so each block checks only what its own arguments set or
// fields no earlier call has named. The checks then hold whether or not a call resets the rest.
TEST(SimOptions, DefaultsAndValues) {
  Options options;
  std::string error;
  ASSERT_TRUE(parse({}, options, error));
  EXPECT_EQ(options.device, "gnss");
  EXPECT_EQ(options.state, "gpio.state");
  EXPECT_EQ(options.rate, 1);
  EXPECT_TRUE(options.keep_backlog);
  EXPECT_EQ(options.current_speed, 0) << "calm and exact by default";
  EXPECT_EQ(options.noise, 0);
  EXPECT_EQ(options.dead_band, 0);
  EXPECT_FALSE(options.poor_fix) << "an open sky by default";

  ASSERT_TRUE(parse({"--device", "/tmp/x/gnss", "--state", "s", "--start", "-33.8568,151.2153", "--heading", "270.5",
                     "--rate", "5", "--drop-backlog", "--poor-fix"},
                    options, error))
      << error;
  EXPECT_EQ(options.device, "/tmp/x/gnss");
  EXPECT_EQ(options.state, "s");
  EXPECT_DOUBLE_EQ(options.latitude, -33.8568);
  EXPECT_DOUBLE_EQ(options.longitude, 151.2153);
  EXPECT_DOUBLE_EQ(options.heading, 270.5);
  EXPECT_EQ(options.rate, 5);
  EXPECT_FALSE(options.keep_backlog);
  EXPECT_TRUE(options.poor_fix);

  ASSERT_TRUE(parse({"--current", "0.3,270", "--noise", "1.5", "--seed", "18446744073709551615", "--dead-band", "12"},
                    options, error))
      << error;
  EXPECT_DOUBLE_EQ(options.current_speed, 0.3);
  EXPECT_DOUBLE_EQ(options.current_toward, 270);
  EXPECT_DOUBLE_EQ(options.noise, 1.5);
  // 2^64 - 1, the largest 64-bit value, must come through without rounding; one more is among the
  // rejected values below.
  EXPECT_EQ(options.seed, 18446744073709551615u);
  EXPECT_DOUBLE_EQ(options.dead_band, 12);
  EXPECT_EQ(options.wild_fix, 0) << "no fault by default";
  EXPECT_EQ(options.freeze_from, 0);

  ASSERT_TRUE(parse({"--wild-fix", "12,-800", "--freeze-from", "30"}, options, error)) << error;
  EXPECT_EQ(options.wild_fix, 12);
  EXPECT_DOUBLE_EQ(options.wild_east, -800);
  EXPECT_EQ(options.freeze_from, 30);
}

TEST(SimOptions, RejectsBadValues) {
  // Several entries sit just past a limit, such as --heading 360 where 0 is the same direction.
  // NaN needs its own entries: it compares false with both ends of a range, so a test for too
  // small or too large lets it through.
  std::vector<std::vector<const char*>> bad = {
      {"--start", "53.5"},
      {"--start", "53.5,x"},
      {"--start", "91,10"},
      {"--start", "53,181"},
      {"--start", "53,10,"},
      {"--rate", "0"},
      {"--rate", "11"},
      {"--rate", "1.5"},
      {"--heading", "360"},
      {"--heading", "-1"},
      {"--rate"},
      {"--device", ""},
      {"--speed", "3"},
      {"--start", "nan,10"},
      {"--current", "0.3"},
      {"--current", "-1,90"},
      {"--current", "0.3,360"},
      {"--current", "6,0"},
      {"--noise", "-0.1"},
      {"--noise", "inf"},
      {"--seed", "-1"},
      {"--seed", "18446744073709551616"},
      {"--seed", "1.5"},
      {"--dead-band", "101"},
      {"--dead-band", "x"},
      {"--wild-fix", "12"},
      {"--wild-fix", "0,800"},
      {"--wild-fix", "-1,800"},
      {"--wild-fix", "12,1e6"},
      {"--wild-fix", "12,nan"},
      {"--freeze-from", "0"},
      {"--freeze-from", "2.5"},
  };
  for (const auto& args : bad) {
    Options options;
    std::string error;
    // The bare --rate entry has no args[1] to read.
    SCOPED_TRACE(std::string(args[0]) + " " + (args.size() > 1 ? args[1] : ""));
    EXPECT_FALSE(parse(args, options, error));
    EXPECT_FALSE(error.empty());
    // In "53,181" the latitude is good and the longitude is not, so this fails if the first number
    // is stored before the second is checked.
    EXPECT_DOUBLE_EQ(options.latitude, Options{}.latitude) << "a rejected start changes nothing";
  }
}

}  // namespace
