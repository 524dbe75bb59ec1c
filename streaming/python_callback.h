// The one way to Python: call a function of the mtoa_callbacks module under
// the interpreter lock. No failure reaches the caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace controlnet {

// One positional argument, of the kind that decides its Python type:
// text -> str, signed/unsigned -> int, flag -> bool, address -> int.
struct CallbackArg {
  enum class Kind { Text, Signed, Unsigned, Flag, Address };
  Kind kind = Kind::Signed;
  const char* text = nullptr;
  int32_t signed_value = 0;
  uint32_t unsigned_value = 0;
  bool flag = false;
  const void* address = nullptr;

  static CallbackArg Text(const char* v) {
    CallbackArg a;
    a.kind = Kind::Text;
    a.text = v;
    return a;
  }
  static CallbackArg Signed(int32_t v) {
    CallbackArg a;
    a.kind = Kind::Signed;
    a.signed_value = v;
    return a;
  }
  static CallbackArg Unsigned(uint32_t v) {
    CallbackArg a;
    a.kind = Kind::Unsigned;
    a.unsigned_value = v;
    return a;
  }
  static CallbackArg Flag(bool v) {
    CallbackArg a;
    a.kind = Kind::Flag;
    a.flag = v;
    return a;
  }
  static CallbackArg Address(const void* v) {
    CallbackArg a;
    a.kind = Kind::Address;
    a.address = v;
    return a;
  }
};

// Imports mtoa_callbacks afresh, looks `function_name` up and calls it with
// `args` (count items), or with no argument tuple at all when `args` is null.
// A failed import or look-up, or an argument the interpreter cannot make,
// logs "<tag> Error while sending image buffer(s) to python: <why>" (tag:
// log::kStream or log::kDriver); what the function itself raises is shown
// through sys.excepthook and cleared, and counted for the close line. Each
// kind of error (same type and text) is shown once per render.
void CallCallback(const char* function_name, const CallbackArg* args, std::size_t count,
                  const char* tag);

// Whether the imported mtoa_callbacks module has an attribute of this name
// now. Shows and logs nothing: a module without it sees no trace of the
// question.
bool ModuleDefines(const char* function_name);

// At the start of each render: a host without any Python (the renderer's
// command-line renderer) gets one error line here, and every call of that
// render is then skipped without a line.
void CheckPythonInProcess();

// At the start of each render: every kind of error is shown again, and the
// count of calls that raised starts at 0.
void ResetCallbackErrors();

// If any callback raised during this render, one error line: "[controlNet]
// The callback module raised in N calls during this render; the first: Type:
// text". Counted once: after render_finished (streaming/callback_protocol.h).
void ReportRaisedCalls();

}  // namespace controlnet
