// Interned renderer strings: one stable pointer per distinct text.
#include <mutex>
#include <string>
#include <unordered_set>

#include "standin/internal.h"

namespace {

std::mutex& StringMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_set<std::string>& StringTable() {
  static auto* table = new std::unordered_set<std::string>();  // lives until exit
  return *table;
}

}  // namespace

extern "C" const char* AiCreateAtStringData_private(const char* text) {
  if (text == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(StringMutex());
  return StringTable().emplace(text).first->c_str();
}
