// What the renderer's Python API needs beyond the plug-in's subset: finding a
// node by name and walking its type's parameters. The stand-in's `arnold`
// package (standin/python) calls these through ctypes.
#include <map>
#include <memory>
#include <mutex>

#include "standin/internal.h"

struct AtParamEntry {
  const standin::ParamDecl* decl = nullptr;
  AtString name;
  std::vector<const char*> enum_texts;  // null-terminated; empty unless an enumeration
};

struct AtParamIterator {
  const std::vector<std::unique_ptr<AtParamEntry>>* params = nullptr;
  std::size_t next = 0;
};

namespace {

using ParamEntries = std::vector<std::unique_ptr<AtParamEntry>>;

// One set of entries per node type, made at the first walk. Types are never
// unregistered and their declarations never change after registration, so
// the entries (and the texts they point at) stay valid until exit.
const ParamEntries& EntriesOf(const AtNodeEntry* entry) {
  static std::mutex mutex;
  static auto* cache = new std::map<const AtNodeEntry*, ParamEntries>();
  std::lock_guard<std::mutex> lock(mutex);
  auto found = cache->find(entry);
  if (found != cache->end()) return found->second;
  ParamEntries& entries = (*cache)[entry];
  for (const standin::ParamDecl& decl : entry->type.params) {
    auto param = std::make_unique<AtParamEntry>();
    param->decl = &decl;
    param->name = AtString(decl.name.c_str());
    if (decl.type == standin::ParamType::Enum) {
      for (const std::string& text : decl.enum_items) param->enum_texts.push_back(text.c_str());
      param->enum_texts.push_back(nullptr);
    }
    entries.push_back(std::move(param));
  }
  return entries;
}

uint8_t TypeCode(standin::ParamType type) {
  switch (type) {
    case standin::ParamType::Int: return AI_TYPE_INT;
    case standin::ParamType::Bool: return AI_TYPE_BOOLEAN;
    case standin::ParamType::Float: return AI_TYPE_FLOAT;
    case standin::ParamType::String: return AI_TYPE_STRING;
    case standin::ParamType::RGB: return AI_TYPE_RGB;
    case standin::ParamType::Enum: return AI_TYPE_ENUM;
    case standin::ParamType::Pointer: return AI_TYPE_POINTER;
  }
  return AI_TYPE_NONE;
}

}  // namespace

// The stand-in has one universe and no procedurals, so neither `universe`
// (null for the default one, as in the renderer) nor `parent` narrows the
// search.
// The handle stays valid until the process ends, even past the node's
// destruction: a module may keep it (nodes.cpp, DestroyNode).
extern "C" AtNode* AiNodeLookUpByName(const AtUniverse*, const AtString name, const AtNode*) {
  if (name.c_str() == nullptr) return nullptr;
  return standin::detail::KeepNodeHandle(name.c_str());
}

extern "C" const AtNodeEntry* AiNodeGetNodeEntry(const AtNode* node) {
  return node == nullptr ? nullptr : node->entry;
}

extern "C" const char* AiNodeEntryGetName(const AtNodeEntry* entry) {
  return entry == nullptr ? nullptr : entry->type.name.c_str();
}

extern "C" AtParamIterator* AiNodeEntryGetParamIterator(const AtNodeEntry* entry) {
  if (entry == nullptr) return nullptr;
  auto* iterator = new AtParamIterator();
  iterator->params = &EntriesOf(entry);
  return iterator;
}

extern "C" const AtParamEntry* AiParamIteratorGetNext(AtParamIterator* iterator) {
  if (iterator == nullptr || iterator->next >= iterator->params->size()) return nullptr;
  return (*iterator->params)[iterator->next++].get();
}

extern "C" bool AiParamIteratorFinished(const AtParamIterator* iterator) {
  return iterator == nullptr || iterator->next >= iterator->params->size();
}

extern "C" void AiParamIteratorDestroy(AtParamIterator* iterator) { delete iterator; }

extern "C" AtString AiParamGetName(const AtParamEntry* param) {
  return param == nullptr ? AtString() : param->name;
}

extern "C" uint8_t AiParamGetType(const AtParamEntry* param) {
  return param == nullptr ? AI_TYPE_NONE : TypeCode(param->decl->type);
}

extern "C" AtEnum AiParamGetEnum(const AtParamEntry* param) {
  if (param == nullptr || param->enum_texts.empty()) return nullptr;
  return const_cast<AtEnum>(param->enum_texts.data());
}

extern "C" const char* AiEnumGetString(AtEnum list, int index) {
  if (list == nullptr || index < 0) return nullptr;
  for (int i = 0; list[i] != nullptr; ++i) {
    if (i == index) return list[i];
  }
  return nullptr;
}
