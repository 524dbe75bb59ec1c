// The embedded interpreter, as a host application provides it to the
// plug-in: started by the host, its path set up, modules forgotten. A library
// of its own, so that a host can also be built without any Python.
#pragma once

#include <string>

namespace standin {

// Starts the interpreter (without signal handlers) unless it already runs, then
// gives up the interpreter lock so that any thread can take it. The one that
// started it takes the lock back and finalises at destruction.
class PythonInterpreter {
 public:
  PythonInterpreter();
  ~PythonInterpreter();
  PythonInterpreter(const PythonInterpreter&) = delete;
  PythonInterpreter& operator=(const PythonInterpreter&) = delete;

  bool started_here() const { return saved_state_ != nullptr; }

 private:
  void* saved_state_ = nullptr;
};

// Makes modules in `directory` importable ahead of everything else (puts it
// first on sys.path, once). False, with `error`, when Python is not running.
bool PrependPythonPath(const std::string& directory, std::string* error);
// Drops a module from sys.modules so that its next import loads it afresh.
bool ForgetPythonModule(const std::string& name, std::string* error);

}  // namespace standin
