// The plug-in in a host that has no Python at all, as the renderer's own
// command-line renderer on a farm: it loads, every render logs one clear
// error line and renders on, and close still releases everything. This
// program links the stand-in renderer without any Python library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "standin/render_host.h"
#include "support/plugin_fixture.h"

namespace {

const char* const kNoPython =
    "[controlNet] No Python interpreter in this process: nothing is streamed";

// 32 x 24 pixels in four buckets of even samples, on two threads.
struct SmallRender {
  std::vector<std::vector<float>> rgba{2, std::vector<float>(16 * 16 * 4, 0.5f)},
      z{2, std::vector<float>(16 * 16, 2.0f)}, n{2, std::vector<float>(16 * 16 * 3, 0.25f)};
  standin::RenderJob job;

  SmallRender() {
    testsupport::SetResolution(32, 24);
    job.display_window = job.data_window = AtBBox2(0, 0, 31, 23);
    job.bucket_size = 16;
    job.buckets = {{0, 0, 16, 16}, {16, 0, 16, 16}, {0, 16, 16, 8}, {16, 16, 16, 8}};
    job.outputs = {{"RGBA", AI_TYPE_RGBA}, {"Z", AI_TYPE_FLOAT}, {"N", AI_TYPE_VECTOR}};
    job.threads = 2;
    job.render_bucket = [this](const standin::BucketRect&, uint16_t tid,
                               std::vector<const void*>& data) {
      data = {rgba[tid].data(), z[tid].data(), n[tid].data()};
    };
  }
  SmallRender(const SmallRender&) = delete;
  SmallRender& operator=(const SmallRender&) = delete;
};

TEST(NoPythonHost, EveryRenderSaysSoOnceAndEndsClean) {
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "Py_IsInitialized"), nullptr) << "this host must not have Python";
  const standin::AllocStats before = standin::GetAllocStats();
  standin::ClearLog();
  {
    testsupport::DriverNode node;
    node.Set("inputPass", "canny");
    SmallRender render;
    standin::RenderHost host(node.get());
    host.Initialize();
    for (int count = 1; count <= 3; ++count) {
      const standin::RenderStats stats = host.Render(render.job);
      EXPECT_EQ(stats.write_calls, render.job.buckets.size());
      EXPECT_EQ(standin::LogTexts(standin::LogLevel::Error),
                std::vector<std::string>(static_cast<std::size_t>(count), kNoPython));
      EXPECT_EQ(AiNodeGetLocalData(node), nullptr);
    }
  }  // node_finish
  const standin::AllocStats after = standin::GetAllocStats();
  EXPECT_EQ(after.blocks_outstanding, before.blocks_outstanding);
  EXPECT_EQ(after.bytes_outstanding, before.bytes_outstanding);
  EXPECT_EQ(after.bad_frees, before.bad_frees);
}

// As a host that embeds Python only once it needs it: loaded with its
// symbols global, started, and its lock given up for the render threads.
bool StartPythonLate() {
  void* python = dlopen(CONTROLNET_PYTHON_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  if (python == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return false;
  }
  const auto initialize = reinterpret_cast<void (*)(int)>(dlsym(python, "Py_InitializeEx"));
  const auto save_thread = reinterpret_cast<void* (*)()>(dlsym(python, "PyEval_SaveThread"));
  if (initialize == nullptr || save_thread == nullptr) return false;
  // The recording module, which logs through the renderer at render_finished.
  setenv("PYTHONPATH", CONTROLNET_TEST_FIXTURES "/python/recorder", 1);
  setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  initialize(0);
  save_thread();
  return true;
}

// In a child process of its own, which the interpreter stays in.
void RenderThenLoadPythonThenRender() {
  standin::ClearLog();
  testsupport::DriverNode node;
  SmallRender render;
  standin::RenderHost host(node.get());
  host.Initialize();
  host.Render(render.job);
  const std::vector<std::string> no_python = {kNoPython};
  bool ok = standin::LogTexts(standin::LogLevel::Error) == no_python;
  if (!StartPythonLate()) _exit(2);
  ok = host.Render(render.job).write_calls == render.job.buckets.size() && ok;
  const std::vector<std::string> errors = standin::LogTexts(standin::LogLevel::Error);
  const std::vector<std::string> info = standin::LogTexts(standin::LogLevel::Info);
  for (const std::string& line : errors) std::fprintf(stderr, "error line: %s\n", line.c_str());
  const bool streamed = std::count(info.begin(), info.end(), "[test] render_finished called") == 1;
  _exit(ok && errors == no_python && streamed ? 0 : 1);
}

TEST(NoPythonHost, APythonLoadedAfterThePluginIsUsedFromTheNextRender) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RenderThenLoadPythonThenRender(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
