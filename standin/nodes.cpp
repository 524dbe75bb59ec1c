// Node types, typed parameter storage, nodes, the options node and local data.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "standin/internal.h"

namespace standin {

// Keeps a process-wide registry of node types and named nodes, and gives typed access to each
// node's parameters. A type's declarations and a node's values run in parallel, so the one slot
// number that FindDecl takes from the node's index picks both. CreateNode fills a new node with
// its type's defaults, the setters compare types before they write a slot, and the extern "C"
// getters read through ValueForGetter, which logs a mismatch. Lookups by name lock the registry,
// but parameter reads and writes take no lock, so a caller must not write a node while another
// thread reads it.
ParamValue ParamValue::Int(int v) {
  ParamValue value;
  value.type = ParamType::Int;
  value.i = v;
  return value;
}
ParamValue ParamValue::Bool(bool v) {
  ParamValue value;
  value.type = ParamType::Bool;
  value.b = v;
  return value;
}
ParamValue ParamValue::Float(float v) {
  ParamValue value;
  value.type = ParamType::Float;
  value.f = v;
  return value;
}
ParamValue ParamValue::String(std::string v) {
  ParamValue value;
  value.type = ParamType::String;
  value.s = std::move(v);
  return value;
}
ParamValue ParamValue::RGB(float r, float g, float b) {
  ParamValue value;
  value.type = ParamType::RGB;
  value.rgb = AtRGB(r, g, b);
  return value;
}
ParamValue ParamValue::Enum(int index) {
  ParamValue value;
  value.type = ParamType::Enum;
  value.i = index;
  return value;
}
ParamValue ParamValue::Pointer(void* v) {
  ParamValue value;
  value.type = ParamType::Pointer;
  value.p = v;
  return value;
}

const char* ParamTypeName(ParamType type) {
  switch (type) {
    case ParamType::Int: return "int";
    case ParamType::Bool: return "bool";
    case ParamType::Float: return "float";
    case ParamType::String: return "string";
    case ParamType::RGB: return "rgb";
    case ParamType::Enum: return "enum";
    case ParamType::Pointer: return "pointer";
  }
  // Reached only when type holds a value outside the cases above, such as one cast from an
  // integer.
  return "?";
}

namespace {

// Owns the types, the live nodes and the destroyed ones still held. Everything sits behind a
// unique_ptr, so the address of an entry or a node does not change when a map grows or a node
// moves to another container; nodes and callers keep such raw pointers.
struct Registry {
  // Recursive because RegisterNodeType runs a plug-in's Parameters callback with the lock held: a
  // callback that calls FindNodeType on the same thread would deadlock on a plain mutex.
  std::recursive_mutex mutex;
  std::map<std::string, std::unique_ptr<AtNodeEntry>> types;
  std::map<std::string, std::unique_ptr<AtNode>> nodes;
  // Destroyed nodes whose handles Python holds, until the process ends.
  std::vector<std::unique_ptr<AtNode>> destroyed;
  AtUniverse universe;
  // Not owned: the node itself lives in the nodes map, and DestroyNode refuses to remove it.
  AtNode* default_color_manager = nullptr;
};

// Takes no lock and checks no duplicates, since it runs only while TheRegistry builds its object.
// The returned pointer stays good because the map keeps the entry.
AtNodeEntry* AddBuiltinType(Registry& registry, const std::string& name,
                            std::vector<ParamDecl> params) {
  auto entry = std::make_unique<AtNodeEntry>();
  entry->type.name = name;
  entry->type.params = std::move(params);
  AtNodeEntry* raw = entry.get();
  registry.types[name] = std::move(entry);
  return raw;
}

// The type is taken from the default value, so the two cannot disagree. No enumeration items are
// filled in, so an Enum declared this way would have every index refused by SetParam.
ParamDecl Decl(const std::string& name, const ParamValue& value) {
  ParamDecl decl;
  decl.name = name;
  decl.type = value.type;
  decl.default_value = value;
  return decl;
}

// The caller holds the lock, or is the registry's initializer, and has made sure the name is free:
// assigning over a used name would delete the node that others may point to.
AtNode* NewNode(Registry& registry, const AtNodeEntry* entry, const std::string& name) {
  auto node = std::make_unique<AtNode>();
  node->entry = entry;
  node->name = name;
  // Position i is the same in params, values and index; SetParam and ValueForGetter rely on it to
  // find a value from its declaration.
  for (std::size_t i = 0; i < entry->type.params.size(); ++i) {
    node->values.push_back(entry->type.params[i].default_value);
    node->index.emplace(entry->type.params[i].name, i);
  }
  AtNode* raw = node.get();
  registry.nodes[name] = std::move(node);
  return raw;
}

// The local static is built once, even when several threads arrive together. The helpers called
// inside take the registry as an argument, because calling TheRegistry() again during its own
// initialization is undefined.
Registry& TheRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry();  // lives until exit: plug-ins may call in at unload
    AtNodeEntry* cm = AddBuiltinType(*r, "color_manager_standin", {});
    AddBuiltinType(*r, "persp_camera", {});
    AtNodeEntry* options = AddBuiltinType(
        *r, "options",
        {Decl("xres", ParamValue::Int(320)), Decl("yres", ParamValue::Int(240)),
         Decl("camera", ParamValue::Pointer(nullptr)),
         Decl("color_manager", ParamValue::Pointer(nullptr)),
         // Set by the host before every frame of a shot, as the renderer does.
         Decl("frame", ParamValue::Float(0.0f)), Decl("fps", ParamValue::Float(24.0f)),
         // Set by the host before every pass of a progressive render: the renderer's
         // own pass information, which it gives only the host's render callback.
         Decl("pass_index", ParamValue::Int(0)), Decl("total_passes", ParamValue::Int(1))});
    r->default_color_manager = NewNode(*r, cm, "defaultColorMgtGlobals");
    r->universe.options = NewNode(*r, options, "options");
    // Slot 3 is color_manager, counting from zero in the list above: xres 0, yres 1, camera 2,
    // color_manager 3. Reordering that list means changing this number too.
    r->universe.options->values[3].p = r->default_color_manager;
    return r;
  }();
  return *registry;
}

// Finds a declaration and, if index is given, its slot in the node's values. On a null node or an
// unknown name it answers null and leaves index untouched. The declaration belongs to the type and
// is shared by its nodes.
const ParamDecl* FindDecl(const AtNode* node, const std::string& name, std::size_t* index) {
  if (node == nullptr) return nullptr;
  auto it = node->index.find(name);
  if (it == node->index.end()) return nullptr;
  if (index != nullptr) *index = it->second;
  return &node->entry->type.params[it->second];
}

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

// Strips spaces and tabs only, not line breaks. Text made up of nothing else becomes empty, which
// the number parsers refuse.
std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  const auto end = text.find_last_not_of(" \t");
  // Both positions are inclusive, hence the + 1: for "  ab " begin is 2 and end is 3, so the
  // length is 2.
  return text.substr(begin, end - begin + 1);
}

bool ParseInt(const std::string& text, int* value) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  // strtol does not clear errno on success, so an old error left there would make a good number
  // look bad.
  errno = 0;
  const long v = std::strtol(t.c_str(), &end, 10);
  // The whole text must be used, so "12px" is refused. The range test matters where long is wider
  // than int: 3000000000 then parses without an error but does not fit. On failure *value is not
  // written.
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

// Takes whatever strtof reads to the end of the text, so "1e3" and "inf" both pass. "1e50" is
// refused, as it overflows a float and sets ERANGE.
bool ParseFloat(const std::string& text, float* value) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(t.c_str(), &end);
  // ERANGE also flags an underflow, to a subnormal or zero: still the nearest
  // float, as any rounding is. Only an overflow has none.
  if (*end != '\0' || (errno == ERANGE && std::isinf(v))) return false;
  *value = v;
  return true;
}

// Reads a parameter for a getter: logs and answers null for an unknown name or
// a type the getter cannot read, so the getter returns its type's zero.
const ParamValue* ValueForGetter(const AtNode* node, const AtString& name,
                                 std::initializer_list<ParamType> accepted, const char* getter) {
  if (node == nullptr) {
    detail::Log(LogLevel::Error, std::string("[standin] ") + getter + ": null node");
    return nullptr;
  }
  // A null string is looked up as an empty name, since building a std::string from null is
  // undefined.
  const char* text = name.c_str() != nullptr ? name.c_str() : "";
  std::size_t index = 0;
  const ParamDecl* decl = FindDecl(node, text, &index);
  if (decl == nullptr) {
    detail::Log(LogLevel::Error, std::string("[standin] ") + getter + ": node '" + node->name +
                                     "' has no parameter '" + text + "'");
    return nullptr;
  }
  for (ParamType type : accepted) {
    // Points into the node's own storage, so it holds only while the node lives, and a later set
    // on the same parameter shows through it.
    if (decl->type == type) return &node->values[index];
  }
  detail::Log(LogLevel::Error, std::string("[standin] ") + getter + ": parameter '" + text +
                                   "' of node '" + node->name + "' is of type " +
                                   ParamTypeName(decl->type));
  return nullptr;
}

}  // namespace

namespace detail {
AtUniverse* TheUniverse() { return &TheRegistry().universe; }

AtNode* KeepNodeHandle(const std::string& name) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::recursive_mutex> lock(registry.mutex);
  auto it = registry.nodes.find(name);
  if (it == registry.nodes.end()) return nullptr;
  // Marked under the same lock as the lookup. DestroyNode tests the mark under that lock too, so
  // it either sees it or has already removed the name, and no handle is given out for a node about
  // to be freed.
  it->second->kept = true;
  return it->second.get();
}
}  // namespace detail

const NodeType* FindNodeType(const std::string& name) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::recursive_mutex> lock(registry.mutex);
  auto it = registry.types.find(name);
  // The pointer may be used after the lock is released, because a registered type is not removed
  // or replaced.
  return it == registry.types.end() ? nullptr : &it->second->type;
}

std::vector<std::string> NodeTypeNames() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::recursive_mutex> lock(registry.mutex);
  std::vector<std::string> names;
  // The map is ordered by name, so the list comes out sorted, not in order of registration.
  for (const auto& item : registry.types) names.push_back(item.first);
  return names;
}

// Registers a node type loaded from a plug-in. Defined here so the registry
// stays private to this file.
bool RegisterNodeType(NodeType type, std::string* error) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::recursive_mutex> lock(registry.mutex);
  // A second type of the same name is refused rather than replaced: replacing would free the entry
  // that existing nodes point to.
  if (registry.types.count(type.name) != 0) {
    SetError(error, "a node type named '" + type.name + "' is already registered");
    return false;
  }
  auto entry = std::make_unique<AtNodeEntry>();
  entry->type = std::move(type);
  // The callback fills this entry's params through the list, by way of Declare. It runs before the
  // entry enters the map, so nobody can create a node from a half-declared type.
  if (entry->type.common != nullptr && entry->type.common->Parameters != nullptr) {
    AtList list{&entry->type.params};
    entry->type.common->Parameters(&list, entry.get());
  }
  // Copied out first, because type has been moved from and entry is moved on the next line.
  const std::string name = entry->type.name;
  registry.types[name] = std::move(entry);
  return true;
}

// Node names are unique across all types, as one map holds every node. On failure it answers null
// and error says which check refused; the type is checked before the name.
AtNode* CreateNode(const std::string& type_name, const std::string& node_name, std::string* error) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::recursive_mutex> lock(registry.mutex);
  auto type = registry.types.find(type_name);
  if (type == registry.types.end()) {
    SetError(error, "no node type named '" + type_name + "'");
    return nullptr;
  }
  if (node_name.empty() || registry.nodes.count(node_name) != 0) {
    SetError(error, node_name.empty() ? "a node needs a name"
                                      : "a node named '" + node_name + "' already exists");
    return nullptr;
  }
  return NewNode(registry, type->second.get(), node_name);
}

void DestroyNode(AtNode* node) {
  // These two stay for the life of the process, since the universe and the registry hold plain
  // pointers to them.
  if (node == nullptr || node == Options() || node == DefaultColorManager()) return;
  Registry& registry = TheRegistry();
  const AtCommonMethods* common = node->entry->type.common;
  // Runs before the lock is taken and while the node is still registered, so the plug-in can still
  // read its parameters and local data. The node must be alive on entry, as its type is read
  // before the registry is checked.
  if (common != nullptr && common->Finish != nullptr) common->Finish(node);
  std::lock_guard<std::recursive_mutex> lock(registry.mutex);
  auto it = registry.nodes.find(node->name);
  // The pointer is compared as well as the name, so a different node that now bears this name is
  // not erased.
  if (it == registry.nodes.end() || it->second.get() != node) return;
  // A module may keep a handle it was given, and read through it from a
  // thread of its own after the render: such a node stays, no longer found
  // by name and never written again, until the process ends. Only those:
  // a host that makes and destroys nodes by the thousand keeps no others.
  if (node->kept) registry.destroyed.push_back(std::move(it->second));
  // For a kept node the map slot is already empty and only the name goes; for any other node this
  // frees it.
  registry.nodes.erase(it);
}

// Unlike KeepNodeHandle, this does not mark the node, so the pointer is good only until
// DestroyNode.
AtNode* FindNode(const std::string& node_name) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::recursive_mutex> lock(registry.mutex);
  auto it = registry.nodes.find(node_name);
  return it == registry.nodes.end() ? nullptr : it->second.get();
}

const NodeType* TypeOf(const AtNode* node) {
  return node == nullptr ? nullptr : &node->entry->type;
}

// Converts nothing: an Int value for a Float parameter is refused, even though a number would fit.
// Any refusal leaves the old value in place.
bool SetParam(AtNode* node, const std::string& name, const ParamValue& value, std::string* error) {
  std::size_t index = 0;
  const ParamDecl* decl = FindDecl(node, name, &index);
  if (decl == nullptr) {
    SetError(error, node == nullptr ? "no node"
                                    : "node '" + node->name + "' has no parameter '" + name + "'");
    return false;
  }
  if (decl->type != value.type) {
    SetError(error, "parameter '" + name + "' is of type " + ParamTypeName(decl->type) + ", not " +
                        ParamTypeName(value.type));
    return false;
  }
  // With three items, indices 0 to 2 pass and 3 is refused. The sign is tested first because the
  // cast would turn a negative index into a huge one.
  if (decl->type == ParamType::Enum &&
      (value.i < 0 || static_cast<std::size_t>(value.i) >= decl->enum_items.size())) {
    SetError(error, "enumeration '" + name + "' has no index " + std::to_string(value.i) +
                        " (0 to " + std::to_string(decl->enum_items.size()) + " exclusive)");
    return false;
  }
  node->values[index] = value;
  return true;
}

bool SetEnumByText(AtNode* node, const std::string& name, const std::string& text,
                   std::string* error) {
  const ParamDecl* decl = FindDecl(node, name, nullptr);
  if (decl == nullptr || decl->type != ParamType::Enum) {
    SetError(error, decl == nullptr ? "no parameter '" + name + "'"
                                    : "parameter '" + name + "' is not an enumeration");
    return false;
  }
  // The match is exact, including case and spaces. If two items share a text, the first one is
  // chosen.
  for (std::size_t i = 0; i < decl->enum_items.size(); ++i) {
    if (decl->enum_items[i] == text) {
      return SetParam(node, name, ParamValue::Enum(static_cast<int>(i)), error);
    }
  }
  std::string choices;
  for (const std::string& item : decl->enum_items) {
    // Items "low" and "high" give "low", "high": the comma is added only once choices has
    // something in it.
    choices += (choices.empty() ? "" : ", ") + ("\"" + item + "\"");
  }
  SetError(error,
           "enumeration '" + name + "' has no value \"" + text + "\" (choices: " + choices + ")");
  return false;
}

// The declared type decides how the text is read, and each parsed value then goes through
// SetParam, so its checks apply here as well.
bool SetParamFromText(AtNode* node, const std::string& name, const std::string& text,
                      std::string* error) {
  const ParamDecl* decl = FindDecl(node, name, nullptr);
  if (decl == nullptr) {
    SetError(error, node == nullptr ? "no node"
                                    : "node '" + node->name + "' has no parameter '" + name + "'");
    return false;
  }
  // Always returns false, so a case can report the problem and leave in one statement.
  const auto bad = [&](const char* what) {
    SetError(error, "parameter '" + name + "' needs " + what + ", not \"" + text + "\"");
    return false;
  };
  switch (decl->type) {
    case ParamType::Int: {
      int v = 0;
      if (!ParseInt(text, &v)) return bad("an integer");
      return SetParam(node, name, ParamValue::Int(v), error);
    }
    case ParamType::Float: {
      float v = 0.0f;
      if (!ParseFloat(text, &v)) return bad("a number");
      return SetParam(node, name, ParamValue::Float(v), error);
    }
    case ParamType::Bool: {
      // Case matters: "True" and "ON" are refused.
      const std::string t = Trim(text);
      if (t == "true" || t == "1" || t == "on")
        return SetParam(node, name, ParamValue::Bool(true), error);
      if (t == "false" || t == "0" || t == "off")
        return SetParam(node, name, ParamValue::Bool(false), error);
      return bad("true or false");
    }
    // Stored untrimmed, as blanks may be part of the string.
    case ParamType::String: return SetParam(node, name, ParamValue::String(text), error);
    case ParamType::RGB: {
      // Commas become spaces, so "1,0.5,0" and "1 0.5 0" read alike.
      std::string t = text;
      for (char& c : t) {
        if (c == ',') c = ' ';
      }
      std::istringstream in(t);
      // Room for one part more than needed, so that "1,2,3,4" is counted as four and refused
      // instead of losing its last number.
      std::string parts[4];
      int count = 0;
      while (count < 4 && in >> parts[count]) ++count;
      float rgb[3];
      if (count != 3 || !ParseFloat(parts[0], &rgb[0]) || !ParseFloat(parts[1], &rgb[1]) ||
          !ParseFloat(parts[2], &rgb[2])) {
        return bad("three numbers \"r,g,b\"");
      }
      return SetParam(node, name, ParamValue::RGB(rgb[0], rgb[1], rgb[2]), error);
    }
    case ParamType::Enum: {
      int index = 0;
      // A whole number is taken as an index before any item text is compared. An item whose text
      // is itself "2" therefore cannot be picked by that text here, and an index out of range
      // fails without trying the texts.
      if (ParseInt(text, &index)) return SetParam(node, name, ParamValue::Enum(index), error);
      return SetEnumByText(node, name, Trim(text), error);
    }
    case ParamType::Pointer: return bad("a node, which cannot be given as text");
  }
  return false;
}

// Skips only the range check, so AiNodeGetInt can afterwards return an index that has no item. The
// parameter must still exist and be an enumeration.
bool SetEnumIndexUnchecked(AtNode* node, const std::string& name, int index, std::string* error) {
  std::size_t slot = 0;
  const ParamDecl* decl = FindDecl(node, name, &slot);
  if (decl == nullptr || decl->type != ParamType::Enum) {
    SetError(error, "no enumeration parameter '" + name + "'");
    return false;
  }
  node->values[slot].i = index;
  return true;
}

AtNode* Options() { return TheRegistry().universe.options; }

AtNode* DefaultColorManager() { return TheRegistry().default_color_manager; }

AtNode* CreateCamera(const std::string& name, std::string* error) {
  return CreateNode("persp_camera", name, error);
}

}  // namespace standin

// ---- renderer API: parameter declaration --------------------------------------

namespace {

// The AiNodeParam functions all end here. They return nothing, so a refused declaration is only
// logged and the plug-in carries on without it.
void Declare(AtList* params, const char* name, const standin::ParamValue& value,
             AtEnum items = nullptr) {
  if (params == nullptr || params->decls == nullptr || name == nullptr) {
    standin::detail::Log(standin::LogLevel::Error,
                         "[standin] parameter declaration without a list or a name");
    return;
  }
  // The first declaration of a name wins. NewNode's index holds one slot per name, so a second one
  // could never be reached by name.
  for (const standin::ParamDecl& existing : *params->decls) {
    if (existing.name == name) {
      standin::detail::Log(standin::LogLevel::Error,
                           std::string("[standin] parameter '") + name + "' declared twice");
      return;
    }
  }
  standin::ParamDecl decl;
  decl.name = name;
  decl.type = value.type;
  decl.default_value = value;
  if (items != nullptr) {
    // The list ends with a null pointer. The texts are copied, so the plug-in's array need not
    // outlive the call.
    for (const char** item = items; *item != nullptr; ++item) decl.enum_items.emplace_back(*item);
  }
  params->decls->push_back(std::move(decl));
}

}  // namespace

// The unnamed int is ignored here and in the functions below: a parameter's slot comes from the
// order of declaration.
extern "C" void AiNodeParamInt(AtList* params, int, const char* name, int default_value) {
  Declare(params, name, standin::ParamValue::Int(default_value));
}
extern "C" void AiNodeParamBool(AtList* params, int, const char* name, bool default_value) {
  Declare(params, name, standin::ParamValue::Bool(default_value));
}
extern "C" void AiNodeParamFlt(AtList* params, int, const char* name, float default_value) {
  Declare(params, name, standin::ParamValue::Float(default_value));
}
extern "C" void AiNodeParamStr(AtList* params, int, const char* name, const char* default_value) {
  // A null default becomes an empty string, since a std::string cannot be built from null.
  Declare(params, name, standin::ParamValue::String(default_value ? default_value : ""));
}
extern "C" void AiNodeParamRGB(AtList* params, int, const char* name, float r, float g, float b) {
  Declare(params, name, standin::ParamValue::RGB(r, g, b));
}
extern "C" void AiNodeParamEnum(AtList* params, int, const char* name, int default_value,
                                AtEnum list) {
  Declare(params, name, standin::ParamValue::Enum(default_value), list);
}

// ---- renderer API: parameter reading --------------------------------------------

using standin::ParamType;

// Reads enumerations too, as both kinds keep their number in i. A stored 0 and a failed read look
// the same to the caller; only the log tells them apart.
extern "C" int AiNodeGetInt(const AtNode* node, const AtString name) {
  const auto* v =
      standin::ValueForGetter(node, name, {ParamType::Int, ParamType::Enum}, "AiNodeGetInt");
  return v ? v->i : 0;
}
extern "C" bool AiNodeGetBool(const AtNode* node, const AtString name) {
  const auto* v = standin::ValueForGetter(node, name, {ParamType::Bool}, "AiNodeGetBool");
  return v ? v->b : false;
}
extern "C" float AiNodeGetFlt(const AtNode* node, const AtString name) {
  const auto* v = standin::ValueForGetter(node, name, {ParamType::Float}, "AiNodeGetFlt");
  return v ? v->f : 0.0f;
}
extern "C" AtRGB AiNodeGetRGB(const AtNode* node, const AtString name) {
  const auto* v = standin::ValueForGetter(node, name, {ParamType::RGB}, "AiNodeGetRGB");
  return v ? v->rgb : AtRGB(0.0f, 0.0f, 0.0f);
}
extern "C" void* AiNodeGetPtr(const AtNode* node, const AtString name) {
  const auto* v = standin::ValueForGetter(node, name, {ParamType::Pointer}, "AiNodeGetPtr");
  return v ? v->p : nullptr;
}
extern "C" AtString AiNodeGetStr(const AtNode* node, const AtString name) {
  const auto* v = standin::ValueForGetter(node, name, {ParamType::String}, "AiNodeGetStr");
  return v ? AtString(v->s.c_str()) : AtString();
}

// The text belongs to the node, so the pointer must not be used after the node is freed.
extern "C" const char* AiNodeGetName(const AtNode* node) {
  return node == nullptr ? nullptr : node->name.c_str();
}

// The node is ignored, null included, because there is a single universe.
extern "C" AtUniverse* AiNodeGetUniverse(const AtNode*) { return standin::detail::TheUniverse(); }

extern "C" AtNode* AiUniverseGetOptions(const AtUniverse* universe) {
  return universe == nullptr ? standin::Options() : universe->options;
}

// Replaces the stored pointer without freeing the one before it, so whoever allocated that data
// must release it.
extern "C" void AiNodeSetLocalData(AtNode* node, void* data) {
  if (node != nullptr) node->local_data = data;
}

extern "C" void* AiNodeGetLocalData(const AtNode* node) {
  return node == nullptr ? nullptr : node->local_data;
}
