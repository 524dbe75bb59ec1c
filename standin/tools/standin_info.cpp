// Loads a plug-in into the stand-in renderer and prints its node types,
// their parameters with defaults, and their metadata (the library's .mtd).
#include <cstdio>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace {

// Formats by the declared type, decl.type, and reads only the ParamValue member that type uses.
// The result is for display: %g keeps six significant digits, so a float default of 0.1 prints as
// 0.1.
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
      // The index is checked at both ends before it subscripts enum_items; one outside the list
      // prints as a bare number. With items a and b, index 1 gives "b"  (a | b) and index 5 gives
      // 5  (a | b).
      const bool known = v.i >= 0 && static_cast<std::size_t>(v.i) < decl.enum_items.size();
      std::string text = known ? "\"" + decl.enum_items[v.i] + "\"" : std::to_string(v.i);
      std::string choices;
      for (const std::string& item : decl.enum_items)
        choices += (choices.empty() ? "" : " | ") + item;
      return text + "  (" + choices + ")";
    }
    case standin::ParamType::Pointer: return v.p ? "<node>" : "null";
  }
  // Reached only when decl.type holds none of the enumerators, since every case above returns.
  return "";
}

std::string MetadataValue(const standin::MetadataEntry& entry) {
  char text[96];
  switch (entry.type) {
    case standin::MetadataType::String: {
      std::string quoted = "\"";
      for (char c : entry.text) {
        // Escaping quotes and backslashes keeps the end of the value unambiguous: a"b prints as
        // "a\"b".
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      return quoted + "\"";
    }
    case standin::MetadataType::Int: return std::to_string(entry.i);
    case standin::MetadataType::Bool: return entry.b ? "true" : "false";
    case standin::MetadataType::Float: std::snprintf(text, sizeof text, "%.9g", entry.f[0]); break;
    case standin::MetadataType::RGB:
      std::snprintf(text, sizeof text, "%.9g %.9g %.9g", entry.f[0], entry.f[1], entry.f[2]);
      break;
    case standin::MetadataType::Point2:
      std::snprintf(text, sizeof text, "%.9g %.9g", entry.f[0], entry.f[1]);
      break;
  }
  // Only the float cases break to here; the array is copied into the returned string before it
  // goes out of scope.
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 means wrong usage and 1 a failed load; both messages go to stderr, leaving
  // stdout for the listing.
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
      // The temporary string from DefaultText lives until printf returns, so its c_str() stays
      // valid for the call.
      std::printf("  %2d  %-24s %-7s %s\n", ++row, decl.name.c_str(),
                  standin::ParamTypeName(decl.type), DefaultText(decl).c_str());
    }
    // One line an entry: the parameter ("[node]" for the type itself), key,
    // type and value, in the file's order.
    const std::vector<standin::MetadataEntry> metadata = standin::NodeMetadata(name);
    std::printf("metadata of %s, %zu entries:\n", type->name.c_str(), metadata.size());
    for (const standin::MetadataEntry& entry : metadata) {
      std::printf("  %-24s %-18s %-6s %s\n", entry.param.empty() ? "[node]" : entry.param.c_str(),
                  entry.name.c_str(), standin::MetadataTypeName(entry.type),
                  MetadataValue(entry).c_str());
    }
  }
  return 0;
}
