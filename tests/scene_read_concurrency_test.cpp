// The scene read on the host's main thread, with a fake of Maya's idle queue:
// the test's own thread plays the main thread and runs the queued tasks while
// the skeleton image is made on another thread, as a renderer's close is.
// The scene is the stand-in's, read through its adapter by the fake read.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/skeleton_image.h"
#include "control_test_support.h"  // under ThreadSanitizer, OpenCV on the calling thread
#include "host/joint_snapshot.h"
#include "host/main_thread_read.h"
#include "standin/standin.h"
#include "support/plugin_fixture.h"

namespace {

using controlnet::JointScene;
using controlnet::JointSnapshot;
using controlnet::MainThreadHost;
using std::chrono::milliseconds;
using testsupport::Joint;
using Bytes = std::vector<uint8_t>;

constexpr int kSize = 64;

// What the fake read and the warnings saw, and on which thread.
struct Recorder {
  std::mutex mutex;
  std::vector<std::thread::id> reads;
  std::vector<std::pair<std::string, std::thread::id>> warnings;

  std::vector<std::thread::id> Reads() {
    std::lock_guard<std::mutex> lock(mutex);
    return reads;
  }
  std::vector<std::pair<std::string, std::thread::id>> Warnings() {
    std::lock_guard<std::mutex> lock(mutex);
    return warnings;
  }
};

// The stand-in scene in one snapshot; its adapter's ids are node indices, so
// a walk's joints are found among the breadth-first ones by id.
JointSnapshot StandinSnapshot() {
  const std::unique_ptr<JointScene> scene = controlnet::MakeHostJointScene();
  JointSnapshot snapshot;
  std::map<JointScene::JointId, JointScene::JointId> ids;
  for (JointScene::JointId joint : scene->JointsBreadthFirst()) {
    ids[joint] = snapshot.joints.size();
    snapshot.breadth_first.push_back(ids[joint]);
    JointSnapshot::Joint read;
    read.name = scene->JointName(joint);
    read.has_translation = scene->WorldTranslation(joint, read.translation);
    snapshot.joints.push_back(read);
  }
  for (const auto& [joint, id] : ids) {
    for (JointScene::JointId below : scene->JointsBelow(joint)) {
      snapshot.joints[id].below.push_back(ids.at(below));
    }
  }
  return snapshot;
}

// Maya's main thread and its idle queue as the tests play them: the thread
// that made this object, running queued tasks when told to.
class FakeMainThread {
 public:
  enum class Queue { kServed, kNeverServed, kRefused };

  FakeMainThread() : id_(std::this_thread::get_id()) {}
  // A task left queued runs now, late, as Maya would run it some time.
  ~FakeMainThread() { RunQueued(); }

  std::thread::id id() const { return id_; }

  MainThreadHost Host(bool interactive, Queue queue) {
    MainThreadHost host;
    host.on_main_thread = [this] { return std::this_thread::get_id() == id_; };
    host.interactive = [interactive] { return interactive; };
    host.post = [this, queue](void (*task)(void*), void* data) {
      if (queue == Queue::kRefused) return false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({task, data});
        ++posted_;
      }
      wake_.notify_all();
      return true;
    };
    return host;
  }

  // Runs `close` on a thread of its own; meanwhile this thread runs what is
  // queued (when `serve`), until `close` has returned and the queue is empty.
  void CloseOnAnotherThread(const std::function<void()>& close, bool serve) {
    std::thread closing([&] {
      close();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
      }
      wake_.notify_all();
    });
    if (serve) {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) break;  // closed, and nothing left
        const Task task = queue_.front();
        queue_.pop_front();
        lock.unlock();
        task.run(task.data);
        lock.lock();
      }
    }
    closing.join();
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
  }

  void RunQueued() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!queue_.empty()) {
      const Task task = queue_.front();
      queue_.pop_front();
      lock.unlock();
      task.run(task.data);
      lock.lock();
    }
  }

  std::size_t posted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
  }
  std::size_t queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 private:
  struct Task {
    void (*run)(void*);
    void* data;
  };

  const std::thread::id id_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::size_t posted_ = 0;
  bool closed_ = false;
};

class SceneRead : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::ClearScene();
    standin::ClearSceneWarnings();
    standin::SetCameraMatrices(standin::IdentityMatrix(), testsupport::PixelCamera(kSize, kSize));
    source_ = controltest::SyntheticFrame(kSize, kSize, 3);
  }
  void TearDown() override {
    standin::ClearScene();
    standin::SetCameraMatrices(standin::IdentityMatrix(), standin::IdentityMatrix());
  }

  static void SetScene(const std::vector<standin::SceneNode>& nodes) {
    std::string error;
    ASSERT_TRUE(standin::SetSceneNodes(nodes, &error)) << error;
  }

  // A figure with decoys, and a second root below a group.
  static void SetPosedScene() {
    standin::SceneNode group = Joint("grp", -1, 0, 0);
    group.is_joint = false;
    SetScene({Joint("a:Hips", -1, 30, 50), Joint("a:Spine3", 0, 30, 30), Joint("a:Head", 1, 30, 12),
              Joint("a:LeftArm", 1, 44, 30), Joint("a:LeftForeArm", 3, 52, 40),
              Joint("a:RightArm", 1, 16, 30), Joint("a:LeftHandIndex1", 4, 56, 46), group,
              Joint("b:Hips", 7, 50, 56), Joint("b:Head", 8, 52, 20)});
  }

  // The fake read: the stand-in scene, and the thread it was read on.
  std::function<JointSnapshot()> Read() const {
    return [recorder = recorder_] {
      {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->reads.push_back(std::this_thread::get_id());
      }
      return StandinSnapshot();
    };
  }

  // As the Maya adapter shows warnings: queued for the main thread.
  std::function<void(const std::string&)> Warn(const MainThreadHost& host) const {
    return [host, recorder = recorder_](const std::string& text) {
      ASSERT_TRUE(controlnet::QueueOnMainThread(host, [recorder, text] {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->warnings.push_back({text, std::this_thread::get_id()});
      }));
    };
  }

  // The skeleton image over the scene as `host` reads it, made on this thread.
  Bytes Draw(const MainThreadHost& host, milliseconds limit) {
    const std::unique_ptr<JointScene> scene =
        controlnet::ReadJointScene(host, Read(), Warn(host), limit);
    Bytes out(source_.size(), 0xCD);
    controlnet::MakeSkeletonImage(*scene, {source_.data(), kSize, kSize, 3},
                                  {out.data(), kSize, kSize, 3}, {5.0f, 0.6f});
    return out;
  }

  // The same image over the stand-in adapter, read as the stand-in build reads it.
  Bytes DrawDirectly() {
    Bytes out(source_.size(), 0xCD);
    controlnet::MakeSkeletonImage({source_.data(), kSize, kSize, 3}, {out.data(), kSize, kSize, 3},
                                  {5.0f, 0.6f});
    return out;
  }

  FakeMainThread main_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  Bytes source_;
};

TEST(MainThread, TheProcessFirstThreadIsTheTestsMain) {
  EXPECT_TRUE(controlnet::OnProcessFirstThread());
  bool other = true;
  std::thread([&] { other = controlnet::OnProcessFirstThread(); }).join();
  EXPECT_FALSE(other);
}

// Interactive, close elsewhere: one read, on the main thread; the image and
// the warnings are those of a direct read.
TEST_F(SceneRead, CloseOnAnotherThreadReadsOnTheMainThread) {
  const MainThreadHost host = main_.Host(true, FakeMainThread::Queue::kServed);
  struct Case {
    const char* what;
    void (*set_scene)();
    bool figures;
  } cases[] = {
      {"two figures", SetPosedScene, true},
      {"no root",
       [] {
         SetScene({Joint("Spine3", -1, 10, 10), Joint("Head", 0, 10, 20)});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_ = std::make_shared<Recorder>();
    c.set_scene();
    Bytes image;
    main_.CloseOnAnotherThread([&] { image = Draw(host, milliseconds(10000)); }, true);
    EXPECT_EQ(recorder_->Reads(), std::vector<std::thread::id>{main_.id()});
    EXPECT_EQ(image, DrawDirectly());
    EXPECT_EQ(image != source_, c.figures);
    const auto warnings = recorder_->Warnings();
    ASSERT_EQ(warnings.size(), c.figures ? 0u : 1u);
    for (const auto& warning : warnings) {
      EXPECT_EQ(warning.first, controlnet::kNoSkeletonRootWarning);
      EXPECT_EQ(warning.second, main_.id());
    }
  }
  EXPECT_EQ(main_.queued(), 0u);
  EXPECT_EQ(recorder_.use_count(), 1) << "the read and the warnings are released";
}

// On the main thread itself, and in a session without a UI: read on the
// closing thread, nothing queued.
TEST_F(SceneRead, DirectReadsQueueNothing) {
  SetPosedScene();
  const Bytes direct = DrawDirectly();
  // On the main thread itself, interactive.
  const MainThreadHost main_host = main_.Host(true, FakeMainThread::Queue::kRefused);
  EXPECT_EQ(Draw(main_host, milliseconds(10000)), direct);
  EXPECT_EQ(recorder_->Reads(), std::vector<std::thread::id>{main_.id()});
  // Batch, on another thread.
  const MainThreadHost batch = main_.Host(false, FakeMainThread::Queue::kRefused);
  std::thread::id closing;
  Bytes image;
  main_.CloseOnAnotherThread(
      [&] {
        closing = std::this_thread::get_id();
        image = Draw(batch, milliseconds(10000));
      },
      false);
  EXPECT_EQ(image, direct);
  EXPECT_EQ(recorder_->Reads(), (std::vector<std::thread::id>{main_.id(), closing}));
  EXPECT_EQ(main_.posted(), 0u);
  EXPECT_TRUE(recorder_->Warnings().empty());
}

// A main thread that does not run the read in time, or a host that will not
// queue it: one warning naming why, no figure, and the close goes on. A task
// run after the close gave up reads nothing and is released.
TEST_F(SceneRead, MainThreadNotReadingInTimeDrawsNoFigure) {
  SetPosedScene();
  struct Case {
    FakeMainThread::Queue queue;
    const char* reason;
  } cases[] = {
      {FakeMainThread::Queue::kNeverServed,
       "Maya's main thread did not read the scene's joints within 0.05 s: the openpose image of "
       "this render has no skeleton"},
      {FakeMainThread::Queue::kRefused,
       "Maya did not queue the read of the scene's joints for its main thread: the openpose "
       "image of this render has no skeleton"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    recorder_ = std::make_shared<Recorder>();
    // Warnings are queued apart (a host that refuses the read may take them), and
    // shown late.
    const MainThreadHost host = main_.Host(true, c.queue);
    const MainThreadHost warn_host = main_.Host(true, FakeMainThread::Queue::kNeverServed);
    Bytes image;
    main_.CloseOnAnotherThread(
        [&] {
          const std::unique_ptr<JointScene> scene =
              controlnet::ReadJointScene(host, Read(), Warn(warn_host), milliseconds(50));
          EXPECT_TRUE(scene->JointsBreadthFirst().empty());
          image.assign(source_.size(), 0xCD);
          controlnet::MakeSkeletonImage(*scene, {source_.data(), kSize, kSize, 3},
                                        {image.data(), kSize, kSize, 3}, {5.0f, 0.6f});
        },
        false);
    EXPECT_EQ(image, source_);
    main_.RunQueued();  // late: the read (if queued), then the warning
    EXPECT_TRUE(recorder_->Reads().empty());
    const auto warnings = recorder_->Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].first, c.reason);
    EXPECT_EQ(warnings[0].second, main_.id());
    EXPECT_EQ(recorder_.use_count(), 1) << "the late task keeps nothing";
  }
}

// A read the main thread started but did not finish in time: the close gives
// up; the read finishes on the main thread into what it owns, and the image
// the close made is not touched.
TEST_F(SceneRead, ReadStillRunningWhenTheWaitEnds) {
  SetPosedScene();
  const MainThreadHost host = main_.Host(true, FakeMainThread::Queue::kServed);
  std::mutex mutex;
  std::condition_variable changed;
  bool gave_up = false;
  Bytes image;
  main_.CloseOnAnotherThread(
      [&] {
        auto read = [&, inner = Read()] {
          JointSnapshot snapshot = inner();
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return gave_up; });
          return snapshot;
        };
        const std::unique_ptr<JointScene> scene =
            controlnet::ReadJointScene(host, std::move(read), Warn(host), milliseconds(300));
        {
          std::lock_guard<std::mutex> lock(mutex);
          gave_up = true;
        }
        changed.notify_all();
        image.assign(source_.size(), 0xCD);
        controlnet::MakeSkeletonImage(*scene, {source_.data(), kSize, kSize, 3},
                                      {image.data(), kSize, kSize, 3}, {5.0f, 0.6f});
      },
      true);
  EXPECT_EQ(image, source_);
  EXPECT_EQ(recorder_->Reads(), std::vector<std::thread::id>{main_.id()});
  ASSERT_EQ(recorder_->Warnings().size(), 1u);
  EXPECT_EQ(recorder_.use_count(), 1);
}

// A read that fails on the main thread fails the close's call, as a direct
// read would (the pipeline logs it and goes on).
TEST_F(SceneRead, FailureOnTheMainThreadReachesTheClose) {
  const MainThreadHost host = main_.Host(true, FakeMainThread::Queue::kServed);
  std::string caught;
  main_.CloseOnAnotherThread(
      [&] {
        try {
          controlnet::ReadJointScene(
              host, []() -> JointSnapshot { throw std::runtime_error("scene gone"); }, Warn(host),
              milliseconds(10000));
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      true);
  EXPECT_EQ(caught, "scene gone");
  EXPECT_TRUE(recorder_->Warnings().empty());
}

}  // namespace
