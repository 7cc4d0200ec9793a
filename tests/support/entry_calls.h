// Calling any of the 68 table entries from argument words, for the suites that sweep the whole list:
// one record per function, with its parameter count, which parameters are pointers, a call through a
// table, and what each word becomes once it is a parameter of that type.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cryptoki.h"

template <typename T>
inline T FromWord(uintptr_t word) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(word);
  } else {
    return static_cast<T>(word);
  }
}

template <typename T>
inline uintptr_t ToWord(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<uintptr_t>(value);
  }
}

template <typename Entry>
struct Signature;

template <typename... Parameters>
struct Signature<CK_RV(CK_CALL*)(Parameters...)> {
  using Entry = CK_RV(CK_CALL*)(Parameters...);
  static constexpr unsigned kCount = sizeof...(Parameters);
  static constexpr bool kPointer[sizeof...(Parameters) + 1] = {std::is_pointer_v<Parameters>..., false};

  static CK_RV Call(Entry entry, const uintptr_t* words) {
    return CallWith(entry, words, std::index_sequence_for<Parameters...>());
  }

  // The word as the callee sees it once it has become a parameter (a CK_BBOOL keeps its low byte).
  static void Normalize(uintptr_t* words) {
    unsigned i = 0;
    ((words[i] = ToWord(FromWord<Parameters>(words[i])), ++i), ...);
  }

 private:
  template <size_t... I>
  static CK_RV CallWith(Entry entry, const uintptr_t* words, std::index_sequence<I...>) {
    return entry(FromWord<Parameters>(words[I])...);
  }
};

struct CryptokiFunction {
  unsigned index;
  const char* name;
  bool forwarded;
  // Forwarded, or an override that passes the call on unchanged while no context login is due: with
  // nothing marked and a failing init, the token sees only the call itself.
  bool passesUnmarked;
  unsigned parameterCount;
  const bool* pointerParameter;
  CK_RV (*call)(const CK_FUNCTION_LIST* table, const uintptr_t* words);
  void (*normalize)(uintptr_t* words);
};

#define FUNCTION_RECORD(index, name, handling, params, args)                         \
  {index,                                                                            \
   #name,                                                                            \
   CRYPTOKI_IS_FORWARDED(handling) != 0,                                             \
   CRYPTOKI_IS_FORWARDED(handling) != 0 || CRYPTOKI_IS_CONTEXT_LOGIN(handling) != 0, \
   Signature<decltype(CK_FUNCTION_LIST::name)>::kCount,                              \
   Signature<decltype(CK_FUNCTION_LIST::name)>::kPointer,                            \
   [](const CK_FUNCTION_LIST* table, const uintptr_t* words) {                       \
     return Signature<decltype(CK_FUNCTION_LIST::name)>::Call(table->name, words);   \
   },                                                                                \
   &Signature<decltype(CK_FUNCTION_LIST::name)>::Normalize},
inline const CryptokiFunction kFunctions[] = {CRYPTOKI_FUNCTIONS(FUNCTION_RECORD)};
#undef FUNCTION_RECORD

// A word for each argument, distinct per function and per position; on 64-bit hosts the upper half
// is used as well, so that a narrowing on the way shows.
inline uintptr_t ArgumentWord(unsigned index, unsigned position) {
  uint64_t word =
    (uint64_t{0x40u + position} << 24) | (uint64_t{index} << 16) | 0xC300u | (0x80u + position * 8 + (index & 7));
  if (sizeof(uintptr_t) > 4) word |= uint64_t{0x7E0u + position} << 40;
  return static_cast<uintptr_t>(word);
}

// The 68 names in table order, and in ascending byte order (upper-case letters before lower-case
// ones), the order of an export table.
inline std::vector<std::string> FunctionNames() {
  std::vector<std::string> names;
  for (const CryptokiFunction& function : kFunctions) names.push_back(function.name);
  return names;
}

inline std::vector<std::string> FunctionNamesInByteOrder() {
  std::vector<std::string> names = FunctionNames();
  std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes
  return names;
}
