// CallCallback for hand-overs whose arguments are more than CallbackArg
// values: the caller builds them itself, under the interpreter lock, and the
// call protocol (import afresh, look up, call, show what the function raises,
// log a failure in the call's format) stays the one of every hand-over.
#pragma once

#include "api/python_guard.h"  // first: Python.h precedes standard headers

namespace controlnet {

struct PackedArguments {
  py::Ref tuple;  // null: the function is called with no arguments
  // A memoryview the module may use only while the call runs: released after
  // it, so a module that keeps it finds it released instead of relying on
  // memory the driver moves on from. What the module made from it (a numpy
  // array) keeps its object alive, never the driver's buffers.
  py::Ref view;
  py::Ref normals_view;  // the same, for a second buffer
};

// Runs under the lock once the function is found. Throws a std::exception
// whose text ends the call's log line when the arguments cannot be made;
// references made so far are released by their holders.
using ArgumentBuilder = PackedArguments (*)(const void* context);

// CallCallback with the arguments that `build(context)` makes.
void CallCallbackWith(const char* function_name, ArgumentBuilder build, const void* context,
                      const char* tag);

}  // namespace controlnet
