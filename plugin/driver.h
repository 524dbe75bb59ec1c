// The controlNet output driver's node-library record: its name and its
// method tables (plugin/driver.cpp, written with the renderer's method macros).
#pragma once

#include "host/renderer.h"

// Defined by AI_DRIVER_NODE_EXPORT_METHODS; the methods themselves are static
// to their file, as the macros make them.
extern const AtNodeMethods* ControlNetDriverMtd;

namespace controlnet {

constexpr const char* kDriverName = "controlNet";

}  // namespace controlnet
