// The driver-facing renderer calls: output registration, driver
// initialisation, the output iterator and the camera matrices.
#include <mutex>
#include <string>
#include <vector>

#include "standin/internal.h"

namespace standin {
namespace {

// Keeps two process-wide states, each behind its own mutex: the texts of registration and
// initialisation calls, and a pair of camera matrices. The exported calls append to the first or
// copy out of the second, while functions in the standin namespace read back, clear or set them.
// Output iteration uses neither: its position lives in the iterator itself and advances without a
// lock.
struct CallRecord {
  std::mutex mutex;
  std::vector<std::string> calls;
};

// Allocated on first use and never deleted, so a call made during static destruction still finds a
// live mutex and list.
CallRecord& Calls() {
  static auto* record = new CallRecord();
  return *record;
}

struct Matrices {
  std::mutex mutex;
  AtMatrix world_to_camera = IdentityMatrix();
  AtMatrix world_to_screen = IdentityMatrix();
};

Matrices& CameraMatrices() {
  static auto* matrices = new Matrices();
  return *matrices;
}

}  // namespace

namespace detail {
void RecordCall(const std::string& call) {
  CallRecord& record = Calls();
  std::lock_guard<std::mutex> lock(record.mutex);
  record.calls.push_back(call);
}
}  // namespace detail

// The copy is made under the lock, so the caller can walk it while other threads go on recording.
std::vector<std::string> RecordedCalls() {
  CallRecord& record = Calls();
  std::lock_guard<std::mutex> lock(record.mutex);
  return record.calls;
}

void ClearRecordedCalls() {
  CallRecord& record = Calls();
  std::lock_guard<std::mutex> lock(record.mutex);
  record.calls.clear();
}

AtMatrix IdentityMatrix() {
  AtMatrix m;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m.data[r][c] = r == c ? 1.0f : 0.0f;
  }
  return m;
}

// Both matrices change under one lock, so AiDriverGetMatrices cannot pair a new one with an old
// one.
void SetCameraMatrices(const AtMatrix& world_to_camera, const AtMatrix& world_to_screen) {
  Matrices& matrices = CameraMatrices();
  std::lock_guard<std::mutex> lock(matrices.mutex);
  matrices.world_to_camera = world_to_camera;
  matrices.world_to_screen = world_to_screen;
}

}  // namespace standin

extern "C" bool AiAOVRegister(const char* name, uint8_t type, int blend_mode) {
  if (name == nullptr || name[0] == '\0') {
    standin::detail::Log(standin::LogLevel::Error, "[standin] AiAOVRegister without a name");
    return false;
  }
  // std::to_string prints the uint8_t type as a number, not a character: name "Z", type 4 and
  // blend mode 0 are recorded as "AiAOVRegister Z 4 0".
  standin::detail::RecordCall(std::string("AiAOVRegister ") + name + " " + std::to_string(type) +
                              " " + std::to_string(blend_mode));
  return true;
}

extern "C" void AiDriverInitialize(AtNode* node, bool supports_multiple_outputs) {
  standin::detail::RecordCall(std::string("AiDriverInitialize ") +
                              (node != nullptr ? node->name : std::string("(null)")) + " " +
                              (supports_multiple_outputs ? "1" : "0"));
}

extern "C" void AiDriverGetMatrices(AtMatrix& world_to_camera, AtMatrix& world_to_screen) {
  standin::Matrices& matrices = standin::CameraMatrices();
  std::lock_guard<std::mutex> lock(matrices.mutex);
  world_to_camera = matrices.world_to_camera;
  world_to_screen = matrices.world_to_screen;
}

extern "C" bool AiOutputIteratorGetNext(AtOutputIterator* iterator, AtString* output_name,
                                        int* pixel_type, const void** bucket_data) {
  if (iterator == nullptr || iterator->cursor >= iterator->outputs.size()) return false;
  // The cursor moves on even when the caller passes null for every result. With two outputs the
  // third call returns false and leaves the caller's variables untouched.
  const AtOutputIterator::Output& output = iterator->outputs[iterator->cursor++];
  if (output_name != nullptr) *output_name = output.name;
  if (pixel_type != nullptr) *pixel_type = output.pixel_type;
  if (bucket_data != nullptr) *bucket_data = output.data;
  return true;
}
