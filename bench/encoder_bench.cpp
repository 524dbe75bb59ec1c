// The pass encoder per pixel, for each pass kind and pixel type, against the
// cost it cannot avoid: the renderer calls the encoding rules require for the
// same samples (bench/required_calls.h). ours/baseline is the encoder's own
// overhead.
#include "bench_support.h"  // first: Python.h precedes standard headers

#include <string>
#include <vector>

#include "required_calls.h"

namespace {

using bench::BucketGeometry;
using bench::PassKind;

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
  std::vector<uint8_t> encoded;
  bench::Recording recording;
};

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
  const bench::PassEncoder encoder(p.context, controlnet::RendererOperations());
  std::vector<uint8_t> out(p.encoded.size());
  for (auto _ : state) {
    encoder.EncodeBucket(c.kind, c.pixel_type, p.samples.data(), p.bucket.x, p.bucket.y,
                         p.bucket.width, p.bucket.height, out.data());
    benchmark::ClobberMemory();
  }
  if (out != p.encoded) state.SkipWithError("the encoder's bytes changed between runs");
  state.SetItemsProcessed(state.iterations() * p.bucket.pixels());
  state.SetLabel("pixel");
}

void Baseline(benchmark::State& state, Case c) {
  const Prepared p = Prepare(c);
  if (!bench::RequiredCallsMatch(p.recording, p.context, p.encoded)) {
    state.SkipWithError("the required calls do not give the encoder's bytes");
    return;
  }
  const bench::RendererOps ops = controlnet::RendererOperations();
  std::vector<uint8_t> out(p.encoded.size());
  for (auto _ : state) {
    bench::RequiredCalls(p.recording, ops, p.context, out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * p.bucket.pixels());
  state.SetLabel("pixel");
}

const char* KindName(PassKind kind) {
  switch (kind) {
    case PassKind::Beauty: return "beauty";
    case PassKind::Normals: return "normals";
    default: return "depth";
  }
}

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
    const std::string name = std::string("encoder/") + KindName(c.kind) + "/" +
                             TypeName(c.pixel_type) + "/" + (c.with_alpha ? "4ch" : "3ch");
    benchmark::RegisterBenchmark((name + "/ours").c_str(), Ours, c);
    benchmark::RegisterBenchmark((name + "/baseline").c_str(), Baseline, c);
  }
  return true;
}();

}  // namespace
