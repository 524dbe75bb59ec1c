// The null driver: a plug-in with the controlNet node type (the same name,
// parameters and outputs), whose driver accepts every bucket and does nothing
// with it. A render through it costs what the renderer and the host cost; the
// same render through the real driver shows what the driver adds
// (bench/driver_cost.py).
#include <cstring>

#include "node/parameters.h"
#include "plugin/driver.h"

AI_DRIVER_NODE_EXPORT_METHODS(NullDriverMtd);

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif

node_parameters { controlnet::DeclareParameters(params); }

node_initialize {
  AiAOVRegister("Z", AI_TYPE_FLOAT, AI_AOV_BLEND_NONE);
  AiAOVRegister("N", AI_TYPE_VECTOR, AI_AOV_BLEND_NONE);
  AiDriverInitialize(node, true);
}

node_update {}

node_finish {}

driver_supports_pixel_type {
  return pixel_type == AI_TYPE_FLOAT || pixel_type == AI_TYPE_RGB || pixel_type == AI_TYPE_RGBA ||
         pixel_type == AI_TYPE_VECTOR;
}

driver_extension { return nullptr; }

driver_open {}

driver_needs_bucket { return true; }

driver_prepare_bucket {}

driver_process_bucket {}

driver_write_bucket {}

driver_close {}

node_loader {
  if (i != 0 || node == nullptr) return false;
  node->node_type = AI_NODE_DRIVER;
  node->output_type = AI_TYPE_NONE;
  node->name = controlnet::kDriverName;
  node->methods = NullDriverMtd;
  std::strncpy(node->version, AI_VERSION, sizeof node->version - 1);
  node->version[sizeof node->version - 1] = '\0';
  return true;
}
