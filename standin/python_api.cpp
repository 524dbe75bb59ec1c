// What the renderer's Python API needs beyond the plug-in's subset: finding a
// node by name. The stand-in Python binding (python/controlnet_host) calls it
// through ctypes.
#include "standin/internal.h"

// The stand-in has one universe, so `universe` (null for the default one, as
// in the renderer) does not narrow the search.
extern "C" AtNode* AiNodeLookUpByName(const AtUniverse*, const AtString name) {
  if (name.c_str() == nullptr) return nullptr;
  return standin::FindNode(name.c_str());
}
