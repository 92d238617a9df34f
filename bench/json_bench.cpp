// The JSON writer and the text-kind reader on the sizes the hot path sees: an "incoming-osc"
// payload written per audience action, an audience message read per frame.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/value.hpp>

#include "platform/json/json_reader.hpp"
#include "platform/json/json_writer.hpp"

namespace json = boost::json;

// The payload is built once ahead of the loop, and clear() normally keeps the string's capacity,
// so after the first pass the loop times formatting rather than allocation.
static void BM_WriteOscPayload(benchmark::State& state) {
  // Widening 0.3f keeps the float's exact value, so the writer gets 0.30000001192092896 and not
  // 0.3, a long decimal like those real float arguments give.
  const json::value payload = json::object{{"address", "/layout/fader/1"},
                                           {"args", json::array{static_cast<double>(0.3f), 42, "label", true}}};
  std::string out;
  for (auto _ : state) {
    out.clear();
    pellix::json_write_to(out, payload);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteOscPayload);

static void BM_WriteDoubles(benchmark::State& state) {
  const double values[] = {0.30000001192092896, 1.0, 1e21, 5e-324, 1234.5678, -0.0};
  std::string out;
  for (auto _ : state) {
    out.clear();
    // All six values go into one string, so the reported time is for six numbers, not one.
    for (double d : values) pellix::json_write_double(out, d);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteDoubles);

static void BM_ParseAudienceMessage(benchmark::State& state) {
  const std::string text = R"({"action":"audienceAction","data":"L2xheW91dC9mYWRlci8xAAAsZgAAP4AAAA=="})";
  for (auto _ : state) {
    // The parsed value is made and destroyed within the iteration, so freeing it is timed too.
    auto v = pellix::parse_text(text);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseAudienceMessage);

// Reads the same text as BM_ParseAudienceMessage, but hands the two fields straight to strings;
// compare the two to see what building a value costs.
static void BM_ReadFieldsWithoutTree(benchmark::State& state) {
  const std::string text = R"({"action":"audienceAction","data":"L2xheW91dC9mYWRlci8xAAAsZgAAP4AAAA=="})";
  for (auto _ : state) {
    std::string action, data;
    // The int is only a success marker: the fields leave through the captured references.
    auto r = pellix::read_text<int>(text, [&](pellix::TextIn& in) -> pellix::Result<int> {
      auto st = pellix::read_record<pellix::TextIn>(
          in, "Message",
          {{"action", true, [&](pellix::TextIn& v) { return pellix::assign(action, v.string()); }},
           {"data", true, [&](pellix::TextIn& v) { return pellix::assign(data, v.string()); }}});
      if (!st) return pellix::fail(st.error());
      return 1;
    });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadFieldsWithoutTree);

BENCHMARK_MAIN();
