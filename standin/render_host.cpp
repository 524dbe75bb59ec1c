#include "host/python_guard.h"  // first: Python.h precedes standard headers

#include "standin/render_host.h"

#include <cmath>


namespace standin {

// ---- driver methods -------------------------------------------------------------

RenderHost::RenderHost(AtNode* driver) : node_(driver) {
  const NodeType* type = TypeOf(driver);
  if (type == nullptr || type->driver == nullptr) return;
  common_ = type->common;
  driver_ = type->driver;
}

void RenderHost::Initialize() {
  if (driver_ != nullptr && common_ != nullptr && common_->Initialize != nullptr) {
    common_->Initialize(nullptr, node_);
  }
}

void RenderHost::Open(const AtBBox2& display_window, const AtBBox2& data_window,
                      int bucket_size) {
  if (driver_ == nullptr || driver_->DriverOpen == nullptr) return;
  AtOutputIterator* iterator = CreateOutputIterator();
  driver_->DriverOpen(node_, iterator, display_window, data_window, bucket_size);
  DestroyOutputIterator(iterator);
}

bool RenderHost::NeedsBucket(int x, int y, int width, int height, uint16_t tid) {
  if (driver_ == nullptr || driver_->DriverNeedsBucket == nullptr) return false;
  return driver_->DriverNeedsBucket(node_, x, y, width, height, tid);
}

void RenderHost::WriteBucket(int x, int y, int width, int height,
                             const std::vector<BucketOutput>& outputs) {
  if (driver_ == nullptr || driver_->DriverWriteBucket == nullptr) return;
  AtOutputIterator* iterator = CreateOutputIterator();
  SetOutputs(iterator, outputs);
  driver_->DriverWriteBucket(node_, iterator, nullptr, x, y, width, height);
  DestroyOutputIterator(iterator);
}

bool RenderHost::RenderBucket(int x, int y, int width, int height,
                              const std::vector<BucketOutput>& outputs, uint16_t tid) {
  if (!NeedsBucket(x, y, width, height, tid)) return false;
  if (driver_->DriverPrepareBucket != nullptr) {
    driver_->DriverPrepareBucket(node_, x, y, width, height, tid);
  }
  if (driver_->DriverProcessBucket != nullptr) {
    AtOutputIterator* iterator = CreateOutputIterator();
    SetOutputs(iterator, outputs);
    driver_->DriverProcessBucket(node_, iterator, nullptr, x, y, width, height, tid);
    DestroyOutputIterator(iterator);
  }
  WriteBucket(x, y, width, height, outputs);
  return true;
}

void RenderHost::Close() {
  if (driver_ == nullptr || driver_->DriverClose == nullptr) return;
  AtOutputIterator* iterator = CreateOutputIterator();
  driver_->DriverClose(node_, iterator);
  DestroyOutputIterator(iterator);
}

// ---- camera -----------------------------------------------------------------------

namespace {

AtVector Sub(const AtVector& a, const AtVector& b) {
  return AtVector(a.x - b.x, a.y - b.y, a.z - b.z);
}
AtVector Cross(const AtVector& a, const AtVector& b) {
  return AtVector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
float Dot(const AtVector& a, const AtVector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
AtVector Normalized(const AtVector& v) {
  const float length = std::sqrt(Dot(v, v));
  return length > 0.0f ? AtVector(v.x / length, v.y / length, v.z / length) : v;
}

AtMatrix Multiply(const AtMatrix& a, const AtMatrix& b) {
  AtMatrix m;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a[r][k] * b[k][c];
      m[r][c] = sum;
    }
  }
  return m;
}

}  // namespace

CameraMatrices LookAtCamera(const AtVector& eye, const AtVector& target, const AtVector& up,
                            float horizontal_fov_degrees, float aspect) {
  const AtVector forward = Normalized(Sub(target, eye));
  const AtVector x_axis = Normalized(Cross(forward, up));
  const AtVector y_axis = Cross(x_axis, forward);
  const AtVector z_axis(-forward.x, -forward.y, -forward.z);

  // Row vectors: column j of the rotation is camera axis j.
  CameraMatrices result;
  AtMatrix& w2c = result.world_to_camera;
  const AtVector axes[3] = {x_axis, y_axis, z_axis};
  for (int j = 0; j < 3; ++j) {
    w2c[0][j] = axes[j].x;
    w2c[1][j] = axes[j].y;
    w2c[2][j] = axes[j].z;
    w2c[3][j] = -Dot(eye, axes[j]);
    w2c[j][3] = 0.0f;
  }
  w2c[3][3] = 1.0f;

  // Camera space to homogeneous screen space: w is the distance in front of
  // the camera, so x / w and y / w reach +-1 at the frame's edges.
  constexpr float kPi = 3.14159265358979323846f;
  const float sx = 1.0f / std::tan(horizontal_fov_degrees * kPi / 360.0f);
  const float sy = sx * aspect;
  AtMatrix projection = IdentityMatrix();
  projection[0][0] = sx;
  projection[1][1] = sy;
  projection[2][2] = -1.0f;
  projection[2][3] = -1.0f;
  projection[3][3] = 0.0f;
  result.world_to_screen = Multiply(w2c, projection);
  return result;
}

// ---- the embedded interpreter -------------------------------------------------------

PythonInterpreter::PythonInterpreter() {
  if (Py_IsInitialized()) return;
  Py_InitializeEx(0);
  saved_state_ = PyEval_SaveThread();
}

PythonInterpreter::~PythonInterpreter() {
  if (saved_state_ == nullptr) return;
  PyEval_RestoreThread(static_cast<PyThreadState*>(saved_state_));
  Py_FinalizeEx();
}

namespace {

bool RequirePython(std::string* error) {
  if (Py_IsInitialized()) return true;
  if (error != nullptr) *error = "Python is not running";
  return false;
}

// A pending error as text, cleared.
std::string TakePythonError() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  controlnet::py::Ref type_ref(type), value_ref(value), traceback_ref(traceback);
  std::string text = "Python error";
  if (value != nullptr) {
    controlnet::py::Ref str(PyObject_Str(value));
    const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
    if (utf8 != nullptr) text = utf8;
  }
  PyErr_Clear();
  return text;
}

}  // namespace

bool PrependPythonPath(const std::string& directory, std::string* error) {
  if (!RequirePython(error)) return false;
  controlnet::py::GilGuard gil;
  PyObject* path = PySys_GetObject("path");  // borrowed
  controlnet::py::Ref entry(PyUnicode_FromString(directory.c_str()));
  if (path == nullptr || !PyList_Check(path) || !entry) {
    const std::string why = PyErr_Occurred() ? TakePythonError() : "sys.path is not a list";
    if (error != nullptr) *error = why;
    return false;
  }
  // Once only: an earlier occurrence is removed before the entry goes first.
  for (Py_ssize_t i = PyList_GET_SIZE(path) - 1; i >= 0; --i) {
    const int same = PyObject_RichCompareBool(PyList_GET_ITEM(path, i), entry.get(), Py_EQ);
    if (same < 0 || (same == 1 && PySequence_DelItem(path, i) < 0)) {
      if (error != nullptr) *error = TakePythonError();
      return false;
    }
  }
  if (PyList_Insert(path, 0, entry.get()) < 0) {
    if (error != nullptr) *error = TakePythonError();
    return false;
  }
  // Directory listings are cached by the import system.
  controlnet::py::Ref importlib(PyImport_ImportModule("importlib"));
  controlnet::py::Ref done(
      importlib ? PyObject_CallMethod(importlib.get(), "invalidate_caches", nullptr) : nullptr);
  if (!done) {
    if (error != nullptr) *error = TakePythonError();
    return false;
  }
  return true;
}

bool ForgetPythonModule(const std::string& name, std::string* error) {
  if (!RequirePython(error)) return false;
  controlnet::py::GilGuard gil;
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (PyDict_GetItemString(modules, name.c_str()) != nullptr &&
      PyDict_DelItemString(modules, name.c_str()) < 0) {
    if (error != nullptr) *error = TakePythonError();
    return false;
  }
  return true;
}

}  // namespace standin
