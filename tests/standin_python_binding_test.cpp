// The stand-in's `arnold` package and the reference callback module inside a
// process that runs the stand-in renderer, as standin-render does: the module
// finds the driver node by name and walks its settings through ctypes.
#include <Python.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/plugin_fixture.h"

namespace {

// Runs Python source with the interpreter lock held and answers the text of
// its variable `result` ("<error>" and a printed traceback when it raises).
std::string RunPython(const std::string& code) {
  // PyGILState_Ensure takes the lock whether or not this thread already holds it, but it does not
  // start an interpreter: one must already be initialised in the process. The matching release has
  // to come after the last Python call, including the reference drops.
  const PyGILState_STATE gil = PyGILState_Ensure();
  std::string answer = "<error>";
  // A new dictionary for each call, used as both globals and locals, so the source runs like a
  // module's top level and no variable is carried from one call to the next. Imported modules and
  // sys.path do persist, as they belong to the interpreter.
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  // Py_file_input accepts whole statements and yields None on success, which is why the answer is
  // fetched from a variable. A null return means the source raised.
  PyObject* run = PyRun_String(code.c_str(), Py_file_input, globals, globals);
  if (run == nullptr) {
    PyErr_Print();
  } else {
    PyObject* result = PyDict_GetItemString(globals, "result");  // borrowed
    // str() turns any object into text: a JSON string comes back as it is, while a Python bool
    // becomes "True" or "False". Source that never sets the variable leaves the answer at
    // "<error>" with no traceback.
    PyObject* text = result ? PyObject_Str(result) : nullptr;
    // The UTF-8 buffer belongs to the text object, so it is copied into the answer before that
    // object is released.
    if (text != nullptr) answer = PyUnicode_AsUTF8(text);
    Py_XDECREF(text);
    Py_DECREF(run);
  }
  // A failed str() would leave an exception pending, and it would then surface in some later,
  // unrelated Python call.
  PyErr_Clear();
  Py_DECREF(globals);
  PyGILState_Release(gil);
  return answer;
}

// The reference module's folder and the stand-in's `arnold` on the path, as
// standin-render puts them.
std::string Prelude() {
  std::string prelude = "import sys, json\n";
  for (const char* dir : {CONTROLNET_PYTHON_DIR, CONTROLNET_STANDIN_PYTHON_DIR}) {
    const std::string quoted = std::string("'") + dir + "'";
    // Tests in one process share the interpreter, so the check keeps sys.path from growing with
    // each call. Appending lets entries already on the path win over these folders.
    prelude += "if " + quoted + " not in sys.path:\n    sys.path.append(" + quoted + ")\n";
  }
  return prelude;
}

TEST(PythonBinding, ReadsTheDriverNodeByNameWithTheRendererFunctionNames) {
  testsupport::DriverNode node;
  // Values go in as text and must come out typed: "31" as the integer 31, and "hough" as the
  // enumeration number 5. The numbers 6.5, 0.25 and 0.5 are exact in binary floating point, so
  // their JSON text is exact too. The parameters negativePrompt and saveLatents stay unset to
  // check their defaults, and an unknown node name must give None, which JSON writes as null.
  node.Set("prompt", "a cat on a mat");
  node.Set("inferenceSteps", "31");
  node.Set("guidance", "6.5");
  node.Set("useLora", "true");
  node.Set("bgColor", "0.25,0.5,1");
  node.Set("inputPass", "hough");
  const std::string name = AiNodeGetName(node);

  EXPECT_EQ(
      RunPython(
          Prelude() +
          "import arnold as ai\n"
          "node = ai.AiNodeLookUpByName(None, '" +
          name +
          "')\n"
          "c = ai.AiNodeGetRGB(node, 'bgColor')\n"
          "result = json.dumps([ai.AiNodeGetName(node), ai.AiNodeGetStr(node, 'prompt'),\n"
          "  ai.AiNodeGetStr(node, 'negativePrompt'), ai.AiNodeGetInt(node, 'inferenceSteps'),\n"
          "  ai.AiNodeGetFlt(node, 'guidance'), ai.AiNodeGetBool(node, 'useLora'),\n"
          "  ai.AiNodeGetBool(node, 'saveLatents'), [c.r, c.g, c.b],\n"
          "  ai.AiNodeGetInt(node, 'inputPass'), ai.AiNodeLookUpByName(None, 'noSuchNode')])\n"),
      "[\"" + name +
          "\", \"a cat on a mat\", \"\", 31, 6.5, true, false, [0.25, 0.5, 1.0], 5, null]");
}

// The walk over the node type's parameters gives what the stand-in declared,
// in order, with the renderer's type codes and each enumeration's texts.
TEST(PythonBinding, WalksTheNodeTypesParametersWithTheirTypesAndEnumerations) {
  testsupport::DriverNode node;
  const std::string name = AiNodeGetName(node);
  std::string expected = "[";
  // The expected JSON is built by hand in the form json.dumps gives, with a comma and a space
  // between items, so the two texts can be compared directly.
  for (const standin::ParamDecl& decl : standin::TypeOf(node)->params) {
    const char* code = decl.type == standin::ParamType::Int      ? "1"
                       : decl.type == standin::ParamType::Bool   ? "3"
                       : decl.type == standin::ParamType::Float  ? "4"
                       : decl.type == standin::ParamType::RGB    ? "5"
                       : decl.type == standin::ParamType::String ? "10"
                                                                 : "15";
    // A size above 1 means a row already follows the opening bracket, so the first row gets no
    // separator.
    expected += std::string(expected.size() > 1 ? ", " : "") + "[\"" + decl.name + "\", " + code;
    if (decl.type == standin::ParamType::Enum) {
      for (const std::string& text : decl.enum_items) expected += ", \"" + text + "\"";
      // The Python loop appends each text before testing it, so the empty string that ends the
      // enumeration lands in the row as well. Items a and b give [name, 15, "a", "b", ""].
      expected += ", \"\"";  // one past the end
    }
    expected += "]";
  }
  expected += "]";

  // The iterator must yield None once it is finished, and it is destroyed only after that last
  // check has used it.
  EXPECT_EQ(RunPython(Prelude() +
                      "import arnold as ai\n"
                      "node = ai.AiNodeLookUpByName(None, '" +
                      name +
                      "')\n"
                      "it = ai.AiNodeEntryGetParamIterator(ai.AiNodeGetNodeEntry(node))\n"
                      "params = []\n"
                      "while not ai.AiParamIteratorFinished(it):\n"
                      "    p = ai.AiParamIteratorGetNext(it)\n"
                      "    row = [ai.AiParamGetName(p), ai.AiParamGetType(p)]\n"
                      "    if row[1] == ai.AI_TYPE_ENUM:\n"
                      "        e = ai.AiParamGetEnum(p)\n"
                      "        i = 0\n"
                      "        while True:\n"
                      "            row.append(ai.AiEnumGetString(e, i))\n"
                      "            if not row[-1]: break\n"
                      "            i += 1\n"
                      "    params.append(row)\n"
                      "assert ai.AiParamIteratorGetNext(it) is None\n"
                      "ai.AiParamIteratorDestroy(it)\n"
                      "assert ai.AiNodeEntryGetName(ai.AiNodeGetNodeEntry(node)) == 'controlNet'\n"
                      "result = json.dumps(params)\n"),
            expected);
  // The comparison above takes both sides from the same declaration, so a parameter dropped there
  // would go unnoticed without this fixed count.
  EXPECT_EQ(standin::TypeOf(node)->params.size(), 57u);
}

TEST(PythonBinding, MessagesReachTheRendererLogPrintfStyleAndATextAloneAsItIs) {
  // The log is shared by the whole process, and the warning and error lists are compared in full
  // below, so earlier messages have to go first.
  standin::ClearLog();
  EXPECT_EQ(RunPython(Prelude() + "import arnold\n"
                                  "arnold.AiMsgInfo('[m] info %d', 3)\n"
                                  "arnold.AiMsgWarning('[m] 100%% warned')\n"
                                  "arnold.AiMsgError('[m] failed: %s', b'disk full')\n"
                                  // A text alone is data, never a format.
                                  "arnold.AiMsgError('[m] %s %n %x %%')\n"
                                  "try:\n"
                                  "    arnold.AiMsgError('[m] %d %s', 'not a number')\n"
                                  "    result = 'no error'\n"
                                  "except TypeError:\n"
                                  "    result = 'ok'\n"),
            "ok");
  EXPECT_EQ(standin::LogTexts(standin::LogLevel::Info).back(), "[m] info 3");
  EXPECT_EQ(standin::LogTexts(standin::LogLevel::Warning),
            std::vector<std::string>{"[m] 100% warned"});
  // Two entries, although the source calls AiMsgError three times: the call that raises TypeError
  // must log nothing.
  EXPECT_EQ(standin::LogTexts(standin::LogLevel::Error),
            (std::vector<std::string>{"[m] failed: disk full", "[m] %s %n %x %"}));
}

TEST(ReferenceModule, WritesTheFrameAndTheNodeSettingsItReadsThroughTheBinding) {
  testsupport::DriverNode node;
  node.Set("prompt", "two figures");
  node.Set("inputPass", "canny");
  // With this on, the manifest lists two conditioning entries: the canny pass set above and the
  // extra pass, which keeps its default of openpose.
  node.Set("multipleConditioning", "true");
  node.Set("bgColor", "0.25,0.5,1");
  const std::string name = AiNodeGetName(node);
  // The process id keeps test processes running at the same time out of each other's folder.
  // Removing the folder first clears what an earlier process with the same id may have left.
  const std::filesystem::path out = std::filesystem::path(CONTROLNET_TEST_BINARY_DIR) /
                                    ("module_out_" + std::to_string(getpid()));
  std::filesystem::remove_all(out);

  unsigned char pixels[2 * 4 * 3];
  // The largest value is 23 * 11 = 253, so nothing wraps and all 24 bytes differ. A swapped
  // channel, a flipped row or a shifted column therefore changes the comparison.
  for (unsigned i = 0; i < sizeof pixels; ++i) pixels[i] = static_cast<unsigned char>(i * 11);
  // The module receives the buffer as a plain integer address and reads this memory itself, so the
  // array must stay alive until the Python source has finished.
  const std::string address = std::to_string(reinterpret_cast<uintptr_t>(pixels));

  standin::ClearLog();
  EXPECT_EQ(RunPython(Prelude() +
                      "import os, ctypes, numpy, mtoa_callbacks as m\n"
                      "from PIL import Image\n"
                      "os.environ['CONTROLNET_OUTPUT_DIR'] = '" +
                      out.string() +
                      "'\n"
                      "m.render_setup('" +
                      name +
                      "', 'persp', 4, 2, 3, False, 1, 0, 0, 3, 1)\n"
                      "m.receive_bucket(0, 0, 0, 4, 2, 3, 1, " +
                      address +
                      ")\n"
                      "m.render_finished()\n"
                      "png = numpy.asarray(Image.open('" +
                      (out / "beauty.png").string() +
                      "'))\n"
                      "result = png.tobytes() == ctypes.string_at(" +
                      address + ", 24)\n"),
            "True");
  // Every setting the module reads is read with its type's getter: the
  // stand-in logs an error for any other read.
  EXPECT_TRUE(standin::LogTexts(standin::LogLevel::Error).empty());

  std::ifstream in(out / "manifest.json");
  ASSERT_TRUE(in.good());
  const nlohmann::json manifest = nlohmann::json::parse(in);
  EXPECT_EQ(manifest["node"], name);
  // Braces around a pair that starts with a string make a JSON object, here {"beauty": 1}. The two
  // plain strings on the next line make an array.
  EXPECT_EQ(manifest["buckets_received"], nlohmann::json({{"beauty", 1}}));
  EXPECT_EQ(manifest["files"], nlohmann::json({"beauty.png", "contact_sheet.png"}));
  EXPECT_EQ(manifest["job"]["conditioning"],
            nlohmann::json::parse(R"([{"pass": "canny", "image": null,
                                       "model": "vostrel/sd-controlnet-depth", "factor": 1.0},
                                      {"pass": "openpose", "image": null,
                                       "model": "vostrel/sd-controlnet-openpose", "factor": 1.0}])"));
  EXPECT_TRUE(manifest["settings_error"].is_null());
  const nlohmann::json& settings = manifest["settings"];
  EXPECT_EQ(settings.size(), 57u);
  EXPECT_EQ(settings["prompt"], "two figures");
  EXPECT_EQ(settings["inputPass"], "canny");
  EXPECT_EQ(settings["extraInputPass"], "openpose");
  EXPECT_EQ(settings["multipleConditioning"], true);
  EXPECT_EQ(settings["inferenceSteps"], 25);
  // The manifest must hold the short decimal 0.6. A 32-bit 0.6 widened to double would be about
  // 0.60000002 and fail this exact comparison.
  EXPECT_EQ(settings["jointOpacity"], 0.6);
  EXPECT_EQ(settings["bgColor"], nlohmann::json({0.25, 0.5, 1.0}));
  EXPECT_EQ(settings["color_space"], "linear");
  std::filesystem::remove_all(out);
}

}  // namespace
