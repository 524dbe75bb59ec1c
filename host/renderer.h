// The one door from the plug-in to the renderer API: the real SDK when the
// build found one (ARNOLD_LOCATION), otherwise our own declarations of the
// subset we call, implemented by the stand-in renderer.
#pragma once

#if defined(CONTROLNET_WITH_ARNOLD_SDK)
#include <ai.h>
#else
#include "api/ai_subset.h"
#endif
