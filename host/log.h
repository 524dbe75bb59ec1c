// The driver's voice in the renderer's log: every line it writes starts with
// one of two tags, followed by a space and the message.
#pragma once

namespace controlnet {
namespace log {

// Render start, the buckets and the hand-overs to Python. Its text is the
// renderer-facing tag the streaming lines have always carried, not this
// project's name: logs and the tools that read them grep for it, so it stays
// as it is.
constexpr const char kStream[] = "[quillor_disp]";
// The node, its beauty frame and the close-time images.
constexpr const char kDriver[] = "[controlNet]";

// "<tag> <message>" as an error, a warning or an information line of the
// renderer's log.
void Error(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Warning(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Info(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace log
}  // namespace controlnet
