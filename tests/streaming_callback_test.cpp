// CallCallback and NotifyRenderFinished against the real embedded interpreter
// and small mtoa_callbacks modules written for each case.
#include "host/log.h"
#include "streaming_support.h"  // first: Python.h precedes standard headers

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "streaming/callback_protocol.h"
#include "streaming/hook_watch.h"
#include "streaming/python_callback.h"

namespace {

using controlnet::CallbackArg;
using controlnet::CallCallback;
using streamtest::ErrorLines;
using streamtest::GilGuard;
using streamtest::InfoLines;
using streamtest::Ref;
using streamtest::RunPython;
using streamtest::TakeCalls;
using streamtest::UseModule;

// The expected line is built from the same prefix constant that the calls under test are given, so
// a comparison covers both the prefix and the message after it.
std::string QuillorError(const char* what) {
  return streamtest::PythonErrorLine(controlnet::log::kStream, what);
}
std::string ControlNetError(const char* what) {
  return streamtest::PythonErrorLine(controlnet::log::kDriver, what);
}

// Gives each test an empty log and a fresh error record, and afterwards checks that the test left
// no Python error pending. The tests share one interpreter, so whatever they change in it has to
// be put back.
class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::SetLogEcho(false);  // every line is checked from the log itself
    standin::ClearLog();
    controlnet::ResetCallbackErrors();  // as at a render's start
  }
  void TearDown() override {
    // This check comes before UseModule, which runs Python code of its own; an error found here
    // was therefore left by the test and not by the clean-up.
    EXPECT_FALSE(streamtest::PythonErrorPending());
    // The empty name takes the fixture directories off sys.path and forgets the loaded module, so
    // the next test imports its own module from scratch.
    UseModule("");
  }
};

// Eight arguments with the address last, at index 7. The list carries the pointer and not the
// bytes behind it, so callers keep their pixel array alive for as long as they pass the list on.
std::vector<CallbackArg> EightArgs(const void* address) {
  return {CallbackArg::Unsigned(0), CallbackArg::Signed(0),       CallbackArg::Signed(0),
          CallbackArg::Signed(1),   CallbackArg::Signed(1),       CallbackArg::Unsigned(3),
          CallbackArg::Unsigned(1), CallbackArg::Address(address)};
}

TEST_F(CallbackTest, EachArgumentKindBecomesItsPythonType) {
  UseModule("recorder");
  // Exists to supply a real, non-null address; its value is never read.
  int anchor = 0;
  // The integers sit at the ends of their ranges to catch a conversion through the wrong width or
  // sign: UINT32_MAX must arrive as 4294967295, and would arrive as -1 if it went through a signed
  // 32-bit value.
  const std::vector<CallbackArg> args = {
      CallbackArg::Text("driver \xc3\xa9"),
      CallbackArg::Text(""),
      CallbackArg::Signed(-5),
      CallbackArg::Signed(INT32_MAX),
      CallbackArg::Signed(INT32_MIN),
      CallbackArg::Unsigned(UINT32_MAX),
      CallbackArg::Flag(true),
      CallbackArg::Flag(false),
      CallbackArg::Address(&anchor),
      CallbackArg::Address(nullptr),
  };
  CallCallback("render_setup", args.data(), args.size(), controlnet::log::kStream);
  CallCallback("render_finished", nullptr, 0, controlnet::log::kStream);

  // One take returns both calls, oldest first, and empties the module's list.
  const auto calls = TakeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function, "render_setup");
  // Mirrors streamtest::Value, where the field that does not apply keeps its default: a str has
  // number 0 and an int has empty text. Python's bool is a kind of int, so TakeCalls reads a flag
  // as 1 or 0, and the type name is what tells True from 1.
  struct Want {
    const char* type;
    long long number;
    const char* text;
  };
  const Want want[] = {{"str", 0, "driver \xc3\xa9"},
                       {"str", 0, ""},
                       {"int", -5, ""},
                       {"int", INT32_MAX, ""},
                       {"int", INT32_MIN, ""},
                       {"int", UINT32_MAX, ""},
                       {"bool", 1, ""},
                       {"bool", 0, ""},
                       {"int", static_cast<long long>(reinterpret_cast<intptr_t>(&anchor)), ""},
                       {"int", 0, ""}};
  // Stops the test on a mismatch, because the loop below indexes want by the position in the
  // recorded arguments.
  ASSERT_EQ(calls[0].args.size(), sizeof want / sizeof want[0]);
  for (std::size_t i = 0; i < calls[0].args.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[0].args[i].type, want[i].type);
    EXPECT_EQ(calls[0].args[i].number, want[i].number);
    EXPECT_EQ(calls[0].args[i].text, want[i].text);
  }
  // A null argument list is a call with no arguments at all.
  EXPECT_EQ(calls[1].function, "render_finished");
  EXPECT_TRUE(calls[1].args.empty());
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(CallbackTest, FailuresLogOneLineInTheCallersFormatPerCall) {
  struct Case {
    const char* module;
    const char* function;
    const char* prefix;
    std::string line;  // empty: nothing logged
  };
  // A module that is absent and one whose body raises give the same text. Cases that differ in the
  // prefix alone show that the line follows the caller's choice.
  const Case cases[] = {
      {"", "receive_bucket", controlnet::log::kStream, QuillorError("Could not import module")},
      {"", "receive_bucket", controlnet::log::kDriver, ControlNetError("Could not import module")},
      {"broken_import", "render_setup", controlnet::log::kStream,
       QuillorError("Could not import module")},
      {"no_receive_bucket", "receive_bucket", controlnet::log::kStream,
       QuillorError("Could not find function")},
      {"no_receive_bucket", "receive_bucket", controlnet::log::kDriver,
       ControlNetError("Could not find function")},
      // What the function raises, or that it cannot be called, is not logged.
      {"raising", "receive_bucket", controlnet::log::kStream, ""},
      {"not_callable", "receive_bucket", controlnet::log::kStream, ""},
      {"exiting", "receive_bucket", controlnet::log::kStream, ""},
      {"recorder", "receive_bucket", controlnet::log::kStream, ""},
  };
  uint8_t pixel[3] = {1, 2, 3};
  const auto args = EightArgs(pixel);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + c.prefix);
    UseModule(c.module);
    // Cleared for each case, so the lines compared below come from this case's two calls.
    standin::ClearLog();
    streamtest::CapturedStderr quiet(false);  // tracebacks are checked elsewhere
    // Called twice on purpose: the log line is repeated for every failed call, so a case with a
    // line expects exactly two copies of it and a case without one expects none.
    CallCallback(c.function, args.data(), args.size(), c.prefix);
    CallCallback(c.function, args.data(), args.size(), c.prefix);
    const std::vector<std::string> expected =
        c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line, c.line};
    EXPECT_EQ(ErrorLines(), expected);
    EXPECT_TRUE(InfoLines().empty());
    // No stale error is left for the next call on this thread.
    EXPECT_FALSE(streamtest::PythonErrorPending());
  }
}

TEST_F(CallbackTest, PendingErrorsArePrintedWithTheirTracebackAndLaterCallsGoOn) {
  // One failing call and what it must leave on stderr. The traceback flag adds a check when true;
  // when false, the output is searched for the message alone.
  struct Case {
    const char* module;
    const char* function;
    const char* printed;
    bool traceback;       // raised in Python code, so with its frames
    const char* counter;  // module counter after two calls, if it has one
  };
  // PyErr_Print ends the process when the pending error is SystemExit, so for the exiting module a
  // plain use of it would stop the whole test program instead of failing one case.
  const Case cases[] = {
      {"", "receive_bucket", "ModuleNotFoundError: No module named 'mtoa_callbacks'", false,
       nullptr},
      {"broken_import", "receive_bucket", "ImportError: mtoa_callbacks is broken on purpose", true,
       nullptr},
      {"no_receive_bucket", "receive_bucket",
       "AttributeError: module 'mtoa_callbacks' has no attribute 'receive_bucket'", false, nullptr},
      {"raising", "receive_bucket", "RuntimeError: receive_bucket failed on purpose (2)", true,
       "count"},
      {"not_callable", "receive_bucket", "TypeError: 'int' object is not callable", false, nullptr},
      // sys.exit in the module must not end the renderer's process.
      {"exiting", "receive_bucket", "SystemExit: 3", true, "count"},
      {"exiting", "render_finished", "SystemExit: render_finished exits", true, "count"},
  };
  uint8_t pixel[3] = {0, 0, 0};
  const auto args = EightArgs(pixel);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + c.function);
    UseModule(c.module);
    streamtest::CapturedStderr err;
    // render_finished is a hook without arguments, so it gets a null list and a count of 0; the
    // other function here gets the eight.
    const bool no_args = std::string(c.function) == "render_finished";
    CallCallback(c.function, no_args ? nullptr : args.data(), no_args ? 0 : args.size(),
                 controlnet::log::kStream);
    CallCallback(c.function, no_args ? nullptr : args.data(), no_args ? 0 : args.size(),
                 controlnet::log::kStream);
    // Read before ModuleInt, which prints to the same stderr when its expression cannot be
    // evaluated.
    const std::string printed = err.Take();
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    if (c.traceback) {
      EXPECT_NE(printed.find("Traceback"), std::string::npos) << printed;
    }
    // A counter of 2 shows that the second call still reached the function after the first one had
    // raised.
    if (c.counter != nullptr) {
      EXPECT_EQ(streamtest::ModuleInt(c.counter), 2);
    }
  }
}

// An error raised by no Python code has no traceback: the hook is given None,
// which the traceback module formats (any other object breaks the hook).
TEST_F(CallbackTest, AMissingFunctionReachesTheModulesOwnHookWithNoneAsTraceback) {
  controlnet::ResetCallbackErrors();
  UseModule("own_excepthook");
  CallCallback("render_setup", nullptr, 0, controlnet::log::kDriver);
  // The comparison is evaluated inside the module and comes back as 1 when true, so the hook must
  // have run exactly once and recorded True. It is read into a local first so that the hook can be
  // restored before anything is checked.
  const long long hooked_with_none = streamtest::ModuleInt("hooked == [True]");
  // sys.excepthook belongs to the interpreter, not to the module, and UseModule does not touch it.
  // Without this line the module's hook would stay active for later tests.
  streamtest::RunPython("import sys\nsys.excepthook = sys.__excepthook__\n");
  EXPECT_EQ(hooked_with_none, 1);
  // The module's hook takes over the printing of the error; the driver's own log line is written
  // all the same.
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{ControlNetError("Could not find function")});
}

TEST_F(CallbackTest, EachKindOfErrorIsShownOnceARenderAndTheCallsThatRaisedAreCountedAtClose) {
  UseModule("raising_always");
  uint8_t pixel[3] = {0, 0, 0};
  const auto args = EightArgs(pixel);
  // The second pass repeats the first exactly: after ResetCallbackErrors the same errors are shown
  // again and the count starts from zero.
  for (int render = 0; render < 2; ++render) {
    SCOPED_TRACE(render);
    controlnet::ResetCallbackErrors();
    standin::ClearLog();
    streamtest::CapturedStderr err;
    CallCallback("render_setup", args.data(), args.size(), controlnet::log::kStream);
    for (int i = 0; i < 5; ++i) {
      CallCallback("receive_bucket", args.data(), args.size(), controlnet::log::kStream);
    }
    // Not the callback's: logged per call as before, shown once.
    CallCallback("no_such_function", nullptr, 0, controlnet::log::kStream);
    CallCallback("no_such_function", nullptr, 0, controlnet::log::kStream);
    // Its call of render_finished raises too and is part of the total: 1 render_setup, 5
    // receive_bucket and 1 render_finished make the 7 calls in the line expected below. The two
    // look-ups of no_such_function are left out.
    controlnet::NotifyRenderFinished();
    const std::string printed = err.Take();
    // Two tracebacks for seven raising calls, one for each distinct error. The missing function
    // adds none, since no Python code raised that error.
    EXPECT_EQ(streamtest::Count(printed, "Traceback (most recent call last)"), 2u) << printed;
    // The newlines around the text make it match a whole line of the output.
    EXPECT_EQ(streamtest::Count(printed, "\nRuntimeError: not set up\n"), 1u) << printed;
    EXPECT_EQ(streamtest::Count(printed, "\nValueError: no room for this bucket\n"), 1u) << printed;
    EXPECT_EQ(streamtest::Count(printed, "has no attribute 'no_such_function'"), 1u) << printed;
    EXPECT_EQ(ErrorLines(),
              (std::vector<std::string>{QuillorError("Could not find function"),
                                        QuillorError("Could not find function"),
                                        "[controlNet] The callback module raised in 7 calls during "
                                        "this render; the first: RuntimeError: not set up"}));
  }
  // Counted once: a second close of the same render says nothing more.
  standin::ClearLog();
  // With this module the closing hook raises nothing, so an error line after this close could come
  // only from a count kept over from the render before.
  UseModule("quiet");
  controlnet::NotifyRenderFinished();
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(CallbackTest, AnArgumentThatCannotBeMadeStopsTheCall) {
  UseModule("recorder");
  // Null and bytes that are not UTF-8 (0xff never occurs in it) both fail to become a str. The
  // cast gives the two list elements one type, without which the loop would not compile.
  for (const char* bad_text : {static_cast<const char*>(nullptr), "\xff\xfe not UTF-8"}) {
    standin::ClearLog();
    streamtest::CapturedStderr quiet(false);
    // The bad text stands in the middle, so the failure comes when one argument has already been
    // made and another is still to come.
    const CallbackArg args[] = {CallbackArg::Signed(1), CallbackArg::Text(bad_text),
                                CallbackArg::Signed(2)};
    CallCallback("render_setup", args, 3, controlnet::log::kDriver);
    EXPECT_EQ(ErrorLines(),
              std::vector<std::string>{ControlNetError("Could not create the arguments")});
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_FALSE(streamtest::PythonErrorPending());
  }
}

// Reference counts seen from the test, which holds its own references while
// it looks.
struct Counts {
  // Both are -1 when the module is not loaded; function is 0 when the module has no such
  // attribute.
  Py_ssize_t module, function;
};

// The module pointer is borrowed and adds nothing to its count. The function is held by a new
// reference, which is subtracted again: a function referred to by its module alone counts 2 while
// held and is reported as 1.
Counts CountsOf(const char* function) {
  GilGuard gil;
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "mtoa_callbacks");
  if (module == nullptr) return {-1, -1};
  Ref held(PyObject_GetAttrString(module, function));
  // The failed look-up sets an AttributeError, which would otherwise stay pending and fail the
  // check in TearDown.
  if (!held) PyErr_Clear();
  return {Py_REFCNT(module), held ? Py_REFCNT(held.get()) - 1 : 0};
}

// UseModule only makes the module findable. Importing it first puts it into sys.modules, so that
// CountsOf has something to count before the call under test.
void ImportNow() { streamtest::RunPython("import mtoa_callbacks\n"); }

TEST_F(CallbackTest, NoReferenceIsHeldAfterACall) {
  UseModule("quiet");
  ImportNow();
  uint8_t pixel[3] = {0, 0, 0};
  const auto args = EightArgs(pixel);
  // Counts are compared before and after, since their absolute values depend on what else in the
  // interpreter refers to the objects.
  const Counts before = CountsOf("receive_bucket");
  CallCallback("receive_bucket", args.data(), args.size(), controlnet::log::kStream);
  const Counts after = CountsOf("receive_bucket");
  EXPECT_EQ(after.module, before.module);
  EXPECT_EQ(after.function, before.function);
  // The result the function returned has been let go.
  EXPECT_EQ(streamtest::ModuleInt("last_result() is None"), 1);

  // A failed look-up releases the module it imported.
  UseModule("no_receive_bucket");
  ImportNow();
  const Counts module_before = CountsOf("receive_bucket");
  {
    streamtest::CapturedStderr quiet(false);
    CallCallback("receive_bucket", args.data(), args.size(), controlnet::log::kStream);
  }
  // The function is absent here, so the module's count is the one that can show a leak.
  EXPECT_EQ(CountsOf("receive_bucket").module, module_before.module);
}

TEST_F(CallbackTest, ManyCallsOnEveryPathLeaveNothingBehind) {
  uint8_t pixel[3] = {0, 0, 0};
  const auto args = EightArgs(pixel);
  // 1 << 20 lies beyond CPython's cache of small integers, so a new object is made for it and a
  // leaked one would show in the block count.
  const CallbackArg setup[] = {CallbackArg::Text("driver"), CallbackArg::Text("camera"),
                               CallbackArg::Signed(1 << 20), CallbackArg::Flag(true)};
  // Modules that keep nothing themselves; each round also looks up a
  // function that is not there.
  for (const char* module : {"quiet", "raising", ""}) {
    SCOPED_TRACE(module);
    UseModule(module);
    // The output is discarded, not captured: a StringIO would keep the printed text inside the
    // interpreter whose memory is being measured.
    streamtest::CapturedStderr quiet(false);
    auto round = [&] {
      CallCallback("receive_bucket", args.data(), args.size(), controlnet::log::kStream);
      CallCallback("render_setup", setup, 4, controlnet::log::kStream);
      CallCallback("render_finished", nullptr, 0, controlnet::log::kStream);
      CallCallback("no_such_function", nullptr, 0, controlnet::log::kStream);
    };
    // The interpreter's own caches (imports, attribute-error hints) fill up
    // over the first rounds.
    for (int i = 0; i < 200; ++i) round();
    // Those caches can still take a few hundred blocks in one later window,
    // but settle; a leak of even one object per round shows in every window
    // as at least 400, so the quietest window tells.
    long long quietest = std::numeric_limits<long long>::max();
    for (int window = 0; window < 3; ++window) {
      // A failed measurement returns -1 and leaves its error pending, so two failures, whose
      // difference would be 0, are still caught in TearDown.
      const long long before = streamtest::PythonAllocatedBlocks();
      for (int i = 0; i < 400; ++i) round();
      quietest = std::min(quietest, streamtest::PythonAllocatedBlocks() - before);
    }
    EXPECT_LT(quietest, 200);
  }
}

TEST_F(CallbackTest, RenderFinishedIsCalledWithNoArgumentsAfterTheCloseLine) {
  UseModule("recorder");
  controlnet::NotifyRenderFinished();
  // Comparing the whole list fixes the order as well: the close line is logged before the module
  // is called.
  EXPECT_EQ(InfoLines(), (std::vector<std::string>{"[quillor_disp] driver_close",
                                                   "[test] render_finished called"}));
  const auto calls = TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, "render_finished");
  EXPECT_TRUE(calls[0].args.empty());

  // Without a module the close line is still logged, then the failure.
  UseModule("");
  standin::ClearLog();
  {
    streamtest::CapturedStderr quiet(false);
    controlnet::NotifyRenderFinished();
  }
  EXPECT_EQ(InfoLines(), std::vector<std::string>{"[quillor_disp] driver_close"});
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{QuillorError("Could not import module")});
}

TEST_F(CallbackTest, AModuleThatBecomesImportableIsUsedFromTheNextCall) {
  UseModule("");
  {
    streamtest::CapturedStderr quiet(false);
    CallCallback("render_finished", nullptr, 0, controlnet::log::kStream);
  }
  EXPECT_EQ(ErrorLines().size(), 1u);
  UseModule("recorder");
  CallCallback("render_finished", nullptr, 0, controlnet::log::kStream);
  // The log is not cleared in between, so a count that stays at 1 means the second call added no
  // error. A failed import must not be remembered.
  EXPECT_EQ(ErrorLines().size(), 1u);
  EXPECT_EQ(TakeCalls().size(), 1u);
}

TEST_F(CallbackTest, AModuleStillBeingImportedByAnotherThreadIsWaitedFor) {
  UseModule("");
  // The module's body is still running in a Python thread when the call
  // comes: found in sys.modules, it has no render_finished yet.
  RunPython(R"(
import os, sys, tempfile, threading
slow_dir = tempfile.mkdtemp()
with open(os.path.join(slow_dir, 'mtoa_callbacks.py'), 'w') as f:
    f.write('import time\n'
            'import slow_import_gate\n'
            'slow_import_gate.started.set()\n'
            'time.sleep(0.3)\n'
            'calls = []\n'
            'def render_finished():\n'
            '    calls.append("render_finished")\n')
sys.path.insert(0, slow_dir)
gate = type(sys)('slow_import_gate')
gate.started = threading.Event()
sys.modules['slow_import_gate'] = gate
importer = threading.Thread(target=__import__, args=('mtoa_callbacks',))
importer.start()
gate.started.wait(10)
)");
  // The started event guarantees that the module's body is running, and its sleep of 0.3 s lets
  // this call arrive before render_finished is defined. Taking the module straight from
  // sys.modules would log a missing function.
  CallCallback("render_finished", nullptr, 0, controlnet::log::kStream);
  EXPECT_TRUE(ErrorLines().empty());
  // A failed assert makes the script return non-zero, which RunPython reports as a test failure.
  // The temporary directory lies outside the fixture root, so UseModule would not take it off
  // sys.path; that is done here.
  RunPython(R"(
importer.join()
assert sys.modules['mtoa_callbacks'].calls == ['render_finished']
sys.path.remove(slow_dir)
del sys.modules['slow_import_gate']
)");
}

TEST(PythonHost, HelpersLeaveARunningInterpreterAloneAndEditThePath) {
  {
    standin::PythonInterpreter interpreter;  // the test program already started it
    EXPECT_FALSE(interpreter.started_here());
  }
  // Checked after the scope above has closed, so the destructor has run and must have left the
  // interpreter up.
  ASSERT_TRUE(Py_IsInitialized());
  const std::string dir = streamtest::FixtureRoot() + "/recorder";
  std::string error;
  ASSERT_TRUE(standin::PrependPythonPath(dir, &error)) << error;
  ASSERT_TRUE(standin::PrependPythonPath(dir, &error)) << error;  // still once
  {
    GilGuard gil;
    // PySys_GetObject and PyList_GetItem return borrowed references; the string made here is
    // owned, and Ref releases it.
    PyObject* path = PySys_GetObject("path");
    Ref entry(PyUnicode_FromString(dir.c_str()));
    EXPECT_EQ(PySequence_Count(path, entry.get()), 1);
    EXPECT_EQ(PyObject_RichCompareBool(PyList_GetItem(path, 0), entry.get(), Py_EQ), 1);
  }
  // Loads the module so that the first ForgetPythonModule has something to remove; the second
  // finds it gone and must succeed as well.
  ImportNow();
  EXPECT_TRUE(standin::ForgetPythonModule("mtoa_callbacks", &error)) << error;
  EXPECT_TRUE(standin::ForgetPythonModule("mtoa_callbacks", &error)) << error;  // not there: fine
  {
    GilGuard gil;
    EXPECT_EQ(PyDict_GetItemString(PyImport_GetModuleDict(), "mtoa_callbacks"), nullptr);
  }
  // This test does not use the CallbackTest fixture, so it takes its directory off sys.path
  // itself.
  UseModule("");
}

// A render whose module sleeps in one hook, with the watch's while set (null:
// unset); the warning lines it left.
std::vector<std::string> RenderSleepingIn(const char* hook, double seconds, const char* setting) {
  UseModule("sleeping");
  // Set after UseModule, which forgets the loaded module and with it the values of an earlier
  // render. The calls below then find this same module in sys.modules.
  RunPython(std::string("import mtoa_callbacks as m\nm.SLEEP_IN = '") + hook +
            "'\nm.SLEEP_SECONDS = " + std::to_string(seconds) + "\n");
  if (setting != nullptr) {
    setenv(controlnet::kHookWarningVariable, setting, 1);
  } else {
    // Removes a value inherited from the environment or an earlier case, so that the default
    // applies.
    unsetenv(controlnet::kHookWarningVariable);
  }
  controlnet::RenderSetup setup{"driver", "persp", 1, 1, 3, false, 1, AtBBox2(0, 0, 0, 0)};
  uint8_t pixel[3] = {0, 0, 0};
  // One render in small, passing through setup, one image of a single pixel and the close, so
  // whichever hook was chosen to sleep is reached.
  controlnet::SendRenderSetup(setup);
  controlnet::SendImage({1, 0, 0, 1, 1, 3, controlnet::PassKind::Beauty, pixel},
                        controlnet::log::kStream);
  controlnet::NotifyRenderFinished();
  // The environment belongs to the whole process, so the setting is removed before later tests
  // run.
  unsetenv(controlnet::kHookWarningVariable);
  return standin::LogTexts(standin::LogLevel::Warning);
}

// Adds the hook's name as a parameter to the fixture, so every hook starts with an empty log.
class HookWatchTest : public CallbackTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HookWatchTest, AHookThatHasNotReturnedIsNamedInAWarningAgainWhileItLasts) {
  if (!controlnet::kHookWatchBuilt) GTEST_SKIP() << "no hook watch in this build (hook_watch.h)";
  const std::string hook = GetParam();
  // The second warning is due at 0.5 s and the hook sleeps for 1.3 s, which leaves 0.8 s of slack
  // on a slow machine. Later warnings may follow, so their number is left open.
  const std::vector<std::string> warnings = RenderSleepingIn(hook.c_str(), 1.3, "0.25");
  const std::string line = "[quillor_disp] mtoa_callbacks." + hook + " has not returned after ";
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], line + "0.25 s; the render waits for it");
  EXPECT_EQ(warnings[1], line + "0.5 s; the render waits for it");
  // rfind with position 0 can match only at the start, so this is a prefix test: every warning
  // must name the chosen hook, and the two that do not sleep must cause none.
  for (const std::string& warning : warnings) EXPECT_EQ(warning.rfind(line, 0), 0u) << warning;
  EXPECT_TRUE(ErrorLines().empty());
}

INSTANTIATE_TEST_SUITE_P(EachHook, HookWatchTest,
                         ::testing::Values("render_setup", "receive_bucket", "render_finished"));

TEST_F(CallbackTest, TheWatchWaitsAMinuteUnlessSetAndSaysWhatItCannotRead) {
  if (!controlnet::kHookWatchBuilt) GTEST_SKIP() << "no hook watch in this build (hook_watch.h)";
  EXPECT_EQ(controlnet::kDefaultHookWarningSeconds, 60.0);
  // A sleep of 0.4 s is far below the 60 s default, so no warning may appear.
  EXPECT_EQ(RenderSleepingIn("render_setup", 0.4, nullptr), std::vector<std::string>{});
  // An unreadable setting falls back to 60 s and is reported once, although the render calls
  // several hooks; the 0.4 s sleep again adds no warning of its own.
  EXPECT_EQ(RenderSleepingIn("render_setup", 0.4, "soon"),
            std::vector<std::string>{"[quillor_disp] CONTROLNET_HOOK_WARNING_SECONDS=\"soon\" is "
                                     "not a number of seconds above 0; a hook is warned of after "
                                     "60 s"});
}

}  // namespace
