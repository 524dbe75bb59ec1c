// The plug-in in a host that has no Python at all, as the renderer's own
// command-line renderer on a farm: it loads, every render logs one clear
// error line and renders on, and close still releases everything. This
// program links the stand-in renderer without any Python library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin/render_host.h"
#include "support/plugin_fixture.h"

namespace {

const char* const kNoPython =
    "[controlNet] No Python interpreter in this process: nothing is streamed";

TEST(NoPythonHost, EveryRenderSaysSoOnceAndEndsClean) {
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "Py_IsInitialized"), nullptr) << "this host must not have Python";
  testsupport::SetResolution(32, 24);
  const standin::AllocStats before = standin::GetAllocStats();
  standin::ClearLog();
  {
    testsupport::DriverNode node;
    node.Set("inputPass", "canny");
    standin::RenderHost host(node.get());
    standin::RenderJob job;
    job.display_window = job.data_window = AtBBox2(0, 0, 31, 23);
    job.bucket_size = 16;
    job.buckets = {{0, 0, 16, 16}, {16, 0, 16, 16}, {0, 16, 16, 8}, {16, 16, 16, 8}};
    job.outputs = {{"RGBA", AI_TYPE_RGBA}, {"Z", AI_TYPE_FLOAT}, {"N", AI_TYPE_VECTOR}};
    job.threads = 2;
    std::vector<std::vector<float>> rgba(2, std::vector<float>(16 * 16 * 4, 0.5f)),
        z(2, std::vector<float>(16 * 16, 2.0f)), n(2, std::vector<float>(16 * 16 * 3, 0.25f));
    job.render_bucket = [&](const standin::BucketRect&, uint16_t tid,
                            std::vector<const void*>& data) {
      data = {rgba[tid].data(), z[tid].data(), n[tid].data()};
    };
    host.Initialize();
    for (int render = 1; render <= 3; ++render) {
      const standin::RenderStats stats = host.Render(job);
      EXPECT_EQ(stats.write_calls, job.buckets.size());
      EXPECT_EQ(standin::LogTexts(standin::LogLevel::Error),
                std::vector<std::string>(static_cast<std::size_t>(render), kNoPython));
      EXPECT_EQ(AiNodeGetLocalData(node), nullptr);
    }
  }  // node_finish
  const standin::AllocStats after = standin::GetAllocStats();
  EXPECT_EQ(after.blocks_outstanding, before.blocks_outstanding);
  EXPECT_EQ(after.bytes_outstanding, before.bytes_outstanding);
  EXPECT_EQ(after.bad_frees, before.bad_frees);
}

}  // namespace
