// The library's one export: the renderer's node-library entry.
#include <cstring>

#include "plugin/driver.h"

// Fills in the record for index 0 and returns false for any other index, so a caller counting
// upwards finds exactly one node.
node_loader {
  if (i != 0 || node == nullptr) return false;
  node->node_type = AI_NODE_DRIVER;
  node->output_type = AI_TYPE_NONE;
  node->name = controlnet::kDriverName;
  node->methods = ControlNetDriverMtd;
  std::strncpy(node->version, AI_VERSION, sizeof node->version - 1);
  node->version[sizeof node->version - 1] = '\0';
  return true;
}
