/*
 * Turns one frame's SceneData into the Python dict for receive_scene_data and hands it over as the
 * call's single argument. SendSceneData passes BuildSceneData and a pointer to the data to
 * CallCallbackWith; the builder fills the dict from small helpers, one per kind of value. Each new
 * object sits in a py::Ref from the moment it exists, so a throw halfway releases what was built.
 * A failed API call clears Python's error and becomes a C++ exception.
 */
#include "api/python_guard.h"  // first: Python.h precedes standard headers

#include "streaming/callback_protocol.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "host/log.h"
#include "streaming/python_call.h"

namespace controlnet {
namespace {

// A new object from an API call, or the call's failure: the interpreter's
// error (out of memory) is cleared and the hand-over ends with one log line.
py::Ref Made(PyObject* object) {
  // An error left pending would surface in some later, unrelated Python call, so it is cleared
  // before the throw.
  if (object == nullptr) {
    py::api().PyErr_Clear();
    throw std::runtime_error("Could not create the arguments");
  }
  return py::Ref(object);
}

// None is a shared object, and the Ref gives up one reference when it goes; without the increment
// each use would lower None's count.
py::Ref NewNone() {
  const py::Api& python = py::api();
  python.Py_IncRef(python.None);
  return py::Ref(python.None);
}

// Fills a fresh tuple or list slot, which takes the reference.
void SetTupleItem(const py::Ref& tuple, Py_ssize_t i, py::Ref item) {
  // The macro neither checks for errors nor releases an old entry, so the slot must still be
  // empty. release() keeps the reference from being dropped twice.
  PyTuple_SET_ITEM(tuple.get(), i, item.release());
}
void SetListItem(const py::Ref& list, Py_ssize_t i, py::Ref item) {
  PyList_SET_ITEM(list.get(), i, item.release());
}

// Unlike the tuple and list slots, the dict takes a reference of its own, so the caller's Ref
// stays valid and still has to be released.
void SetKey(const py::Ref& dict, const char* key, const py::Ref& value) {
  if (py::api().PyDict_SetItemString(dict.get(), key, value.get()) != 0) {
    py::api().PyErr_Clear();
    throw std::runtime_error("Could not create the arguments");
  }
}

py::Ref Float(double v) { return Made(py::api().PyFloat_FromDouble(v)); }
py::Ref Int(long v) { return Made(py::api().PyLong_FromLong(v)); }
py::Ref Text(const std::string& v) { return Made(py::api().PyUnicode_FromString(v.c_str())); }

// (x, y, distance, visible), or None.
py::Ref KeypointObject(const KeypointSlot& slot) {
  if (!slot) return NewNone();
  // If a later Float throws, the tuple is freed with empty slots, which Python allows.
  py::Ref tuple = Made(py::api().PyTuple_New(4));
  SetTupleItem(tuple, 0, Float(slot->x));
  SetTupleItem(tuple, 1, Float(slot->y));
  SetTupleItem(tuple, 2, Float(slot->distance));
  SetTupleItem(tuple, 3, Made(py::api().PyBool_FromLong(slot->visible ? 1 : 0)));
  return tuple;
}

// A missing keypoint still fills its slot with None, so the list index stays the keypoint number:
// N is 18 for a body, 21 for a hand.
template <std::size_t N>
py::Ref KeypointList(const std::array<KeypointSlot, N>& slots) {
  py::Ref list = Made(py::api().PyList_New(static_cast<Py_ssize_t>(N)));
  for (std::size_t i = 0; i < N; ++i) {
    SetListItem(list, static_cast<Py_ssize_t>(i), KeypointObject(slots[i]));
  }
  return list;
}

py::Ref HandObject(const std::optional<HandKeypoints>& hand) {
  return hand ? KeypointList(*hand) : NewNone();
}

py::Ref SkeletonObject(const SkeletonKeypoints& skeleton) {
  py::Ref dict = Made(py::api().PyDict_New());
  SetKey(dict, "name", Text(skeleton.name));
  SetKey(dict, "body", KeypointList(skeleton.body));
  SetKey(dict, "left_hand", HandObject(skeleton.left_hand));
  SetKey(dict, "right_hand", HandObject(skeleton.right_hand));
  return dict;
}

// A read-only float32 view of shape (height, width[, channels]) over a copy
// of a frame in a bytes object: whatever the module keeps of it stays valid
// after the driver frees its frame.
py::Ref FloatView(const float* values, int width, int height, int channels) {
  const py::Api& python = py::api();
  // Counted in 64 bits because int would overflow: 30000 x 30000 x 3 is 2.7 billion values, 10.8
  // billion bytes. Negative sizes wrap to large numbers here and are rejected just below.
  const uint64_t bytes = uint64_t{static_cast<uint32_t>(width)} *
                         uint64_t{static_cast<uint32_t>(height)} *
                         uint64_t{static_cast<uint32_t>(channels)} * sizeof(float);
  if (width <= 0 || height <= 0 || bytes > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
    throw std::runtime_error("Could not create the arguments");
  }
  py::Ref copy = Made(python.PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values),
                                                       static_cast<Py_ssize_t>(bytes)));
  // The view holds its own reference to the bytes object and is read-only because bytes are. It
  // starts as one dimension of single bytes, the form cast needs to give it a new format and
  // shape.
  py::Ref flat = Made(python.PyMemoryView_FromObject(copy.get()));
  py::Ref cast = Made(python.PyObject_GetAttrString(flat.get(), "cast"));
  py::Ref format = Made(python.PyUnicode_FromString("f"));
  // Rows are outermost, so height comes first: 640 x 480 normals get (480, 640, 3), depth (480,
  // 640). cast fails unless the shape times four bytes matches the copy's length.
  py::Ref shape = Made(python.PyTuple_New(channels > 1 ? 3 : 2));
  SetTupleItem(shape, 0, Int(height));
  SetTupleItem(shape, 1, Int(width));
  if (channels > 1) SetTupleItem(shape, 2, Int(channels));
  return Made(python.PyObject_CallFunctionObjArgs(cast.get(), format.get(), shape.get(), nullptr));
}

PackedArguments BuildSceneData(const void* context) {
  const auto& data = *static_cast<const SceneData*>(context);
  const py::Api& python = py::api();
  PackedArguments packed;
  py::Ref dict = Made(python.PyDict_New());
  SetKey(dict, "node_name", Text(data.node_name));
  SetKey(dict, "width", Int(data.width));
  SetKey(dict, "height", Int(data.height));

  py::Ref skeletons = Made(python.PyList_New(static_cast<Py_ssize_t>(data.skeletons.size())));
  for (std::size_t i = 0; i < data.skeletons.size(); ++i) {
    SetListItem(skeletons, static_cast<Py_ssize_t>(i), SkeletonObject(data.skeletons[i]));
  }
  SetKey(dict, "skeletons", skeletons);

  if (data.depth != nullptr) {
    // The view is kept in packed as well as in the dict, so whoever receives packed can reach it
    // without looking inside the tuple.
    packed.view = FloatView(data.depth, data.width, data.height, 1);
    SetKey(dict, "depth", packed.view);
  } else {
    SetKey(dict, "depth", NewNone());
  }
  if (data.normals != nullptr) {
    packed.normals_view = FloatView(data.normals, data.width, data.height, 3);
    SetKey(dict, "normals", packed.normals_view);
  } else {
    SetKey(dict, "normals", NewNone());
  }

  if (data.depth_range) {
    py::Ref range = Made(python.PyTuple_New(2));
    SetTupleItem(range, 0, Float((*data.depth_range)[0]));
    SetTupleItem(range, 1, Float((*data.depth_range)[1]));
    SetKey(dict, "depth_range", range);
  } else {
    SetKey(dict, "depth_range", NewNone());
  }

  packed.tuple = Made(python.PyTuple_New(1));
  // The dict's reference moves into the tuple, so every key must be set before this.
  SetTupleItem(packed.tuple, 0, std::move(dict));
  return packed;
}

}  // namespace

void SendSceneData(const SceneData& data) {
  CallCallbackWith(kSceneDataFunction, BuildSceneData, &data, log::kDriver);
}

}  // namespace controlnet
