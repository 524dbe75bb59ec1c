#include "control/close_pipeline.h"

namespace controlnet {

void CloseDriver(AtNode* node) {
  void* frame = AiNodeGetLocalData(node);
  if (frame != nullptr) AiFree(frame);
  AiNodeSetLocalData(node, nullptr);
}

}  // namespace controlnet
