// The x64 calling convention at the wrapper's entries, seen from a caller written in assembly: every
// entry keeps rbx, rbp, rsi, rdi, r12-r15 and xmm6-xmm15 and leaves rsp where it was (the caller
// removes its own arguments), and a CK_ULONG or CK_BBOOL argument is only the low part of its
// register or stack slot: the caller leaves junk in the rest, and the token must see the low part.
#include <gtest/gtest.h>

#if defined(_WIN64)

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "tests/support/entry_calls.h"
#include "tests/support/harness.h"

namespace {

// One call as the thunk below makes it. The thunk reads and writes these offsets.
struct RegisterCall {
  void* entry;
  uint64_t words[8];                // rcx, rdx, r8, r9, then the four stack slots, each written whole
  uint64_t sentinels[8];            // loaded into rbx, rbp, rsi, rdi, r12, r13, r14, r15 before the call
  uint8_t vectorSentinels[10][16];  // loaded into xmm6..xmm15
  uint64_t result;                  // rax after the call
  uint64_t after[8];                // rbx ... r15 after the call
  uint64_t stackBefore;             // rsp at the call
  uint64_t stackAfter;              // rsp after the return
  uint8_t vectorsAfter[10][16];     // xmm6..xmm15 after the call
};
static_assert(offsetof(RegisterCall, words) == 8 && offsetof(RegisterCall, sentinels) == 72 &&
                offsetof(RegisterCall, vectorSentinels) == 136 && offsetof(RegisterCall, result) == 296 &&
                offsetof(RegisterCall, after) == 304 && offsetof(RegisterCall, stackBefore) == 368 &&
                offsetof(RegisterCall, stackAfter) == 376 && offsetof(RegisterCall, vectorsAfter) == 384,
              "the thunk's offsets");

extern "C" void CallWithSentinels(RegisterCall* call);

// Saves what it must keep for its own caller, loads the sentinels and the eight argument words, calls,
// and records the registers and rsp as the callee left them.
asm(R"(
    .text
    .globl CallWithSentinels
    .def CallWithSentinels; .scl 2; .type 32; .endef
CallWithSentinels:
    pushq %rbp
    pushq %rbx
    pushq %rsi
    pushq %rdi
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $232, %rsp
    movdqu %xmm6, 64(%rsp)
    movdqu %xmm7, 80(%rsp)
    movdqu %xmm8, 96(%rsp)
    movdqu %xmm9, 112(%rsp)
    movdqu %xmm10, 128(%rsp)
    movdqu %xmm11, 144(%rsp)
    movdqu %xmm12, 160(%rsp)
    movdqu %xmm13, 176(%rsp)
    movdqu %xmm14, 192(%rsp)
    movdqu %xmm15, 208(%rsp)
    movq %rcx, 224(%rsp)
    movq %rcx, %r11
    movq 40(%r11), %rax
    movq %rax, 32(%rsp)
    movq 48(%r11), %rax
    movq %rax, 40(%rsp)
    movq 56(%r11), %rax
    movq %rax, 48(%rsp)
    movq 64(%r11), %rax
    movq %rax, 56(%rsp)
    movq 72(%r11), %rbx
    movq 80(%r11), %rbp
    movq 88(%r11), %rsi
    movq 96(%r11), %rdi
    movq 104(%r11), %r12
    movq 112(%r11), %r13
    movq 120(%r11), %r14
    movq 128(%r11), %r15
    movdqu 136(%r11), %xmm6
    movdqu 152(%r11), %xmm7
    movdqu 168(%r11), %xmm8
    movdqu 184(%r11), %xmm9
    movdqu 200(%r11), %xmm10
    movdqu 216(%r11), %xmm11
    movdqu 232(%r11), %xmm12
    movdqu 248(%r11), %xmm13
    movdqu 264(%r11), %xmm14
    movdqu 280(%r11), %xmm15
    movq %rsp, 368(%r11)
    movq 8(%r11), %rcx
    movq 16(%r11), %rdx
    movq 24(%r11), %r8
    movq 32(%r11), %r9
    movq 0(%r11), %rax
    callq *%rax
    movq 224(%rsp), %r11
    movq %rax, 296(%r11)
    movq %rbx, 304(%r11)
    movq %rbp, 312(%r11)
    movq %rsi, 320(%r11)
    movq %rdi, 328(%r11)
    movq %r12, 336(%r11)
    movq %r13, 344(%r11)
    movq %r14, 352(%r11)
    movq %r15, 360(%r11)
    movq %rsp, 376(%r11)
    movdqu %xmm6, 384(%r11)
    movdqu %xmm7, 400(%r11)
    movdqu %xmm8, 416(%r11)
    movdqu %xmm9, 432(%r11)
    movdqu %xmm10, 448(%r11)
    movdqu %xmm11, 464(%r11)
    movdqu %xmm12, 480(%r11)
    movdqu %xmm13, 496(%r11)
    movdqu %xmm14, 512(%r11)
    movdqu %xmm15, 528(%r11)
    movdqu 64(%rsp), %xmm6
    movdqu 80(%rsp), %xmm7
    movdqu 96(%rsp), %xmm8
    movdqu 112(%rsp), %xmm9
    movdqu 128(%rsp), %xmm10
    movdqu 144(%rsp), %xmm11
    movdqu 160(%rsp), %xmm12
    movdqu 176(%rsp), %xmm13
    movdqu 192(%rsp), %xmm14
    movdqu 208(%rsp), %xmm15
    addq $232, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rdi
    popq %rsi
    popq %rbx
    popq %rbp
    ret
)");

const char* const kSavedNames[8] = {"rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15"};

// The high halves the caller leaves beside a 32-bit argument (and above a CK_BBOOL's byte).
const uint64_t kJunk = 0xC5A5E1F0'00000000ULL;

// Calls entry with the words, the registers loaded with sentinels; returns the 32-bit CK_RV.
CK_RV CallAndExpectRegistersKept(void* entry, const uint64_t (&words)[8]) {
  RegisterCall call;
  memset(&call, 0, sizeof call);
  call.entry = entry;
  memcpy(call.words, words, sizeof call.words);
  for (unsigned i = 0; i < 8; ++i) call.sentinels[i] = 0x5E000000'0000005EULL ^ (uint64_t{0x1111} * (i + 1) << 16);
  for (unsigned i = 0; i < 10; ++i) {
    for (unsigned b = 0; b < 16; ++b) call.vectorSentinels[i][b] = static_cast<uint8_t>(0x60 + i * 16 + b);
  }
  CallWithSentinels(&call);
  for (unsigned i = 0; i < 8; ++i) {
    EXPECT_EQ(call.after[i], call.sentinels[i]) << kSavedNames[i] << " not kept";
  }
  for (unsigned i = 0; i < 10; ++i) {
    EXPECT_EQ(memcmp(call.vectorsAfter[i], call.vectorSentinels[i], 16), 0) << "xmm" << i + 6 << " not kept";
  }
  EXPECT_EQ(call.stackAfter, call.stackBefore) << "rsp moved: the caller removes the arguments";
  return static_cast<CK_RV>(call.result);  // eax; the high half of rax is not the callee's to set
}

void* EntryAt(const CK_FUNCTION_LIST* table, unsigned index) {
  void* entry = nullptr;
  memcpy(&entry, reinterpret_cast<const unsigned char*>(table) + 2 + 8 * index, sizeof entry);
  return entry;
}

// A function's argument words as a careless caller leaves them: distinct per function and position,
// junk above every 32-bit or 8-bit parameter. Pointer parameters get scratch when it is given.
void JunkWords(const CryptokiFunction& function, void* scratch, uint64_t (&words)[8], uintptr_t (&seen)[8]) {
  for (unsigned p = 0; p < 8; ++p) {
    words[p] = 0;
    seen[p] = 0;
  }
  for (unsigned p = 0; p < function.parameterCount; ++p) {
    if (function.pointerParameter[p]) {
      words[p] = scratch != nullptr ? reinterpret_cast<uint64_t>(scratch) : ArgumentWord(function.index, p);
    } else {
      words[p] = ArgumentWord(function.index, p) | kJunk;
    }
    seen[p] = static_cast<uintptr_t>(words[p]);
  }
  function.normalize(seen);
}

// ---- The whole list ----

// Each forwarded entry, called with junk above its 32-bit and 8-bit arguments (four of them in
// registers, the rest on the stack): the token sees the low parts, the registers are kept.
TEST(CallingConvention, ForwardedEntriesKeepTheRegistersAndPassOnlyTheLowPartsOfNarrowArguments) {
  Scenario scenario;
  FakeTokenControl* token = scenario.token();
  ASSERT_NE(token, nullptr);
  ASSERT_CKR(scenario.Initialize(), CKR_OK);
  for (const CryptokiFunction& function : kFunctions) {
    if (!function.passesUnmarked) continue;
    SCOPED_TRACE(function.name);
    uint64_t words[8];
    uintptr_t seen[8];
    JunkWords(function, nullptr, words, seen);
    const CK_RV scripted = 0x80000000UL + function.index;
    PushResult(token, function.index, scripted);
    unsigned mark = token->logCount;
    EXPECT_EQ(CallAndExpectRegistersKept(EntryAt(scenario.wrapper(), function.index), words), scripted);
    ASSERT_EQ(token->logCount, mark + 1);
    const FakeCall& logged = token->log[mark];
    EXPECT_EQ(logged.index, function.index);
    ASSERT_EQ(logged.argumentCount, function.parameterCount);
    for (unsigned p = 0; p < function.parameterCount; ++p) {
      EXPECT_EQ(logged.arguments[p], seen[p]) << "argument " << p;
    }
  }
}

// Not initialized, every entry but C_Initialize answers by itself; the registers are kept all the same.
TEST(CallingConvention, EntriesAnsweringNotInitializedKeepTheRegisters) {
  Scenario scenario;
  ASSERT_NE(scenario.token(), nullptr);
  alignas(16) unsigned char scratch[512];
  memset(scratch, 0, sizeof scratch);
  for (const CryptokiFunction& function : kFunctions) {
    if (function.index == fn::C_Initialize) continue;
    SCOPED_TRACE(function.name);
    uint64_t words[8];
    uintptr_t seen[8];
    JunkWords(function, scratch, words, seen);
    CK_RV expected = function.index == fn::C_GetFunctionList ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
    EXPECT_EQ(CallAndExpectRegistersKept(EntryAt(scenario.wrapper(), function.index), words), expected);
  }
  EXPECT_EQ(scenario.token()->logCount, 0u) << DescribeLog(scenario.token());
}

// ---- The wrapper's own functions ----

struct Fixture {
  Scenario& scenario;
  CK_SESSION_HANDLE session;  // a read/write public session on slot one
  CK_OBJECT_HANDLE object;    // a public token object on slot one
  CK_BYTE buffer[256];
  CK_ULONG count;
  CK_SESSION_HANDLE opened;
  CK_FUNCTION_LIST* table;
  DataObjectTemplate data;

  explicit Fixture(Scenario& s)
      : scenario(s), session(0), object(0), count(0), opened(0), table(nullptr), data(false, false) {
    memset(buffer, 0, sizeof buffer);
  }
  uint64_t Address(const void* p) const { return reinterpret_cast<uint64_t>(p); }
  const FakeCall* Last(unsigned index) const { return FindLastCall(scenario.token(), index); }
};

struct OwnCase {
  const char* name;
  unsigned index;
  bool initialized;  // the scenario is initialized, with a session and an object, before the call
  void (*words)(Fixture& f, uint64_t (&words)[8]);
  CK_RV result;
  void (*check)(Fixture& f);
};

void PrintTo(const OwnCase& c, std::ostream* os) { *os << c.name; }

const CK_UTF8CHAR kPin[] = {'1', '2', '3', '4'};

void ExpectLoggedWithPin(const FakeCall* login, CK_SESSION_HANDLE session) {
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->arguments[0], session);
  EXPECT_EQ(login->arguments[1], CKU_USER);
  EXPECT_EQ(login->arguments[3], 4u);
  ASSERT_TRUE(login->bytesCopied);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(login->bytes), login->byteCount), "1234");
}

const OwnCase kOwnCases[] = {
  {"InitializeWithNullArguments", fn::C_Initialize, false, [](Fixture&, uint64_t (&w)[8]) { w[0] = 0; }, CKR_OK,
   [](Fixture& f) { EXPECT_TRUE(f.scenario.token()->initialized); }},
  {"FinalizeWithNullArguments", fn::C_Finalize, true, [](Fixture&, uint64_t (&w)[8]) { w[0] = 0; }, CKR_OK,
   [](Fixture& f) { EXPECT_EQ(f.Last(fn::C_Finalize)->arguments[0], 0u); }},
  {"GetFunctionListHandsOutTheTable", fn::C_GetFunctionList, false,
   [](Fixture& f, uint64_t (&w)[8]) { w[0] = f.Address(&f.table); }, CKR_OK,
   [](Fixture& f) { EXPECT_EQ(f.table, f.scenario.wrapper()); }},
  {"GetInfoWritesTheDescription", fn::C_GetInfo, true, [](Fixture& f, uint64_t (&w)[8]) { w[0] = f.Address(f.buffer); },
   CKR_OK,
   [](Fixture& f) {
     EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.buffer) + offsetof(CK_INFO, libraryDescription), 32),
               "Automatic Login Cryptoki Wrapper");
   }},
  {"SeedRandomPassesSessionAndLength", fn::C_SeedRandom, true,
   [](Fixture& f, uint64_t (&w)[8]) {
     memcpy(f.buffer, "seed-8by", 8);
     w[0] = kJunk | f.session;
     w[1] = f.Address(f.buffer);
     w[2] = kJunk | 8;
   },
   CKR_OK,
   [](Fixture& f) {
     const FakeCall* seed = f.Last(fn::C_SeedRandom);
     ASSERT_NE(seed, nullptr);
     EXPECT_EQ(seed->arguments[0], f.session);
     EXPECT_EQ(seed->arguments[2], 8u);
     EXPECT_EQ(std::string(reinterpret_cast<const char*>(seed->bytes), seed->byteCount), "seed-8by");
   }},
  // A 4-byte PIN passes unchanged; read with its high half, its length would be far over 8 and prompt.
  {"LoginWithAShortPinPassesWithoutPrompt", fn::C_Login, true,
   [](Fixture& f, uint64_t (&w)[8]) {
     memcpy(f.buffer, kPin, sizeof kPin);
     w[0] = kJunk | f.session;
     w[1] = kJunk | CKU_USER;
     w[2] = f.Address(f.buffer);
     w[3] = kJunk | sizeof kPin;
   },
   CKR_OK,
   [](Fixture& f) {
     EXPECT_EQ(PromptCount(f.scenario.dialog()), 0u);
     ExpectLoggedWithPin(f.Last(fn::C_Login), f.session);
     EXPECT_EQ(f.Last(fn::C_Login)->arguments[2], f.Address(f.buffer));
   }},
  {"LoginWithoutAPinPrompts", fn::C_Login, true,
   [](Fixture& f, uint64_t (&w)[8]) {
     AnswerPin(f.scenario.dialog(), "1234");
     w[0] = kJunk | f.session;
     w[1] = kJunk | CKU_USER;
     w[2] = 0;
     w[3] = kJunk;
   },
   CKR_OK,
   [](Fixture& f) {
     EXPECT_EQ(PromptCount(f.scenario.dialog()), 1u);
     ExpectLoggedWithPin(f.Last(fn::C_Login), f.session);
   }},
  // The application's open and the new held session's (the flags differ from the fixture's session)
  // both get slot one and the application's flags.
  {"OpenSessionPassesSlotAndFlags", fn::C_OpenSession, true,
   [](Fixture& f, uint64_t (&w)[8]) {
     w[0] = kJunk | kSlotOne;
     w[1] = kJunk | kRoSession;
     w[2] = f.Address(f.buffer);
     w[3] = 0;
     w[4] = f.Address(&f.opened);
   },
   CKR_OK,
   [](Fixture& f) {
     EXPECT_NE(f.opened, 0u);
     FakeTokenControl* token = f.scenario.token();
     unsigned opens = 0;
     for (unsigned i = 0; i < token->logCount; ++i) {
       const FakeCall& call = token->log[i];
       if (call.index != fn::C_OpenSession) continue;
       ++opens;
       EXPECT_EQ(call.arguments[0], kSlotOne);
       EXPECT_EQ(call.arguments[1], kRoSession);
     }
     EXPECT_EQ(opens, 2u) << "the application's session and the held one";
   }},
  {"CloseAllSessionsPassesTheSlot", fn::C_CloseAllSessions, true,
   [](Fixture&, uint64_t (&w)[8]) { w[0] = kJunk | kSlotOne; }, CKR_OK,
   [](Fixture& f) {
     ASSERT_NE(f.Last(fn::C_CloseAllSessions), nullptr);
     EXPECT_EQ(f.Last(fn::C_CloseAllSessions)->arguments[0], kSlotOne);
     EXPECT_EQ(OpenSessionCount(f.scenario.token(), 0), 0u);
   }},
  // On a read/write public session the step logs in first, on the session the low half names.
  {"CreateObjectLogsInThenCreates", fn::C_CreateObject, true,
   [](Fixture& f, uint64_t (&w)[8]) {
     AnswerPin(f.scenario.dialog(), "1234");
     w[0] = kJunk | f.session;
     w[1] = f.Address(f.data.attributes());
     w[2] = kJunk | f.data.count();
     w[3] = f.Address(&f.opened);
   },
   CKR_OK,
   [](Fixture& f) {
     EXPECT_EQ(f.Last(fn::C_GetSessionInfo)->arguments[0], f.session);
     ExpectLoggedWithPin(f.Last(fn::C_Login), f.session);
     const FakeCall* create = f.Last(fn::C_CreateObject);
     ASSERT_NE(create, nullptr);
     EXPECT_EQ(create->arguments[0], f.session);
     EXPECT_EQ(create->arguments[2], f.data.count());
   }},
  {"DestroyObjectPassesSessionAndObject", fn::C_DestroyObject, true,
   [](Fixture& f, uint64_t (&w)[8]) {
     AnswerPin(f.scenario.dialog(), "1234");
     w[0] = kJunk | f.session;
     w[1] = kJunk | f.object;
   },
   CKR_OK,
   [](Fixture& f) {
     const FakeCall* destroy = f.Last(fn::C_DestroyObject);
     ASSERT_NE(destroy, nullptr);
     EXPECT_EQ(destroy->arguments[0], f.session);
     EXPECT_EQ(destroy->arguments[1], f.object);
   }},
  {"SetAttributeValuePassesSessionObjectAndCount", fn::C_SetAttributeValue, true,
   [](Fixture& f, uint64_t (&w)[8]) {
     AnswerPin(f.scenario.dialog(), "1234");
     w[0] = kJunk | f.session;
     w[1] = kJunk | f.object;
     w[2] = f.Address(f.data.attributes() + 3);  // the label
     w[3] = kJunk | 1;
   },
   CKR_OK,
   [](Fixture& f) {
     const FakeCall* set = f.Last(fn::C_SetAttributeValue);
     ASSERT_NE(set, nullptr);
     EXPECT_EQ(set->arguments[0], f.session);
     EXPECT_EQ(set->arguments[1], f.object);
     EXPECT_EQ(set->arguments[3], 1u);
   }},
};

class OwnFunctionConvention : public testing::TestWithParam<OwnCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, OwnFunctionConvention, testing::ValuesIn(kOwnCases),
                         [](const testing::TestParamInfo<OwnCase>& info) { return info.param.name; });

TEST_P(OwnFunctionConvention, ReadsOnlyTheLowPartsAndKeepsTheRegisters) {
  const OwnCase& c = GetParam();
  Scenario scenario;
  ASSERT_NE(scenario.token(), nullptr);
  Fixture f(scenario);
  if (c.initialized) {
    ASSERT_CKR(scenario.Initialize(), CKR_OK);
    f.object = MakeTokenObject(scenario.token(), false);
    ASSERT_NE(f.object, 0u);
    f.session = scenario.OpenSession(kSlotOne);
    ASSERT_NE(f.session, 0u);
    scenario.token()->ClearLog();
  }
  uint64_t words[8] = {};
  c.words(f, words);
  EXPECT_EQ(CallAndExpectRegistersKept(EntryAt(scenario.wrapper(), c.index), words), c.result)
    << DescribeLog(scenario.token());
  c.check(f);
}

}  // namespace

#endif  // _WIN64
