// The distinct-count sketch a loose set keeps (sets/forms.hpp, sets/conversions.hpp), against the
// exact count: it only guides a set's form, so a wrong estimate changes no report, only the cost
// (a set sorted again and again, or repeats kept loose until memory runs short). With 512
// registers its error is some 5% on values spread as a hash spreads them; each stream here is
// held to a tenth, at counts where the linear counting of empty registers decides and where the
// harmonic mean does, each value seen once or repeated.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/cpu_features.hpp"
#include "sets/conversions.hpp"
#include "sets/forms.hpp"
#include "sets/loose_take.hpp"

namespace {

// Values from a seeded generator, each noted `times` times: repeats change no register. A
// handful of 300,000 repeat, far inside the tenth allowed.
mdeout::value_sketch sketch_of(std::uint32_t distinct, std::uint32_t times) {
  mdeout::value_sketch k;
  for (std::uint32_t t = 0; t < times; ++t) {
    std::mt19937 g(7);
    for (std::uint32_t i = 0; i < distinct; ++i) mdeout::note_value(k, static_cast<std::uint32_t>(g()));
  }
  return k;
}

// Values as real inputs hold them: a dense run of ips, or ips a fixed step apart. A hash that
// leaves such values evenly spread over the registers, or their ranks tied to their order,
// misjudges them by far (a dense run of 40,000 taken for 72,000), and a loose set of such values
// then keeps its repeats.
mdeout::value_sketch sketch_of_steps(std::uint32_t distinct, std::uint32_t step) {
  mdeout::value_sketch k;
  for (std::uint32_t i = 0; i < distinct; ++i)
    mdeout::note_value(k, mdeout::key_of(static_cast<std::int32_t>(i * step)));
  return k;
}

TEST(sketch, estimates_values_a_fixed_step_apart_within_a_tenth) {
  for (const std::uint32_t step : {1u, 40u, 1009u, 4096u, 7919u, 65536u}) {
    for (const std::uint32_t distinct : {2048u, 20000u, 40000u, 300000u}) {
      if (std::uint64_t{distinct} * step > std::uint64_t{1} << 32) continue; // they would wrap round
      SCOPED_TRACE(std::to_string(distinct) + " values " + std::to_string(step) + " apart");
      const double got = static_cast<double>(mdeout::estimate_distinct(sketch_of_steps(distinct, step)));
      EXPECT_NEAR(got, distinct, 0.1 * distinct);
    }
  }
}

TEST(sketch, estimates_the_distinct_count_within_a_tenth) {
  for (const std::uint32_t distinct : {1u, 7u, 100u, 511u, 2048u, 5000u, 40000u, 300000u}) {
    for (const std::uint32_t times : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(distinct) + " values, each " + std::to_string(times) + " times");
      const double got = static_cast<double>(mdeout::estimate_distinct(sketch_of(distinct, times)));
      EXPECT_NEAR(got, distinct, 1 + 0.1 * distinct);
    }
  }
  EXPECT_EQ(mdeout::estimate_distinct(mdeout::value_sketch{}), 0u);
}

// A set stays loose while at most a quarter of what it took repeats (loose_repeat_share).
TEST(sketch, too_many_repeats_means_more_than_a_quarter) {
  struct repeat_case {
    std::size_t taken;
    std::size_t distinct;
    bool too_many;
  };
  for (const repeat_case c :
       {repeat_case{0, 0, false}, repeat_case{4, 4, false}, repeat_case{4, 3, false}, repeat_case{4, 2, true},
        repeat_case{1000, 750, false}, repeat_case{1000, 749, true}, repeat_case{1000, 1100, false}}) {
    EXPECT_EQ(mdeout::too_many_repeats(c.taken, c.distinct), c.too_many)
        << c.taken << " taken, " << c.distinct << " distinct";
  }
}

// Every version of the loose take the CPU runs writes each ip's key and leaves the registers
// note_value leaves, value by value: on pieces of every length about the vector step (the tail
// goes by the portable take), with the floor raised between pieces as a loose set raises it, on
// values spread, in a dense run, a fixed step apart and repeating.
TEST(sketch, every_loose_take_keeps_the_keys_and_registers_of_note_value) {
  std::vector<mdeout::take_loose_function> takes{mdeout::take_loose_scalar};
  if (const mdeout::take_loose_function vector = mdeout::vector_take_for(mdeout::detect_cpu()))
    takes.push_back(vector);
  std::mt19937 g(11);
  const std::size_t total = 70000;
  std::vector<std::vector<std::int32_t>> streams(4);
  for (std::size_t i = 0; i < total; ++i) {
    streams[0].push_back(static_cast<std::int32_t>(g()));
    streams[1].push_back(static_cast<std::int32_t>(i) - 35000);
    streams[2].push_back(static_cast<std::int32_t>(i * 4096));
    streams[3].push_back(static_cast<std::int32_t>(g() % 20000));
  }
  const std::size_t pieces[] = {1, 7, 8, 9, 15, 16, 17, 255, 256, 257, 263, 2048, 5000};
  for (std::size_t t = 0; t < takes.size(); ++t) {
    for (std::size_t s = 0; s < streams.size(); ++s) {
      SCOPED_TRACE("take " + std::to_string(t) + ", stream " + std::to_string(s));
      const std::vector<std::int32_t>& ips = streams[s];
      mdeout::value_sketch taken;
      mdeout::value_sketch noted;
      std::vector<std::uint32_t> keys(total);
      for (std::size_t at = 0, p = 0; at < total; p = (p + 1) % std::size(pieces)) {
        const std::size_t count = std::min(pieces[p], total - at);
        takes[t](ips.data() + at, count, keys.data() + at, taken);
        for (std::size_t i = at; i < at + count; ++i) {
          ASSERT_EQ(keys[i], mdeout::key_of(ips[i])) << i;
          mdeout::note_value(noted, keys[i]);
        }
        at += count;
        ASSERT_EQ(std::string(std::begin(taken.registers), std::end(taken.registers)),
                  std::string(std::begin(noted.registers), std::end(noted.registers)))
            << "after " << at << " values";
        mdeout::raise_floor(taken);
        for (const unsigned char r : taken.registers) ASSERT_LE(taken.floor, r);
      }
      EXPECT_GT(taken.floor, 0) << "no piece ran with a floor that skips values";
    }
  }
}

} // namespace
