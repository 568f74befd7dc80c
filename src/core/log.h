// The process-wide logger: one line per call to stderr, each starting with
// the local date and time ("2006/01/02 15:04:05 "). Tags such as "[schema]"
// are part of the message.
#pragma once

#include <fmt/core.h>

#include <string_view>

namespace lm {

void LogLine(std::string_view message);
[[noreturn]] void FatalLine(std::string_view message);  // logs, then exit(1)

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture the log through a sink; nullptr restores stderr.
using LogSink = void (*)(std::string_view line, void* ctx);
void SetLogSink(LogSink sink, void* ctx);

}  // namespace lm
