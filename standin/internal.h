// Internal layout of the stand-in renderer's opaque handles.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "standin/standin.h"

struct AtNodeEntry {
  standin::NodeType type;
};

// The parameter list a node type's parameters method fills.
struct AtList {
  std::vector<standin::ParamDecl>* decls;
};

struct AtNode {
  const AtNodeEntry* entry = nullptr;
  std::string name;
  std::vector<standin::ParamValue> values;  // indexed like entry->type.params
  std::unordered_map<std::string, std::size_t> index;
  void* local_data = nullptr;
  // Handed to Python by name: kept after its destruction (see DestroyNode).
  bool kept = false;
};

struct AtUniverse {
  AtNode* options = nullptr;
};

struct AtOutputIterator {
  struct Output {
    AtString name;
    int pixel_type;
    const void* data;
  };
  std::vector<Output> outputs;
  std::size_t cursor = 0;
};

namespace standin {
namespace detail {

// Logs through the stand-in log at the given level.
void Log(LogLevel level, const std::string& text);
AtUniverse* TheUniverse();
// The node of that name, marked as kept: what the renderer's Python API
// hands out. Null for none.
AtNode* KeepNodeHandle(const std::string& name);
void RecordCall(const std::string& call);

}  // namespace detail
}  // namespace standin
