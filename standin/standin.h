// The stand-in renderer's own C++ API, for hosts (the command-line renderer)
// and tests. The renderer API itself (Ai* functions, C linkage) is declared in
// api/ai_subset.h and implemented by this library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/ai_subset.h"

// ---- what the renderer's Python API needs beyond the plug-in's subset --------
//
// The plug-in never calls these; the stand-in's `arnold` package
// (standin/python) reaches them through ctypes, under the renderer's names.

struct AtParamEntry;
struct AtParamIterator;

// Parameter type codes beyond the plug-in's.
#define AI_TYPE_INT 0x01
#define AI_TYPE_BOOLEAN 0x03
#define AI_TYPE_STRING 0x0A
#define AI_TYPE_POINTER 0x0B
#define AI_TYPE_ENUM 0x0F

AI_API AtNode* AiNodeLookUpByName(const AtUniverse* universe, const AtString name,
                                  const AtNode* parent = nullptr);
AI_API const AtNodeEntry* AiNodeGetNodeEntry(const AtNode* node);
AI_API const char* AiNodeEntryGetName(const AtNodeEntry* entry);
// The parameters in declaration order; each entry lives as long as its type.
AI_API AtParamIterator* AiNodeEntryGetParamIterator(const AtNodeEntry* entry);
AI_API const AtParamEntry* AiParamIteratorGetNext(AtParamIterator* iterator);
AI_API bool AiParamIteratorFinished(const AtParamIterator* iterator);
AI_API void AiParamIteratorDestroy(AtParamIterator* iterator);
AI_API AtString AiParamGetName(const AtParamEntry* param);
AI_API uint8_t AiParamGetType(const AtParamEntry* param);
// Null unless an enumeration.
AI_API AtEnum AiParamGetEnum(const AtParamEntry* param);
// Null for an index outside the list.
AI_API const char* AiEnumGetString(AtEnum list, int index);
AI_API void AiMsgWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Node metadata: `param` names a parameter, or is empty for the node type
// itself. True, with the value, when the entry is there with that type.
AI_API bool AiMetaDataGetBool(const AtNodeEntry* entry, const AtString param, const AtString name,
                              bool* value);
AI_API bool AiMetaDataGetInt(const AtNodeEntry* entry, const AtString param, const AtString name,
                             int* value);
AI_API bool AiMetaDataGetFlt(const AtNodeEntry* entry, const AtString param, const AtString name,
                             float* value);
AI_API bool AiMetaDataGetRGB(const AtNodeEntry* entry, const AtString param, const AtString name,
                             AtRGB* value);
AI_API bool AiMetaDataGetStr(const AtNodeEntry* entry, const AtString param, const AtString name,
                             AtString* value);
// Reads a metadata file into the node types already registered.
AI_API bool AiMetaDataLoadFile(const char* filename);

namespace standin {

// ---- plug-ins and node types ------------------------------------------------

enum class ParamType { Int, Bool, Float, String, RGB, Enum, Pointer };

const char* ParamTypeName(ParamType type);

// A parameter value of any declared type. Only the member of `type` is used.
struct ParamValue {
  ParamType type = ParamType::Int;
  int i = 0;  // Int, Enum (the index)
  bool b = false;
  float f = 0.0f;
  std::string s;
  AtRGB rgb{0.0f, 0.0f, 0.0f};
  void* p = nullptr;

  static ParamValue Int(int v);
  static ParamValue Bool(bool v);
  static ParamValue Float(float v);
  static ParamValue String(std::string v);
  static ParamValue RGB(float r, float g, float b);
  static ParamValue Enum(int index);
  static ParamValue Pointer(void* v);
};

struct ParamDecl {
  std::string name;
  ParamType type = ParamType::Int;
  ParamValue default_value;
  std::vector<std::string> enum_items;  // Enum only, in index order
};

struct NodeType {
  std::string name;
  int node_type = 0;
  uint8_t output_type = 0;
  std::string version;
  const AtCommonMethods* common = nullptr;
  const AtDriverNodeMethods* driver = nullptr;  // null unless a driver
  std::vector<ParamDecl> params;                // in declaration order
  std::string library_path;                     // empty for built-in types
};

// Loads a plug-in library and registers every node type its NodeLoader
// offers (index 0, 1, ... until it answers false), then reads the metadata
// file of the same name beside it (controlNet.so: controlNet.mtd), if there
// is one. On failure nothing is registered and `error` says why.
bool LoadPlugin(const std::string& path, std::string* error);

// ---- node metadata -------------------------------------------------------------

enum class MetadataType { String, Int, Float, Bool, RGB, Point2 };

const char* MetadataTypeName(MetadataType type);

struct MetadataEntry {
  std::string param;  // empty for the node type itself
  std::string name;   // the key: "desc", "min", "maya.translator", ...
  MetadataType type = MetadataType::String;
  std::string text;                 // String
  int i = 0;                        // Int
  bool b = false;                   // Bool
  float f[3] = {0.0f, 0.0f, 0.0f};  // Float (f[0]), RGB, Point2
  int line = 0;                     // in its file
};

// Reads a metadata file (the format is in metadata.cpp) and attaches its
// entries to the registered node types, a key given again replacing the
// earlier. A line that cannot be read, or names a node type or parameter
// that is not there, is a warning naming the file and line, and is left
// out. False (and `error`) only when the file cannot be read. LoadPlugin
// reads <library>.mtd beside a library it loads.
bool LoadMetadataFile(const std::string& path, std::string* error);
// The entries of a node type, in file order.
std::vector<MetadataEntry> NodeMetadata(const std::string& node_type);

// Null when no type of that name is registered.
const NodeType* FindNodeType(const std::string& name);
std::vector<std::string> NodeTypeNames();

// ---- nodes ------------------------------------------------------------------

// A node of a registered type with every parameter at its default. Null (and
// `error`) for an unknown type or a name already taken.
AtNode* CreateNode(const std::string& type_name, const std::string& node_name, std::string* error);
// Calls the type's finish method, then forgets the node. One whose handle
// AiNodeLookUpByName gave out stays readable (with its last values, no
// longer found by name) until the process ends.
void DestroyNode(AtNode* node);
AtNode* FindNode(const std::string& node_name);
const NodeType* TypeOf(const AtNode* node);

// Typed parameter set. Refuses (false, `error`) an unknown name, a value of
// another type, or an enumeration index outside its list.
bool SetParam(AtNode* node, const std::string& name, const ParamValue& value, std::string* error);
// Sets an enumeration by one of its texts.
bool SetEnumByText(AtNode* node, const std::string& name, const std::string& text,
                   std::string* error);
// Sets a parameter from its text form, typed by the declaration: ints, floats,
// bools (true/false/1/0/on/off), strings, RGB as "r,g,b" or "r g b",
// enumerations by text or index.
bool SetParamFromText(AtNode* node, const std::string& name, const std::string& text,
                      std::string* error);
// Stores an enumeration index without checking it against its list, as a
// damaged scene could; for tests of the driver's own guards.
bool SetEnumIndexUnchecked(AtNode* node, const std::string& name, int index, std::string* error);

// ---- the universe -----------------------------------------------------------

// The one universe's options node: "xres", "yres" (ints), "camera",
// "color_manager" (node pointers), "frame" (float, 0) and "fps" (float, 24).
// Exists from library load.
AtNode* Options();
// The colour manager the options node points at by default.
AtNode* DefaultColorManager();
// A camera node (type "persp_camera") of the given name.
AtNode* CreateCamera(const std::string& name, std::string* error);

// The matrices AiDriverGetMatrices hands out; identity until set.
void SetCameraMatrices(const AtMatrix& world_to_camera, const AtMatrix& world_to_screen);
AtMatrix IdentityMatrix();

// ---- allocator --------------------------------------------------------------

struct AllocStats {
  std::size_t blocks_outstanding = 0;
  std::size_t bytes_outstanding = 0;
  std::size_t peak_bytes = 0;  // high-water mark since the last ResetPeak
  std::size_t total_allocations = 0;
  std::size_t failed_allocations = 0;
  std::size_t bad_frees = 0;  // AiFree of a block this allocator did not give
};
AllocStats GetAllocStats();
void ResetAllocPeak();
// AiMalloc answers null above this many bytes, as a renderer out of memory
// would. 0 means no limit of our own.
void SetAllocationLimit(std::size_t bytes);

// ---- log ----------------------------------------------------------------------

enum class LogLevel { Info, Warning, Error };

struct LogLine {
  LogLevel level;
  std::string text;
};

std::vector<LogLine> LogLines();
std::vector<std::string> LogTexts(LogLevel level);
void ClearLog();
// Lines at or above this level are echoed to standard error (default Info).
void SetLogEchoLevel(LogLevel level);
void SetLogEcho(bool on);
// A warning from the host itself.

// ---- recorded driver-facing calls ---------------------------------------------

// AiAOVRegister and AiDriverInitialize in call order, as
// "AiAOVRegister Z 4 0" and "AiDriverInitialize <node> 1".
std::vector<std::string> RecordedCalls();
void ClearRecordedCalls();

// ---- output iterators (what a host hands to the driver's write-bucket) --------

struct BucketOutput {
  std::string name;
  int pixel_type = AI_TYPE_NONE;
  const void* data = nullptr;  // width x height elements of pixel_type, not owned
};

AtOutputIterator* CreateOutputIterator();
void DestroyOutputIterator(AtOutputIterator* iterator);
// Replaces the iterator's outputs and rewinds it.
void SetOutputs(AtOutputIterator* iterator, const std::vector<BucketOutput>& outputs);
void ResetOutputIterator(AtOutputIterator* iterator);

// ---- the scene's joints (what the skeleton image reads) ------------------------

// One DAG node of the scene: joints count for skeletons, other nodes (groups,
// meshes) only carry the hierarchy. `parent` indexes the list, -1 for a node
// under the world root; parents come before their children.
struct SceneNode {
  std::string name;
  int parent = -1;
  bool is_joint = true;
  double world_translation[3] = {0.0, 0.0, 0.0};
};

// Replaces the scene. Refuses (false, `error`) a parent index that is not an
// earlier node.
bool SetSceneNodes(const std::vector<SceneNode>& nodes, std::string* error);
std::vector<SceneNode> SceneNodes();
void ClearScene();

// Warnings shown to the user by the scene (Maya's displayWarning), in order.
std::vector<std::string> SceneWarnings();
void ClearSceneWarnings();
void DisplaySceneWarning(const std::string& text);

}  // namespace standin
