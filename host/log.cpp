/*
 * Each call formats its whole message first, then passes it with its tag to the renderer's log at
 * its own severity.
 */
#include "host/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/renderer.h"

namespace controlnet {
namespace log {
namespace {

std::string Format(const char* format, va_list args) {
  // Measuring uses up a va_list, so it gets a copy and `args` stays fresh for the writing pass.
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return std::string();
  std::string text(static_cast<std::size_t>(length), '\0');
  // The size counts the terminator: "%d" with 42 measures 2 and writes 3 bytes, the last over the
  // string's own null.
  std::vsnprintf(&text[0], text.size() + 1, format, args);
  return text;
}

}  // namespace

void Error(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  // The text goes in as an argument, so a percent sign in it is not formatted again.
  AiMsgError("%s %s", tag, text.c_str());
}

void Warning(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  AiMsgWarning("%s %s", tag, text.c_str());
}

void Info(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  AiMsgInfo("%s %s", tag, text.c_str());
}

}  // namespace log
}  // namespace controlnet
