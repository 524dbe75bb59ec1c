// Running a render programmatically: the driver methods of one node called as
// the renderer calls them, and the embedded interpreter a host provides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace standin {

// Drives one driver node through a render: initialise, open, buckets, close.
// Each call goes to the method table of the node's type.
class RenderHost {
 public:
  explicit RenderHost(AtNode* driver);
  RenderHost(const RenderHost&) = delete;
  RenderHost& operator=(const RenderHost&) = delete;

  // False when the node is not of a driver type; every call is then a no-op.
  bool valid() const { return driver_ != nullptr; }
  AtNode* node() const { return node_; }

  void Initialize();  // node_initialize
  void Open(const AtBBox2& display_window, const AtBBox2& data_window, int bucket_size);
  bool NeedsBucket(int x, int y, int width, int height, uint16_t tid = 0);
  // write_bucket alone, with the outputs (in this order) on an iterator of
  // its own, so calls from several threads at once are the driver's concern.
  void WriteBucket(int x, int y, int width, int height, const std::vector<BucketOutput>& outputs);
  // The renderer's sequence for one bucket: needs; prepare, process and
  // write only when needed. Returns whether the bucket was written.
  bool RenderBucket(int x, int y, int width, int height, const std::vector<BucketOutput>& outputs,
                    uint16_t tid = 0);
  void Close();

 private:
  AtNode* node_ = nullptr;
  const AtCommonMethods* common_ = nullptr;
  const AtDriverNodeMethods* driver_ = nullptr;
};

// A perspective render camera at `eye` looking at `target`, looking down its
// own -z with +y up, as the renderer's cameras do. Under world_to_screen (then
// division by w) the visible frame spans -1 to 1 in both axes: x across
// `horizontal_fov_degrees`, y across the same field scaled by
// `aspect` = width / height. Screen z grows away from the camera.
struct CameraMatrices {
  AtMatrix world_to_camera;
  AtMatrix world_to_screen;
};
CameraMatrices LookAtCamera(const AtVector& eye, const AtVector& target, const AtVector& up,
                            float horizontal_fov_degrees, float aspect);

// ---- the embedded interpreter, as a host application provides it -------------

// Starts the interpreter (without signal handlers) unless it already runs, then
// gives up the interpreter lock so that any thread can take it. The one that
// started it takes the lock back and finalises at destruction.
class PythonInterpreter {
 public:
  PythonInterpreter();
  ~PythonInterpreter();
  PythonInterpreter(const PythonInterpreter&) = delete;
  PythonInterpreter& operator=(const PythonInterpreter&) = delete;

  bool started_here() const { return saved_state_ != nullptr; }

 private:
  void* saved_state_ = nullptr;
};

// Makes modules in `directory` importable ahead of everything else (puts it
// first on sys.path, once). False, with `error`, when Python is not running.
bool PrependPythonPath(const std::string& directory, std::string* error);
// Drops a module from sys.modules so that its next import loads it afresh.
bool ForgetPythonModule(const std::string& name, std::string* error);

}  // namespace standin
