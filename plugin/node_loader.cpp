// The library's one export: the renderer's node-library entry.
#include <cstring>

#include "plugin/driver.h"

extern "C" __attribute__((visibility("default"))) bool NodeLoader(int index, AtNodeLib* entry) {
  if (index != 0 || entry == nullptr) return false;
  entry->node_type = AI_NODE_DRIVER;
  entry->output_type = AI_TYPE_NONE;
  entry->name = controlnet::kDriverName;
  entry->methods = &controlnet::kDriverNodeMethods;
  std::strncpy(entry->version, AI_VERSION, sizeof entry->version - 1);
  entry->version[sizeof entry->version - 1] = '\0';
  return true;
}
