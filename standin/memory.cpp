// The renderer's allocator: plain malloc, counted, so a test can assert that
// a render leaves nothing outstanding and read the high-water mark.
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "standin/internal.h"

namespace standin {
namespace {

struct AllocState {
  std::mutex mutex;
  std::unordered_map<void*, std::size_t> blocks;
  AllocStats stats;
  std::size_t limit = 0;
};

AllocState& State() {
  static auto* state = new AllocState();
  return *state;
}

}  // namespace

AllocStats GetAllocStats() {
  AllocState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.stats;
}

void ResetAllocPeak() {
  AllocState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.stats.peak_bytes = state.stats.bytes_outstanding;
}

void SetAllocationLimit(std::size_t bytes) {
  AllocState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.limit = bytes;
}

}  // namespace standin

extern "C" void* AiMalloc(std::size_t bytes) {
  standin::AllocState& state = standin::State();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.limit != 0 && bytes > state.limit) {
      ++state.stats.failed_allocations;
      return nullptr;
    }
  }
  // Zero-byte requests still get a distinct block, as malloc(0) may not.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  std::lock_guard<std::mutex> lock(state.mutex);
  if (block == nullptr) {
    ++state.stats.failed_allocations;
    return nullptr;
  }
  state.blocks.emplace(block, bytes);
  ++state.stats.total_allocations;
  ++state.stats.blocks_outstanding;
  state.stats.bytes_outstanding += bytes;
  if (state.stats.bytes_outstanding > state.stats.peak_bytes) {
    state.stats.peak_bytes = state.stats.bytes_outstanding;
  }
  return block;
}

extern "C" void AiFree(void* block) {
  if (block == nullptr) return;
  standin::AllocState& state = standin::State();
  bool unknown = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.blocks.find(block);
    if (it == state.blocks.end()) {
      // Not ours (or freed twice): never hand it to free().
      ++state.stats.bad_frees;
      unknown = true;
    } else {
      --state.stats.blocks_outstanding;
      state.stats.bytes_outstanding -= it->second;
      state.blocks.erase(it);
    }
  }
  if (unknown) {
    standin::detail::Log(standin::LogLevel::Error,
                         "[standin] AiFree of a block the allocator does not hold");
    return;
  }
  std::free(block);
}
