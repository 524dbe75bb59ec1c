// The pass encoder per pixel, for each pass kind and pixel type, against the
// cost it cannot avoid: the renderer calls the encoding rules require for the
// same samples (bench/required_calls.h). ours/baseline is the encoder's own
// overhead.
#include "bench_support.h"  // first: Python.h precedes standard headers

#include <algorithm>
#include <string>
#include <vector>

#include "inline_encoding.h"
#include "required_calls.h"

namespace {

using bench::BucketGeometry;
using bench::PassKind;

// One combination of pass kind, AI_TYPE_* sample type and channel count; with_alpha selects four
// channels instead of three.
struct Case {
  PassKind kind;
  int pixel_type;
  bool with_alpha;
};

// Everything one case needs, made once.
struct Prepared {
  BucketGeometry bucket;
  std::vector<float> samples;
  bench::EncoderContext context;
  // The encoder's own output for these samples. Both sides of the comparison are checked against
  // it.
  std::vector<uint8_t> encoded;
  bench::Recording recording;
};

// One Record call yields both the recording and the reference bytes, so the two belong to the same
// samples and context. The context has to be filled in first.
Prepared Prepare(const Case& c) {
  Prepared p;
  p.samples = bench::RenderLikeSamples(c.pixel_type, p.bucket.pixels());
  p.context = bench::DefaultContext(c.with_alpha);
  p.recording =
      bench::Record(p.context, c.kind, c.pixel_type, p.samples.data(), p.bucket, &p.encoded);
  return p;
}

void Ours(benchmark::State& state, Case c) {
  const Prepared p = Prepare(c);
  // Built outside the loop, so only the encoding is timed, not the construction.
  const bench::PassEncoder encoder(p.context, controlnet::RendererOperations());
  std::vector<uint8_t> out(p.encoded.size());
  for (auto _ : state) {
    encoder.EncodeBucket(c.kind, c.pixel_type, p.samples.data(), p.bucket.x, p.bucket.y,
                         p.bucket.width, p.bucket.height, out.data());
    // Makes the compiler treat the written bytes as observed, so it cannot drop the stores as
    // unused.
    benchmark::ClobberMemory();
  }
  // Compared once, after timing, so the check costs the measurement nothing. It sees the bytes
  // that the last iteration left.
  if (out != p.encoded) state.SkipWithError("the encoder's bytes changed between runs");
  // Counts pixels rather than buckets, which makes rates comparable between cases.
  state.SetItemsProcessed(state.iterations() * p.bucket.pixels());
  state.SetLabel("pixel");
}

void Baseline(benchmark::State& state, Case c) {
  const Prepared p = Prepare(c);
  // The baseline means something only if the replayed calls produce the same bytes as the encoder.
  // On a mismatch the case ends with an error before any timing starts.
  if (!bench::RequiredCallsMatch(p.recording, p.context, p.encoded)) {
    state.SkipWithError("the required calls do not give the encoder's bytes");
    return;
  }
  const bench::RendererOps ops = controlnet::RendererOperations();
  std::vector<uint8_t> out(p.encoded.size());
  for (auto _ : state) {
    // Replays the calls noted during Prepare, so the rules' own decisions are not worked out again
    // inside the loop.
    bench::RequiredCalls(p.recording, ops, p.context, out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * p.bucket.pixels());
  state.SetLabel("pixel");
}

// ---- the encoder against the same rules written inline -----------------------

using InlineLoop = void (*)(const bench::EncoderContext&, const float*, int, int, int, int,
                            uint8_t*);

// One output of a render: its kind, its pixel type and its inline loop.
struct RenderOutput {
  PassKind kind;
  int pixel_type;
  // The same rule compiled for three and for four channels. The choice between them must agree
  // with context.channels, from which the output buffers are sized.
  InlineLoop loop3;
  InlineLoop loop4;
};

// The loops take a bare float pointer, so nothing checks that a loop matches the pixel type beside
// it. Kind, type and both loops have to be changed together.
constexpr RenderOutput kBeautyOutput{PassKind::Beauty, AI_TYPE_RGBA, bench::InlineBeautyRgba<3>,
                                     bench::InlineBeautyRgba<4>};
constexpr RenderOutput kDepthOutput{PassKind::Depth, AI_TYPE_FLOAT, bench::InlineDepthFloat<3>,
                                    bench::InlineDepthFloat<4>};
constexpr RenderOutput kNormalsOutput{PassKind::Normals, AI_TYPE_VECTOR,
                                      bench::InlineNormalsVector<3>, bench::InlineNormalsVector<4>};

struct InlineCase {
  std::vector<RenderOutput> outputs;  // encoded one after the other, as a bucket's are
  bool with_alpha;
};

// samples[i] and encoded[i] belong to outputs[i] of the InlineCase this was made from, so the
// order of the outputs must stay the same throughout a case.
struct InlinePrepared {
  BucketGeometry bucket;
  bench::EncoderContext context;
  std::vector<std::vector<float>> samples;  // per output
  std::vector<std::vector<uint8_t>> encoded;
};

// Runs the real encoder once per output to get the reference bytes that both the encoder and the
// inline loops are later compared with.
InlinePrepared PrepareInline(const InlineCase& c) {
  InlinePrepared p;
  p.context = bench::DefaultContext(c.with_alpha);
  const bench::PassEncoder encoder(p.context, controlnet::RendererOperations());
  // Bytes of one output: a 64 x 64 bucket takes 4096 x 3 = 12288 at three channels and 4096 x 4 =
  // 16384 at four.
  const std::size_t bytes = static_cast<std::size_t>(p.bucket.pixels() * p.context.channels);
  for (const RenderOutput& o : c.outputs) {
    p.samples.push_back(bench::RenderLikeSamples(o.pixel_type, p.bucket.pixels()));
    p.encoded.emplace_back(bytes);
    encoder.EncodeBucket(o.kind, o.pixel_type, p.samples.back().data(), p.bucket.x, p.bucket.y,
                         p.bucket.width, p.bucket.height, p.encoded.back().data());
  }
  return p;
}

void EncoderAgainstInline(benchmark::State& state, InlineCase c) {
  const InlinePrepared p = PrepareInline(c);
  const bench::PassEncoder encoder(p.context, controlnet::RendererOperations());
  // Copying the reference gives each output a buffer of the right size before timing, so the loop
  // allocates none of them.
  std::vector<std::vector<uint8_t>> out = p.encoded;
  for (auto _ : state) {
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      encoder.EncodeBucket(c.outputs[i].kind, c.outputs[i].pixel_type, p.samples[i].data(),
                           p.bucket.x, p.bucket.y, p.bucket.width, p.bucket.height, out[i].data());
    }
    benchmark::ClobberMemory();
  }
  if (out != p.encoded) state.SkipWithError("the encoder's bytes changed between runs");
  // Pixels are counted once per bucket, not once per output. The time per pixel of a three-output
  // case is thus the sum over its three outputs.
  state.SetItemsProcessed(state.iterations() * p.bucket.pixels());
  state.SetLabel("pixel");
}

void InlineRules(benchmark::State& state, InlineCase c) {
  const InlinePrepared p = PrepareInline(c);
  std::vector<std::vector<uint8_t>> out = p.encoded;
  // Used for both the check and the timing, so the code that is timed is the code that was
  // verified.
  const auto run = [&] {
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      // The channel count is settled once per output, outside the loop over the pixels.
      const InlineLoop loop = c.with_alpha ? c.outputs[i].loop4 : c.outputs[i].loop3;
      loop(p.context, p.samples[i].data(), p.bucket.x, p.bucket.y, p.bucket.width, p.bucket.height,
           out[i].data());
    }
  };
  // The buffers start as copies of the expected bytes, so without clearing them a loop that wrote
  // nothing would pass the check below.
  for (auto& o : out) std::fill(o.begin(), o.end(), 0);
  run();
  if (out != p.encoded) {
    state.SkipWithError("the inline rules do not give the encoder's bytes");
    return;
  }
  for (auto _ : state) {
    run();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * p.bucket.pixels());
  state.SetLabel("pixel");
}

// A part of the whole bucket at three channels: the same rules with the
// stand-in's operations inlined, no call into the renderer at all.
void InlineRulesAndOperations(benchmark::State& state) {
  // The order matters: run hands over samples and buffers 0, 1 and 2 by position, as beauty, depth
  // and normals.
  const InlineCase c{{kBeautyOutput, kDepthOutput, kNormalsOutput}, false};
  const InlinePrepared p = PrepareInline(c);
  std::vector<std::vector<uint8_t>> out = p.encoded;
  const auto run = [&] {
    return bench::InlineBucketWithStandinOps(
        p.context, p.samples[0].data(), p.samples[1].data(), p.samples[2].data(), p.bucket.x,
        p.bucket.y, p.bucket.width, p.bucket.height, out[0].data(), out[1].data(), out[2].data());
  };
  for (auto& o : out) std::fill(o.begin(), o.end(), 0);
  // A false result skips the comparison and also ends the case. The timed loop ignores the result
  // because it repeats the same call on the same input.
  if (!run() || out != p.encoded) {
    state.SkipWithError("the inlined operations do not give the encoder's bytes");
    return;
  }
  for (auto _ : state) {
    run();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * p.bucket.pixels());
  state.SetLabel("pixel");
}

// Every kind other than beauty and normals is labelled depth, so a new kind needs its own case
// here to keep benchmark names distinct.
const char* KindName(PassKind kind) {
  switch (kind) {
    case PassKind::Beauty: return "beauty";
    case PassKind::Normals: return "normals";
    default: return "depth";
  }
}

// Likewise, types not listed are labelled VECTOR.
const char* TypeName(int type) {
  switch (type) {
    case AI_TYPE_FLOAT: return "FLOAT";
    case AI_TYPE_RGB: return "RGB";
    case AI_TYPE_RGBA: return "RGBA";
    default: return "VECTOR";
  }
}

// Every kind with every type at three channels; the outputs a render really
// has ("RGBA" beauty, "N" vector normals, "Z" float depth) at four too.
const bool kRegistered = [] {
  // Runs during static initialization, so the cases are known before main parses the command line.
  // Three kinds by four types give 12 cases, and the three added below make 15, each registered as
  // a pair.
  std::vector<Case> cases;
  for (PassKind kind : {PassKind::Beauty, PassKind::Normals, PassKind::Depth}) {
    for (int type : {AI_TYPE_RGBA, AI_TYPE_RGB, AI_TYPE_VECTOR, AI_TYPE_FLOAT}) {
      cases.push_back({kind, type, false});
    }
  }
  cases.push_back({PassKind::Beauty, AI_TYPE_RGBA, true});
  cases.push_back({PassKind::Normals, AI_TYPE_VECTOR, true});
  cases.push_back({PassKind::Depth, AI_TYPE_FLOAT, true});
  for (const Case& c : cases) {
    // For example, vector normals with alpha become encoder/normals/VECTOR/4ch, followed by /ours
    // or /baseline.
    const std::string name = std::string("encoder/") + KindName(c.kind) + "/" +
                             TypeName(c.pixel_type) + "/" + (c.with_alpha ? "4ch" : "3ch");
    // The case is stored by value with the benchmark, so it stays valid after `cases` is destroyed
    // at the end of this initializer.
    benchmark::RegisterBenchmark((name + "/ours").c_str(), Ours, c);
    benchmark::RegisterBenchmark((name + "/baseline").c_str(), Baseline, c);
  }

  // The three outputs of a render, each alone and as one bucket.
  const struct {
    const char* name;
    std::vector<RenderOutput> outputs;
  } renders[] = {{"RGBA", {kBeautyOutput}},
                 {"Z", {kDepthOutput}},
                 {"N", {kNormalsOutput}},
                 {"RGBA+Z+N", {kBeautyOutput, kDepthOutput, kNormalsOutput}}};
  for (const auto& r : renders) {
    for (bool with_alpha : {false, true}) {
      const InlineCase c{r.outputs, with_alpha};
      // The 64x64 is fixed text, while the real size comes from BucketGeometry's defaults. If
      // those change, this name has to follow.
      const std::string name =
          std::string("encoder_inline/") + r.name + "/64x64/" + (with_alpha ? "4ch" : "3ch");
      benchmark::RegisterBenchmark((name + "/ours").c_str(), EncoderAgainstInline, c);
      benchmark::RegisterBenchmark((name + "/baseline").c_str(), InlineRules, c);
    }
  }
  // Registered outside the loop because it exists only for all three outputs at three channels.
  // Its last name part is neither ours nor baseline, so it is not half of a pair.
  benchmark::RegisterBenchmark("encoder_inline/RGBA+Z+N/64x64/3ch/standin-operations-inlined",
                               InlineRulesAndOperations);
  return true;
}();

}  // namespace
