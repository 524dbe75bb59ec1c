#include "streaming/bucket_stream.h"

namespace controlnet {

void SendRenderStart(AtNode*, AtOutputIterator*, AtBBox2, AtBBox2, int) {}

void StreamBucket(AtNode*, AtOutputIterator*, AtAOVSampleIterator*, int, int, int, int, uint8_t*) {}

}  // namespace controlnet
