// The renderer log: printf-style lines, echoed to standard error with a level
// tag and kept in memory so tests can read them back exactly.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "standin/internal.h"

namespace standin {
namespace {

// Keeps a render that logs every bucket from growing the log without bound.
constexpr std::size_t kMaxKeptLines = 1000000;

// The echo settings affect standard error only; lines are kept whatever they say. The one mutex
// covers both, so kept and echoed lines come in the same order.
struct LogState {
  std::mutex mutex;
  std::vector<LogLine> lines;
  bool echo = true;
  LogLevel echo_level = LogLevel::Info;
};

LogState& State() {
  static auto* state = new LogState();
  return *state;
}

const char* Tag(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "INFO   ";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR  ";
  }
  return "";
}

// Formats in two passes, first measuring, then writing. The measuring pass works on a copy because
// vsnprintf uses up the va_list it is given. If measuring fails, the raw format string is returned
// instead.
std::string Format(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed < 0) return std::string(format);
  std::string text(static_cast<std::size_t>(needed), '\0');
  // The size passed counts the terminator: "%d%%" with 50 measures 3, so 4 is passed and the final
  // null lands on the string's own.
  std::vsnprintf(&text[0], text.size() + 1, format, args);
  return text;
}

}  // namespace

namespace detail {

void Log(LogLevel level, const std::string& text) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Once the limit is reached, new lines are no longer kept but can still be echoed; ClearLog
  // makes room again.
  if (state.lines.size() < kMaxKeptLines) state.lines.push_back({level, text});
  if (state.echo && static_cast<int>(level) >= static_cast<int>(state.echo_level)) {
    std::fprintf(stderr, "%s | %s\n", Tag(level), text.c_str());
  }
}

}  // namespace detail

std::vector<LogLine> LogLines() {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.lines;
}

std::vector<std::string> LogTexts(LogLevel level) {
  std::vector<std::string> texts;
  // Walks the copy LogLines returns. LogLines takes the mutex itself, so holding it here as well
  // would deadlock.
  for (const LogLine& line : LogLines()) {
    if (line.level == level) texts.push_back(line.text);
  }
  return texts;
}

void ClearLog() {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.lines.clear();
}

void SetLogEchoLevel(LogLevel level) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.echo_level = level;
}

void SetLogEcho(bool on) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.echo = on;
}

}  // namespace standin

namespace {

// Formatting finishes before Log takes the mutex, so slow formatting does not hold up other
// threads. The caller keeps charge of va_start and va_end.
void LogMessage(standin::LogLevel level, const char* format, va_list args) {
  standin::detail::Log(level, standin::Format(format, args));
}

}  // namespace

extern "C" void AiMsgInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessage(standin::LogLevel::Info, format, args);
  va_end(args);
}

extern "C" void AiMsgWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessage(standin::LogLevel::Warning, format, args);
  va_end(args);
}

extern "C" void AiMsgError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessage(standin::LogLevel::Error, format, args);
  va_end(args);
}
