// Counts the image memory OpenCV allocates (every cv::Mat buffer goes
// through the default MatAllocator), with a high-water mark: the skeleton's
// layers and the edge images' temporaries are OpenCV's, not the renderer
// allocator's, so they are accounted for separately.
#pragma once

#include <atomic>
#include <cstddef>

#include <opencv2/core.hpp>

namespace bench {

class CvAllocationCounter final : public cv::MatAllocator {
 public:
  CvAllocationCounter() : std_(cv::Mat::getStdAllocator()) { cv::Mat::setDefaultAllocator(this); }
  ~CvAllocationCounter() override { cv::Mat::setDefaultAllocator(nullptr); }
  CvAllocationCounter(const CvAllocationCounter&) = delete;
  CvAllocationCounter& operator=(const CvAllocationCounter&) = delete;

  std::size_t peak_bytes() const { return peak_.load(); }
  std::size_t bytes_now() const { return now_.load(); }
  void ResetPeak() { peak_.store(now_.load()); }

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    cv::UMatData* u = std_->allocate(dims, sizes, type, data, step, flags, usage);
    if (u == nullptr) return u;
    u->currAllocator = this;  // so that the release comes back here
    u->prevAllocator = this;
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) Add(u->size);
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return std_->allocate(u, flags, usage);
  }
  void deallocate(cv::UMatData* u) const override {
    if (u == nullptr) return;
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) now_.fetch_sub(u->size);
    std_->deallocate(u);
  }

 private:
  void Add(std::size_t bytes) const {
    const std::size_t now = now_.fetch_add(bytes) + bytes;
    std::size_t peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }

  const cv::MatAllocator* std_;
  mutable std::atomic<std::size_t> now_{0};
  mutable std::atomic<std::size_t> peak_{0};
};

}  // namespace bench
