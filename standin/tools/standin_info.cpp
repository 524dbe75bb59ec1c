// Loads a plug-in into the stand-in renderer and prints its node types and
// their parameters with defaults.
#include <cstdio>
#include <string>

#include "standin/standin.h"

namespace {

std::string DefaultText(const standin::ParamDecl& decl) {
  const standin::ParamValue& v = decl.default_value;
  switch (decl.type) {
    case standin::ParamType::Int: return std::to_string(v.i);
    case standin::ParamType::Bool: return v.b ? "true" : "false";
    case standin::ParamType::Float: {
      char text[32];
      std::snprintf(text, sizeof text, "%g", v.f);
      return text;
    }
    case standin::ParamType::String: return "\"" + v.s + "\"";
    case standin::ParamType::RGB: {
      char text[64];
      std::snprintf(text, sizeof text, "%g, %g, %g", v.rgb.r, v.rgb.g, v.rgb.b);
      return text;
    }
    case standin::ParamType::Enum: {
      const bool known = v.i >= 0 && static_cast<std::size_t>(v.i) < decl.enum_items.size();
      std::string text = known ? "\"" + decl.enum_items[v.i] + "\"" : std::to_string(v.i);
      std::string choices;
      for (const std::string& item : decl.enum_items)
        choices += (choices.empty() ? "" : " | ") + item;
      return text + "  (" + choices + ")";
    }
    case standin::ParamType::Pointer: return v.p ? "<node>" : "null";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PLUGIN\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!standin::LoadPlugin(argv[1], &error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& name : standin::NodeTypeNames()) {
    const standin::NodeType* type = standin::FindNodeType(name);
    if (type->library_path.empty()) continue;  // built-in
    std::printf("node type %s (renderer %s), %zu parameters:\n", type->name.c_str(),
                type->version.c_str(), type->params.size());
    int row = 0;
    for (const standin::ParamDecl& decl : type->params) {
      std::printf("  %2d  %-24s %-7s %s\n", ++row, decl.name.c_str(),
                  standin::ParamTypeName(decl.type), DefaultText(decl).c_str());
    }
  }
  return 0;
}
