// Loading plug-in libraries the way the renderer does: dlopen, then
// NodeLoader(0), NodeLoader(1), ... until it answers false.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "standin/internal.h"

namespace standin {

bool RegisterNodeType(NodeType type, std::string* error);  // nodes.cpp

namespace {

using NodeLoaderFn = bool (*)(int, AtNodeLib*);

// Guards against a NodeLoader that never answers false.
constexpr int kMaxNodesPerLibrary = 1024;

void Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

}  // namespace

bool LoadPlugin(const std::string& path, std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    Fail(error, "cannot load plug-in '" + path + "': " + (why ? why : "unknown error"));
    return false;
  }
  auto loader = reinterpret_cast<NodeLoaderFn>(dlsym(handle, "NodeLoader"));
  if (loader == nullptr) {
    Fail(error, "plug-in '" + path + "' has no NodeLoader");
    dlclose(handle);
    return false;
  }

  std::vector<NodeType> found;
  for (int index = 0;; ++index) {
    if (index == kMaxNodesPerLibrary) {
      Fail(error, "plug-in '" + path + "' NodeLoader never answers false");
      dlclose(handle);
      return false;
    }
    AtNodeLib record;
    std::memset(&record, 0, sizeof record);
    if (!loader(index, &record)) break;

    const std::string where = "plug-in '" + path + "' node " + std::to_string(index);
    if (record.node_type != AI_NODE_DRIVER) {
      Fail(error, where + " is of an unknown kind (node type " + std::to_string(record.node_type) +
                      "); only drivers are supported");
      dlclose(handle);
      return false;
    }
    if (record.name == nullptr || record.name[0] == '\0' || record.methods == nullptr) {
      Fail(error, where + " has no name or no method table");
      dlclose(handle);
      return false;
    }
    const auto* methods = static_cast<const AtNodeMethods*>(record.methods);
    if (methods->cmethods == nullptr || methods->dmethods == nullptr) {
      Fail(error, where + " ('" + record.name + "') lacks its common or driver methods");
      dlclose(handle);
      return false;
    }
    NodeType type;
    type.name = record.name;
    type.node_type = record.node_type;
    type.output_type = record.output_type;
    type.version.assign(record.version, strnlen(record.version, sizeof record.version));
    type.common = methods->cmethods;
    type.driver = static_cast<const AtDriverNodeMethods*>(methods->dmethods);
    type.library_path = path;
    found.push_back(std::move(type));
  }
  if (found.empty()) {
    Fail(error, "plug-in '" + path + "' offers no node type");
    dlclose(handle);
    return false;
  }
  for (NodeType& type : found) {
    if (FindNodeType(type.name) != nullptr) {
      Fail(error,
           "plug-in '" + path + "': a node type named '" + type.name + "' is already registered");
      return false;  // the library stays loaded: earlier types may point into it
    }
  }
  for (NodeType& type : found) {
    if (!RegisterNodeType(std::move(type), error)) return false;
  }
  // Its metadata, as the renderer loads it with the library: the same name
  // with .mtd, in the same folder. A file that is there but cannot be read
  // is a warning; the library still loads.
  const std::filesystem::path metadata = std::filesystem::path(path).replace_extension(".mtd");
  std::error_code ignored;
  if (std::filesystem::exists(metadata, ignored)) {
    std::string why;
    if (!LoadMetadataFile(metadata.string(), &why)) {
      detail::Log(LogLevel::Warning, "[standin] " + why);
    }
  }
  // The library stays loaded for the life of the process, as node types and
  // nodes point into it.
  return true;
}

}  // namespace standin
