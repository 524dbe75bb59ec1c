// Node metadata, as the renderer keeps it: entries read from a metadata file
// (a library's own, <library>.mtd beside it, is read as the library loads),
// attached to node types and their parameters, and read back by name.
//
// The file: "[node NAME]" starts the entries of a node type, "[attr NAME]"
// those of one of its parameters; each entry is one line "key TYPE value",
// TYPE one of STRING ("text"), INT (decimal, or hexadecimal as 0x...),
// FLOAT, BOOL (true, false, 1 or 0), RGB (three numbers) and POINT2 (two);
// "#" starts a comment outside a string. A line that does not read so is
// reported with its file and line number and left out; the rest still count.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "standin/internal.h"

namespace standin {
namespace {

struct Store {
  std::mutex mutex;
  std::map<std::string, std::vector<MetadataEntry>> by_type;  // in file order
};

Store& TheStore() {
  static auto* store = new Store();  // lives until exit
  return *store;
}

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The line without its comment: from a "#" outside a string on.
std::string WithoutComment(const std::string& line) {
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (in_string && line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      in_string = !in_string;
    } else if (line[i] == '#' && !in_string) {
      return line.substr(0, i);
    }
  }
  return line;
}

bool ParseFloats(const std::string& text, std::size_t count, float* out) {
  std::istringstream in(text);
  std::string word;
  std::size_t n = 0;
  while (in >> word) {
    if (n == count) return false;
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(word.c_str(), &end);
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    out[n++] = v;
  }
  return n == count;
}

// Fills the entry's value from its text; false with `why` when it does not
// read as its type.
bool ParseValue(const std::string& text, MetadataEntry* entry, std::string* why) {
  switch (entry->type) {
    case MetadataType::String: {
      // A backslash keeps the character after it: \" and \\.
      const char* const kWhy =
          "a STRING value is one text in double quotes (write a quote in it as \\\")";
      if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        *why = kWhy;
        return false;
      }
      std::string value;
      const std::size_t last = text.size() - 1;  // the closing quote
      for (std::size_t i = 1; i < last; ++i) {
        // A quote left bare inside, or a backslash before the closing one.
        if (text[i] == '"' || (text[i] == '\\' && ++i == last)) {
          *why = kWhy;
          return false;
        }
        value += text[i];
      }
      entry->text = std::move(value);
      return true;
    }
    case MetadataType::Int: {
      const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
      if (text.empty() || *end != '\0' || errno == ERANGE || v < INT32_MIN ||
          v > (hex ? static_cast<long long>(UINT32_MAX) : INT32_MAX)) {
        *why = "an INT value is a 32-bit integer, decimal or 0x hexadecimal";
        return false;
      }
      entry->i = static_cast<int>(static_cast<uint32_t>(v));
      return true;
    }
    case MetadataType::Float:
      if (!ParseFloats(text, 1, entry->f)) {
        *why = "a FLOAT value is one finite number";
        return false;
      }
      return true;
    case MetadataType::Bool: {
      const std::string t = Upper(text);
      if (t == "TRUE" || t == "1") {
        entry->b = true;
      } else if (t == "FALSE" || t == "0") {
        entry->b = false;
      } else {
        *why = "a BOOL value is true, false, 1 or 0";
        return false;
      }
      return true;
    }
    case MetadataType::RGB:
      if (!ParseFloats(text, 3, entry->f)) {
        *why = "an RGB value is three finite numbers";
        return false;
      }
      return true;
    case MetadataType::Point2:
      if (!ParseFloats(text, 2, entry->f)) {
        *why = "a POINT2 value is two finite numbers";
        return false;
      }
      return true;
  }
  return false;
}

bool ParseType(const std::string& word, MetadataType* type) {
  static const std::pair<const char*, MetadataType> kTypes[] = {
      {"STRING", MetadataType::String}, {"INT", MetadataType::Int},
      {"FLOAT", MetadataType::Float},   {"BOOL", MetadataType::Bool},
      {"RGB", MetadataType::RGB},       {"POINT2", MetadataType::Point2}};
  const std::string upper = Upper(word);
  for (const auto& known : kTypes) {
    if (upper == known.first) {
      *type = known.second;
      return true;
    }
  }
  return false;
}

bool HasParam(const NodeType& type, const std::string& name) {
  for (const ParamDecl& decl : type.params) {
    if (decl.name == name) return true;
  }
  return false;
}

// A copy of the entry of that parameter ("" for the node) and key, if its
// type is `type`.
std::optional<MetadataEntry> FindEntry(const AtNodeEntry* node_entry, const AtString& param,
                                       const AtString& name, MetadataType type) {
  if (node_entry == nullptr || name.c_str() == nullptr) return std::nullopt;
  const std::string param_name = param.c_str() != nullptr ? param.c_str() : "";
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  auto it = store.by_type.find(node_entry->type.name);
  if (it == store.by_type.end()) return std::nullopt;
  for (const MetadataEntry& entry : it->second) {
    if (entry.param == param_name && entry.name == name.c_str()) {
      if (entry.type != type) return std::nullopt;
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace

const char* MetadataTypeName(MetadataType type) {
  switch (type) {
    case MetadataType::String: return "STRING";
    case MetadataType::Int: return "INT";
    case MetadataType::Float: return "FLOAT";
    case MetadataType::Bool: return "BOOL";
    case MetadataType::RGB: return "RGB";
    case MetadataType::Point2: return "POINT2";
  }
  return "?";
}

bool LoadMetadataFile(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error != nullptr) *error = "cannot read the metadata file '" + path + "'";
    return false;
  }
  const auto report = [&path](int line, const std::string& what) {
    detail::Log(LogLevel::Warning, "[standin] " + path + ":" + std::to_string(line) + ": " + what +
                                       "; the line is left out");
  };

  std::vector<std::pair<std::string, MetadataEntry>> read;  // node type, entry
  std::string node;  // the current [node] section's type; "" before any
  const NodeType* type = nullptr;
  std::string param;  // the current [attr] section's parameter; "" for the node
  bool section_usable = false;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    const std::string line = Trim(WithoutComment(text));
    if (line.empty()) continue;
    if (line.front() == '[') {
      std::istringstream words(line.back() == ']' ? line.substr(1, line.size() - 2) : "");
      std::string kind, name, extra;
      words >> kind >> name;
      if (line.back() != ']' || name.empty() || (words >> extra) ||
          (kind != "node" && kind != "attr")) {
        report(number, "a section is [node NAME] or [attr NAME]");
        section_usable = false;
        continue;
      }
      if (kind == "node") {
        node = name;
        param.clear();
        type = FindNodeType(name);
        section_usable = type != nullptr;
        if (type == nullptr) report(number, "there is no node type '" + name + "'");
      } else if (node.empty()) {
        report(number, "an [attr] section belongs to a [node] section before it");
        section_usable = false;
      } else if (type == nullptr || !HasParam(*type, name)) {
        if (type != nullptr)
          report(number, "node type '" + node + "' has no parameter '" + name + "'");
        param = name;
        section_usable = false;
      } else {
        param = name;
        section_usable = true;
      }
      continue;
    }

    MetadataEntry entry;
    std::istringstream words(line);
    std::string type_word;
    words >> entry.name >> type_word;
    std::string value;
    std::getline(words, value);
    value = Trim(value);
    if (type_word.empty() || value.empty()) {
      report(number, "an entry is \"key TYPE value\"");
      continue;
    }
    if (!ParseType(type_word, &entry.type)) {
      report(number, "unknown type '" + type_word + "' (STRING, INT, FLOAT, BOOL, RGB or POINT2)");
      continue;
    }
    std::string why;
    if (!ParseValue(value, &entry, &why)) {
      report(number, why);
      continue;
    }
    if (node.empty()) {
      report(number, "an entry belongs to a [node] section before it");
      continue;
    }
    if (!section_usable) continue;  // its section was reported
    entry.param = param;
    entry.line = number;
    read.emplace_back(node, std::move(entry));
  }

  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  for (auto& item : read) {
    std::vector<MetadataEntry>& entries = store.by_type[item.first];
    // A key given again (in this file or a later one) replaces the earlier.
    bool replaced = false;
    for (MetadataEntry& existing : entries) {
      if (existing.param == item.second.param && existing.name == item.second.name) {
        existing = item.second;
        replaced = true;
      }
    }
    if (!replaced) entries.push_back(std::move(item.second));
  }
  return true;
}

std::vector<MetadataEntry> NodeMetadata(const std::string& node_type) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  auto it = store.by_type.find(node_type);
  return it == store.by_type.end() ? std::vector<MetadataEntry>{} : it->second;
}

}  // namespace standin

// ---- renderer API: metadata ------------------------------------------------------

using standin::MetadataType;

extern "C" bool AiMetaDataLoadFile(const char* filename) {
  std::string error;
  if (filename != nullptr && standin::LoadMetadataFile(filename, &error)) return true;
  standin::detail::Log(standin::LogLevel::Warning,
                       "[standin] " + (filename != nullptr ? error : "no metadata file named"));
  return false;
}

extern "C" bool AiMetaDataGetBool(const AtNodeEntry* entry, const AtString param,
                                  const AtString name, bool* value) {
  const auto found = standin::FindEntry(entry, param, name, MetadataType::Bool);
  if (!found || value == nullptr) return false;
  *value = found->b;
  return true;
}

extern "C" bool AiMetaDataGetInt(const AtNodeEntry* entry, const AtString param,
                                 const AtString name, int* value) {
  const auto found = standin::FindEntry(entry, param, name, MetadataType::Int);
  if (!found || value == nullptr) return false;
  *value = found->i;
  return true;
}

extern "C" bool AiMetaDataGetFlt(const AtNodeEntry* entry, const AtString param,
                                 const AtString name, float* value) {
  const auto found = standin::FindEntry(entry, param, name, MetadataType::Float);
  if (!found || value == nullptr) return false;
  *value = found->f[0];
  return true;
}

extern "C" bool AiMetaDataGetRGB(const AtNodeEntry* entry, const AtString param,
                                 const AtString name, AtRGB* value) {
  const auto found = standin::FindEntry(entry, param, name, MetadataType::RGB);
  if (!found || value == nullptr) return false;
  *value = AtRGB(found->f[0], found->f[1], found->f[2]);
  return true;
}

extern "C" bool AiMetaDataGetStr(const AtNodeEntry* entry, const AtString param,
                                 const AtString name, AtString* value) {
  const auto found = standin::FindEntry(entry, param, name, MetadataType::String);
  if (!found || value == nullptr) return false;
  *value = AtString(found->text.c_str());
  return true;
}
