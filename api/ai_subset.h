// Our own declarations of the renderer API subset the driver calls, for builds
// without the renderer SDK. Names, shapes, argument order and C linkage follow
// the SDK so that the same plug-in sources compile against either; the
// stand-in renderer library implements them. The driver's code includes
// host/renderer.h, which takes the SDK's ai.h instead where there is one.
#pragma once

#include <cstddef>
#include <cstdint>

// Fixes the binary contract between a renderer and an output driver: plain value types, tables of
// function pointers the renderer calls through, and the C functions the driver calls back.
// AI_DRIVER_NODE_EXPORT_METHODS ties a plug-in's static methods into those tables, and NodeLoader
// describes the node in an AtNodeLib. State that must last from one driver method to the next can
// hang on the node through AiNodeSetLocalData. Pixels reach the driver through an
// AtOutputIterator. Field order and signatures are part of the contract, since both sides are
// compiled separately.
#define AI_API extern "C" __attribute__((visibility("default")))
// Marks what the plug-in itself exports. C linkage keeps the plain symbol name for a look-up by
// name, and default visibility keeps it exported even when the rest is built hidden.
#define AI_EXPORT_LIB extern "C" __attribute__((visibility("default")))

#define AI_VERSION "7.1.4.4"
#define AI_MAXSIZE_VERSION 32

#define AI_NODE_DRIVER 0x40

#define AI_TYPE_FLOAT 0x04
#define AI_TYPE_RGB 0x05
#define AI_TYPE_RGBA 0x06
#define AI_TYPE_VECTOR 0x07
// 255 is the largest value a uint8_t holds, so this code still fits the pixel_type and output_type
// fields.
#define AI_TYPE_NONE 0xFF

#define AI_AOV_BLEND_NONE 0

// AtString equality rests on this returning the same pointer for equal texts.
AI_API const char* AiCreateAtStringData_private(const char* text);

// An interned renderer string: equal texts share one pointer, so equality is a
// pointer comparison (exact and case-sensitive).
class AtString {
 public:
  AtString() = default;
  // Explicit, so a plain text never turns into an AtString unnoticed. Each construction calls into
  // the renderer library, also for objects at file scope, where it happens while the plug-in
  // loads; names used in hot loops are better built once.
  explicit AtString(const char* text) : data_(AiCreateAtStringData_private(text)) {}

  const char* c_str() const { return data_; }
  // The null test comes first because a default-constructed string has no characters to read;
  // c_str() returns null for it.
  bool empty() const { return data_ == nullptr || data_[0] == '\0'; }
  bool operator==(const AtString& other) const { return data_ == other.data_; }
  bool operator!=(const AtString& other) const { return data_ != other.data_; }
  // Comparing with a plain text is deliberately not offered.
  bool operator==(const char*) const = delete;
  bool operator!=(const char*) const = delete;

 private:
  // Not owned: there is no destructor, and copies share the pointer. That keeps the class
  // trivially copyable, so it can pass by value through the C functions below.
  const char* data_ = nullptr;
};

struct AtRGB {
  float r, g, b;
  // Leaves the members unset in `AtRGB c;`, while `AtRGB c{}` zeroes them. The other value types
  // with a defaulted constructor behave the same.
  AtRGB() = default;
  constexpr AtRGB(float r_, float g_, float b_) : r(r_), g(g_), b(b_) {}
};

struct AtRGBA {
  float r, g, b, a;
  AtRGBA() = default;
  constexpr AtRGBA(float r_, float g_, float b_, float a_) : r(r_), g(g_), b(b_), a(a_) {}
};

struct AtVector {
  float x, y, z;
  AtVector() = default;
  constexpr AtVector(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
};

// A homogeneous point: after a perspective matrix, divide x, y and z by w, so (2, 4, 6, 2) means
// (1, 2, 3). A w of 0 has no such point and must be tested before dividing.
struct AtHPoint {
  float x, y, z, w;
  AtHPoint() = default;
  constexpr AtHPoint(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
};

// Row-major, m[row][col]; points are row vectors multiplied on the left.
struct AtMatrix {
  // With row vectors the translation lies in data[3][0..2]. If data[3] is {10, 0, 0, 1} and the
  // rest is identity, the point (1, 2, 3, 1) gets x = 1*1 + 1*10 = 11.
  float data[4][4];
  // Returns the row so that a second [] picks the column; neither index is checked, and both must
  // be 0 to 3.
  float* operator[](int row) { return data[row]; }
  const float* operator[](int row) const { return data[row]; }
};

// Both bounds inclusive.
struct AtBBox2 {
  // Width is maxx - minx + 1: a 1920 x 1080 frame is (0, 0, 1919, 1079). Leaving out the + 1 loses
  // the last column or row.
  int minx, miny, maxx, maxy;
  AtBBox2() = default;
  constexpr AtBBox2(int x0, int y0, int x1, int y1) : minx(x0), miny(y0), maxx(x1), maxy(y1) {}
};

// No count travels with the list, so the array must end with a null entry.
typedef const char** AtEnum;

struct AtNode;
struct AtNodeEntry;
struct AtList;
struct AtUniverse;
struct AtRenderSession;
struct AtOutputIterator;
struct AtAOVSampleIterator;
struct AtChannelLayout;

// The name is kept as a pointer, so its text must outlive the loader call, whereas the version is
// an array and has to be copied in. The untyped methods pointer carries the AtNodeMethods.
struct AtNodeLib {
  int node_type;
  uint8_t output_type;
  const char* name;
  const void* methods;
  char version[AI_MAXSIZE_VERSION];
};

// The table is filled by position. Initialize and Update have the same signature, so swapping them
// here or in the macro would still compile and call the wrong one.
struct AtCommonMethods {
  bool (*PluginInitialize)(void** plugin_data);
  void (*PluginCleanup)(void* plugin_data);
  void (*Parameters)(AtList* params, AtNodeEntry* entry);
  void (*Initialize)(AtRenderSession* render_session, AtNode* node);
  void (*Update)(AtRenderSession* render_session, AtNode* node);
  void (*Finish)(AtNode* node);
};

struct AtNodeMethods {
  const AtCommonMethods* cmethods;
  // Untyped because its table depends on the kind of node; for a driver it points to an
  // AtDriverNodeMethods.
  const void* dmethods;
};

struct AtDriverNodeMethods {
  bool (*DriverSupportsPixelType)(const AtNode* node, uint8_t pixel_type);
  const char** (*DriverExtension)();
  void (*DriverOpen)(AtNode* node, AtOutputIterator* iterator, AtBBox2 display_window,
                     AtBBox2 data_window, int bucket_size);
  bool (*DriverNeedsBucket)(AtNode* node, int bucket_xo, int bucket_yo, int bucket_size_x,
                            int bucket_size_y, uint16_t tid);
  void (*DriverPrepareBucket)(AtNode* node, int bucket_xo, int bucket_yo, int bucket_size_x,
                              int bucket_size_y, uint16_t tid);
  void (*DriverProcessBucket)(AtNode* node, AtOutputIterator* iterator,
                              AtAOVSampleIterator* sample_iterator, int bucket_xo, int bucket_yo,
                              int bucket_size_x, int bucket_size_y, uint16_t tid);
  // Gets no tid, unlike DriverProcessBucket, so code moved here cannot pick per-thread data by it.
  void (*DriverWriteBucket)(AtNode* node, AtOutputIterator* iterator,
                            AtAOVSampleIterator* sample_iterator, int bucket_xo, int bucket_yo,
                            int bucket_size_x, int bucket_size_y);
  // A node can be opened again after this, as the close benchmark does, so state for one render
  // has to be set up in each DriverOpen.
  void (*DriverClose)(AtNode* node, AtOutputIterator* iterator);
};

// The method macros. As in the SDK, each names a method and expands to its
// whole static function header, so a plug-in writes `node_update { ... }`,
// and AI_DRIVER_NODE_EXPORT_METHODS(tag) declares the twelve methods and
// defines the tables and `const AtNodeMethods* tag`. A plug-in that declares
// functions of these names itself fails here as it would against the SDK.
#define node_parameters static void Parameters(AtList* params, AtNodeEntry* nentry)
#define node_initialize static void Initialize(AtRenderSession* render_session, AtNode* node)
#define node_update static void Update(AtRenderSession* render_session, AtNode* node)
#define node_finish static void Finish(AtNode* node)
// The one header here that is not static, as the renderer must find it from outside. Its parameter
// `node` is an AtNodeLib to fill, not an AtNode.
#define node_loader AI_EXPORT_LIB bool NodeLoader(int i, AtNodeLib* node)

#define driver_supports_pixel_type \
  static bool DriverSupportsPixelType(const AtNode* node, uint8_t pixel_type)
#define driver_extension static const char** DriverExtension()
#define driver_open                                                                               \
  static void DriverOpen(AtNode* node, struct AtOutputIterator* iterator, AtBBox2 display_window, \
                         AtBBox2 data_window, int bucket_size)
#define driver_needs_bucket                                                                    \
  static bool DriverNeedsBucket(AtNode* node, int bucket_xo, int bucket_yo, int bucket_size_x, \
                                int bucket_size_y, uint16_t tid)
#define driver_prepare_bucket                                                                    \
  static void DriverPrepareBucket(AtNode* node, int bucket_xo, int bucket_yo, int bucket_size_x, \
                                  int bucket_size_y, uint16_t tid)
#define driver_process_bucket                                                                 \
  static void DriverProcessBucket(AtNode* node, struct AtOutputIterator* iterator,            \
                                  struct AtAOVSampleIterator* sample_iterator, int bucket_xo, \
                                  int bucket_yo, int bucket_size_x, int bucket_size_y,        \
                                  uint16_t tid)
#define driver_write_bucket                                                                 \
  static void DriverWriteBucket(AtNode* node, struct AtOutputIterator* iterator,            \
                                struct AtAOVSampleIterator* sample_iterator, int bucket_xo, \
                                int bucket_yo, int bucket_size_x, int bucket_size_y)
#define driver_close static void DriverClose(AtNode* node, struct AtOutputIterator* iterator)

// The declarations come first so the table can take the functions' addresses before their bodies
// appear. A method left undefined breaks the build, so even an unused one needs an empty body. The
// two plug-in-wide slots stay null.
#define AI_INSTANCE_COMMON_METHODS \
  node_parameters;                 \
  node_initialize;                 \
  node_update;                     \
  node_finish;                     \
  static AtCommonMethods ai_common_mtds = {NULL, NULL, Parameters, Initialize, Update, Finish};

// The tables have fixed names, so expand this once per source file. The tag has external linkage,
// so two drivers in one library need different tags.
#define AI_DRIVER_NODE_EXPORT_METHODS(tag)                                                \
  AI_INSTANCE_COMMON_METHODS                                                              \
  driver_supports_pixel_type;                                                             \
  driver_extension;                                                                       \
  driver_open;                                                                            \
  driver_needs_bucket;                                                                    \
  driver_prepare_bucket;                                                                  \
  driver_process_bucket;                                                                  \
  driver_write_bucket;                                                                    \
  driver_close;                                                                           \
  static AtDriverNodeMethods ai_driver_mtds = {                                           \
      DriverSupportsPixelType, DriverExtension,     DriverOpen,        DriverNeedsBucket, \
      DriverPrepareBucket,     DriverProcessBucket, DriverWriteBucket, DriverClose};      \
  static AtNodeMethods ai_node_mtds = {&ai_common_mtds, &ai_driver_mtds};                 \
  const AtNodeMethods* tag = &ai_node_mtds;

// Parameter declaration.
AI_API void AiNodeParamInt(AtList* params, int offset, const char* name, int default_value);
AI_API void AiNodeParamBool(AtList* params, int offset, const char* name, bool default_value);
AI_API void AiNodeParamFlt(AtList* params, int offset, const char* name, float default_value);
AI_API void AiNodeParamStr(AtList* params, int offset, const char* name, const char* default_value);
AI_API void AiNodeParamRGB(AtList* params, int offset, const char* name, float r, float g, float b);
// The default is an index into the list: with {"canny", "hough", null}, 1 selects "hough".
AI_API void AiNodeParamEnum(AtList* params, int offset, const char* name, int default_value,
                            AtEnum list);

// Parameter reading.
AI_API int AiNodeGetInt(const AtNode* node, const AtString name);
AI_API bool AiNodeGetBool(const AtNode* node, const AtString name);
AI_API float AiNodeGetFlt(const AtNode* node, const AtString name);
AI_API AtRGB AiNodeGetRGB(const AtNode* node, const AtString name);
AI_API void* AiNodeGetPtr(const AtNode* node, const AtString name);
AI_API AtString AiNodeGetStr(const AtNode* node, const AtString name);

AI_API const char* AiNodeGetName(const AtNode* node);
AI_API AtUniverse* AiNodeGetUniverse(const AtNode* node);
// Passing AiNodeGetUniverse(node) gives the options of the universe the node lives in.
AI_API AtNode* AiUniverseGetOptions(const AtUniverse* universe);

AI_API void AiNodeSetLocalData(AtNode* node, void* data);
AI_API void* AiNodeGetLocalData(const AtNode* node);

// Pair with AiFree, not free or delete. It returns raw bytes, so no constructor runs.
AI_API void* AiMalloc(std::size_t bytes);
AI_API void AiFree(void* block);

AI_API bool AiAOVRegister(const char* name, uint8_t type, int blend_mode);
AI_API void AiDriverInitialize(AtNode* node, bool supports_multiple_outputs);
AI_API void AiDriverGetMatrices(AtMatrix& world_to_camera, AtMatrix& world_to_screen);
// Call in a loop until it returns false; each success fills the outputs for the next AOV. The
// pixel type, an AI_TYPE code, tells how to read the untyped bucket data, which is the renderer's
// and read-only.
AI_API bool AiOutputIteratorGetNext(AtOutputIterator* iterator, AtString* output_name,
                                    int* pixel_type, const void** bucket_data);

// Treats its input as a direction and ignores translation: the matrix example above leaves (1, 2,
// 3) unchanged. To move a position, use the homogeneous version below with w = 1.
AI_API AtVector AiM4VectorByMatrixMult(const AtMatrix& matrix, const AtVector& vector);
AI_API AtHPoint AiM4HPointByMatrixMult(const AtMatrix& matrix, const AtHPoint& point);

AI_API void AiColorManagerGetDefaults(AtNode* color_manager, AtString& srgb_space,
                                      AtString& linear_space);
// AtChannelLayout is only declared here, so code using this header alone can pass layout pointers
// but not build a layout. The source is not const, and roi bounds are inclusive.
AI_API bool AiColorManagerTransform(AtNode* color_manager, AtString space, bool is_output,
                                    bool dither, const AtBBox2* roi, void* src,
                                    const AtChannelLayout* src_layout, void* dst,
                                    const AtChannelLayout* dst_layout);
AI_API uint8_t AiQuantize8bit(int x, int y, int channel, float value, bool dither);

// The attribute makes the compiler check the arguments from the second on against the format, so a
// wrong type is caught at build time.
AI_API void AiMsgInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
AI_API void AiMsgWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
AI_API void AiMsgError(const char* format, ...) __attribute__((format(printf, 1, 2)));
