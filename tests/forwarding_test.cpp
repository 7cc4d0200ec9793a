// The wrapper's function table and the pass-through: every forwarded entry reaches the same entry of
// the token module's table with the caller's own argument words and returns the token's answer as it
// is; the three functions answered here (C_GetFunctionList, C_GetInfo, C_SeedRandom); and every
// function answering CKR_CRYPTOKI_NOT_INITIALIZED while there is no token table.
//
// Where the expectation does not depend on the wrapper, a case runs on the direct route (the fake
// token's own table) as well, and the two routes must agree.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/entry_calls.h"
#include "tests/support/fixtures.h"

namespace {

// What a forwarded function's token entry answers in the generic case: recognisably its own.
CK_RV ScriptedResult(unsigned index) { return 0x80000000UL + index; }

// ---- Every forwarded entry ----

struct ObservedCall {
  CK_RV rv = 0;
  unsigned callsLogged = 0;
  unsigned index = 0;
  unsigned table = 0;
  unsigned argumentCount = 0;
  uintptr_t arguments[kFakeMaxArguments] = {};
};

// Calls each forwarded function once on the route with its own argument words and a scripted
// result, and records what the token module saw.
std::vector<ObservedCall> CallEveryForwardedFunction(Route route) {
  std::vector<ObservedCall> observed(CRYPTOKI_FUNCTION_COUNT);
  Scenario scenario(route);
  FakeTokenControl* token = scenario.token();
  EXPECT_NE(token, nullptr);
  if (token == nullptr) return observed;
  EXPECT_CKR(scenario.Initialize(), CKR_OK);
  for (const CryptokiFunction& function : kFunctions) {
    if (!function.passesUnmarked) continue;
    uintptr_t words[kFakeMaxArguments] = {};
    for (unsigned p = 0; p < function.parameterCount; ++p) words[p] = ArgumentWord(function.index, p);
    PushResult(token, function.index, ScriptedResult(function.index));
    unsigned mark = token->logCount;

    ObservedCall& call = observed[function.index];
    call.rv = function.call(scenario.functions(), words);
    call.callsLogged = token->logCount - mark;
    if (call.callsLogged > 0) {
      const FakeCall& logged = token->log[mark];
      call.index = logged.index;
      call.table = logged.table;
      call.argumentCount = logged.argumentCount;
      memcpy(call.arguments, logged.arguments, sizeof call.arguments);
    }
  }
  return observed;
}

// The list itself: exactly these twelve have behaviour of their own, and these fourteen forward
// unchanged while no context login is due, so the generic cases below cover every other entry, and
// these fourteen on their unmarked path.
TEST(ForwardingList, TwelveFunctionsHaveBehaviourOfTheirOwnFourteenLogInForTheKeyAndTheRestAreForwarded) {
  const std::set<std::string> kOwn = {
    "C_Initialize", "C_Finalize", "C_GetInfo",      "C_GetFunctionList", "C_OpenSession",       "C_CloseAllSessions",
    "C_InitToken",  "C_Login",    "C_CreateObject", "C_DestroyObject",   "C_SetAttributeValue", "C_SeedRandom"};
  const std::set<std::string> kContextLogin = {"C_CloseSession",      "C_SignInit",           "C_Sign",
                                               "C_SignUpdate",        "C_SignFinal",          "C_SignRecoverInit",
                                               "C_SignRecover",       "C_DecryptInit",        "C_Decrypt",
                                               "C_DecryptUpdate",     "C_DecryptFinal",       "C_DecryptDigestUpdate",
                                               "C_SignEncryptUpdate", "C_DecryptVerifyUpdate"};
  std::set<std::string> own;
  std::set<std::string> contextLogin;
  unsigned forwarded = 0;
  for (const CryptokiFunction& function : kFunctions) {
    if (function.forwarded) {
      ++forwarded;
    } else if (function.passesUnmarked) {
      contextLogin.insert(function.name);
    } else {
      own.insert(function.name);
    }
  }
  EXPECT_EQ(own, kOwn);
  EXPECT_EQ(contextLogin, kContextLogin);
  EXPECT_EQ(forwarded, 42u);
}

// Each forwarded entry: one call of the same index in the token's table, the same argument words in
// the same order, the token's result unchanged. The direct route shows what the token sees without us.
TEST(Forwarding, EveryForwardedEntryReachesTheSameTokenEntryWithTheSameArgumentsAndResult) {
  std::vector<ObservedCall> direct = CallEveryForwardedFunction(Route::kDirect);
  std::vector<ObservedCall> wrapper = CallEveryForwardedFunction(Route::kWrapper);
  for (const CryptokiFunction& function : kFunctions) {
    if (!function.passesUnmarked) continue;
    SCOPED_TRACE(function.name);
    uintptr_t expected[kFakeMaxArguments] = {};
    for (unsigned p = 0; p < function.parameterCount; ++p) expected[p] = ArgumentWord(function.index, p);
    function.normalize(expected);
    for (const ObservedCall* call : {&direct[function.index], &wrapper[function.index]}) {
      SCOPED_TRACE(call == &direct[function.index] ? "direct" : "through the wrapper");
      EXPECT_CKR(call->rv, ScriptedResult(function.index));
      ASSERT_EQ(call->callsLogged, 1u) << "the token module sees exactly one call";
      EXPECT_EQ(call->index, function.index);
      EXPECT_EQ(call->table, 0u);
      ASSERT_EQ(call->argumentCount, function.parameterCount);
      for (unsigned p = 0; p < function.parameterCount; ++p) {
        EXPECT_EQ(call->arguments[p], expected[p]) << "argument " << p;
      }
    }
  }
}

// ---- Not initialized ----

struct NotInitializedState {
  const char* name;
  TokenFile token;
  bool directToo;  // the fake token answers the same by itself in this state
  void (*prepare)(Scenario& scenario);
};

const NotInitializedState kNotInitializedStates[] = {
  {"BeforeInitialize", TokenFile::kFake, true, [](Scenario&) {}},
  {"AfterLoadFailed", TokenFile::kNullTable, false,
   [](Scenario& scenario) { EXPECT_CKR(scenario.Initialize(), CKR_GENERAL_ERROR); }},
  {"AfterTokenRejectedInitialize", TokenFile::kFake, true,
   [](Scenario& scenario) {
     PushResult(scenario.token(), fn::C_Initialize, CKR_CANT_LOCK);
     EXPECT_CKR(scenario.Initialize(), CKR_CANT_LOCK);
   }},
  {"AfterFinalize", TokenFile::kFake, true,
   [](Scenario& scenario) {
     EXPECT_CKR(scenario.Initialize(), CKR_OK);
     EXPECT_CKR(scenario.Finalize(), CKR_OK);
   }},
  {"AfterTokenTableLackedAnEntryWeCall", TokenFile::kFake, false,
   [](Scenario& scenario) {
     scenario.token()->nullEntries[fn::C_GetSessionInfo] = true;
     EXPECT_CKR(scenario.Initialize(), CKR_GENERAL_ERROR);
   }},
  {"AfterSecondFinalize", TokenFile::kFake, true,
   [](Scenario& scenario) {
     EXPECT_CKR(scenario.Initialize(), CKR_OK);
     EXPECT_CKR(scenario.Finalize(), CKR_OK);
     EXPECT_CKR(scenario.Finalize(), CKR_CRYPTOKI_NOT_INITIALIZED);
   }},
};

void PrintTo(const NotInitializedState& state, std::ostream* os) { *os << state.name; }

class NotInitialized : public testing::TestWithParam<NotInitializedState> {};

INSTANTIATE_TEST_SUITE_P(States, NotInitialized, testing::ValuesIn(kNotInitializedStates),
                         [](const testing::TestParamInfo<NotInitializedState>& info) { return info.param.name; });

// Calls every function but C_Initialize and C_GetFunctionList with pointers into a patterned
// buffer; returns the results by index.
std::vector<CK_RV> CallEveryFunctionButTheTwo(Scenario& scenario, unsigned char* scratch) {
  std::vector<CK_RV> results(CRYPTOKI_FUNCTION_COUNT, CKR_OK);
  for (const CryptokiFunction& function : kFunctions) {
    if (function.index == fn::C_Initialize || function.index == fn::C_GetFunctionList) continue;
    uintptr_t words[kFakeMaxArguments] = {};
    for (unsigned p = 0; p < function.parameterCount; ++p) {
      words[p] = function.pointerParameter[p] ? reinterpret_cast<uintptr_t>(scratch) : ArgumentWord(function.index, p);
    }
    results[function.index] = function.call(scenario.functions(), words);
  }
  return results;
}

// Every function but the two answers CKR_CRYPTOKI_NOT_INITIALIZED without reaching the token
// module and without touching what its pointers designate.
TEST_P(NotInitialized, EveryFunctionButInitializeAndGetFunctionListAnswersNotInitialized) {
  const NotInitializedState& state = GetParam();
  const size_t kScratchSize = 512;
  alignas(16) unsigned char scratch[kScratchSize];
  memset(scratch, 0xA5, sizeof scratch);

  ScenarioOptions options;
  options.token = state.token;
  Scenario scenario(options);
  ASSERT_NE(scenario.token(), nullptr);
  state.prepare(scenario);
  unsigned mark = scenario.token()->logCount;

  std::vector<CK_RV> wrapper = CallEveryFunctionButTheTwo(scenario, scratch);
  EXPECT_EQ(scenario.token()->logCount, mark) << "reached the token module:\n" << DescribeLog(scenario.token());
  for (size_t i = 0; i < kScratchSize; ++i) ASSERT_EQ(scratch[i], 0xA5) << "byte " << i << " written";

  std::vector<CK_RV> direct;
  if (state.directToo) {
    Scenario directScenario(Route::kDirect);
    state.prepare(directScenario);
    direct = CallEveryFunctionButTheTwo(directScenario, scratch);
  }
  for (const CryptokiFunction& function : kFunctions) {
    if (function.index == fn::C_Initialize || function.index == fn::C_GetFunctionList) continue;
    EXPECT_CKR(wrapper[function.index], CKR_CRYPTOKI_NOT_INITIALIZED) << function.name;
    if (state.directToo) {
      EXPECT_EQ(direct[function.index], wrapper[function.index]) << function.name << " direct";
    }
  }
}

// ---- A token module whose table has NULL entries ----

// Entries the wrapper itself calls: without one of them it cannot stand on the token module at all.
const unsigned kEntriesWeCall[] = {fn::C_Initialize, fn::C_Finalize,    fn::C_GetSessionInfo, fn::C_GetTokenInfo,
                                   fn::C_Login,      fn::C_OpenSession, fn::C_CloseSession,   fn::C_CloseAllSessions};

// Any other NULL entry answers CKR_FUNCTION_NOT_SUPPORTED, where the token module's own answer would be.
// A token module whose table has every forwarded entry NULL but those the wrapper calls itself.
class NullTokenEntries : public InitializedTest<> {
 protected:
  void BeforeInitialize() override {
    for (const CryptokiFunction& function : kFunctions) {
      if (function.passesUnmarked && weCall.count(function.index) == 0) token->nullEntries[function.index] = true;
    }
  }

  const std::set<unsigned> weCall{std::begin(kEntriesWeCall), std::end(kEntriesWeCall)};
};

TEST_F(NullTokenEntries, EveryForwardedFunctionAnswersNotSupportedWithoutCrashing) {
  alignas(16) unsigned char scratch[512];
  memset(scratch, 0xA5, sizeof scratch);
  unsigned mark = token->logCount;
  for (const CryptokiFunction& function : kFunctions) {
    if (!function.passesUnmarked || weCall.count(function.index) != 0) continue;
    uintptr_t words[kFakeMaxArguments] = {};
    for (unsigned p = 0; p < function.parameterCount; ++p) {
      words[p] = function.pointerParameter[p] ? reinterpret_cast<uintptr_t>(scratch) : ArgumentWord(function.index, p);
    }
    EXPECT_CKR(function.call(f, words), CKR_FUNCTION_NOT_SUPPORTED) << function.name;
  }
  EXPECT_EQ(token->logCount, mark) << DescribeLog(token);
  for (size_t i = 0; i < sizeof scratch; ++i) ASSERT_EQ(scratch[i], 0xA5) << "byte " << i << " written";
  // The entries that are there still reach the token module.
  CK_ULONG count = 0;
  token->nullEntries[fn::C_GetSlotList] = false;
  EXPECT_CKR(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_FUNCTION_NOT_SUPPORTED)
    << "the table was taken at C_Initialize";
  EXPECT_CKR(scenario().Finalize(), CKR_OK);
  ASSERT_CKR(scenario().Initialize(), CKR_OK);
  EXPECT_CKR(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK) << "a new cycle takes it anew";
}

// Our own functions call the token module through the same table: a missing entry there is the same
// answer, never a jump to address 0.
struct OwnCallCase {
  const char* name;
  unsigned nullEntry;
  CK_RV expected;
  CK_RV (*call)(Scenario& scenario);
};

const OwnCallCase kOwnCallCases[] = {
  {"GetInfo", fn::C_GetInfo, CKR_FUNCTION_NOT_SUPPORTED,
   [](Scenario& scenario) {
     CK_INFO info;
     memset(&info, 0xC5, sizeof info);
     CK_RV rv = scenario.functions()->C_GetInfo(&info);
     for (size_t i = 0; i < sizeof info; ++i) EXPECT_EQ(reinterpret_cast<unsigned char*>(&info)[i], 0xC5) << i;
     return rv;
   }},
  // On a read-only session the login step has nothing to do and the call goes on to the token's entry.
  {"CreateObject", fn::C_CreateObject, CKR_FUNCTION_NOT_SUPPORTED,
   [](Scenario& scenario) {
     DataObjectTemplate object(false, false);
     CK_OBJECT_HANDLE handle = 0;
     return scenario.functions()->C_CreateObject(scenario.OpenSession(kSlotOne, kRoSession), object.attributes(),
                                                 object.count(), &handle);
   }},
  {"DestroyObject", fn::C_DestroyObject, CKR_FUNCTION_NOT_SUPPORTED,
   [](Scenario& scenario) {
     return scenario.functions()->C_DestroyObject(scenario.OpenSession(kSlotOne, kRoSession), 1);
   }},
  {"SetAttributeValue", fn::C_SetAttributeValue, CKR_FUNCTION_NOT_SUPPORTED,
   [](Scenario& scenario) {
     DataObjectTemplate object(false, false);
     return scenario.functions()->C_SetAttributeValue(scenario.OpenSession(kSlotOne, kRoSession), 1,
                                                      object.attributes(), object.count());
   }},
  {"InitToken", fn::C_InitToken, CKR_FUNCTION_NOT_SUPPORTED,
   [](Scenario& scenario) {
     scenario.OpenSession(kSlotOne);
     CK_UTF8CHAR label[32];
     memset(label, ' ', sizeof label);
     return scenario.functions()->C_InitToken(kSlotTwo, nullptr, 0, label);
   }},
  {"SeedRandomKeepsItsRule", fn::C_SeedRandom, CKR_OK,
   [](Scenario& scenario) {
     CK_BYTE seed[4] = {1, 2, 3, 4};
     return scenario.functions()->C_SeedRandom(scenario.OpenSession(kSlotOne), seed, sizeof seed);
   }},
};

void PrintTo(const OwnCallCase& c, std::ostream* os) { *os << c.name; }

class NullTokenEntryInOwnFunction : public InitializedTest<testing::TestWithParam<OwnCallCase>> {
 protected:
  void BeforeInitialize() override { token->nullEntries[GetParam().nullEntry] = true; }
};

INSTANTIATE_TEST_SUITE_P(Cases, NullTokenEntryInOwnFunction, testing::ValuesIn(kOwnCallCases),
                         [](const testing::TestParamInfo<OwnCallCase>& info) { return info.param.name; });

TEST_P(NullTokenEntryInOwnFunction, AnswersAsTheEntryWouldIfItSaidNotSupported) {
  EXPECT_CKR(GetParam().call(scenario()), GetParam().expected);
}

class NullTokenEntryWeCall : public testing::TestWithParam<unsigned> {};

INSTANTIATE_TEST_SUITE_P(Entries, NullTokenEntryWeCall, testing::ValuesIn(kEntriesWeCall),
                         [](const testing::TestParamInfo<unsigned>& info) {
                           return std::string(CryptokiFunctionName(info.param)).substr(2);
                         });

// C_Initialize refuses such a token module at once, before calling it, and lets go of both modules.
TEST_P(NullTokenEntryWeCall, InitializeFailsWithBothModulesReleased) {
  Scenario scenario;
  scenario.token()->nullEntries[GetParam()] = true;
  EXPECT_CKR(scenario.Initialize(), CKR_GENERAL_ERROR);
  EXPECT_EQ(CountCalls(scenario.token(), fn::C_Initialize), 0u) << DescribeLog(scenario.token());
  CK_SESSION_HANDLE session = 0;
  EXPECT_EQ(scenario.functions()->C_OpenSession(kSlotOne, kRwSession, nullptr, nullptr, &session),
            CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_CKR(scenario.functions()->C_Login(session, CKU_USER, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_CKR(scenario.Finalize(), CKR_CRYPTOKI_NOT_INITIALIZED);
  scenario.ReleaseControls();
  EXPECT_FALSE(IsModuleFileLoaded(scenario.TokenPath()));
  EXPECT_FALSE(IsModuleFileLoaded(scenario.DialogPath()));
}

// ---- C_GetFunctionList ----

typedef CK_RV(CK_CALL* GetFunctionListEntry)(CK_FUNCTION_LIST_PTR_PTR);

GetFunctionListEntry ExportedGetFunctionList(const Scenario& scenario) {
  return reinterpret_cast<GetFunctionListEntry>(scenario.ResolveWrapperExport("C_GetFunctionList"));
}

TEST(GetFunctionList, NullPointerIsRejectedAndTheTokenModuleIsNotAsked) {
  Scenario scenario;
  GetFunctionListEntry exported = ExportedGetFunctionList(scenario);
  ASSERT_NE(exported, nullptr);
  EXPECT_CKR(exported(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_CKR(scenario.wrapper()->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_CKR(scenario.Initialize(), CKR_OK);
  EXPECT_CKR(exported(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(scenario.token()->getFunctionListCalls, 1u) << "only the load asks the token module for its table";
}

// Before any C_Initialize, with no token or dialog module anywhere, the table is complete: version
// 2.01, no NULL entry. Nothing gets loaded for it.
TEST(GetFunctionList, HandsOutTheCompleteTableWithNoTokenModulePresent) {
  ScenarioOptions options;
  options.token = TokenFile::kNone;
  options.dialog = DialogFile::kNone;
  Scenario scenario(options);
  GetFunctionListEntry exported = ExportedGetFunctionList(scenario);
  ASSERT_NE(exported, nullptr);
  CK_FUNCTION_LIST* table = nullptr;
  ASSERT_CKR(exported(&table), CKR_OK);
  ASSERT_NE(table, nullptr);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(table);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[1], 1);
#define EXPECT_ENTRY_SET(index, name, handling, params, args) \
  EXPECT_NE(reinterpret_cast<void*>(table->name), nullptr) << #name;
  CRYPTOKI_FUNCTIONS(EXPECT_ENTRY_SET)
#undef EXPECT_ENTRY_SET
  EXPECT_FALSE(IsModuleLoaded(kTokenFileName));
  EXPECT_FALSE(IsModuleLoaded(kDialogFileName));
}

// One table for the life of the library: the same pointer before, during and after a cycle and in
// the next one, entry 3 answers with it, and a pointer from before still leads to the new cycle.
TEST(GetFunctionList, SameTableAcrossCyclesAndEntryThreeIsItself) {
  Scenario scenario;
  GetFunctionListEntry exported = ExportedGetFunctionList(scenario);
  ASSERT_NE(exported, nullptr);
  CK_FUNCTION_LIST* before = nullptr;
  ASSERT_CKR(exported(&before), CKR_OK);
  EXPECT_EQ(reinterpret_cast<void*>(before->C_GetFunctionList), reinterpret_cast<void*>(exported));
  CK_FUNCTION_LIST* fromEntry = nullptr;
  ASSERT_CKR(before->C_GetFunctionList(&fromEntry), CKR_OK);
  EXPECT_EQ(fromEntry, before);

  ASSERT_CKR(scenario.Initialize(), CKR_OK);
  CK_FUNCTION_LIST* during = nullptr;
  ASSERT_CKR(exported(&during), CKR_OK);
  ASSERT_CKR(scenario.Finalize(), CKR_OK);
  CK_FUNCTION_LIST* after = nullptr;
  ASSERT_CKR(exported(&after), CKR_OK);
  ASSERT_CKR(before->C_Initialize(nullptr), CKR_OK);
  CK_FUNCTION_LIST* next = nullptr;
  ASSERT_CKR(during->C_GetFunctionList(&next), CKR_OK);
  EXPECT_EQ(during, before);
  EXPECT_EQ(after, before);
  EXPECT_EQ(next, before);

  CK_ULONG count = 0;
  EXPECT_CKR(during->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(CountCalls(scenario.token(), fn::C_GetSlotList), 1u);
}

// ---- C_GetInfo ----

const CK_RV kNoScript = ~CK_RV{0};

struct InfoCase {
  const char* name;
  CK_RV scripted;  // kNoScript: the fake's model answers
  bool nullInfo;
  CK_RV expected;
};

const InfoCase kInfoCases[] = {
  {"TokenFillsIt", kNoScript, false, CKR_OK},
  {"TokenSucceedsWithoutWriting", CKR_OK, false, CKR_OK},
  {"TokenDeviceError", CKR_DEVICE_ERROR, false, CKR_DEVICE_ERROR},
  {"TokenFunctionFailed", CKR_FUNCTION_FAILED, false, CKR_FUNCTION_FAILED},
  {"TokenRejectsNullPointer", kNoScript, true, CKR_ARGUMENTS_BAD},
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class GetInfo : public testing::TestWithParam<InfoCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, GetInfo, testing::ValuesIn(kInfoCases),
                         [](const testing::TestParamInfo<InfoCase>& info) { return info.param.name; });

const unsigned char kInfoPattern = 0xC5;

CK_RV CallGetInfo(Route route, const InfoCase& c, CK_INFO* info) {
  memset(info, kInfoPattern, sizeof *info);
  Scenario scenario(route);
  EXPECT_CKR(scenario.Initialize(), CKR_OK);
  if (c.scripted != kNoScript) PushResult(scenario.token(), fn::C_GetInfo, c.scripted);
  CK_RV rv = scenario.functions()->C_GetInfo(c.nullInfo ? nullptr : info);
  const FakeCall* call = FindCall(scenario.token(), fn::C_GetInfo);
  EXPECT_NE(call, nullptr);
  if (call != nullptr) {
    EXPECT_EQ(call->arguments[0], c.nullInfo ? 0u : reinterpret_cast<uintptr_t>(info));
  }
  return rv;
}

std::string Bytes(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

// The description is the one field the wrapper writes, and only after the token module filled the
// structure and said so; every other byte is the token module's, as on the direct route.
TEST_P(GetInfo, DescriptionReplacedOnlyOnSuccessEverythingElseAsTheTokenLeftIt) {
  const InfoCase& c = GetParam();
  CK_INFO direct;
  CK_INFO wrapper;
  CK_RV directRv = CallGetInfo(Route::kDirect, c, &direct);
  CK_RV wrapperRv = CallGetInfo(Route::kWrapper, c, &wrapper);
  EXPECT_CKR(directRv, c.expected);
  EXPECT_CKR(wrapperRv, c.expected);

  const size_t start = offsetof(CK_INFO, libraryDescription);
  const size_t end = start + sizeof wrapper.libraryDescription;
  const unsigned char* d = reinterpret_cast<const unsigned char*>(&direct);
  const unsigned char* w = reinterpret_cast<const unsigned char*>(&wrapper);
  EXPECT_EQ(Bytes(w, start), Bytes(d, start));
  EXPECT_EQ(Bytes(w + end, sizeof wrapper - end), Bytes(d + end, sizeof direct - end));
  if (c.expected == CKR_OK && !c.nullInfo) {
    EXPECT_EQ(Bytes(wrapper.libraryDescription, 32), "Automatic Login Cryptoki Wrapper");
  } else {
    EXPECT_EQ(Bytes(wrapper.libraryDescription, 32), Bytes(direct.libraryDescription, 32));
  }
  if (c.scripted == kNoScript && !c.nullInfo) {
    // The fake's own values, so the comparison above compares something.
    EXPECT_EQ(wrapper.cryptokiVersion.major, kFakeCryptokiMajor);
    EXPECT_EQ(wrapper.cryptokiVersion.minor, kFakeCryptokiMinor);
    EXPECT_EQ(Bytes(wrapper.manufacturerID, strlen(kFakeManufacturerID)), kFakeManufacturerID);
    EXPECT_EQ(wrapper.flags, kFakeInfoFlags);
    EXPECT_EQ(wrapper.libraryVersion.major, kFakeLibraryMajor);
    EXPECT_EQ(wrapper.libraryVersion.minor, kFakeLibraryMinor);
  } else if (c.scripted != kNoScript) {
    EXPECT_EQ(Bytes(d, sizeof direct), std::string(sizeof direct, static_cast<char>(kInfoPattern)));
  }
}

// ---- C_SeedRandom ----

struct SeedCase {
  const char* name;
  CK_RV scripted;  // kNoScript: the model answers, from the session handle
  bool validSession;
  CK_RV tokenResult;
  CK_RV expected;
};

const SeedCase kSeedCases[] = {
  {"TokenAccepts", kNoScript, true, CKR_OK, CKR_OK},
  {"SeedNotSupportedBecomesOk", CKR_RANDOM_SEED_NOT_SUPPORTED, true, CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_OK},
  {"FunctionNotSupportedBecomesOk", CKR_FUNCTION_NOT_SUPPORTED, true, CKR_FUNCTION_NOT_SUPPORTED, CKR_OK},
  {"InvalidSessionPassesUnchanged", kNoScript, false, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID},
  {"ArgumentsBadPassesUnchanged", CKR_ARGUMENTS_BAD, true, CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
  {"DeviceErrorPassesUnchanged", CKR_DEVICE_ERROR, true, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
  {"FunctionFailedPassesUnchanged", CKR_FUNCTION_FAILED, true, CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED},
  {"GeneralErrorPassesUnchanged", CKR_GENERAL_ERROR, true, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
};

void PrintTo(const SeedCase& c, std::ostream* os) { *os << c.name; }

class SeedRandom : public InitializedTest<testing::TestWithParam<SeedCase>> {};

INSTANTIATE_TEST_SUITE_P(Cases, SeedRandom, testing::ValuesIn(kSeedCases),
                         [](const testing::TestParamInfo<SeedCase>& info) { return info.param.name; });

TEST_P(SeedRandom, TokenGetsTheCallUnchangedAndOnlyUnsupportedBecomesOk) {
  const SeedCase& c = GetParam();
  CK_SESSION_HANDLE session = c.validSession ? scenario().OpenSession(kSlotOne) : CK_SESSION_HANDLE{4242};
  if (c.scripted != kNoScript) PushResult(token, fn::C_SeedRandom, c.scripted);
  CK_BYTE seed[] = {9, 8, 7, 6, 5};
  token->ClearLog();

  EXPECT_CKR(f->C_SeedRandom(session, seed, sizeof seed), c.expected);

  ASSERT_EQ(token->logCount, 1u) << DescribeLog(token);
  const FakeCall& call = token->log[0];
  EXPECT_EQ(call.index, fn::C_SeedRandom);
  EXPECT_CKR(call.result, c.tokenResult);
  ASSERT_EQ(call.argumentCount, 3u);
  EXPECT_EQ(call.arguments[0], session);
  EXPECT_EQ(call.arguments[1], reinterpret_cast<uintptr_t>(seed));
  EXPECT_EQ(call.arguments[2], sizeof seed);
  EXPECT_EQ(Bytes(call.bytes, call.byteCount), Bytes(seed, sizeof seed));
}

// ---- Outputs as the token module wrote them ----

// A case writes what it saw into a transcript; both routes must give the same one.
struct OutputCase {
  const char* name;
  std::function<void(Scenario&, std::vector<uintptr_t>&)> run;
  std::function<void(const std::vector<uintptr_t>&)> check;  // what the fake token is known to write
};

const CK_SLOT_ID kUnwritten = 0x5A5A5A5AUL;

void RecordSlots(const CK_SLOT_ID* slots, size_t count, std::vector<uintptr_t>& transcript) {
  for (size_t i = 0; i < count; ++i) transcript.push_back(slots[i]);
}

std::vector<OutputCase> OutputCases() {
  return {
    {"SlotListTwoCallLengthProtocol",
     [](Scenario& scenario, std::vector<uintptr_t>& t) {
       CK_FUNCTION_LIST* f = scenario.functions();
       CK_ULONG count = 77;
       t.push_back(f->C_GetSlotList(CK_FALSE, nullptr, &count));
       t.push_back(count);
       CK_SLOT_ID slots[4] = {kUnwritten, kUnwritten, kUnwritten, kUnwritten};
       count = 1;
       t.push_back(f->C_GetSlotList(CK_FALSE, slots, &count));
       t.push_back(count);
       RecordSlots(slots, 4, t);
       count = 4;
       t.push_back(f->C_GetSlotList(CK_FALSE, slots, &count));
       t.push_back(count);
       RecordSlots(slots, 4, t);
     },
     [](const std::vector<uintptr_t>& t) {
       const std::vector<uintptr_t> expected = {CKR_OK,     2,          CKR_BUFFER_TOO_SMALL, 2,         kUnwritten,
                                                kUnwritten, kUnwritten, kUnwritten,           CKR_OK,    2,
                                                kSlotOne,   kSlotTwo,   kUnwritten,           kUnwritten};
       EXPECT_EQ(t, expected);
     }},
    {"SlotListOnlyTokensPresent",
     [](Scenario& scenario, std::vector<uintptr_t>& t) {
       scenario.token()->tokens[0].tokenPresent = false;
       CK_SLOT_ID slots[2] = {kUnwritten, kUnwritten};
       CK_ULONG count = 2;
       t.push_back(scenario.functions()->C_GetSlotList(CK_TRUE, slots, &count));
       t.push_back(count);
       RecordSlots(slots, 2, t);
     },
     [](const std::vector<uintptr_t>& t) {
       EXPECT_EQ(t, (std::vector<uintptr_t>{CKR_OK, 1, kSlotTwo, kUnwritten}));
     }},
    {"GenerateRandomFillsExactlyTheAskedLength",
     [](Scenario& scenario, std::vector<uintptr_t>& t) {
       CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne);
       CK_BYTE random[24];
       memset(random, 0xEE, sizeof random);
       t.push_back(scenario.functions()->C_GenerateRandom(session, random, 16));
       t.insert(t.end(), random, random + sizeof random);
       t.push_back(scenario.functions()->C_GenerateRandom(session, random, 3));
       t.insert(t.end(), random, random + 4);
     },
     [](const std::vector<uintptr_t>& t) {
       std::vector<uintptr_t> expected = {CKR_OK};
       for (uint32_t n = 0; n < 16; ++n) expected.push_back(FakeRandomByte(n));
       expected.insert(expected.end(), 8, 0xEE);
       expected.push_back(CKR_OK);
       for (uint32_t n = 16; n < 19; ++n) expected.push_back(FakeRandomByte(n));
       expected.push_back(FakeRandomByte(3));
       EXPECT_EQ(t, expected);
     }},
    {"GenerateRandomOnUnknownSessionFailsWritingNothing",
     [](Scenario& scenario, std::vector<uintptr_t>& t) {
       CK_BYTE random[8];
       memset(random, 0xEE, sizeof random);
       t.push_back(scenario.functions()->C_GenerateRandom(4242, random, sizeof random));
       t.insert(t.end(), random, random + sizeof random);
     },
     [](const std::vector<uintptr_t>& t) {
       std::vector<uintptr_t> expected = {CKR_SESSION_HANDLE_INVALID};
       expected.insert(expected.end(), 8, 0xEE);
       EXPECT_EQ(t, expected);
     }},
  };
}

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class ForwardedOutput : public testing::TestWithParam<OutputCase> {};

INSTANTIATE_TEST_SUITE_P(Calls, ForwardedOutput, testing::ValuesIn(OutputCases()),
                         [](const testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

TEST_P(ForwardedOutput, CallerGetsExactlyWhatTheTokenModuleWrote) {
  const OutputCase& c = GetParam();
  std::vector<uintptr_t> transcripts[2];
  const Route kRoutes[] = {Route::kDirect, Route::kWrapper};
  for (int r = 0; r < 2; ++r) {
    Scenario scenario(kRoutes[r]);
    ASSERT_CKR(scenario.Initialize(), CKR_OK);
    c.run(scenario, transcripts[r]);
  }
  c.check(transcripts[0]);
  EXPECT_EQ(transcripts[1], transcripts[0]) << "through the wrapper the caller sees something else";
}

}  // namespace
