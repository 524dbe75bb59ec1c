// Thread states of renderer threads: a thread the interpreter does not know
// gets one at its first hand-over, keeps it for every later one, and loses it
// when it ends; never touched once its interpreter is gone.
#include "host/log.h"
#include "streaming_support.h"  // first: Python.h precedes standard headers

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "streaming/python_callback.h"
#include "support/plugin_fixture.h"

namespace {

using controlnet::CallbackArg;

// Thread states of the main interpreter, the interpreter's own included.
int LiveThreadStates() {
  streamtest::GilGuard gil;
  int count = 0;
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); t != nullptr;
       t = PyThreadState_Next(t)) {
    ++count;
  }
  return count;
}

// receive_bucket with `kind`; the module raises for 99.
void HandOver(uint32_t kind) {
  const CallbackArg args[] = {CallbackArg::Unsigned(0),    CallbackArg::Signed(0),
                              CallbackArg::Signed(0),      CallbackArg::Signed(1),
                              CallbackArg::Signed(1),      CallbackArg::Unsigned(3),
                              CallbackArg::Unsigned(kind), CallbackArg::Address(nullptr)};
  controlnet::CallCallback("receive_bucket", args, 8, controlnet::log::kStream);
}

// The module's record: per OS thread, the counts its calls saw, in order.
std::map<long long, std::vector<long long>> TakeSeen() {
  std::map<long long, std::vector<long long>> by_thread;
  streamtest::GilGuard gil;
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "mtoa_callbacks");
  if (module == nullptr) return by_thread;
  streamtest::Ref seen(PyObject_GetAttrString(module, "seen"));
  if (!seen || !PyList_Check(seen.get())) {
    PyErr_Clear();
    return by_thread;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seen.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(seen.get(), i);
    by_thread[PyLong_AsLongLong(PyTuple_GetItem(pair, 0))].push_back(
        PyLong_AsLongLong(PyTuple_GetItem(pair, 1)));
  }
  PyList_SetSlice(seen.get(), 0, PyList_GET_SIZE(seen.get()), nullptr);
  return by_thread;
}

// Every thread's calls counted 1, 2, ... n on one state: the state was kept.
void ExpectOneStatePerThread(const std::map<long long, std::vector<long long>>& seen,
                             std::size_t calls) {
  std::size_t total = 0;
  for (const auto& entry : seen) {
    for (std::size_t i = 0; i < entry.second.size(); ++i) {
      ASSERT_EQ(entry.second[i], static_cast<long long>(i + 1)) << "thread " << entry.first;
    }
    total += entry.second.size();
  }
  EXPECT_EQ(total, calls);
}

class ThreadStates : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::SetLogEcho(false);
    streamtest::UseModule("thread_state");
    HandOver(1);  // imports the module on this thread
    TakeSeen();
    standin::ClearLog();
    before_ = LiveThreadStates();
  }
  void TearDown() override {
    EXPECT_EQ(LiveThreadStates(), before_) << "a thread's state outlived it";
    EXPECT_TRUE(streamtest::ErrorLines().empty());
    EXPECT_FALSE(streamtest::PythonErrorPending());
    streamtest::UseModule("");
  }
  int before_ = 0;
};

TEST_F(ThreadStates, EachThreadKeepsOneStateAcrossHandOversAndRaisesAndLosesItAtItsEnd) {
  constexpr int kThreads = 4, kCalls = 20, kRounds = 5;
  streamtest::CapturedStderr quiet(false);  // the module's raises are printed
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> done{0};
    std::atomic<bool> finish{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) HandOver(i % 5 == 4 ? 99 : 1);
        ++done;
        while (!finish) std::this_thread::yield();
      });
    }
    while (done < kThreads) std::this_thread::yield();
    EXPECT_EQ(LiveThreadStates(), before_ + kThreads);
    finish = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(LiveThreadStates(), before_);
    const auto seen = TakeSeen();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
    ExpectOneStatePerThread(seen, kThreads * kCalls);
  }
}

// The stand-in keeps its render threads between renders, as the renderer
// does: so do their states, until the threads go with the host.
TEST_F(ThreadStates, KeptRenderThreadsKeepTheirStatesOverManyRenders) {
  constexpr int kRes = 32, kBucket = 8, kThreads = 4, kRenders = 6;
  testsupport::SetResolution(kRes, kRes);
  std::vector<float> rgba(kBucket * kBucket * 4, 0.5f), z(kBucket * kBucket, 1.0f),
      n(kBucket * kBucket * 3, 0.0f);
  standin::RenderJob job;
  job.display_window = job.data_window = AtBBox2(0, 0, kRes - 1, kRes - 1);
  job.bucket_size = kBucket;
  for (const streamtest::Rect& r : streamtest::Tiles(job.data_window, kBucket)) {
    job.buckets.push_back({r.x, r.y, r.w, r.h});
  }
  job.outputs = {{"RGBA", AI_TYPE_RGBA}, {"Z", AI_TYPE_FLOAT}, {"N", AI_TYPE_VECTOR}};
  job.threads = kThreads;
  job.render_bucket = [&](const standin::BucketRect&, uint16_t, std::vector<const void*>& data) {
    data = {rgba.data(), z.data(), n.data()};
  };
  {
    testsupport::DriverNode node;
    standin::RenderHost host(node.get());
    host.Initialize();
    for (int render = 0; render < kRenders; ++render) {
      const standin::RenderStats stats = host.Render(job);
      EXPECT_EQ(stats.write_calls, job.buckets.size());
      EXPECT_LE(LiveThreadStates(), before_ + kThreads);
    }
    const auto seen = TakeSeen();
    EXPECT_LE(seen.size(), static_cast<std::size_t>(kThreads));
    ExpectOneStatePerThread(seen, kRenders * job.buckets.size() * 3);
  }
  EXPECT_EQ(LiveThreadStates(), before_);
}

// A host may finalise its interpreter while threads that kept a state still
// run, and start a new one: the old states went with the old interpreter, a
// thread that ends then leaves them alone, and a thread that hands over again
// gets a state of the new one. Every finalisation is seen (the generation
// rises), the second too, though the first ran the hook that sees it. Run in
// a child process of its own, which ends without the test program's own
// finalisation.
void FinaliseWhileThreadsKeepStates() {
  using controlnet::py::detail::g_interpreter_generation;
  bool ok = true;
  for (int cycle = 0; cycle < 2; ++cycle) {
    std::atomic<int> step{0};
    const auto wait_for = [&](int value) {
      while (step < value) std::this_thread::yield();
    };
    bool handed_over_again = false;
    std::thread ends_after_finalising([&] {
      HandOver(1);
      ++step;
      wait_for(3);
    });
    std::thread hands_over_again([&] {
      HandOver(1);
      ++step;
      wait_for(4);
      HandOver(1);
      handed_over_again = streamtest::ErrorLines().empty();
    });
    wait_for(2);
    const unsigned generation = g_interpreter_generation.load();
    PyGILState_Ensure();  // the main thread's own state, which started the interpreter
    Py_FinalizeEx();
    const bool seen = g_interpreter_generation.load() == generation + 1;
    ++step;
    ends_after_finalising.join();

    Py_InitializeEx(0);
    PyEval_SaveThread();
    streamtest::UseModule("thread_state");
    standin::ClearLog();
    ++step;
    hands_over_again.join();
    const bool one_call = TakeSeen().size() == 1;
    const bool only_main_state = LiveThreadStates() == 1;
    if (!(seen && handed_over_again && one_call && only_main_state)) {
      std::fprintf(stderr, "cycle %d: seen %d, handed over again %d, one call %d, one state %d\n",
                   cycle, seen, handed_over_again, one_call, only_main_state);
      ok = false;
    }
  }
  _exit(ok ? 0 : 1);
}

TEST_F(ThreadStates, AThreadNeverTouchesAStateOfAFinalisedInterpreter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FinaliseWhileThreadsKeepStates(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
